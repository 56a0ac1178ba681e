// SPDX-License-Identifier: MIT
// What the library tells a client's handles, turned into the C++ layer's
// records: the state callback (a loss of the daemon and its return, with
// what the library's reconnect put back), the error callback of a handle
// without reconnect, and the reports of dropped notifications. The library
// does the reconnecting; these only carry its reports to the program's
// callables and mark the connection's session. Not for users:
// qxlib/qx/client.hpp is built on it.
//
// None of them takes a lock of the client's core: a qx_destroy that the
// core runs may wait for them.
#ifndef QXLIB_QX_DETAIL_REPORTS_HPP
#define QXLIB_QX_DETAIL_REPORTS_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/detail/connection.hpp"
#include "qxlib/qx/options.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qxapi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qx
{

namespace detail
{

using report_fn = std::function<void(const reconnect_report &)>;

// What the state hooks of a client's handles share with it: the report
// callable, the count of connections, and what a return of the daemon
// changed that the core has yet to take in.
struct report_slot {
    std::mutex m;
    std::shared_ptr<const report_fn> fn;
    std::uint64_t connections = 0;
    bool notify_set = false;
    std::set<std::string> refused; // no longer subscribed since a return
    reconnect_report last;         // the latest return's report, for reconnect() to give back
    bool renewing = false;         // reconnect() is in qx_reconnect: its LOST is no loss of the daemon

    reconnect_report last_back()
    {
        std::lock_guard<std::mutex> g(m);
        return last;
    }

    std::uint64_t next_connection()
    {
        std::lock_guard<std::mutex> g(m);
        return ++connections;
    }

    void tell(const reconnect_report &rep)
    {
        std::shared_ptr<const report_fn> f;
        {
            std::lock_guard<std::mutex> g(m);
            f = fn;
        }
        if (f && *f)
            (*f)(rep);
    }
};

inline std::vector<std::string> names_of(const char *const *v, std::size_t n)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(v[i] != nullptr ? v[i] : "");
    return out;
}

inline void lost_notifications_trampoline(const qx_lost_report *r, void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [r](hook &h) {
        if (!h.lost_notifications || !*h.lost_notifications)
            return;
        notifications_lost n;
        n.count = r->count;
        n.table = r->table != nullptr ? r->table : "";
        if (r->count == 1) {
            n.row = static_cast<unsigned int>(r->index);
            n.field = r->field != nullptr ? r->field : "";
        }
        n.tables = names_of(r->tables, r->ntables);
        n.tables_incomplete = r->tables_incomplete;
        (*h.lost_notifications)(n);
    });
}

// The library's state callback: a LOST ends the connection's session and
// tells the lost callable (not for the connection that reconnect() itself
// replaces), a BACK is reported as a new connection.
inline void state_trampoline(const qx_state_report *r, void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [r](hook &h) {
        std::shared_ptr<connection> c = h.conn.lock();
        if (r->state == QX_STATE_LOST) {
            if (c)
                c->mark_away();
            bool renewing = false;
            if (h.reports) {
                std::lock_guard<std::mutex> g(h.reports->m);
                renewing = h.reports->renewing;
            }
            if (h.lost && !renewing)
                h.lost->fire();
            return;
        }
        if (!c || !c->mark_back() || !h.reports)
            return;
        reconnect_report rep;
        rep.connection = h.reports->next_connection();
        rep.attempts = r->attempts;
        rep.resubscribed = names_of(r->tables, r->ntables);
        rep.locks_lost = names_of(r->locks_lost, r->nlocks_lost);
        {
            std::lock_guard<std::mutex> g(h.reports->m);
            rep.notify_installed = h.reports->notify_set;
            for (std::size_t i = 0; i < r->nrefused; ++i) {
                rep.dropped.emplace_back(r->refused[i] != nullptr ? r->refused[i] : "", r->refused_result[i]);
                h.reports->refused.insert(rep.dropped.back().first);
            }
            h.reports->last = rep;
        }
        h.reports->tell(rep);
    });
}

inline void lost_trampoline(void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [](hook &h) {
        if (auto c = h.conn.lock())
            c->mark_lost();
        if (h.lost)
            h.lost->fire();
    });
}

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
