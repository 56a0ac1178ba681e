// SPDX-License-Identifier: MIT
// The clients: one handle (qx::client) or one that opens a new handle when
// the daemon comes back (qx::reconnecting_client), and the table lock guard
// they hand out. Both make every request blocking, without waiting (the
// _async calls, whose callable gets the result) or in a batch; a
// qx::client opened in loop mode runs its callables on the program's own
// event loop (fd() and dispatch()).
#ifndef QXLIB_QX_CLIENT_HPP
#define QXLIB_QX_CLIENT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/batch.hpp"
#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/detail/reconnect.hpp"
#include "qxlib/qx/detail/requests.hpp"
#include "qxlib/qx/options.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qx/result.hpp"
#include "qxlib/qx/value.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <type_traits>
#include <utility>
#include <variant>

namespace qx
{

namespace detail
{
class lock_access;
} // namespace detail

// A table lock taken through a client. Releases the lock when it goes out
// of scope, unless the handle that took it has been lost or replaced since:
// then the lock died with that connection, the guard says lost(), and
// nothing is sent. Move-only; an empty guard holds nothing.
class [[nodiscard]] table_lock
{
  public:
    // An empty guard; moving takes the lock along, moving onto a guard
    // releases the lock it held first; destroying it releases its lock.
    table_lock() noexcept = default;
    table_lock(table_lock &&o) noexcept
        : conn_(std::move(o.conn_)), table_(std::move(o.table_)), session_(o.session_)
    {
    }
    table_lock &operator=(table_lock &&o) noexcept
    {
        if (this != &o) {
            (void)unlock();
            conn_ = std::move(o.conn_);
            table_ = std::move(o.table_);
            session_ = o.session_;
        }
        return *this;
    }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;
    ~table_lock() { (void)unlock(); }

    // Sends the unlock now and empties the guard. QX_SHUTDOWN, with nothing
    // sent, when the lock was lost; QX_INVALID_INPUT for an empty guard;
    // otherwise qx_unlock_table's result.
    result<void> unlock()
    {
        if (!conn_)
            return failure{QX_INVALID_INPUT};
        std::shared_ptr<detail::connection> c = std::move(conn_);
        qx_error e = QX_SHUTDOWN;
        if (c->enter_session(session_)) {
            e = qx_unlock_table(c->h, table_.c_str());
            c->leave_session(e);
        }
        if (e != QX_OK)
            return failure{e};
        return {};
    }

    // True while the guard holds a lock on a live connection.
    bool held() const { return conn_ && conn_->holds(session_); }
    // True when the guard's lock went with a lost connection or a replaced
    // handle.
    bool lost() const { return conn_ && !conn_->holds(session_); }
    // The table, as sent (at most 63 bytes).
    const std::string &table() const noexcept { return table_; }

  private:
    friend class detail::lock_access;
    table_lock(std::shared_ptr<detail::connection> c, std::string table, std::uint64_t session)
        : conn_(std::move(c)), table_(std::move(table)), session_(session)
    {
    }

    std::shared_ptr<detail::connection> conn_;
    std::string table_;
    std::uint64_t session_ = 0; // of conn_, when the lock was granted
};

namespace detail
{

// Builds guards for the clients without making their constructor public.
class lock_access
{
  public:
    static table_lock make(std::shared_ptr<connection> c, std::string table, std::uint64_t session)
    {
        return table_lock(std::move(c), std::move(table), session);
    }
    // What a guard held: the connection, the table and the lock's session.
    struct held_lock {
        std::shared_ptr<connection> conn;
        std::string table;
        std::uint64_t session = 0;
    };

