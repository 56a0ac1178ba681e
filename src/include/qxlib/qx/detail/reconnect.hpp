// SPDX-License-Identifier: MIT
// The reconnect core under both clients: the C handle with the calls inside
// it, and the client state that puts a new handle in place of a lost one.
// Not for users: qxlib/qx/client.hpp is built on it.
//
// Each client object owns one core; a core has at most one current
// connection, and a connection owns one C handle.
//
// A handle opened with the library's reconnect (every handle of a
// reconnecting client, and a plain client's when asked for) survives the
// daemon by itself: the library reconnects it in the background and tells
// the core through its state callback, LOST and then BACK. Each LOST starts
// a new session of the connection: locks taken in an earlier session are
// gone. A handle without it is dead after a loss, for good.
//
// States of a core:
//   no handle  before the first connect, and after an attempt that failed:
//              a reconnecting client tries again on its next call
//   live       the current connection serves calls
//   lost       the daemon went away: calls answer QX_SHUTDOWN at once; a
//              handle with the library's reconnect comes back by itself,
//              any other stays so
//   closed     close() ran: every call answers QX_INVALID_INPUT, for good
// reconnect() retires the current connection, opens a handle, installs the
// error or state hook and the notification callable, subscribes the tables
// again and then makes the new connection current. A retired connection
// takes no new callers; the last caller to leave it destroys its handle.
//
// Locks, always taken in this order:
//   change_m_       serialises every change of the handle and of what is put
//                   back on a new one: reconnects, subscription changes, the
//                   notification callable, close. Held across library calls.
//                   By itself it guards notify_ and lost_locks_.
//   state_m_        what every call reads: cur_, closed_, attempts_, tables_.
//                   Never held across a library call. cur_, closed_ and
//                   attempts_ change only with change_m_ held as well, so a
//                   thread holding change_m_ reads them without state_m_.
//                   tables_ also changes when a subscription submitted
//                   without waiting ends, on whatever thread runs its
//                   completion, which must not wait for change_m_ (held
//                   across calls that may wait for that very thread): it is
//                   read under state_m_ only.
//   connection::m   one handle's callers, its marks, its session and locks.
// The callable registry's mutex, a lost_slot's and a report_slot's are
// taken alone. The library's state callback takes neither change_m_ nor
// state_m_: a qx_destroy under change_m_ may wait for it.
#ifndef QXLIB_QX_DETAIL_RECONNECT_HPP
#define QXLIB_QX_DETAIL_RECONNECT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/options.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <condition_variable>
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
    std::uint64_t number = 0;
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
    std::multiset<std::string> locks; // taken in this session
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
        locks.clear();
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

    // A lock granted in the pinned session s.
    void add_lock(const std::string &table, std::uint64_t s)
    {
        std::lock_guard<std::mutex> g(m);
        if (holds_locked(s))
            locks.insert(table);
    }

    void remove_lock(const std::string &table, std::uint64_t s)
    {
        std::lock_guard<std::mutex> g(m);
        if (session != s)
            return;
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
    bool holds_locked(std::uint64_t s) const { return !retired && !lost && session == s; }

    // Under m.
    remains take_remains()
    {
        if (users != 0 || !retired)
            return {};
        return {std::exchange(h, nullptr), std::exchange(hook_ids, {})};
    }
};

