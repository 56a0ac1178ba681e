// SPDX-License-Identifier: MIT
// What a reconnecting client tells about each new handle it opened.
#ifndef QXLIB_QX_RECONNECT_REPORT_HPP
#define QXLIB_QX_RECONNECT_REPORT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qxapi.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx
{

// What a reconnecting client did when it opened a new handle.
struct reconnect_report {
    // How many connections the client has made so far, this one included:
    // each handle it opened, and each return of the daemon to a handle
    // that reconnects in the background.
    std::uint64_t connection = 0;
    // Connection attempts it took since the loss (1: the first); 1 for a
    // handle opened by a call or by reconnect().
    std::uint32_t attempts = 1;
    // Whether the notification callable was installed on the new handle.
    bool notify_installed = false;
    // Tables subscribed again.
    std::vector<std::string> resubscribed;
    // Tables the daemon refused to subscribe again, with its answer; they
    // are no longer subscribed.
    std::vector<std::pair<std::string, qx_error>> dropped;
    // Tables whose lock was lost with the connection before this one (their
    // guards say lost()); locks are never taken again.
    std::vector<std::string> locks_lost;
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
