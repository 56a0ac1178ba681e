// SPDX-License-Identifier: MIT
// The C++ types of the ten value types, which C getter and setter each one
// travels through, a value of any of them (for a type known only at run
// time), and what the daemon says about a field.
#ifndef QXLIB_QX_VALUE_HPP
#define QXLIB_QX_VALUE_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/address.hpp"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qx
{

// ---- Value types -------------------------------------------------------------

// A text field of QX_asciistring_TYPE. std::string stands for
// QX_string_TYPE (UTF-8), enum_string for QX_enum_TYPE.
struct ascii_string : std::string {
    ascii_string() = default;
    explicit ascii_string(std::string s) : std::string(std::move(s)) {}
};

// A text field of QX_enum_TYPE: one of the field's allowed texts.
struct enum_string : std::string {
    enum_string() = default;
    explicit enum_string(std::string s) : std::string(std::move(s)) {}
};

namespace detail
{

using getter_fn = qx_error (*)(void *, const char *, unsigned int, const char *, char *, uint32_t);
using setter_fn = qx_error (*)(void *, const char *, unsigned int, const char *, const char *);

// A text as a getter leaves it in its buffer: up to its first NUL (the
// zero fill), or the whole buffer.
inline std::string text_of(const char *buf, std::size_t size)
{
    const void *nul = std::memchr(buf, 0, size);
    return std::string(buf, nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - buf) : size);
}

// Texts are read into a buffer of the largest value, so the library never
// answers QX_TOO_LONG for the buffer's sake; the text ends at its first
// NUL, or at 4096 bytes.
template <class S>
qx_error get_text(getter_fn fn, void *h, const char *t, unsigned int i, const char *f, S &out)
{
    std::string buf(TOLK_VALUE_SIZE, '\0');
    qx_error e = fn(h, t, i, f, buf.data(), TOLK_VALUE_SIZE);
    if (e == QX_OK)
        out = S(text_of(buf.data(), buf.size()));
    return e;
}

// The C setters take a text up to its terminator; a std::string with a NUL
// inside would be sent cut short, so it is refused instead.
inline qx_error set_text(setter_fn fn, void *h, const char *t, unsigned int i, const char *f,
                         const std::string &v)
{
    if (v.find('\0') != std::string::npos)
        return QX_INVALID_INPUT;
    return fn(h, t, i, f, v.c_str());
}

template <class T> struct value_traits {
    static constexpr bool known = false;
};

// One value type: its C++ type, its wire type, and its C getter and setter
// as expressions over the handle h, table t, index i, field f and the value
// (out, v).
#define QX_HPP_TRAITS(T, TYPE, GET, SET)                                                                     \
    template <> struct value_traits<T> {                                                                     \
        static constexpr bool known = true;                                                                  \
        static constexpr qx_types type = TYPE;                                                               \
        static qx_error get(void *h, const char *t, unsigned int i, const char *f, T &out) { return GET; }   \
        static qx_error set(void *h, const char *t, unsigned int i, const char *f, const T &v)               \
        {                                                                                                    \
            return SET;                                                                                      \
        }                                                                                                    \
    }

QX_HPP_TRAITS(bool, QX_bool_TYPE, qx_get_bool(h, t, i, f, &out), qx_set_bool(h, t, i, f, v));
QX_HPP_TRAITS(std::uint32_t, QX_uint32_TYPE, qx_get_uint(h, t, i, f, &out), qx_set_uint(h, t, i, f, v));
QX_HPP_TRAITS(std::int32_t, QX_uint32_TYPE, qx_get_int(h, t, i, f, &out), qx_set_int(h, t, i, f, v));
QX_HPP_TRAITS(std::int64_t, QX_uint64_TYPE, qx_get_int64(h, t, i, f, &out), qx_set_int64(h, t, i, f, v));
QX_HPP_TRAITS(float, QX_float_TYPE, qx_get_float(h, t, i, f, &out), qx_set_float(h, t, i, f, v));
QX_HPP_TRAITS(qx::ipv4_address, QX_ipv4_TYPE, qx_get_ipv4(h, t, i, f, &out), qx_set_ipv4(h, t, i, f, &v));
QX_HPP_TRAITS(qx::ipv6_address, QX_ipv6_TYPE, qx_get_ipv6(h, t, i, f, &out), qx_set_ipv6(h, t, i, f, &v));
QX_HPP_TRAITS(qx::mac_address, QX_mac_TYPE, qx_get_mac(h, t, i, f, &out), qx_set_mac(h, t, i, f, &v));
QX_HPP_TRAITS(std::string, QX_string_TYPE, get_text(qx_get_string, h, t, i, f, out),
              set_text(qx_set_string, h, t, i, f, v));
QX_HPP_TRAITS(qx::ascii_string, QX_asciistring_TYPE, get_text(qx_get_ascii, h, t, i, f, out),
              set_text(qx_set_ascii, h, t, i, f, v));
QX_HPP_TRAITS(qx::enum_string, QX_enum_TYPE, get_text(qx_get_enum, h, t, i, f, out),
              set_text(qx_set_enum, h, t, i, f, v));
#undef QX_HPP_TRAITS

// The C API has no unsigned 64-bit calls: the value travels through the
// signed ones, whose wire type is the same.
template <> struct value_traits<std::uint64_t> {
    static constexpr bool known = true;
    static constexpr qx_types type = QX_uint64_TYPE;
    static qx_error get(void *h, const char *t, unsigned int i, const char *f, std::uint64_t &out)
    {
        std::int64_t v = 0;
        qx_error e = qx_get_int64(h, t, i, f, &v);
        if (e == QX_OK)
            out = static_cast<std::uint64_t>(v);
        return e;
    }
    static qx_error set(void *h, const char *t, unsigned int i, const char *f, const std::uint64_t &v)
    {
        return qx_set_int64(h, t, i, f, static_cast<std::int64_t>(v));
    }
};

} // namespace detail

