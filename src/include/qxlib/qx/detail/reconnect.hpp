// SPDX-License-Identifier: MIT
// The reconnect core under both clients: the C handle with the calls inside
// it, and the client state that puts a new handle in place of a lost one.
// Not for users: qxlib/qx/client.hpp is built on it.
#ifndef QXLIB_QX_DETAIL_RECONNECT_HPP
#define QXLIB_QX_DETAIL_RECONNECT_HPP

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qx
{

namespace detail
{

using report_fn = std::function<void(const reconnect_report &)>;

inline constexpr std::size_t name_max = TOLK_NAME_SIZE - 1;

// A name as the daemon sees it: requests carry at most 63 bytes of it.
inline std::string wire_name(const char *s)
{
    std::string n(s);
    if (n.size() > name_max)
        n.resize(name_max);
    return n;
}

// One C handle and what hangs on it. Callers count themselves in while they
// use the handle; once retired it takes no new callers, and whoever leaves
// last destroys it, so qx_destroy never overlaps a call on it.
struct connection {
    connection(void *handle, std::uint64_t n) : h(handle), number(n) {}
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection()
    {
        if (h != nullptr)
            qx_destroy(h);
        hooks().erase(hook_ids);
    }

    // Written only under m, once users is 0 for good.
    void *h;
    const std::uint64_t number;

    std::mutex m;
    unsigned users = 0;
    bool lost = false;    // the daemon went away: the handle answers QX_SHUTDOWN
    bool retired = false; // replaced or closed
    std::multiset<std::string> locks;
    std::vector<std::uintptr_t> hook_ids;

    // Counts the caller in; false once retired, or lost when live_only.
    bool enter(bool live_only = false)
    {
        std::lock_guard<std::mutex> g(m);
        if (retired || (live_only && lost))
            return false;
        ++users;
        return true;
    }

    void leave()
    {
        void *doomed = nullptr;
        std::vector<std::uintptr_t> ids;
        {
            std::lock_guard<std::mutex> g(m);
            if (--users == 0 && retired) {
                doomed = std::exchange(h, nullptr);
                ids.swap(hook_ids);
            }
        }
        destroy(doomed, ids);
    }

    // Takes no new callers; returns the tables still locked through it.
    std::vector<std::string> retire()
    {
        void *doomed = nullptr;
        std::vector<std::uintptr_t> ids;
        std::vector<std::string> held;
        {
            std::lock_guard<std::mutex> g(m);
            retired = true;
            held.assign(locks.begin(), locks.end());
            if (users == 0) {
                doomed = std::exchange(h, nullptr);
                ids.swap(hook_ids);
            }
        }
        destroy(doomed, ids);
        return held;
    }

    void mark_lost()
    {
        std::lock_guard<std::mutex> g(m);
        lost = true;
    }

    bool gone()
    {
        std::lock_guard<std::mutex> g(m);
        return lost || retired;
    }

    void add_hook(std::uintptr_t id)
    {
        std::lock_guard<std::mutex> g(m);
        hook_ids.push_back(id);
    }

    void add_lock(const std::string &table)
    {
        std::lock_guard<std::mutex> g(m);
        locks.insert(table);
    }

    void remove_lock(const std::string &table)
    {
        std::lock_guard<std::mutex> g(m);
        auto it = locks.find(table);
        if (it != locks.end())
            locks.erase(it);
    }

  private:
    static void destroy(void *doomed, std::vector<std::uintptr_t> &ids)
    {
        if (doomed != nullptr)
            qx_destroy(doomed);
        // After qx_destroy: a notification still queued may yet be delivered.
        if (!ids.empty())
            hooks().erase(ids);
    }
};

inline void lost_trampoline(void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [](hook &h) {
        if (auto c = h.conn.lock())
            c->mark_lost();
        if (h.lost)
            h.lost->fire();
    });
}

// The state of one client object: its current handle, what must be put back
// on a new one, and the callables it has handed to the library.
//
// Lock order: sub_m_ before m_ before a connection's mutex. sub_m_ is held
// across a reconnect and across each subscription change, so that the set of
// subscribed tables and the handle it was last applied to always agree.
class core
{
  public:
    core(const char *path, bool reconnects)
        : path_(path ? path : ""), has_path_(path != nullptr), reconnects_(reconnects),
          owner_(hooks().new_owner()), lost_(std::make_shared<lost_slot>())
    {
    }
    core(const core &) = delete;
    core &operator=(const core &) = delete;
    ~core() { close(); }

    // Opens a new handle in place of the current one.
    qx_error reconnect(reconnect_report *out)
    {
        reconnect_report rep;
        qx_error e;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            {
                std::lock_guard<std::mutex> g(m_);
                if (closed_)
                    return QX_INVALID_INPUT;
            }
            e = reopen(rep);
        }
        if (e == QX_OK) {
            fire_report(rep);
            if (out != nullptr)
                *out = std::move(rep);
        }
        return e;
    }

    // Retires the handle and waits until no callable of this client runs
    // (except on the calling thread).
    void close()
    {
        std::shared_ptr<connection> old;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
            old = std::move(cur_);
        }
        if (old)
            old->retire();
        hooks().retire_owner(owner_);
    }

    // Runs fn(handle) as one call on the current handle.
    template <class F> qx_error call(F &&fn)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        e = fn(c->h);
        // A handle that answered QX_SHUTDOWN never serves again.
        if (e == QX_SHUTDOWN)
            c->mark_lost();
        c->leave();
        return e;
    }

    qx_error subscribe(const char *table, bool on)
    {
        for (int attempt = 0;; ++attempt) {
            std::shared_ptr<connection> c;
            qx_error e = acquire(c);
            if (e != QX_OK)
                return e;
            std::unique_lock<std::mutex> s(sub_m_);
            bool current;
            {
                std::lock_guard<std::mutex> g(m_);
                current = cur_ == c;
            }
            // Replaced while we waited for sub_m_: take the new handle.
            if (!current && attempt < 2) {
                s.unlock();
                c->leave();
                continue;
            }
            e = qx_subscribe(c->h, table, on);
            if (e == QX_SHUTDOWN) {
                c->mark_lost();
            } else if (e == QX_OK && current) {
                std::lock_guard<std::mutex> g(m_);
                if (on)
                    tables_.insert(wire_name(table));
                else
                    tables_.erase(wire_name(table));
            }
            s.unlock();
            c->leave();
            return e;
        }
    }

    qx_error lock(const char *table, std::shared_ptr<connection> &out)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        e = qx_lock_table(c->h, table);
        if (e == QX_OK)
            c->add_lock(wire_name(table));
        else if (e == QX_SHUTDOWN)
            c->mark_lost();
        c->leave();
        if (e == QX_OK)
            out = std::move(c);
        return e;
    }

    qx_error set_notify(std::shared_ptr<const notify_fn> fn)
    {
        std::lock_guard<std::mutex> s(sub_m_);
        std::shared_ptr<connection> c;
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_)
                return QX_INVALID_INPUT;
            notify_ = fn;
            c = cur_;
        }
        if (!c || !c->enter())
            return reconnects_ ? QX_OK : QX_INVALID_INPUT;
        qx_error e;
        if (fn) {
            // A fresh entry for every callable: notifications taken before the
            // change still reach the old one, which stays registered for the
            // life of the handle.
            std::uintptr_t id = add_notify_hook(*c, fn);
            e = qx_subscribe_cb(c->h, notify_trampoline, hook_up(id));
        } else {
            e = qx_subscribe_cb(c->h, nullptr, nullptr);
        }
        c->leave();
        return e;
    }

    void set_lost(std::shared_ptr<const lost_fn> fn)
    {
        std::lock_guard<std::mutex> g(lost_->m);
        lost_->fn = std::move(fn);
    }

    void set_report(std::shared_ptr<const report_fn> fn)
    {
        std::lock_guard<std::mutex> g(m_);
        report_ = std::move(fn);
    }

    bool connected()
    {
        std::shared_ptr<connection> c;
        {
            std::lock_guard<std::mutex> g(m_);
            c = cur_;
        }
        return c && !c->gone();
    }

    void *native_handle()
    {
        std::lock_guard<std::mutex> g(m_);
        return cur_ ? cur_->h : nullptr;
    }

    std::set<std::string> subscribed()
    {
        std::lock_guard<std::mutex> g(m_);
        return tables_;
    }

  private:
    // Enters the current handle; a reconnecting client first opens a new one
    // when it has none or it is lost.
    qx_error acquire(std::shared_ptr<connection> &out)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (cur_ && (!reconnects_ || !cur_->gone()) && cur_->enter()) {
                out = cur_;
                return QX_OK;
            }
            if (!reconnects_)
                return QX_INVALID_INPUT;
            seen = attempts_;
        }
        reconnect_report rep;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            {
                std::lock_guard<std::mutex> g(m_);
                if (closed_)
                    return QX_INVALID_INPUT;
                // Another thread tried while this one waited: share its
                // outcome rather than connecting again.
                if (attempts_ != seen) {
                    if (cur_ && cur_->enter(true)) {
                        out = cur_;
                        return QX_OK;
                    }
                    return QX_SHUTDOWN;
                }
            }
            qx_error e = reopen(rep);
            if (e != QX_OK)
                return e;
        }
        fire_report(rep);
        std::lock_guard<std::mutex> g(m_);
        if (cur_ && cur_->enter(true)) {
            out = cur_;
            return QX_OK;
        }
        return QX_SHUTDOWN;
    }

    std::uintptr_t add_notify_hook(connection &c, std::shared_ptr<const notify_fn> fn)
    {
        auto h = std::make_shared<hook>();
        h->owner = owner_;
        h->notify = std::move(fn);
        std::uintptr_t id = hooks().add(std::move(h));
        c.add_hook(id);
        return id;
    }

    // Retires the current handle and opens, sets up and publishes a new one.
    // Runs under sub_m_. The attempt counts once it is over, so that a caller
    // arriving meanwhile takes its outcome instead of trying again.
    qx_error reopen(reconnect_report &rep)
    {
        qx_error e = open_new(rep);
        std::lock_guard<std::mutex> g(m_);
        ++attempts_;
        return e;
    }

    qx_error open_new(reconnect_report &rep)
    {
        std::shared_ptr<connection> old;
        std::set<std::string> tables;
        std::shared_ptr<const notify_fn> notify;
        {
            std::lock_guard<std::mutex> g(m_);
            old = std::move(cur_);
            tables = tables_;
            notify = notify_;
        }
        if (old) {
            std::vector<std::string> held = old->retire();
            std::lock_guard<std::mutex> g(m_);
            lost_locks_.insert(lost_locks_.end(), held.begin(), held.end());
        }

        void *h = qx_init_ex(has_path_ ? path_.c_str() : nullptr);
        if (h == nullptr)
            return QX_SHUTDOWN;
        auto c = std::make_shared<connection>(h, ++connections_);

        auto eh = std::make_shared<hook>();
        eh->owner = owner_;
        eh->conn = c;
        eh->lost = lost_;
        std::uintptr_t eid = hooks().add(std::move(eh));
        c->add_hook(eid);
        qx_error e = qx_error_cb(h, lost_trampoline, hook_up(eid));

        if (e == QX_OK && notify) {
            std::uintptr_t nid = add_notify_hook(*c, notify);
            e = qx_subscribe_cb(h, notify_trampoline, hook_up(nid));
            rep.notify_installed = e == QX_OK;
        }
        std::vector<std::string> dropped;
        for (auto it = tables.begin(); e == QX_OK && it != tables.end(); ++it) {
            qx_error se = qx_subscribe(h, it->c_str(), true);
            if (se == QX_OK) {
                rep.resubscribed.push_back(*it);
            } else if (se == QX_SHUTDOWN) {
                e = se;
            } else {
                rep.dropped.emplace_back(*it, se);
                dropped.push_back(*it);
            }
        }
        if (e != QX_OK) {
            // The set of tables stays as it was, for the next attempt.
            c->retire();
            return e;
        }

        std::lock_guard<std::mutex> g(m_);
        for (const std::string &t : dropped)
            tables_.erase(t);
        rep.connection = c->number;
        rep.locks_lost = std::move(lost_locks_);
        lost_locks_.clear();
        cur_ = std::move(c);
        return QX_OK;
    }

    void fire_report(const reconnect_report &rep)
    {
        std::shared_ptr<const report_fn> f;
        {
            std::lock_guard<std::mutex> g(m_);
            f = report_;
        }
        if (f && *f)
            (*f)(rep);
    }

    const std::string path_;
    const bool has_path_;
    const bool reconnects_;
    const std::uint64_t owner_;
    const std::shared_ptr<lost_slot> lost_;

    std::mutex sub_m_;
    std::uint64_t connections_ = 0; // under sub_m_

    std::mutex m_;
    bool closed_ = false;
    std::shared_ptr<connection> cur_;
    std::uint64_t attempts_ = 0; // reconnect attempts finished
    std::set<std::string> tables_;
    std::shared_ptr<const notify_fn> notify_;
    std::shared_ptr<const report_fn> report_;
    std::vector<std::string> lost_locks_;
};

} // namespace detail

} // namespace qx

#endif