    // Empties the guard, handing over what it held.
    static held_lock take(table_lock &l) { return {std::move(l.conn_), std::move(l.table_), l.session_}; }
};

// A request submitted without waiting: its record and its slot, on the heap
// from the submission until its completion has run, since the library
// writes the answer into them until then, whatever became of the client.
struct async_call {
    qx_request req{};
    std::unique_ptr<request_slot> slot;
    std::uintptr_t hook = 0;
};

// The completion of every submitted request: runs the program's callable
// if its client has not retired it, then frees the request.
inline void async_trampoline(qx_request *, void *up)
{
    std::unique_ptr<async_call> c(static_cast<async_call *>(up));
    c->slot->result = c->req.result;
    hooks().run_once(c->hook, [&](hook &h) {
        if (h.done)
            h.done(*c);
    });
}

// Whether a callable is empty (a null pointer, an empty std::function);
// tested once decayed, as erase_callable tests it.
template <class F> bool empty_callable(const F &f)
{
    if constexpr (std::is_constructible_v<bool, const F &>)
        return !static_cast<bool>(f);
    else
        return false;
}

// The calls common to both clients.
class client_base
{
  public:
    // Reads one field. T picks the C getter and the expected value type (see
    // field_value). Texts come back without the zero fill. Errors: the C
    // getter's (QX_WRONG_TYPE when the field holds another type,
    // QX_NOSUCH_ITEM, ...), QX_INVALID_INPUT for a null name or a closed
    // client, QX_SHUTDOWN when the daemon is gone.
    template <field_value T> result<T> get(zstring table, unsigned int index, zstring field)
    {
        if (table.null() || field.null())
            return failure{QX_INVALID_INPUT};
        T out{};
        qx_error e = read(table, index, field, out);
        if (e != QX_OK)
            return failure{e};
        return out;
    }

    // Reads one field as the type with the qx_types code type (a
    // field_info's, say), through that type's C getter. QX_WRONG_TYPE, with
    // nothing sent, for a code outside the ten; other errors as get<T>'s.
    result<any_value> get(zstring table, unsigned int index, zstring field, int type)
    {
        if (table.null() || field.null())
            return failure{QX_INVALID_INPUT};
        result<any_value> v = zero_value(type);
        if (!v)
            return v;
        qx_error e = std::visit([&](auto &out) { return read(table, index, field, out); }, *v);
        if (e != QX_OK)
            return failure{e};
        return v;
    }

    // Writes one field with the C setter of value's type: std::string, a C
    // string or a std::string_view set a QX_string_TYPE text; ascii_string
    // and enum_string the other texts. A text with a NUL inside is refused
    // with QX_INVALID_INPUT, nothing sent. Other errors as the C setter's.
    template <field_value T>
    result<void> set(zstring table, unsigned int index, zstring field, const T &value)
    {
        return set_value(table, index, field, value);
    }
    result<void> set(zstring table, unsigned int index, zstring field, const char *text)
    {
        if (text == nullptr)
            return failure{QX_INVALID_INPUT};
        return set_value(table, index, field, std::string(text));
    }
    result<void> set(zstring table, unsigned int index, zstring field, std::string_view text)
    {
        return set_value(table, index, field, std::string(text));
    }
    // Writes one field with the C setter of the type the value holds.
    result<void> set(zstring table, unsigned int index, zstring field, const any_value &value)
    {
        return std::visit([&](const auto &v) { return set_value(table, index, field, v); }, value);
    }

    // Describes a field named by name (qx_get_fieldinfo); a null field asks
    // for field number 0. Errors as the C call's.
    result<field_info> info(zstring table, unsigned int index, zstring field)
    {
        if (table.null())
            return failure{QX_INVALID_INPUT};
        field_info fi;
        std::string extra(TOLK_VALUE_SIZE + 1, '\0');
        qx_error e = call([&](void *h) {
            return qx_get_fieldinfo(h, table.c_str(), index, field.c_str(), &fi.type, &fi.max_length,
                                    extra.data(), static_cast<std::uint32_t>(extra.size()));
        });
        if (e != QX_OK)
            return failure{e};
        if (!field.null())
            fi.name = wire_name(field.c_str());
        take_extra(fi, extra);
        return fi;
    }

