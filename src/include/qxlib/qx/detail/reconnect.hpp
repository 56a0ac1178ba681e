// SPDX-License-Identifier: MIT
// The state of one client object: its current handle, what a new handle is
// given, and reconnect(), which puts a new handle in place of the current
// one. Not for users: qxlib/qx/client.hpp is built on it.
//
// The library reconnects. Every handle of a reconnecting client, and a
// plain client's when asked for, is opened with the library's reconnect:
// after a loss the library connects again in the background, subscribes
// the tables again, judges each attempt and reports it (reports.hpp); the
// core only follows. reconnect() is the library's qx_reconnect on the
// current handle, which keeps its handle, notification callable and
// subscriptions. The core opens one handle, at the first connect
// (client::open, or a reconnecting client's first call or reconnect()):
// first without waiting for the daemon, so that a connect at once is
// reported at once; when no daemon answers and the handle reconnects in
// the background (a reconnecting client, or options.wait_for_daemon), then
// as a handle that waits for its daemon, which the library connects and
// whose first connection its BACK reports.
//
// States of a core:
//   no handle  before the first connect; a reconnecting client tries again
//              on its next call only when no handle could be opened at
//              all (no resources)
//   live       the current handle serves calls; while its daemon is away
//              they answer QX_SHUTDOWN at once (a handle with the library's
//              reconnect comes back by itself, any other stays so)
//   closed     close() ran: every call answers QX_INVALID_INPUT, for good
// A handle that reconnect() replaced takes no new callers; the last caller
// to leave it destroys it.
//
// Locks, always taken in this order:
//   change_m_       serialises every change of the handle and of what a new
//                   one is given: reconnects, subscription changes, the
//                   notification callable, close. Held across library calls.
//                   By itself it guards notify_.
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
// taken alone.
#ifndef QXLIB_QX_DETAIL_RECONNECT_HPP
#define QXLIB_QX_DETAIL_RECONNECT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/detail/connection.hpp"
#include "qxlib/qx/detail/reports.hpp"
#include "qxlib/qx/detail/requests.hpp"
#include "qxlib/qx/options.hpp"
#include "qxlib/qx/reconnect_report.hpp"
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

// The state of one client object: its current handle, what a new one is
// given, and the callables it has handed to the library.
class core
{
  public:
    // reopens: a call that finds no handle opens one (a reconnecting
    // client); its handles reconnect in the background, as do those of
    // opts.reconnect.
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

    // The first handle, or a new connection of the current one in place of
    // its connection (qx_reconnect); a failure leaves the handle as it was.
    // waiting: set when the first handle was opened in a gap, waiting for
    // its daemon; then the result is QX_SHUTDOWN and the handle is current.
    qx_error reconnect(reconnect_report *out, bool *waiting = nullptr)
    {
        reconnect_report rep;
        std::shared_ptr<connection> old;
        bool gap = false;
        qx_error e;
        {
            std::lock_guard<std::mutex> g(change_m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (cur_ && background_)
                return renew(out);
            e = replace(rep, old, gap);
        }
        if (waiting != nullptr)
            *waiting = gap;
        return finish(old, e, rep, out);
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

    bool ever_connected()
    {
        std::lock_guard<std::mutex> g(reports_->m);
        return reports_->connections > 0;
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
    // Enters the current handle; a reconnecting client first connects when
    // it has none.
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
        return connect_and_enter(seen, out);
    }

    // Connects and enters the new handle, unless another thread finished
    // an attempt after this one saw attempts_ == seen: then it shares that
    // outcome rather than connecting again.
    qx_error connect_and_enter(std::uint64_t seen, std::shared_ptr<connection> &out)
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
            bool gap = false;
            e = replace(rep, old, gap);
        }
        if (finish(old, e, rep, nullptr) != QX_OK)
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

    // After replace, with change_m_ released: lets the replaced connection
    // go (its handle may be destroyed now, which may wait for a callable
    // that calls this client) and reports the new one; e.
    qx_error finish(const std::shared_ptr<connection> &old, qx_error e, reconnect_report &rep,
                    reconnect_report *out)
    {
        if (old)
            old->leave();
        if (e != QX_OK)
            return e;
        reports_->tell(rep);
        if (out != nullptr)
            *out = std::move(rep);
        return QX_OK;
    }

    // Under change_m_: the library's reconnect of the current handle, now.
    // Its reports come before qx_reconnect returns: the BACK, told by the
    // state hook, is the one returned.
    qx_error renew(reconnect_report *out)
    {
        std::shared_ptr<connection> c = cur_;
        if (!c->enter())
            return QX_SHUTDOWN;
        set_renewing(true);
        qx_error e = qx_reconnect(c->h);
        set_renewing(false);
        c->leave();
        if (e == QX_OK && out != nullptr)
            *out = reports_->last_back();
        return e;
    }

    // Under change_m_: opens a new handle and only then makes it current;
    // the one it replaces (a handle without background reconnect) is
    // retired. The attempt counts once it is over, so that a caller
    // arriving meanwhile takes its outcome instead of trying again. old:
    // the replaced connection, still counted in, for the caller to leave
    // once change_m_ is released. gap: the handle waits for its daemon;
    // QX_SHUTDOWN, and the library reports its first connection.
    qx_error replace(reconnect_report &rep, std::shared_ptr<connection> &old, bool &gap)
    {
        std::shared_ptr<connection> c;
        qx_error e = open_connection(rep, c, gap);
        if (e == QX_OK && !gap)
            rep.connection = reports_->next_connection();
        {
            std::lock_guard<std::mutex> s(state_m_);
            ++attempts_;
            if (e != QX_OK)
                return e;
            tables_.clear();
            old = std::exchange(cur_, std::move(c));
            if (old && !old->enter())
                old = nullptr;
        }
        if (old)
            old->retire();
        std::lock_guard<std::mutex> g(reports_->m);
        reports_->refused.clear();
        return gap ? QX_SHUTDOWN : QX_OK;
    }

    // Under change_m_: a new handle with the error or state hook and the
    // notification callable. A handle that fails on the way is retired
    // again.
    qx_error open_connection(reconnect_report &rep, std::shared_ptr<connection> &out, bool &gap)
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
        gap = false;
        if (c->h == nullptr && background_ && (reopens_ || opts_.wait_for_daemon)) {
            o.wait_for_daemon = true;
            c->h = qx_open(&o);
            gap = c->away = c->h != nullptr;
        }
        if (c->h == nullptr) {
            c->retire();
            return QX_SHUTDOWN;
        }
        qx_error e = background_ ? QX_OK : install_lost_hook(c);
        if (e == QX_OK && notify_) {
            e = install_notify(*c, notify_);
            rep.notify_installed = e == QX_OK;
        }
        if (e != QX_OK) {
            c->retire();
            return e;
        }
        out = std::move(c);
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

    void set_renewing(bool on)
    {
        std::lock_guard<std::mutex> g(reports_->m);
        reports_->renewing = on;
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

    std::mutex state_m_;
    bool closed_ = false;
    std::shared_ptr<connection> cur_;
    std::uint64_t attempts_ = 0;   // attempts to open a handle, finished
    std::set<std::string> tables_; // subscribed through this client, for subscribed()
};

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
