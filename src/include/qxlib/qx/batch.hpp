// SPDX-License-Identifier: MIT
// A list of requests of mixed kinds that a client runs pipelined, in one
// call (client.run(batch), over qx_batch), each with its own typed result.
#ifndef QXLIB_QX_BATCH_HPP
#define QXLIB_QX_BATCH_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/detail/requests.hpp"
#include "qxlib/qx/result.hpp"
#include "qxlib/qx/value.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx
{

namespace detail
{
class client_base;
} // namespace detail

// The requests of one batch, in the order they were added:
//
//   qx::batch b;
//   auto host = b.get<qx::ascii_string>("system", 0, "hostname");
//   auto mtu = b.get<std::uint32_t>("interfaces", 1, "mtu");
//   auto done = b.set("interfaces", 1, "enabled", true);
//   (void)db.run(b);                  // sends them all, waits for every one
//   if (b[mtu]) use(*b[mtu]);         // b[host] is a qx::result<qx::ascii_string>
//
// Each member is the request of the client's blocking call of the same
// name, with the same checks and results; one that fails does not stop the
// others. Subscriptions and locks are not members: a client keeps what
// they leave behind (the tables it subscribes again, the guards), which
// their own calls do. A batch may run again (through any client): each run
// replaces every result. Move-only; not for two threads at once.
class batch
{
  public:
    // Names one member and the type of its result.
    template <class T> class item
    {
      public:
        // The member's place in the list, from 0.
        std::size_t index() const noexcept { return i_; }

      private:
        friend class batch;
        explicit item(std::size_t i) noexcept : i_(i) {}
        std::size_t i_;
    };

    batch() = default;
    batch(batch &&) noexcept = default;
    batch &operator=(batch &&) noexcept = default;
    batch(const batch &) = delete;
    batch &operator=(const batch &) = delete;
    ~batch() = default;

    // A get, as client::get<T>.
    template <field_value T> item<T> get(zstring table, unsigned int index, zstring field)
    {
        return add<T>(std::make_unique<detail::get_slot<T>>(table, index, field));
    }
    // A get of the type with the qx_types code type, as client::get with a
    // type; a code outside the ten is QX_WRONG_TYPE, nothing sent.
    item<any_value> get(zstring table, unsigned int index, zstring field, int type)
    {
        return add<any_value>(std::make_unique<detail::any_get_slot>(table, index, field, type));
    }

    // A set, as client::set (the same value types; a text with a NUL inside
    // is QX_INVALID_INPUT, nothing sent).
    template <field_value T> item<void> set(zstring table, unsigned int index, zstring field, const T &value)
    {
        return add<void>(
            std::make_unique<detail::set_slot>(table, index, field, detail::set_value_of(value)));
    }
    item<void> set(zstring table, unsigned int index, zstring field, const char *text)
    {
        if (text == nullptr)
            return add<void>(std::make_unique<detail::set_slot>(table, index, field, nullptr));
        return add<void>(
            std::make_unique<detail::set_slot>(table, index, field, any_value(std::string(text))));
    }
    item<void> set(zstring table, unsigned int index, zstring field, std::string_view text)
    {
        return add<void>(
            std::make_unique<detail::set_slot>(table, index, field, any_value(std::string(text))));
    }
    item<void> set(zstring table, unsigned int index, zstring field, const any_value &value)
    {
        return add<void>(std::make_unique<detail::set_slot>(table, index, field, value));
    }

    // Field information, as client::info and client::info_by_index.
    item<field_info> info(zstring table, unsigned int index, zstring field)
    {
        return add<field_info>(std::make_unique<detail::info_slot>(table, index, field));
    }
    item<field_info> info_by_index(zstring table, unsigned int index, int field_number)
    {
        return add<field_info>(std::make_unique<detail::info_slot>(table, index, field_number));
    }

    // The result of a member: QX_INVALID_INPUT until the batch has run.
    template <class T> result<T> operator[](item<T> it) const
    {
        return static_cast<const slot_of<T> &>(*slots_[it.index()]).take();
    }
    // The result code of the member at index i (QX_OK for a success).
    qx_error error(std::size_t i) const { return slots_[i]->result; }

    std::size_t size() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }
    // Removes every member; items handed out before name nothing.
    void clear() noexcept { slots_.clear(); }

  private:
    friend class detail::client_base;

    template <class T> struct slot_type {
        using type = detail::get_slot<T>;
    };

    template <class T> using slot_of = typename slot_type<T>::type;

    template <class T> item<T> add(std::unique_ptr<detail::request_slot> s)
    {
        slots_.push_back(std::move(s));
        return item<T>(slots_.size() - 1);
    }

    std::vector<std::unique_ptr<detail::request_slot>> slots_;
};

template <> struct batch::slot_type<any_value> {
    using type = detail::any_get_slot;
};
template <> struct batch::slot_type<void> {
    using type = detail::set_slot;
};
template <> struct batch::slot_type<field_info> {
    using type = detail::info_slot;
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
