// SPDX-License-Identifier: MIT
// The clients: one handle (qx::client) or one that opens a new handle when
// the daemon comes back (qx::reconnecting_client), and the table lock guard
// they hand out.
#ifndef QXLIB_QX_CLIENT_HPP
#define QXLIB_QX_CLIENT_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/callables.hpp"
#include "qxlib/qx/detail/reconnect.hpp"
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
        c->remove_lock(table_, session_);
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
};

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
    // (qx_subscribe_cb). It runs on up to three threads at once. The client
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
    // library's reconnect thread, at every loss. nullptr: none.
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
    // the subscriptions are back). nullptr: none.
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
    // inside one of them. Later calls return QX_INVALID_INPUT.
    void close() { core_.reset(); }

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

    // The library copies the extra bytes only when the maximum length is
    // below the buffer's size, and the daemon sends them for enum fields
    // only; for every other type they would be zero fill.
    static void take_extra(field_info &fi, const std::string &buf)
    {
        if (fi.type == QX_enum_TYPE && fi.max_length < buf.size())
            fi.extra.assign(buf.data(), std::min<std::size_t>(fi.max_length, TOLK_VALUE_SIZE));
    }
};

} // namespace detail

// ---- Clients -------------------------------------------------------------------

// One handle on the daemon: opened when the client is, closed with
// qx_destroy when it is closed, moved from or destroyed. When the daemon goes
// away the handle stays dead (every request answers QX_SHUTDOWN), unless it
// was opened with options.reconnect: then the library reconnects it in the
// background, as a reconnecting_client's. Move-only; an empty client
// answers every call with QX_INVALID_INPUT.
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
    // QX_SHUTDOWN when the handle cannot be opened (no daemon there, a
    // daemon of another user than options.daemon_uid, or no resources).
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
        qx_error e = c->reconnect(nullptr);
        if (e != QX_OK)
            return failure{e};
        return client(std::move(c));
    }

    // The C handle, for calls this layer does not wrap; null when empty.
    // It must not be destroyed, nor used after the client is closed.
    void *native_handle() const { return core_ ? core_->native_handle() : nullptr; }

  private:
    explicit client(std::unique_ptr<detail::core> c) noexcept : client_base(std::move(c)) {}
};

// A client that survives restarts of the daemon. It connects on its first
// call (or reconnect()); while that fails, each later call tries again. Its
// handle reconnects in the background (the library's reconnect, with the
// backoff of its options): after a loss, calls fail at once with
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
    // (null: "/tmp/qx/sock"), or with options (their reconnect is implied).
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

    // Opens a new handle now, in place of the current one whether it is lost
    // or not (locks held through it are lost). The old handle is destroyed
    // once no thread is inside a call on it. The report says what was put
    // back. QX_SHUTDOWN when no daemon answers; a refused re-subscription
    // only shows in the report, QX_SHUTDOWN during it fails the whole.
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