    // Describes a field named by its number (qx_get_fieldinfo_byindex; the
    // low 8 bits travel), with its name. Errors as the C call's.
    result<field_info> info_by_index(zstring table, unsigned int index, int field_number)
    {
        if (table.null())
            return failure{QX_INVALID_INPUT};
        field_info fi;
        char name[TOLK_NAME_SIZE] = {};
        std::string extra(TOLK_VALUE_SIZE + 1, '\0');
        qx_error e = call([&](void *h) {
            return qx_get_fieldinfo_byindex(h, table.c_str(), index, field_number, &fi.type, &fi.max_length,
                                            name, sizeof name, extra.data(),
                                            static_cast<std::uint32_t>(extra.size()));
        });
        if (e != QX_OK)
            return failure{e};
        fi.name = name;
        take_extra(fi, extra);
        return fi;
    }

    // Turns the notifications of a table on (qx_subscribe). A reconnecting
    // client subscribes it again on every new handle.
    result<void> subscribe(zstring table) { return change_subscription(table, true); }
    // Turns them off; returns once notifications received before the
    // daemon's answer have been taken for delivery.
    result<void> unsubscribe(zstring table) { return change_subscription(table, false); }

    // Locks a table (qx_lock_table) and returns the guard that unlocks it.
    result<table_lock> lock(zstring table)
    {
        if (table.null() || !core_)
            return failure{QX_INVALID_INPUT};
        std::shared_ptr<connection> c;
        std::uint64_t session = 0;
        qx_error e = core_->lock(table.c_str(), c, session);
        if (e != QX_OK)
            return failure{e};
        return lock_access::make(std::move(c), wire_name(table.c_str()), session);
    }

    // Sets the notification callable, invoked as fn(table, index, field) for
    // every notification of a subscribed table; the views are valid during
    // the call only. Any callable, move-only ones too; an empty one (or
    // nullptr) stops delivery. Returns once it is in force
    // (qx_subscribe_cb). It runs on up to three threads at once (in loop
    // mode inside dispatch()). The client
    // keeps it alive for as long as the library may call it.
    template <class F>
    requires std::invocable<F &, std::string_view, unsigned int, std::string_view> result<void>
    on_notify(F &&fn)
    {
        return notify_status(erase_callable<notify_fn>(std::forward<F>(fn)));
    }
    result<void> on_notify(std::nullptr_t) { return notify_status(nullptr); }

    // Sets the callable told that the daemon was lost: the C error callback
    // on the handle's background thread, once per handle; for a handle that
    // reconnects in the background, the state callback's LOST on the
    // library's reconnect thread, at every loss; in loop mode inside
    // dispatch(). nullptr: none.
    template <class F>
    requires std::invocable<F &>
    void on_lost(F &&fn)
    {
        if (core_)
            core_->set_lost(erase_callable<lost_fn>(std::forward<F>(fn)));
    }
    void on_lost(std::nullptr_t)
    {
        if (core_)
            core_->set_lost(nullptr);
    }

    // Sets the callable given a report of each new connection: for a
    // reconnecting client each handle it opens (on the thread that opened
    // it, before that thread's own call goes on; the first one too) and,
    // for every client that reconnects in the background, each return of
    // the daemon (on the library's reconnect thread, once the callable and
    // the subscriptions are back; in loop mode inside dispatch()). nullptr:
    // none.
    template <class F>
    requires std::invocable<F &, const reconnect_report &>
    void on_reconnect(F &&fn)
    {
        if (core_)
            core_->set_report(erase_callable<report_fn>(std::forward<F>(fn)));
    }
    void on_reconnect(std::nullptr_t)
    {
        if (core_)
            core_->set_report(nullptr);
    }

    // Whether the client has a handle that has not been lost, or is back.
    bool connected() const { return core_ && core_->connected(); }

    // Whether the client has been connected at all: false for one opened
    // before its daemon (wait_for_daemon, or a reconnecting client) until
    // its first connection, and for a reconnecting client before its first
    // call. Unlike connected(), a later loss does not turn it false.
    bool ever_connected() const { return core_ && core_->ever_connected(); }

