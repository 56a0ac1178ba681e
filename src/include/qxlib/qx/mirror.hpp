// SPDX-License-Identifier: MIT
// Mirrors in C++: fields kept current by the library (qx_mirror_new and
// the calls beside it, qxlib/qxmirror.h), each read as its C++ type with
// the time of its last update.
//
//   auto m = qx::mirror::open(db, [](qx_mirror_state s) { ... });
//   auto ssid = m->add<std::string>("wifi", 0, "ssid",
//                                   [](const qx::result<qx::mirrored<std::string>> &v) { ... });
//   if (auto v = ssid->read()) use(v->value, v->updated);
//
// A mirror runs on one client's handle, beside the client's own requests
// and notification callable; the client must stay open while the mirror
// or any of its fields exists. Callables run where the library runs the
// mirror's callbacks: on the handle's notification threads, or inside
// dispatch() in loop mode. A field stops being kept when its
// mirror_field goes; the mirror itself ends once it and all its fields
// have gone.
#ifndef QXLIB_QX_MIRROR_HPP
#define QXLIB_QX_MIRROR_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/client.hpp"
#include "qxlib/qx/result.hpp"
#include "qxlib/qx/value.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qx
{

// A field's value as the mirror holds it.
template <class T> struct mirrored {
    T value{};
    std::chrono::steady_clock::time_point updated; // when the read that gave it ended
    std::uint64_t updates = 0;                     // reads whose value was taken
    bool stale = false;                            // a loss since; a re-read is due
};

// Which field a mirror-wide callable is told of.
struct mirrored_field {
    std::string table;
    unsigned index = 0;
    std::string field;
};

namespace detail
{

// How a C++ type is kept: its storage and its size as the library reads it.
template <class T> struct mirror_storage {
    static constexpr bool text = false;
    static constexpr std::uint32_t size = sizeof(T);
    static T value_of(const void *p)
    {
        T v{};
        std::memcpy(static_cast<void *>(&v), p, sizeof v);
        return v;
    }
};
template <class S> struct mirror_text_storage {
    static constexpr bool text = true;
    static constexpr std::uint32_t size = TOLK_VALUE_SIZE;
    static S value_of(const void *p) { return S(text_of(static_cast<const char *>(p), size)); }
};
template <> struct mirror_storage<std::string> : mirror_text_storage<std::string> {
    static std::string value_of(const void *p) { return text_of(static_cast<const char *>(p), size); }
};
template <> struct mirror_storage<ascii_string> : mirror_text_storage<ascii_string> {
};
template <> struct mirror_storage<enum_string> : mirror_text_storage<enum_string> {
};

inline std::chrono::steady_clock::time_point steady_of(std::uint64_t ns)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// The mirror's C record and its callables, shared by the mirror and its
// fields: destroyed with the last of them.
struct mirror_core {
    qx_mirror *m = nullptr;
    std::function<void(qx_mirror_state)> on_state;
    std::function<void(const mirrored_field &, qx_error)> on_field;
    ~mirror_core() { qx_mirror_destroy(m); }
    static void state_cb(qx_mirror *, qx_mirror_state s, void *up)
    {
        auto *c = static_cast<mirror_core *>(up);
        if (c->on_state)
            c->on_state(s);
    }
};

// One field's storage and callables; its address is the C callback's.
template <class T> struct mirror_slot {
    std::shared_ptr<mirror_core> core;
    qx_mirror_item *item = nullptr;
    mirrored_field key;
    std::function<void(const result<mirrored<T>> &)> on_change;
    alignas(std::max_align_t) unsigned char storage[mirror_storage<T>::size] = {};

    result<mirrored<T>> read() const
    {
        alignas(std::max_align_t) unsigned char copy[mirror_storage<T>::size];
        qx_mirror_status st{};
        qx_error e = qx_mirror_read(core->m, item, copy, sizeof copy, &st);
        if (e != QX_OK)
            return failure{e};
        mirrored<T> v;
        v.value = mirror_storage<T>::value_of(copy);
        v.updated = steady_of(st.updated_ns);
        v.updates = st.updates;
        v.stale = st.stale;
        return v;
    }
    static void changed_cb(qx_mirror *, qx_mirror_item *, qx_error e, void *up)
    {
        auto *s = static_cast<mirror_slot *>(up);
        if (s->on_change)
            s->on_change(s->read());
        else if (s->core->on_field)
            s->core->on_field(s->key, e);
    }
};

} // namespace detail

// One field of a mirror, read as T. Move-only; the field is removed from
// its mirror when this goes (or remove() is called).
template <field_value T> class mirror_field
{
  public:
    mirror_field() noexcept = default;
    mirror_field(mirror_field &&) noexcept = default;
    mirror_field &operator=(mirror_field &&o) noexcept
    {
        if (this != &o) {
            remove();
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    mirror_field(const mirror_field &) = delete;
    mirror_field &operator=(const mirror_field &) = delete;
    ~mirror_field() { remove(); }

    // The value, copied whole under the mirror's lock: QX_ERROR before the
    // first read has ended, the daemon's verdict of the last read when it
    // failed (QX_NOSUCH_ITEM, QX_WRONG_TYPE, ...), QX_INVALID_INPUT when
    // empty.
    result<mirrored<T>> read() const
    {
        if (!slot_)
            return failure{QX_INVALID_INPUT};
        return slot_->read();
    }
    result<T> value() const
    {
        auto r = read();
        if (!r)
            return failure{r.error()};
        return std::move(r->value);
    }
    const mirrored_field &key() const { return slot_->key; }

    // Stops keeping the field; its callable does not run once this has
    // returned (unless from that callable).
    void remove() noexcept
    {
        if (slot_ && slot_->item)
            (void)qx_mirror_remove(slot_->core->m, slot_->item);
        slot_.reset();
    }

  private:
    friend class mirror;
    explicit mirror_field(std::unique_ptr<detail::mirror_slot<T>> s) noexcept : slot_(std::move(s)) {}
    std::unique_ptr<detail::mirror_slot<T>> slot_;
};

// A mirror on a client's handle. Move-only.
class mirror
{
  public:
    using state_callable = std::function<void(qx_mirror_state)>;
    // Told of a field's change when that field has no callable of its own.
    using field_callable = std::function<void(const mirrored_field &, qx_error)>;

    mirror() noexcept = default;

    // QX_INVALID_INPUT for an empty or closed client, QX_ERROR without memory.
    static result<mirror> open(const client &c, state_callable on_state = {}, field_callable on_field = {})
    {
        void *h = c.native_handle();
        if (!h)
            return failure{QX_INVALID_INPUT};
        auto core = std::make_shared<detail::mirror_core>();
        core->on_state = std::move(on_state);
        core->on_field = std::move(on_field);
        core->m = qx_mirror_new(h, &detail::mirror_core::state_cb, core.get());
        if (!core->m)
            return failure{QX_ERROR};
        mirror m;
        m.core_ = std::move(core);
        return m;
    }

    // Keeps a field as T, told to on_change (or to the mirror's field
    // callable) after each change of its value or result.
    template <field_value T>
    result<mirror_field<T>> add(std::string_view table, unsigned index, std::string_view field,
                                std::function<void(const result<mirrored<T>> &)> on_change = {})
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        auto s = std::make_unique<detail::mirror_slot<T>>();
        s->core = core_;
        s->key = mirrored_field{std::string(table), index, std::string(field)};
        s->on_change = std::move(on_change);
        qx_mirror_field f = {};
        f.table = s->key.table.c_str();
        f.index = index;
        f.field = s->key.field.c_str();
        f.type = detail::value_traits<T>::type;
        f.buf = s->storage;
        f.buflen = detail::mirror_storage<T>::size;
        f.changed = &detail::mirror_slot<T>::changed_cb;
        f.up = s.get();
        qx_error e = qx_mirror_add(core_->m, &f, &s->item);
        if (e != QX_OK)
            return failure{e};
        return mirror_field<T>(std::move(s));
    }

    qx_mirror_state state() const { return core_ ? qx_mirror_get_state(core_->m) : QX_MIRROR_STALE; }
    // The C record, for the calls this layer does not wrap; null when empty.
    qx_mirror *native_handle() const { return core_ ? core_->m : nullptr; }

  private:
    std::shared_ptr<detail::mirror_core> core_;
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
