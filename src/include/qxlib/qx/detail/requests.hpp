// SPDX-License-Identifier: MIT
// One request of the C++ layer as a qx_request record: the names and the
// value it carries, the storage its answer is written into, and the typed
// result read from that storage. The batch builder and the requests that do
// not wait are both built on it. Not for users: qxlib/qx/batch.hpp and
// qxlib/qx/client.hpp are.
#ifndef QXLIB_QX_DETAIL_REQUESTS_HPP
#define QXLIB_QX_DETAIL_REQUESTS_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/result.hpp"
#include "qxlib/qx/value.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qx
{

namespace detail
{

inline constexpr std::size_t name_max = TOLK_NAME_SIZE - 1;

// A name as the daemon sees it: requests carry at most 63 bytes of it.
inline std::string wire_name(const char *s)
{
    std::string n(s);
    if (n.size() > name_max)
        n.resize(name_max);
    return n;
}

// A name kept for as long as its request needs it. Null stays null, so
// that the C checks see what the caller passed.
class name_arg
{
  public:
    explicit name_arg(const zstring &z) : null_(z.null()), s_(z.null() ? "" : z.c_str()) {}
    const char *c_str() const noexcept { return null_ ? nullptr : s_.c_str(); }
    bool null() const noexcept { return null_; }

  private:
    bool null_;
    std::string s_;
};

template <class T> inline constexpr bool is_text_v = std::is_base_of_v<std::string, T>;

// Points a get at the storage of a value of type X: value itself, or buf
// (sized here) for a text.
template <class X> void point_get(qx_request &r, X &value, std::string &buf)
{
    r.type = wire_type<X>;
    if constexpr (is_text_v<X>) {
        buf.assign(TOLK_VALUE_SIZE, '\0');
        r.buf = buf.data();
        r.buflen = TOLK_VALUE_SIZE;
    } else {
        r.buf = static_cast<void *>(&value);
    }
}

// The value a get of type X left in that storage.
template <class X> X value_read(const X &value, const std::string &buf)
{
    if constexpr (is_text_v<X>)
        return X(text_of(buf.data(), buf.size()));
    else
        return value;
}

// The library copies the extra bytes only when the maximum length is
// below the buffer's size, and the daemon sends them for enum fields
// only; for every other type they would be zero fill.
inline void take_extra(field_info &fi, const std::string &buf)
{
    if (fi.type == QX_enum_TYPE && fi.max_length < buf.size())
        fi.extra.assign(buf.data(), std::min<std::size_t>(fi.max_length, TOLK_VALUE_SIZE));
}

// One request: what it asks, and where its answer goes. describe() fills a
// record that points into the slot, which therefore stays where it is (on
// the heap) until the request has ended.
class request_slot
{
  public:
    virtual ~request_slot() = default;
    request_slot(const request_slot &) = delete;
    request_slot &operator=(const request_slot &) = delete;

    // QX_OK, or the code with which the layer refuses the request itself,
    // nothing sent (as the blocking call refuses it).
    qx_error refused = QX_OK;
    // The request's result once it has ended.
    qx_error result = QX_INVALID_INPUT;

    void describe(qx_request &r)
    {
        r = qx_request{};
        r.table = table_.c_str();
        r.index = index_;
        fill(r);
    }

  protected:
    request_slot(const zstring &table, unsigned int index) : table_(table), index_(index) {}
    virtual void fill(qx_request &r) = 0;

    name_arg table_;
    unsigned int index_;
};

// A get of a field_value T.
template <class T> class get_slot final : public request_slot
{
  public:
    get_slot(const zstring &table, unsigned int index, const zstring &field)
        : request_slot(table, index), field_(field)
    {
    }
    qx::result<T> take() const
    {
        if (result != QX_OK)
            return failure{result};
        return value_read(value_, buf_);
    }

  private:
    void fill(qx_request &r) override
    {
        r.kind = QX_REQUEST_GET;
        r.field = field_.c_str();
        point_get(r, value_, buf_);
    }

    name_arg field_;
    T value_{};
    std::string buf_;
};

// A get with the getter of a qx_types code known at run time.
class any_get_slot final : public request_slot
{
  public:
    any_get_slot(const zstring &table, unsigned int index, const zstring &field, int type)
        : request_slot(table, index), field_(field)
    {
        qx::result<any_value> zero = zero_value(type);
        if (zero)
            value_ = std::move(*zero);
        else
            refused = zero.error();
    }
    qx::result<any_value> take() const
    {
        if (result != QX_OK)
            return failure{result};
        return std::visit([&](const auto &v) { return any_value(value_read(v, buf_)); }, value_);
    }

  private:
    void fill(qx_request &r) override
    {
        r.kind = QX_REQUEST_GET;
        r.field = field_.c_str();
        std::visit([&](auto &v) { point_get(r, v, buf_); }, value_);
    }

    name_arg field_;
    any_value value_;
    std::string buf_;
};

// The value of a set as the any_value of its wire type: signed numbers
// travel as the unsigned ones of their size, as the C setters send them.
template <field_value T> any_value set_value_of(const T &v)
{
    if constexpr (std::is_same_v<T, std::int32_t>)
        return any_value(static_cast<std::uint32_t>(v));
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return any_value(static_cast<std::uint64_t>(v));
    else
        return any_value(v);
}

// A set. The C setters send a text up to its terminator, so a text with a
// NUL inside is refused rather than sent cut short (as set() refuses it).
class set_slot final : public request_slot
{
  public:
    set_slot(const zstring &table, unsigned int index, const zstring &field, any_value v)
        : request_slot(table, index), field_(field), value_(std::move(v))
    {
        std::visit(
            [&](const auto &x) {
                if constexpr (is_text_v<std::decay_t<decltype(x)>>) {
                    if (x.find('\0') != std::string::npos)
                        refused = QX_INVALID_INPUT;
                }
            },
            value_);
    }
    // A null text: QX_INVALID_INPUT, as the C setters answer it.
    set_slot(const zstring &table, unsigned int index, const zstring &field, std::nullptr_t)
        : request_slot(table, index), field_(field)
    {
        refused = QX_INVALID_INPUT;
    }
    qx::result<void> take() const
    {
        if (result != QX_OK)
            return failure{result};
        return {};
    }

  private:
    void fill(qx_request &r) override
    {
        r.kind = QX_REQUEST_SET;
        r.field = field_.c_str();
        r.type = type_of(value_);
        std::visit(
            [&](const auto &x) {
                if constexpr (is_text_v<std::decay_t<decltype(x)>>)
                    r.value = x.c_str();
                else
                    r.value = static_cast<const void *>(&x);
            },
            value_);
    }

    name_arg field_;
    any_value value_;
};

// Field information, by name or by number.
class info_slot final : public request_slot
{
  public:
    info_slot(const zstring &table, unsigned int index, const zstring &field)
        : request_slot(table, index), field_(field)
    {
    }
    info_slot(const zstring &table, unsigned int index, int number)
        : request_slot(table, index), field_(zstring(static_cast<const char *>(nullptr))), number_(number),
          by_number_(true)
    {
    }
    qx::result<field_info> take() const
    {
        if (result != QX_OK)
            return failure{result};
        field_info fi;
        fi.type = type_;
        fi.max_length = max_length_;
        if (by_number_)
            fi.name = name_;
        else if (!field_.null())
            fi.name = wire_name(field_.c_str());
        take_extra(fi, extra_);
        return fi;
    }

  private:
    void fill(qx_request &r) override
    {
        r.kind = by_number_ ? QX_REQUEST_FIELDINFO_BYINDEX : QX_REQUEST_FIELDINFO;
        r.field = field_.c_str();
        r.field_index = number_;
        r.info_type = &type_;
        r.info_maxlen = &max_length_;
        extra_.assign(TOLK_VALUE_SIZE + 1, '\0');
        r.buf = extra_.data();
        r.buflen = static_cast<std::uint32_t>(extra_.size());
        if (by_number_) {
            r.info_name = name_;
            r.info_namelen = sizeof name_;
        }
    }

    name_arg field_;
    int number_ = 0;
    bool by_number_ = false;
    int type_ = 0;
    std::uint32_t max_length_ = 0;
    char name_[TOLK_NAME_SIZE] = {};
    std::string extra_;
};

// A request that names a table only: (un)subscribe, lock, unlock.
class table_slot final : public request_slot
{
  public:
    table_slot(const zstring &table, qx_request_kind kind) : request_slot(table, 0), kind_(kind) {}
    qx::result<void> take() const
    {
        if (result != QX_OK)
            return failure{result};
        return {};
    }

  private:
    void fill(qx_request &r) override { r.kind = kind_; }

    qx_request_kind kind_;
};

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