    // Notifications the current handle has lost (qx_lost_notifications): a
    // full notification queue dropped them.
    result<std::uint64_t> lost_notifications()
    {
        std::uint64_t n = 0;
        qx_error e = call([&](void *h) { return qx_lost_notifications(h, &n); });
        if (e != QX_OK)
            return failure{e};
        return n;
    }

    // The tables subscribed through this client (names as sent).
    std::set<std::string> subscriptions() const
    {
        return core_ ? core_->subscribed() : std::set<std::string>{};
    }

    // Closes the handle (qx_destroy once no call is inside it) and returns
    // once none of the client's callables runs any more, unless called from
    // inside one of them. Later calls return QX_INVALID_INPUT. Requests
    // still in flight end with QX_SHUTDOWN: their callables run before
    // close() returns when no other thread is inside a call of the client
    // at that moment (the handle goes at once); otherwise the handle goes
    // when the last such call returns, and their callables are dropped
    // unrun. The client's own callables may call it (and keep calling the
    // client, which answers QX_INVALID_INPUT); other threads must not call
    // the client object while close() runs.
    void close()
    {
        if (core_)
            core_->close();
        core_.reset();
    }

    // ---- Requests that do not wait -----------------------------------------
    // Each call below starts the request of the blocking call of its name
    // without waiting (qx_submit) and returns at once: QX_OK when fn will
    // run, else the code the blocking call would return for arguments it
    // refuses before anything is sent (QX_INVALID_INPUT also for an empty
    // fn), and fn is not called. fn is any callable, move-only ones too,
    // taking the typed result of the blocking call, exactly once: with
    // QX_TIMEOUT when the daemon never answers, QX_SHUTDOWN when the
    // connection ends first (see close() for a client closed meanwhile).
    // It runs on one of the library's notification threads, in the order
    // the requests ended, in line with the notifications (up to three at
    // once), or, in loop mode, inside dispatch(). It may call the client,
    // start further requests and close the client. Nothing the call was
    // given needs to outlive it: names and values are copied.

    // get<T> without waiting: fn(qx::result<T>).
    template <field_value T, class F>
    requires std::invocable<F &, result<T>> result<void> get_async(zstring table, unsigned int index,
                                                                   zstring field, F &&fn)
    {
        return submit_typed(std::make_unique<get_slot<T>>(table, index, field), std::forward<F>(fn));
    }
    // get with a qx_types code without waiting: fn(qx::result<qx::any_value>).
    template <class F>
    requires std::invocable<F &, result<any_value>> result<void> get_async(zstring table, unsigned int index,
                                                                           zstring field, int type, F &&fn)
    {
        return submit_typed(std::make_unique<any_get_slot>(table, index, field, type), std::forward<F>(fn));
    }

    // set without waiting, with the value types of set: fn(qx::result<void>).
    template <field_value T, class F>
    requires std::invocable<F &, result<void>> result<void> set_async(zstring table, unsigned int index,
                                                                      zstring field, const T &value, F &&fn)
    {
        return submit_typed(std::make_unique<set_slot>(table, index, field, set_value_of(value)),
                            std::forward<F>(fn));
    }
    template <class F>
    requires std::invocable<F &, result<void>> result<void> set_async(zstring table, unsigned int index,
                                                                      zstring field, const char *text, F &&fn)
    {
        if (text == nullptr)
            return submit_typed(std::make_unique<set_slot>(table, index, field, nullptr),
                                std::forward<F>(fn));
        return submit_typed(std::make_unique<set_slot>(table, index, field, any_value(std::string(text))),
                            std::forward<F>(fn));
    }
    template <class F>
    requires std::invocable<F &, result<void>> result<void>
    set_async(zstring table, unsigned int index, zstring field, std::string_view text, F &&fn)
    {
        return submit_typed(std::make_unique<set_slot>(table, index, field, any_value(std::string(text))),
                            std::forward<F>(fn));
    }
    template <class F>
    requires std::invocable<F &, result<void>> result<void>
    set_async(zstring table, unsigned int index, zstring field, const any_value &value, F &&fn)
    {
        return submit_typed(std::make_unique<set_slot>(table, index, field, value), std::forward<F>(fn));
    }

