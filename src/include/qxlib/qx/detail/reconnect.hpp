// SPDX-License-Identifier: MIT
// The reconnect core under both clients: the C handle with the calls inside
// it, and the client state that puts a new handle in place of a lost one.
// Not for users: qxlib/qx/client.hpp is built on it.
//
// Each client object owns one core; a core has at most one current
// connection, and a connection owns one C handle.
//
// States of a core:
//   no handle  before the first connect, and after an attempt that failed
//   live       the current connection serves calls
//   lost       the daemon went away (the error callback ran, or a call
//              answered QX_SHUTDOWN); a plain client stays so, a reconnecting
//              one opens a new handle on its next call
//   closed     close() ran: every call answers QX_INVALID_INPUT, for good
// A reconnect retires the current connection, opens a handle, installs the
// error hook and the notification callable, subscribes the tables again and
// then makes the new connection current. A retired connection takes no new
// callers; the last caller to leave it destroys its handle.
//
// Locks, always taken in this order:
//   change_m_       serialises every change of the handle and of what is put
//                   back on a new one: reconnects, subscription changes, the
//                   notification callable, close. Held across library calls.
//                   By itself it guards notify_, lost_locks_, connections_.
//   state_m_        what every call reads: cur_, closed_, attempts_, tables_,
//                   report_. Never held across a library call. cur_,
//                   closed_ and attempts_ change only with change_m_ held as
//                   well, so a thread holding change_m_ reads them without
//                   state_m_. tables_ also changes when a subscription
//                   submitted without waiting ends, on whatever thread runs
//                   its completion, which must not wait for change_m_ (held
//                   across calls that may wait for that very thread): it is
//                   read under state_m_ only.
//   connection::m   one handle's callers, its marks and its locks.
// The callable registry's mutex and a lost_slot's are taken alone.
#ifndef QXLIB_QX_DETAIL_RECONNECT_HPP
#define QXLIB_QX_DETAIL_RECONNECT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <cstdint>
#include <functional>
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

