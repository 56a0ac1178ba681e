// SPDX-License-Identifier: MIT
// One C handle of a client and the calls inside it: who is inside, whether
// its connection has ended, and the sessions its table locks belong to.
// Not for users: qxlib/qx/client.hpp is built on it.
//
// A handle opened with the library's reconnect survives the daemon by
// itself: the library reconnects it in the background and says so through
// the handle's state callback, LOST and then BACK (see reports.hpp). Each
// LOST starts a new session of the connection: locks taken in an earlier
// session are gone, and a guard of one never sends its unlock into the
// next. A handle without it is dead after a loss, for good.
#ifndef QXLIB_QX_DETAIL_CONNECTION_HPP
#define QXLIB_QX_DETAIL_CONNECTION_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qxapi.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx
{

namespace detail
{

// One C handle and the calls inside it. Callers count themselves in while
// they use the handle; once retired it takes no new callers, and whoever
// leaves last destroys it, so qx_destroy never overlaps a call on it.
struct connection {
    explicit connection(bool reconnects) : background(reconnects) {}
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection()
    {
        if (h != nullptr)
            qx_destroy(h);
        hooks().erase(hook_ids);
    }

    // Set once before the connection is published; then written only under
    // m, once users is 0 for good.
    void *h = nullptr;
    // The library reconnects the handle: a QX_SHUTDOWN ends no more than
    // the current session.
    const bool background;

    std::mutex m;
    unsigned users = 0;
    bool lost = false;                // without background reconnect: dead for good
    bool away = false;                // background: between LOST and BACK
    bool retired = false;             // replaced or closed
    std::uint64_t session = 0;        // background: one more at every LOST
    unsigned pinned = 0;              // calls that need the session to stay
    std::condition_variable unpinned; // pinned came down to 0
    std::vector<std::uintptr_t> hook_ids;

    // Counts the caller in; false once retired.
    bool enter()
    {
        std::lock_guard<std::mutex> g(m);
        if (retired)
            return false;
        ++users;
        return true;
    }

    // Counts the caller in while the session is still s, and keeps it so
    // until leave_session: a lock's unlock must not reach the next
    // connection.
    bool enter_session(std::uint64_t s)
    {
        std::lock_guard<std::mutex> g(m);
        if (!holds_locked(s))
            return false;
        ++users;
        ++pinned;
        return true;
    }

    // Keeps the current session until unpin, for a call that must know in
    // which one it ran (a lock); returns it.
    std::uint64_t pin()
    {
        std::lock_guard<std::mutex> g(m);
        ++pinned;
        return session;
    }

    void unpin()
    {
        std::lock_guard<std::mutex> g(m);
        if (--pinned == 0)
            unpinned.notify_all();
    }

    void leave_session(qx_error e)
    {
        unpin();
        leave(e);
    }

    // Counts the caller out after a call that returned e: a handle without
    // background reconnect that answered QX_SHUTDOWN never serves again.
    void leave(qx_error e = QX_OK)
    {
        remains r;
        {
            std::lock_guard<std::mutex> g(m);
            lost = lost || (e == QX_SHUTDOWN && !background);
            --users;
            r = take_remains();
        }
        r.destroy();
    }

    // Takes no new callers.
    void retire()
    {
        remains r;
        {
            std::lock_guard<std::mutex> g(m);
            retired = true;
            r = take_remains();
        }
        r.destroy();
    }

    void mark_lost()
    {
        std::lock_guard<std::mutex> g(m);
        lost = true;
    }

    // The library's LOST: the session ends, and its locks with it. A pinned
    // call ends soon: the library has ended the requests in flight, and
    // answers every other with QX_SHUTDOWN at once, until it has
    // reconnected, which it does only after this.
    void mark_away()
    {
        std::unique_lock<std::mutex> g(m);
        unpinned.wait(g, [this] { return pinned == 0; });
        away = true;
        ++session;
    }

    // The library's BACK; false when the connection was retired meanwhile.
    bool mark_back()
    {
        std::lock_guard<std::mutex> g(m);
        away = false;
        return !retired;
    }

    bool gone()
    {
        std::lock_guard<std::mutex> g(m);
        return lost || away || retired;
    }

    // Whether a lock taken in session s may still be held.
    bool holds(std::uint64_t s)
    {
        std::lock_guard<std::mutex> g(m);
        return holds_locked(s);
    }

    void add_hook(std::uintptr_t id)
    {
        std::lock_guard<std::mutex> g(m);
        hook_ids.push_back(id);
    }

  private:
    // What a retired handle leaves to destroy once no caller is inside it.
    struct remains {
        void *h = nullptr;
        std::vector<std::uintptr_t> hook_ids;

        void destroy()
        {
            if (h != nullptr)
                qx_destroy(h);
            // After qx_destroy: a notification still queued may yet be delivered.
            if (!hook_ids.empty())
                hooks().erase(hook_ids);
        }
    };

    // Under m.
    bool holds_locked(std::uint64_t s) const { return !retired && !lost && session == s; }

    // Under m.
    remains take_remains()
    {
        if (users != 0 || !retired)
            return {};
        return {std::exchange(h, nullptr), std::exchange(hook_ids, {})};
    }
};

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