// The C++ types that get<T> and set accept, one per value type (signed and
// unsigned integers share theirs): bool, std::uint32_t, std::int32_t,
// std::uint64_t, std::int64_t, float, std::string, ascii_string,
// enum_string, ipv4_address, ipv6_address, mac_address.
template <class T>
concept field_value = detail::value_traits<T>::known;

// The qx_types code that a field_value travels as.
template <field_value T> inline constexpr qx_types wire_type = detail::value_traits<T>::type;

// ---- Values of a type known at run time ---------------------------------------

// A value of any of the ten types, for code that learns a field's type only
// at run time (from field_info::type, say). The alternatives stand in the
// order of the qx_types codes, so index() is the code of the held type.
using any_value = std::variant<bool, std::uint32_t, std::uint64_t, ascii_string, std::string, enum_string,
                               mac_address, float, ipv4_address, ipv6_address>;

// The qx_types code of the type v holds.
inline qx_types type_of(const any_value &v) noexcept
{
    return static_cast<qx_types>(v.index());
}

namespace detail
{

inline constexpr std::size_t type_count = std::variant_size_v<any_value>;

template <std::size_t... I> constexpr bool in_code_order(std::index_sequence<I...>)
{
    return ((wire_type<std::variant_alternative_t<I, any_value>> == static_cast<qx_types>(I)) && ...);
}
static_assert(in_code_order(std::make_index_sequence<type_count>{}),
              "any_value's alternatives stand in the order of the qx_types codes");

template <std::size_t... I> any_value zero_of(std::size_t code, std::index_sequence<I...>)
{
    any_value v;
    ((code == I ? (void)v.emplace<I>() : (void)0), ...);
    return v;
}

} // namespace detail

// The zero value of the type with the qx_types code type: false, 0, 0.0f,
// an empty text or the all-zero address. QX_WRONG_TYPE for a code outside
// the ten.
inline result<any_value> zero_value(int type)
{
    if (type < 0 || static_cast<std::size_t>(type) >= detail::type_count)
        return failure{QX_WRONG_TYPE};
    return detail::zero_of(static_cast<std::size_t>(type), std::make_index_sequence<detail::type_count>{});
}

// ---- Field information -------------------------------------------------------

// What the daemon says about one field.
struct field_info {
    // The field's name: as the daemon sent it when asked by number; as asked
    // (cut to the 63 bytes that were sent) when asked by name.
    std::string name;
    // Its value type: a qx_types code, as received.
    int type = 0;
    // Its maximum length in bytes (for an enum field: the size of extra).
    std::uint32_t max_length = 0;
    // Enum fields only: the allowed texts, each followed by a NUL byte.
    std::string extra;

    // The allowed texts of an enum field, in the daemon's order; empty for
    // other types.
    std::vector<std::string> enum_values() const
    {
        std::vector<std::string> v;
        std::size_t start = 0;
        while (start < extra.size()) {
            std::size_t end = extra.find('\0', start);
            if (end == std::string::npos)
                end = extra.size();
            v.emplace_back(extra, start, end - start);
            start = end + 1;
        }
        return v;
    }
};

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