// One C handle and the calls inside it. Callers count themselves in while
// they use the handle; once retired it takes no new callers, and whoever
// leaves last destroys it, so qx_destroy never overlaps a call on it.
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

    // Counts the caller out after a call that returned e: a handle that
    // answered QX_SHUTDOWN never serves again.
    void leave(qx_error e = QX_OK)
    {
        remains r;
        {
            std::lock_guard<std::mutex> g(m);
            lost = lost || e == QX_SHUTDOWN;
            --users;
            r = take_remains();
        }
        r.destroy();
    }

    // Takes no new callers; returns the tables still locked through it.
    std::vector<std::string> retire()
    {
        remains r;
        std::vector<std::string> held;
        {
            std::lock_guard<std::mutex> g(m);
            retired = true;
            held.assign(locks.begin(), locks.end());
            r = take_remains();
        }
        r.destroy();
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
    remains take_remains()
    {
        if (users != 0 || !retired)
            return {};
        return {std::exchange(h, nullptr), std::exchange(hook_ids, {})};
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
class core
{
  public:
    // loop: handles opened in loop mode (qx_open with its loop option).
    core(const char *path, bool reconnects, bool loop = false)
        : path_(path ? path : ""), has_path_(path != nullptr), reconnects_(reconnects), loop_(loop),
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
        std::shared_ptr<const report_fn> tell;
        {
            std::lock_guard<std::mutex> g(change_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            qx_error e = reopen(rep, tell);
            if (e != QX_OK)
                return e;
        }
        tell_report(tell, rep);
        if (out != nullptr)
            *out = std::move(rep);
        return QX_OK;
    }

    // Retires the handle and waits until no callable of this client runs
    // (except on the calling thread).
    void close()
    {
        std::shared_ptr<connection> old;
        {
            std::lock_guard<std::mutex> g(change_m_);
            std::lock_guard<std::mutex> s(state_m_);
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
        c->leave(e);
        return e;
    }

    // The same, handing fn the connection itself (shared_ptr<connection> &).
    template <class F> qx_error call_on(F &&fn)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        e = fn(c);
        c->leave(e);
        return e;
    }

    // A subscription change submitted through c ended with QX_OK: noted as
    // subscribe() notes it, only while c is the current handle.
    void note_ended_subscription(const std::shared_ptr<connection> &c, const std::string &table, bool on)
    {
        std::lock_guard<std::mutex> s(state_m_);
        if (c && c == cur_) {
            if (on)
                tables_.insert(table);
            else
                tables_.erase(table);
        }
    }

    qx_error subscribe(const char *table, bool on)
    {
        for (int attempt = 0;; ++attempt) {
            std::shared_ptr<connection> c;
            qx_error e = acquire(c);
            if (e != QX_OK)
                return e;
            std::unique_lock<std::mutex> g(change_m_);
            bool current = cur_ == c;
            // Replaced while this thread waited for change_m_: take the new handle.
            if (!current && attempt < 2) {
                g.unlock();
                c->leave();
                continue;
            }
            e = qx_subscribe(c->h, table, on);
            if (e == QX_OK && current)
                note_subscription(table, on);
            g.unlock();
            c->leave(e);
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
        c->leave(e);
        if (e == QX_OK)
            out = std::move(c);
        return e;
    }

    qx_error set_notify(std::shared_ptr<const notify_fn> fn)
    {
        std::lock_guard<std::mutex> g(change_m_);
        if (closed_)
            return QX_INVALID_INPUT;
        notify_ = fn;
        std::shared_ptr<connection> c = cur_;
        if (!c || !c->enter())
            return reconnects_ ? QX_OK : QX_INVALID_INPUT;
        qx_error e = install_notify(*c, fn);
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
        std::lock_guard<std::mutex> s(state_m_);
        report_ = std::move(fn);
    }

    // The owner of every hook of this client in the registry.
    std::uint64_t owner() const noexcept { return owner_; }

    bool connected()
    {
        std::shared_ptr<connection> c;
        {
            std::lock_guard<std::mutex> s(state_m_);
            c = cur_;
        }
        return c && !c->gone();
    }

    void *native_handle()
    {
        std::lock_guard<std::mutex> s(state_m_);
        return cur_ ? cur_->h : nullptr;
    }

    std::set<std::string> subscribed()
    {
        std::lock_guard<std::mutex> s(state_m_);
        return tables_;
    }

  private:
    // Enters the current handle; a reconnecting client first opens a new one
    // when it has none or it is lost.
    qx_error acquire(std::shared_ptr<connection> &out)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> s(state_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (cur_ && cur_->enter(reconnects_)) {
                out = cur_;
                return QX_OK;
            }
            if (!reconnects_)
                return QX_INVALID_INPUT;
            seen = attempts_;
        }
        return reconnect_and_enter(seen, out);
    }

    // Opens a new handle and enters it, unless another thread finished an
    // attempt after this one saw attempts_ == seen: then it shares that
    // outcome rather than connecting again.
    qx_error reconnect_and_enter(std::uint64_t seen, std::shared_ptr<connection> &out)
    {
        reconnect_report rep;
        std::shared_ptr<const report_fn> tell;
        {
            std::lock_guard<std::mutex> g(change_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (attempts_ != seen)
                return enter_live(out);
            qx_error e = reopen(rep, tell);
            if (e != QX_OK)
                return e;
        }
        tell_report(tell, rep);
        std::lock_guard<std::mutex> s(state_m_);
        return enter_live(out);
    }

    // Under change_m_ or state_m_.
    qx_error enter_live(std::shared_ptr<connection> &out)
    {
        if (!cur_ || !cur_->enter(true))
            return QX_SHUTDOWN;
        out = cur_;
        return QX_OK;
    }

    // Under change_m_: retires the current handle and opens, sets up and
    // publishes a new one. The attempt counts once it is over, so that a
    // caller arriving meanwhile takes its outcome instead of trying again.
    // tell: the report callable, to run once change_m_ is released.
    qx_error reopen(reconnect_report &rep, std::shared_ptr<const report_fn> &tell)
    {
        retire_current();
        std::shared_ptr<connection> c;
        qx_error e = open_connection(rep, c);
        std::lock_guard<std::mutex> s(state_m_);
        ++attempts_;
        if (e != QX_OK)
            return e; // the tables stay as they were, for the next attempt
        for (const auto &refused : rep.dropped)
            tables_.erase(refused.first);
        rep.connection = c->number;
        rep.locks_lost = std::exchange(lost_locks_, {});
        cur_ = std::move(c);
        tell = report_;
        return QX_OK;
    }

    // Under change_m_. The locks held through the old handle are reported
    // with the next new one.
    void retire_current()
    {
        std::shared_ptr<connection> old;
        {
            std::lock_guard<std::mutex> s(state_m_);
            old = std::move(cur_);
        }
        if (!old)
            return;
        std::vector<std::string> held = old->retire();
        lost_locks_.insert(lost_locks_.end(), held.begin(), held.end());
    }

    // Under change_m_: a new handle with the error hook, the notification
    // callable and the subscriptions of the old one. A handle that fails on
    // the way is retired again.
    qx_error open_connection(reconnect_report &rep, std::shared_ptr<connection> &out)
    {
        void *h = open_handle();
        if (h == nullptr)
            return QX_SHUTDOWN;
        auto c = std::make_shared<connection>(h, ++connections_);
        qx_error e = install_lost_hook(c);
        if (e == QX_OK && notify_) {
            e = install_notify(*c, notify_);
            rep.notify_installed = e == QX_OK;
        }
        if (e == QX_OK)
            e = resubscribe(*c, rep);
        if (e != QX_OK) {
            c->retire();
            return e;
        }
        out = std::move(c);
        return QX_OK;
    }

    void *open_handle() const
    {
        const char *path = has_path_ ? path_.c_str() : nullptr;
        if (!loop_)
            return qx_init_ex(path);
        qx_options o;
        qx_options_init(&o);
        o.socket_path = path;
        o.loop = true;
        return qx_open(&o);
    }

    // Under change_m_. A table the daemon refuses goes to rep.dropped;
    // QX_SHUTDOWN fails the whole.
    qx_error resubscribe(connection &c, reconnect_report &rep)
    {
        std::set<std::string> tables;
        {
            std::lock_guard<std::mutex> s(state_m_);
            tables = tables_;
        }
        for (const std::string &t : tables) {
            qx_error e = qx_subscribe(c.h, t.c_str(), true);
            if (e == QX_SHUTDOWN)
                return e;
            if (e == QX_OK)
                rep.resubscribed.push_back(t);
            else
                rep.dropped.emplace_back(t, e);
        }
        return QX_OK;
    }

    qx_error install_lost_hook(const std::shared_ptr<connection> &c)
    {
        auto h = std::make_shared<hook>();
        h->owner = owner_;
        h->conn = c;
        h->lost = lost_;
        return qx_error_cb(c->h, lost_trampoline, hook_up(register_hook(*c, std::move(h))));
    }

    // Puts fn in force on c; a null fn stops delivery. A fresh hook for
    // every callable: notifications taken before the change still reach the
    // old one, which stays registered for the life of the handle.
    qx_error install_notify(connection &c, const std::shared_ptr<const notify_fn> &fn)
    {
        if (!fn)
            return qx_subscribe_cb(c.h, nullptr, nullptr);
        auto h = std::make_shared<hook>();
        h->owner = owner_;
        h->notify = fn;
        return qx_subscribe_cb(c.h, notify_trampoline, hook_up(register_hook(c, std::move(h))));
    }

    std::uintptr_t register_hook(connection &c, std::shared_ptr<hook> h)
    {
        std::uintptr_t id = hooks().add(std::move(h));
        c.add_hook(id);
        return id;
    }

    // Under change_m_; only the current handle's tables are put back on
    // the next one.
    void note_subscription(const char *table, bool on)
    {
        std::lock_guard<std::mutex> s(state_m_);
        if (on)
            tables_.insert(wire_name(table));
        else
            tables_.erase(wire_name(table));
    }

    static void tell_report(const std::shared_ptr<const report_fn> &tell, const reconnect_report &rep)
    {
        if (tell && *tell)
            (*tell)(rep);
    }

    const std::string path_;
    const bool has_path_;
    const bool reconnects_;
    const bool loop_;
    const std::uint64_t owner_;
    const std::shared_ptr<lost_slot> lost_;

    std::mutex change_m_;
    std::uint64_t connections_ = 0;           // handles opened so far
    std::shared_ptr<const notify_fn> notify_; // installed on every new handle
    std::vector<std::string> lost_locks_;     // not yet reported

    std::mutex state_m_;
    bool closed_ = false;
    std::shared_ptr<connection> cur_;
    std::uint64_t attempts_ = 0;   // reconnect attempts finished
    std::set<std::string> tables_; // subscribed; put back on every new handle
    std::shared_ptr<const report_fn> report_;
};

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