    // info and info_by_index without waiting: fn(qx::result<qx::field_info>).
    template <class F>
    requires std::invocable<F &, result<field_info>> result<void>
    info_async(zstring table, unsigned int index, zstring field, F &&fn)
    {
        return submit_typed(std::make_unique<info_slot>(table, index, field), std::forward<F>(fn));
    }
    template <class F>
    requires std::invocable<F &, result<field_info>> result<void>
    info_by_index_async(zstring table, unsigned int index, int field_number, F &&fn)
    {
        return submit_typed(std::make_unique<info_slot>(table, index, field_number), std::forward<F>(fn));
    }

    // subscribe and unsubscribe without waiting: fn(qx::result<void>). An
    // accepted change counts in subscriptions() (and for the tables a
    // reconnecting client subscribes again) from just before fn runs.
    template <class F>
    requires std::invocable<F &, result<void>> result<void> subscribe_async(zstring table, F &&fn)
    {
        return change_subscription_async(table, true, std::forward<F>(fn));
    }
    template <class F>
    requires std::invocable<F &, result<void>> result<void> unsubscribe_async(zstring table, F &&fn)
    {
        return change_subscription_async(table, false, std::forward<F>(fn));
    }

    // lock without waiting: fn(qx::result<qx::table_lock>), the guard
    // being fn's to keep or drop.
    template <class F>
    requires std::invocable<F &, result<table_lock>> result<void> lock_async(zstring table, F &&fn)
    {
        if (empty_callable(fn))
            return failure{QX_INVALID_INPUT};
        std::string name = table.null() ? std::string() : wire_name(table.c_str());
        // The session is kept until the request is sent, as lock() keeps it
        // for its call: a lock granted is then one of that session, and an
        // answer that comes after its end finds it gone.
        std::uint64_t session = 0;
        auto pinned = [this, &session](auto &&f) {
            return core_->call_on([&](const std::shared_ptr<connection> &conn) {
                session = conn->pin();
                qx_error e = f(conn);
                conn->unpin();
                return e;
            });
        };
        auto make = [name, &session, held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn))](
                        const std::shared_ptr<connection> &conn) {
            return done_fn([name, session, held, weak = std::weak_ptr<connection>(conn)](async_call &c) {
                qx_error e = c.slot->result;
                std::shared_ptr<connection> got = weak.lock();
                if (e == QX_OK && !got)
                    e = QX_SHUTDOWN; // the handle is being destroyed: the lock went with it
                if (e != QX_OK) {
                    (*held)(result<table_lock>(failure{e}));
                    return;
                }
                (*held)(result<table_lock>(lock_access::make(std::move(got), name, session)));
            });
        };
        return submit(pinned, std::make_unique<table_slot>(table, QX_REQUEST_LOCK), make);
    }

