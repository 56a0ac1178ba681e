// SPDX-License-Identifier: MIT
// The address records of the C API with their text forms: parsed by the
// library's own parsers, printed here.
#ifndef QXLIB_QX_ADDRESS_HPP
#define QXLIB_QX_ADDRESS_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/result.hpp"
#include "qxlib/qxapi.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qx
{

// ---- Addresses ---------------------------------------------------------------

namespace detail
{

// Parses with one of the library's parsers (0 success, 1 failure). A text
// with a NUL inside is refused rather than parsed up to the NUL.
template <class A, class R> result<A> parse_address(int (*parser)(const char *, R *), const char *text)
{
    if (text == nullptr)
        return failure{QX_INVALID_INPUT};
    A a;
    if (parser(text, &a) != 0)
        return failure{QX_INVALID_INPUT};
    return a;
}

template <class A, class R> result<A> parse_address(int (*parser)(const char *, R *), std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return failure{QX_INVALID_INPUT};
    std::string s(text);
    return parse_address<A>(parser, s.c_str());
}

inline std::string dotted(const std::uint8_t *b)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

} // namespace detail

// An IPv4 address: the C record (leftmost byte of the text first) with its
// text forms. Passes wherever the C API takes a qx_ipv4.
struct ipv4_address : qx_ipv4 {
    // 0.0.0.0, a copy of a C record, or the four bytes in text order.
    constexpr ipv4_address() noexcept : qx_ipv4{} {}
    constexpr ipv4_address(const qx_ipv4 &raw) noexcept : qx_ipv4(raw) {}
    constexpr ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept
        : qx_ipv4{{a, b, c, d}}
    {
    }

    // Parses dotted text with qx_string2ipv4. QX_INVALID_INPUT when the
    // library refuses the text (or it is null).
    static result<ipv4_address> parse(const char *text)
    {
        return detail::parse_address<ipv4_address>(qx_string2ipv4, text);
    }
    static result<ipv4_address> parse(std::string_view text)
    {
        return detail::parse_address<ipv4_address>(qx_string2ipv4, text);
    }

    // Dotted decimal: "192.168.1.1".
    std::string to_string() const { return detail::dotted(ip); }

    // Same bytes.
    friend bool operator==(const ipv4_address &a, const ipv4_address &b) noexcept
    {
        return std::memcmp(a.ip, b.ip, sizeof a.ip) == 0;
    }
};

// An IPv6 address in network byte order, with its text forms.
struct ipv6_address : qx_ipv6 {
    // "::", or a copy of a C record.
    constexpr ipv6_address() noexcept : qx_ipv6{} {}
    constexpr ipv6_address(const qx_ipv6 &raw) noexcept : qx_ipv6(raw) {}

    // Parses any textual form inet_pton accepts (qx_string2ipv6).
    // QX_INVALID_INPUT when the library refuses the text.
    static result<ipv6_address> parse(const char *text)
    {
        return detail::parse_address<ipv6_address>(qx_string2ipv6, text);
    }
    static result<ipv6_address> parse(std::string_view text)
    {
        return detail::parse_address<ipv6_address>(qx_string2ipv6, text);
    }

    // The canonical text of RFC 5952: lower-case hex without leading zeros,
    // the longest run of two or more zero groups (the first of equals) as
    // "::", and an IPv4-mapped address as "::ffff:192.0.2.1".
    std::string to_string() const
    {
        unsigned w[8];
        for (int i = 0; i < 8; ++i)
            w[i] = static_cast<unsigned>(ip[2 * i]) << 8 | ip[2 * i + 1];
        bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
        int groups = mapped ? 6 : 8;

        int best = -1, best_len = 1;
        for (int i = 0; i < groups;) {
            if (w[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < groups && w[j] == 0)
                ++j;
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        }

        std::string s;
        char buf[8];
        for (int i = 0; i < groups;) {
            if (i == best) {
                s += "::";
                i += best_len;
                continue;
            }
            if (!s.empty() && s.back() != ':')
                s += ':';
            std::snprintf(buf, sizeof buf, "%x", w[i]);
            s += buf;
            ++i;
        }
        if (mapped) {
            if (s.back() != ':')
                s += ':';
            s += detail::dotted(ip + 12);
        }
        return s;
    }

    // Same bytes.
    friend bool operator==(const ipv6_address &a, const ipv6_address &b) noexcept
    {
        return std::memcmp(a.ip, b.ip, sizeof a.ip) == 0;
    }
};

// A MAC address, first octet of the text first, with its text forms.
struct mac_address : qx_mac {
    // 00:00:00:00:00:00, a copy of a C record, or the six octets in text order.
    constexpr mac_address() noexcept : qx_mac{} {}
    constexpr mac_address(const qx_mac &raw) noexcept : qx_mac(raw) {}
    constexpr mac_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e,
                          std::uint8_t f) noexcept
        : qx_mac{{a, b, c, d, e, f}}
    {
    }

    // Parses six hex octets separated by runs of '-', ':' or ' '
    // (qx_string2mac). QX_INVALID_INPUT when the library refuses the text.
    static result<mac_address> parse(const char *text)
    {
        return detail::parse_address<mac_address>(qx_string2mac, text);
    }
    static result<mac_address> parse(std::string_view text)
    {
        return detail::parse_address<mac_address>(qx_string2mac, text);
    }

    // Lower-case, colon-separated: "00:11:22:aa:bb:cc".
    std::string to_string() const
    {
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5]);
        return buf;
    }

    // Same bytes.
    friend bool operator==(const mac_address &a, const mac_address &b) noexcept
    {
        return std::memcmp(a.mac, b.mac, sizeof a.mac) == 0;
    }
};

// The text form of an address: a.to_string().
inline std::string to_string(const ipv4_address &a)
{
    return a.to_string();
}
inline std::string to_string(const ipv6_address &a)
{
    return a.to_string();
}
inline std::string to_string(const mac_address &a)
{
    return a.to_string();
}

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