// What the state hooks of a client's handles share with it: the report
// callable, the count of connections, and what a return of the daemon
// changed that the core has yet to take in.
struct report_slot {
    std::mutex m;
    std::shared_ptr<const report_fn> fn;
    std::uint64_t connections = 0;
    bool notify_set = false;
    std::set<std::string> refused; // no longer subscribed since a return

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
// tells the lost callable, a BACK is reported as a new connection.
inline void state_trampoline(const qx_state_report *r, void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [r](hook &h) {
        std::shared_ptr<connection> c = h.conn.lock();
        if (r->state == QX_STATE_LOST) {
            if (c)
                c->mark_away();
            if (h.lost)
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

// The state of one client object: its current handle, what must be put back
// on a new one, and the callables it has handed to the library.
class core
{
  public:
    // reopens: a call that finds no handle opens one (a reconnecting
    // client); the handles then reconnect in the background, as do those
    // of opts.reconnect.
    core(client_options opts, bool reopens)
        : opts_(std::move(opts)), reopens_(reopens), background_(reopens || opts_.reconnect),
          owner_(hooks().new_owner()), lost_(std::make_shared<lost_slot>()),
          reports_(std::make_shared<report_slot>()),
          lost_notifications_(opts_.on_notifications_lost
                                  ? std::make_shared<const std::function<void(const notifications_lost &)>>(
                                        opts_.on_notifications_lost)
                                  : nullptr)
    {
    }
    core(const core &) = delete;
    core &operator=(const core &) = delete;
    ~core() { close(); }

    // Opens a new handle in place of the current one.
    qx_error reconnect(reconnect_report *out)
    {
        reconnect_report rep;
        std::shared_ptr<connection> old;
        qx_error e;
        {
            std::lock_guard<std::mutex> g(change_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            e = reopen(rep, old);
        }
        if (finish_reopen(old, e, rep) != QX_OK)
            return e;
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
        {
            std::lock_guard<std::mutex> g(reports_->m);
            reports_->refused.erase(table);
        }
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

    // session: the one of the connection the lock was granted in.
    qx_error lock(const char *table, std::shared_ptr<connection> &out, std::uint64_t &session)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        std::uint64_t s = c->pin();
        e = qx_lock_table(c->h, table);
        if (e == QX_OK)
            c->add_lock(wire_name(table), s);
        c->leave_session(e);
        if (e == QX_OK) {
            out = std::move(c);
            session = s;
        }
        return e;
    }

    qx_error set_notify(std::shared_ptr<const notify_fn> fn)
    {
        std::lock_guard<std::mutex> g(change_m_);
        if (closed_)
            return QX_INVALID_INPUT;
        notify_ = fn;
        set_notify_flag(fn != nullptr);
        std::shared_ptr<connection> c = cur_;
        if (!c || !c->enter())
            return reopens_ ? QX_OK : QX_INVALID_INPUT;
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
        std::lock_guard<std::mutex> g(reports_->m);
        reports_->fn = std::move(fn);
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
        std::set<std::string> t;
        {
            std::lock_guard<std::mutex> s(state_m_);
            t = tables_;
        }
        std::lock_guard<std::mutex> g(reports_->m);
        for (const std::string &r : reports_->refused)
            t.erase(r);
        return t;
    }

  private:
    // Enters the current handle; a reconnecting client first opens one
    // when it has none.
    qx_error acquire(std::shared_ptr<connection> &out)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> s(state_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (cur_ && cur_->enter()) {
                out = cur_;
                return QX_OK;
            }
            if (!reopens_)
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
        std::shared_ptr<connection> old;
        qx_error e;
        {
            std::lock_guard<std::mutex> g(change_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (attempts_ != seen)
                return enter_current(out);
            e = reopen(rep, old);
        }
        if (finish_reopen(old, e, rep) != QX_OK)
            return e;
        std::lock_guard<std::mutex> s(state_m_);
        return enter_current(out);
    }

    // Under change_m_ or state_m_.
    qx_error enter_current(std::shared_ptr<connection> &out)
    {
        if (!cur_ || !cur_->enter())
            return QX_SHUTDOWN;
        out = cur_;
        return QX_OK;
    }

    // After reopen, with change_m_ released: lets the old connection go
    // (its handle may be destroyed now) and reports the new one; e.
    qx_error finish_reopen(const std::shared_ptr<connection> &old, qx_error e, const reconnect_report &rep)
    {
        if (old)
            old->leave();
        if (e == QX_OK)
            reports_->tell(rep);
        return e;
    }

    // Under change_m_: retires the current handle and opens, sets up and
    // publishes a new one. The attempt counts once it is over, so that a
    // caller arriving meanwhile takes its outcome instead of trying again.
    // old: the retired connection, still counted in, for the caller to
    // leave once change_m_ is released: destroying its handle there may
    // wait for a callable that calls this client.
    qx_error reopen(reconnect_report &rep, std::shared_ptr<connection> &old)
    {
        old = retire_current();
        take_refused();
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
        return QX_OK;
    }

    // Under change_m_. The locks held through the old handle are reported
    // with the next new one.
    std::shared_ptr<connection> retire_current()
    {
        std::shared_ptr<connection> old;
        {
            std::lock_guard<std::mutex> s(state_m_);
            old = std::move(cur_);
        }
        if (!old || !old->enter())
            return nullptr;
        std::vector<std::string> held = old->retire();
        lost_locks_.insert(lost_locks_.end(), held.begin(), held.end());
        return old;
    }

    // Under change_m_: the tables the daemon refused on a return of the
    // current handle are no longer subscribed.
    void take_refused()
    {
        std::set<std::string> refused;
        {
            std::lock_guard<std::mutex> g(reports_->m);
            refused.swap(reports_->refused);
        }
        if (refused.empty())
            return;
        std::lock_guard<std::mutex> s(state_m_);
        for (const std::string &t : refused)
            tables_.erase(t);
    }

    // Under change_m_: a new handle with the error or state hook, the
    // notification callable and the subscriptions of the old one. A handle
    // that fails on the way is retired again.
    qx_error open_connection(reconnect_report &rep, std::shared_ptr<connection> &out)
    {
        if (reopens_ && opts_.loop)
            return QX_INVALID_INPUT; // a new handle would have a new descriptor to poll
        auto c = std::make_shared<connection>(background_);
        qx_options o = c_options(opts_, background_);
        if (background_) {
            o.state_cb = state_trampoline;
            o.state_up = hook_up(register_hook(*c, state_hook(c)));
        }
        if (lost_notifications_) {
            auto h = std::make_shared<hook>();
            h->owner = owner_;
            h->lost_notifications = lost_notifications_;
            o.lost_cb = lost_notifications_trampoline;
            o.lost_up = hook_up(register_hook(*c, std::move(h)));
        }
        c->h = qx_open(&o);
        if (c->h == nullptr) {
            c->retire();
            return QX_SHUTDOWN;
        }
        c->number = reports_->next_connection();
        qx_error e = background_ ? QX_OK : install_lost_hook(c);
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

    std::shared_ptr<hook> state_hook(const std::shared_ptr<connection> &c)
    {
        auto h = std::make_shared<hook>();
        h->owner = owner_;
        h->conn = c;
        h->lost = lost_;
        h->reports = reports_;
        return h;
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

    void set_notify_flag(bool on)
    {
        std::lock_guard<std::mutex> g(reports_->m);
        reports_->notify_set = on;
    }

    // Under change_m_; only the current handle's tables are put back on
    // the next one.
    void note_subscription(const char *table, bool on)
    {
        std::string t = wire_name(table);
        {
            std::lock_guard<std::mutex> g(reports_->m);
            reports_->refused.erase(t);
        }
        std::lock_guard<std::mutex> s(state_m_);
        if (on)
            tables_.insert(t);
        else
            tables_.erase(t);
    }

    const client_options opts_;
    const bool reopens_;
    const bool background_;
    const std::uint64_t owner_;
    const std::shared_ptr<lost_slot> lost_;
    const std::shared_ptr<report_slot> reports_;
    const std::shared_ptr<const std::function<void(const notifications_lost &)>> lost_notifications_;

    std::mutex change_m_;
    std::shared_ptr<const notify_fn> notify_; // installed on every new handle
    std::vector<std::string> lost_locks_;     // not yet reported

    std::mutex state_m_;
    bool closed_ = false;
    std::shared_ptr<connection> cur_;
    std::uint64_t attempts_ = 0;   // reconnect attempts finished
    std::set<std::string> tables_; // subscribed; put back on every new handle
};

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