    // The guard's unlock without waiting: empties the guard at once and
    // sends the unlock through the handle that took the lock;
    // fn(qx::result<void>). QX_INVALID_INPUT for an empty guard (fn not
    // called), QX_SHUTDOWN when the lock was lost (nothing sent, fn not
    // called).
    template <class F>
    requires std::invocable<F &, result<void>> result<void> unlock_async(table_lock &lock, F &&fn)
    {
        if (empty_callable(fn) || !core_)
            return failure{QX_INVALID_INPUT};
        lock_access::held_lock taken = lock_access::take(lock);
        std::shared_ptr<connection> conn = std::move(taken.conn);
        const std::string name = std::move(taken.table);
        const std::uint64_t session = taken.session;
        if (!conn)
            return failure{QX_INVALID_INPUT};
        // Only in the lock's session, kept until the unlock is sent: an
        // unlock must never reach the next connection of the handle.
        auto through = [&conn, session](auto &&f) {
            if (!conn->enter_session(session))
                return QX_SHUTDOWN;
            qx_error e = f(conn);
            conn->leave_session(e);
            return e;
        };
        auto make = [held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn))](
                        const std::shared_ptr<connection> &) {
            return done_fn(
                [held](async_call &call) { (*held)(static_cast<const table_slot &>(*call.slot).take()); });
        };
        return submit(through, std::make_unique<table_slot>(zstring(name), QX_REQUEST_UNLOCK), make);
    }

    // ---- Batches -------------------------------------------------------------

    // Runs every member of b pipelined (qx_batch) and waits until each has
    // ended; each member's result is then in b. Returns the first result in
    // list order that is not QX_OK (QX_OK for none, and for an empty
    // batch). Works from the client's callables too, in loop mode as well.
    result<void> run(batch &b)
    {
        std::vector<qx_request> reqs;
        std::vector<request_slot *> sent;
        reqs.reserve(b.slots_.size());
        sent.reserve(b.slots_.size());
        for (auto &s : b.slots_) {
            s->result = s->refused;
            if (s->refused != QX_OK)
                continue;
            reqs.emplace_back();
            s->describe(reqs.back());
            sent.push_back(s.get());
        }
        bool ran = false;
        qx_error e = QX_OK;
        if (!reqs.empty())
            e = call([&](void *h) {
                ran = true;
                return qx_batch(h, reqs.data(), reqs.size());
            });
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i]->result = ran ? reqs[i].result : e;
        for (auto &s : b.slots_)
            if (s->result != QX_OK)
                return failure{s->result};
        return {};
    }

  protected:
    client_base() noexcept = default;
    explicit client_base(std::unique_ptr<core> c) noexcept : core_(std::move(c)) {}
    client_base(client_base &&) noexcept = default;
    client_base &operator=(client_base &&) noexcept = default;
    ~client_base() = default;

    static result<void> status(qx_error e)
    {
        if (e != QX_OK)
            return failure{e};
        return {};
    }

    template <class F> qx_error call(F &&fn)
    {
        return core_ ? core_->call(std::forward<F>(fn)) : QX_INVALID_INPUT;
    }

    std::unique_ptr<core> core_;

  private:
    template <field_value T>
    qx_error read(const zstring &table, unsigned int index, const zstring &field, T &out)
    {
        return call(
            [&](void *h) { return value_traits<T>::get(h, table.c_str(), index, field.c_str(), out); });
    }

    template <field_value T>
    result<void> set_value(const zstring &table, unsigned int index, const zstring &field, const T &value)
    {
        if (table.null() || field.null())
            return failure{QX_INVALID_INPUT};
        return status(call(
            [&](void *h) { return value_traits<T>::set(h, table.c_str(), index, field.c_str(), value); }));
    }

    result<void> change_subscription(const zstring &table, bool on)
    {
        if (table.null() || !core_)
            return failure{QX_INVALID_INPUT};
        return status(core_->subscribe(table.c_str(), on));
    }

    result<void> notify_status(std::shared_ptr<const notify_fn> fn)
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        return status(core_->set_notify(std::move(fn)));
    }

    // ---- Requests that do not wait ----

    // Submits the request of slot through the connection that through
    // hands to its function, with the completion make_done(connection)
    // returns. The hook is registered before the submission, since the
    // completion may run on another thread before qx_submit returns.
    template <class Through, class MakeDone>
    result<void> submit(Through &&through, std::unique_ptr<request_slot> slot, MakeDone &&make_done)
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        if (slot->refused != QX_OK)
            return failure{slot->refused};
        auto c = std::make_unique<async_call>();
        c->slot = std::move(slot);
        c->slot->describe(c->req);
        c->req.done = async_trampoline;
        c->req.up = c.get();
        const std::uint64_t owner = core_->owner();
        qx_error e = through([&](const std::shared_ptr<connection> &conn) {
            auto h = std::make_shared<hook>();
            h->owner = owner;
            h->done = make_done(conn);
            c->hook = hooks().add(std::move(h));
            qx_error r = qx_submit(conn->h, &c->req);
            if (r != QX_OK)
                hooks().erase({c->hook});
            return r;
        });
        if (e != QX_OK)
            return failure{e};
        (void)c.release(); // the completion frees it
        return {};
    }

    // Through the client's current handle.
    auto current()
    {
        return [this](auto &&fn) { return core_->call_on(fn); };
    }

    // The completion that hands fn the typed result of a slot of type S.
    template <class S, class F> static auto completion_of(F &&fn)
    {
        return [held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn))](
                   const std::shared_ptr<connection> &) {
            return done_fn([held](async_call &c) { (*held)(static_cast<const S &>(*c.slot).take()); });
        };
    }

    template <class S, class F> result<void> submit_typed(std::unique_ptr<S> slot, F &&fn)
    {
        if (empty_callable(fn))
            return failure{QX_INVALID_INPUT};
        return submit(current(), std::move(slot), completion_of<S>(std::forward<F>(fn)));
    }

    template <class F> result<void> change_subscription_async(const zstring &table, bool on, F &&fn)
    {
        if (empty_callable(fn))
            return failure{QX_INVALID_INPUT};
        std::string name = table.null() ? std::string() : wire_name(table.c_str());
        core *owner = core_.get();
        auto make = [owner, name, on, held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn))](
                        const std::shared_ptr<connection> &conn) {
            return done_fn([owner, name, on, held, weak = std::weak_ptr<connection>(conn)](async_call &c) {
                // Noted before the callable runs, which may close the client.
                if (c.slot->result == QX_OK)
                    owner->note_ended_subscription(weak.lock(), name, on);
                (*held)(static_cast<const table_slot &>(*c.slot).take());
            });
        };
        return submit(current(),
                      std::make_unique<table_slot>(table, on ? QX_REQUEST_SUBSCRIBE : QX_REQUEST_UNSUBSCRIBE),
                      make);
    }
};

} // namespace detail

