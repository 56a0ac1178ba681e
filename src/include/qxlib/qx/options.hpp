// SPDX-License-Identifier: MIT
// How a client opens its handle: socket, time limit, the daemon's user, the
// background reconnect and loop mode (the fields of the C qx_options).
#ifndef QXLIB_QX_OPTIONS_HPP
#define QXLIB_QX_OPTIONS_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qxapi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qx
{

// Notifications that a handle's full queue dropped, told soon after (the C
// qx_lost_report).
struct notifications_lost {
    std::uint32_t count = 0; // since the previous report; at least 1
    // With a count of 1, the lost notification; otherwise the first table
    // and no row or field.
    std::string table;
    std::optional<unsigned int> row;
    std::string field;
    // The tables of those lost, in the order first lost, at most
    // QX_LOST_TABLES_KEPT; tables_incomplete: others were lost too, so any
    // subscribed table may have changed unseen.
    std::vector<std::string> tables;
    bool tables_incomplete = false;
};

// Every member's default is the library's: a default record opens the
// handle that qx_init_ex(nullptr) opens.
struct client_options {
    // The daemon's socket; empty: QX_DEFAULT_SOCKET_PATH ("/tmp/qx/sock").
    std::string socket_path;
    // How long each request waits for its answer, and each connect for the
    // daemon; zero: QX_REQUEST_TIMEOUT_MS (10 s).
    std::chrono::milliseconds request_timeout{0};
    // The user the daemon must run as; a daemon of any other user is
    // refused at every connect (SO_PEERCRED). None: any peer is trusted.
    std::optional<std::uint32_t> daemon_uid;
    // qx::client: reconnect in the background after a loss (the library's
    // reconnect). A reconnecting_client always does.
    bool reconnect = false;
    // With reconnect: the wait before the first attempt after a loss, and
    // the longest wait between attempts; zero: QX_RECONNECT_FIRST_MS
    // (100 ms) and QX_RECONNECT_MAX_MS (5 s).
    std::chrono::milliseconds reconnect_first{0};
    std::chrono::milliseconds reconnect_max{0};
    // qx::client with reconnect: when no daemon answers at open(), the
    // client is opened all the same and waits for its daemon (the library's
    // wait_for_daemon): calls answer QX_SHUTDOWN at once until the library
    // has connected, and on_reconnect reports that first connection (its
    // connection 1). A reconnecting_client always waits so.
    bool wait_for_daemon = false;
    // Told of dropped notifications, on the library's reconnect thread (in
    // loop mode inside dispatch()), instead of the library's line
    // "QXAPI - Lost notification ..." on standard error. Empty: that line.
    std::function<void(const notifications_lost &)> on_notifications_lost;
    // qx::client: loop mode. The library starts no notification thread;
    // the callables of the client (requests that do not wait,
    // notifications, the loss and return of the daemon, dropped
    // notifications) run inside dispatch(), on the program's thread, once
    // fd() is readable. Blocking calls and batches work as without it. A
    // reconnecting_client refuses it (its calls answer QX_INVALID_INPUT),
    // since each handle it opens would bring a descriptor of its own; a
    // loop program that must outlive the daemon opens a qx::client with
    // reconnect, whose handle and descriptor stay the same.
    bool loop = false;
};

namespace detail
{

// Milliseconds as the C record takes them: negative as zero (the default),
// beyond its range as the largest.
inline std::uint32_t option_ms(std::chrono::milliseconds d)
{
    if (d.count() <= 0)
        return 0;
    if (static_cast<unsigned long long>(d.count()) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(d.count());
}

// The C record for o; socket_path points into o.
inline qx_options c_options(const client_options &o, bool reconnect)
{
    qx_options c;
    qx_options_init(&c);
    c.socket_path = o.socket_path.empty() ? nullptr : o.socket_path.c_str();
    c.loop = o.loop;
    c.request_timeout_ms = option_ms(o.request_timeout);
    if (o.daemon_uid) {
        c.check_daemon_uid = true;
        c.daemon_uid = *o.daemon_uid;
    }
    if (reconnect) {
        c.reconnect = true;
        c.reconnect_first_ms = option_ms(o.reconnect_first);
        c.reconnect_max_ms = option_ms(o.reconnect_max);
    }
    return c;
}

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