// ---- Clients -------------------------------------------------------------------

// One handle on the daemon: opened when the client is, closed with
// qx_destroy when it is closed, moved from or destroyed. When the daemon goes
// away the handle stays dead (every request answers QX_SHUTDOWN), unless it
// was opened with options.reconnect: then the library reconnects it in the
// background, as a reconnecting_client's. Opened with options.loop, its
// callables run inside dispatch() on the program's loop. Move-only; an
// empty client answers every call with QX_INVALID_INPUT.
class client : public detail::client_base
{
  public:
    // An empty client; moving hands the handle over; destroying the client
    // (or assigning onto it) closes its handle, as close() does.
    client() noexcept = default;
    client(client &&) noexcept = default;
    client &operator=(client &&) noexcept = default;
    ~client() = default;

    // Connects to the daemon's socket at path (null: "/tmp/qx/sock").
    // QX_SHUTDOWN when the handle cannot be opened (no daemon there and
    // not options.reconnect with options.wait_for_daemon, a
    // daemon of another user than options.daemon_uid, or no resources);
    // QX_INVALID_INPUT for a path of 108 bytes or more, which a socket
    // address cannot hold (the library refuses it rather than cut it).
    static result<client> open(const char *path = nullptr)
    {
        client_options o;
        if (path != nullptr)
            o.socket_path = path;
        return open(o);
    }
    static result<client> open(const std::string &path) { return open(path.c_str()); }
    static result<client> open(const client_options &options)
    {
        auto c = std::make_unique<detail::core>(options, false);
        bool waiting = false;
        qx_error e = c->reconnect(nullptr, &waiting);
        if (waiting)
            return client(std::move(c));
        // A path longer than an address holds is the caller's fault, not
        // an absent daemon; the library has said so in its log.
        if (e != QX_OK && options.socket_path.size() >= sizeof(sockaddr_un{}.sun_path))
            e = QX_INVALID_INPUT;
        if (e != QX_OK)
            return failure{e};
        return client(std::move(c));
    }

    // ---- Loop mode ----
    // The descriptor that is readable while callables wait for dispatch()
    // (qx_fd): the program polls it for reading in its own loop and never
    // reads, writes or closes it; valid until the client is closed. -1 for
    // a client not in loop mode, empty or closed.
    int fd()
    {
        int fd = -1;
        (void)call([&](void *h) {
            fd = qx_fd(h);
            return QX_OK;
        });
        return fd;
    }

    // Runs on the calling thread, in order, the callables that were waiting
    // when it was called (qx_dispatch): the ends of requests that did not
    // wait, notifications, the loss and return of the daemon, dropped
    // notifications. A callable may call the
    // client, dispatch() and close() included. From one thread at a time.
    // QX_INVALID_INPUT for a client not in loop mode, empty or closed.
    result<void> dispatch()
    {
        return status(call([](void *h) { return qx_dispatch(h); }));
    }

    // The C handle, for calls this layer does not wrap; null when empty.
    // It must not be destroyed, nor used after the client is closed.
    void *native_handle() const { return core_ ? core_->native_handle() : nullptr; }

  private:
    explicit client(std::unique_ptr<detail::core> c) noexcept : client_base(std::move(c)) {}
};

// A client that survives restarts of the daemon. It opens its handle on
// its first call (or reconnect()); when no daemon answers then, the handle
// waits for it (the library's wait_for_daemon), and on_reconnect reports
// the first connection when it comes. Its handle reconnects in the
// background (the library's reconnect, with the backoff of its options):
// after a loss, and before the first connection, calls fail at once with
// QX_SHUTDOWN until the library is connected again, has installed the same
// notification callable and subscribed the same tables again; then
// on_reconnect gets the report, and a client that only listens gets its
// notifications again without a call of its own. A call that failed is
// never repeated, and table locks are never taken again: their guards say
// lost(), and the report lists them. Move-only; an empty client answers
// every call with QX_INVALID_INPUT.
class reconnecting_client : public detail::client_base
{
  public:
    // Connects on the first call (or reconnect()), to the socket at path
    // (null: "/tmp/qx/sock"), or with options (their reconnect is implied;
    // with their loop, every call answers QX_INVALID_INPUT).
    explicit reconnecting_client(const char *path = nullptr)
        : client_base(std::make_unique<detail::core>(options_for(path), true))
    {
    }
    explicit reconnecting_client(const std::string &path) : reconnecting_client(path.c_str()) {}
    explicit reconnecting_client(const client_options &options)
        : client_base(std::make_unique<detail::core>(options, true))
    {
    }
    // Moving hands the client over; destroying it closes it, as close() does.
    reconnecting_client(reconnecting_client &&) noexcept = default;
    reconnecting_client &operator=(reconnecting_client &&) noexcept = default;
    ~reconnecting_client() = default;

    // A new connection now, in place of the current one whether it is lost
    // or not (locks held through it are lost): the library's qx_reconnect,
    // which subscribes the same tables again on it, the notification
    // callable still in force, before it becomes current. Calls already in
    // the old connection end by their answer or time limit; it closes once
    // they have. The report says what was put back; on_lost and
    // on_reconnect are told as for a return of the daemon. Without a handle
    // yet, it opens the first one. QX_SHUTDOWN when no daemon answers (a
    // first handle is then in place all the same, waiting for its daemon).
    // A table the daemon refuses to subscribe again only shows in the
    // report; a re-subscription that fails as the library's reconnect fails
    // an attempt (QX_SHUTDOWN, QX_TIMEOUT, QX_ERROR, QX_INVALID_INPUT) fails
    // the whole with that code. A failure leaves the current connection,
    // its subscriptions and its locks as they were.
    result<reconnect_report> reconnect()
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        reconnect_report rep;
        qx_error e = core_->reconnect(&rep);
        if (e != QX_OK)
            return failure{e};
        return rep;
    }

  private:
    static client_options options_for(const char *path)
    {
        client_options o;
        if (path != nullptr)
            o.socket_path = path;
        return o;
    }
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
