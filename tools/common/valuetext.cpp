// SPDX-License-Identifier: MIT
#include "valuetext.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qxlib/qxapi.h"
#include "qxvalue_size.h"

namespace qxtools
{

namespace
{

// Turns the byte images of values into text and back, and makes outside bytes fit to be shown in
// messages. One table ties type codes to names, and the name lookups and fixed_size go through it,
// so a code it lacks has no name and size 0 and is formatted in hex. format_value and parse_value
// switch over the same codes in opposite directions; a new fixed-size type needs a row in the
// table and a case in both. The UTF-8 functions share one judge, utf8_sequence_length, and
// utf8_sequence_fault merely words a refusal that it has already made. Nothing is kept between
// calls.
struct TypeInfo {
    int code;
    const char *name;
};

// In the order the schema's documentation lists them.
constexpr TypeInfo kTypes[] = {
    {QX_bool_TYPE, "bool"},         {QX_uint32_TYPE, "uint32"}, {QX_uint64_TYPE, "uint64"},
    {kInt32Type, "int32"},          {kInt64Type, "int64"},      {QX_float_TYPE, "float"},
    {QX_asciistring_TYPE, "ascii"}, {QX_string_TYPE, "string"}, {QX_enum_TYPE, "enum"},
    {QX_mac_TYPE, "mac"},           {QX_ipv4_TYPE, "ipv4"},     {QX_ipv6_TYPE, "ipv6"},
};

const TypeInfo *info_of(int type)
{
    for (const TypeInfo &t : kTypes)
        if (t.code == type)
            return &t;
    return nullptr;
}

// Replaces whatever out held with the bytes of v in host order. Callers name T themselves, since
// it sets the size: put<uint32_t> makes four bytes even from a number parsed in 64 bits.
template <typename T> void put(std::vector<uint8_t> &out, T v)
{
    out.resize(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
}

// Decimal integer into 64 bits: [0, umax] or, with a minus sign, [smin, -1]
// as two's complement of the given width.
bool parse_integer(const std::string &text, uint64_t umax, int64_t smin, uint64_t &v, std::string &why)
{
    const char *b = text.data();
    const char *e = b + text.size();
    // The sign is taken off by hand because from_chars reads no minus for an unsigned type; a
    // second one, as in "--5", therefore fails as no number.
    bool neg = b != e && *b == '-';
    if (neg)
        ++b;
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(b, e, mag);
    // Shape is judged before range. On overflow from_chars still moves p past the digits, so too
    // long a run of digits is "out of range", while one with a letter behind it is "not a decimal
    // number".
    if (b == e || ec == std::errc::invalid_argument || p != e) {
        why = "not a decimal number";
        return false;
    }
    if (ec == std::errc::result_out_of_range) {
        why = "out of range";
        return false;
    }
    if (!neg) {
        if (mag > umax) {
            why = "out of range";
            return false;
        }
        v = mag;
        return true;
    }
    // Finds the magnitude of smin without negating smin itself, which would overflow for the
    // 64-bit minimum. For 32 bits, -(-2147483648 + 1) is 2147483647, and adding 1 as unsigned
    // gives 2147483648, the largest magnitude taken.
    if (mag > static_cast<uint64_t>(-(smin + 1)) + 1) {
        why = "out of range";
        return false;
    }
    // The unsigned subtraction wraps to 64-bit two's complement and umax cuts that to the width:
    // "-1" with a umax of 4294967295 gives 4294967295.
    v = (0 - mag) & umax;
    return true;
}

// Decimal integer in [smin, smax], returned as the two's complement bits.
bool parse_signed(const std::string &text, int64_t smin, int64_t smax, uint64_t &v, std::string &why)
{
    int64_t x = 0;
    const char *e = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), e, x);
    if (text.empty() || ec == std::errc::invalid_argument || p != e) {
        why = "not a decimal number";
        return false;
    }
    // x stays 0 when from_chars overflows, so the bounds alone would let such a text through as
    // zero. For the 64-bit type the bounds cannot fail and ec alone decides.
    if (ec == std::errc::result_out_of_range || x < smin || x > smax) {
        why = "out of range";
        return false;
    }
    v = static_cast<uint64_t>(x);
    return true;
}

// The length of the well-formed UTF-8 sequence that s starts with, or 0:
// no over-long forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(std::string_view s)
{
    // s must not be empty, as byte(0) is read unchecked. An ASCII lead byte yields 0 too, which is
    // why utf8_end and printable deal with ASCII before they call this.
    auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        // E0 needs a second byte from A0 on, or the character would fit in two bytes. ED stops at
        // 9F, as ED A0 to ED BF would encode the surrogates.
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        // F0 with a second byte below 90 would be over-long, and from F4 90 on the code points
        // pass U+10FFFF.
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < n || byte(1) < lo || byte(1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(k) < 0x80 || byte(k) > 0xbf)
            return 0;
    return n;
}

// Why the sequence that s starts with, whose lead byte is not ASCII, is
// not one that utf8_sequence_length takes.
const char *utf8_sequence_fault(std::string_view s)
{
    auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    const size_t n = c >= 0xfc ? 6 : c >= 0xf8 ? 5 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0)
        return "a continuation byte where a character should start";
    // FE and FF were given the length 6 above, so they have to be caught before the length is
    // compared, or a lone FF would be called cut short.
    if (c >= 0xfe)
        return "a byte that UTF-8 never uses";
    if (s.size() < n)
        return "a sequence cut short";
    for (size_t k = 1; k < n; ++k)
        if ((byte(k) & 0xc0) != 0x80)
            return "a lead byte without its continuation bytes";
    if (n > 4)
        return "a five- or six-byte form";
    if (c < 0xc2 || (c == 0xe0 && byte(1) < 0xa0) || (c == 0xf0 && byte(1) < 0x90))
        return "an over-long form";
    // ED with a second byte up to 9F is well-formed and so ruled out by the precondition; the lead
    // byte alone is enough to tell.
    if (c == 0xed)
        return "an encoded UTF-16 surrogate";
    return "a code point above U+10FFFF";
}

// Where s stops being well-formed UTF-8: its size when it never does.
size_t utf8_end(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence_length(s.substr(i));
        if (n == 0)
            return i;
        i += n;
    }
    return i;
}

} // namespace

const char *type_name(int type)
{
    const TypeInfo *t = info_of(type);
    return t ? t->name : nullptr;
}

int type_from_name(std::string_view name)
{
    for (const TypeInfo &t : kTypes)
        if (name == t.name)
            return t.code;
    return -1;
}

std::string type_names()
{
    std::string s;
    constexpr size_t n = sizeof kTypes / sizeof kTypes[0];
    for (size_t i = 0; i < n; ++i)
        s += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kTypes[i].name;
    return s;
}

// The library's table; a signed type has the size of the type it travels as.
uint32_t fixed_size(int type)
{
    // The table is asked with the flag still on. A flag joined to any code but the two signed ones
    // is thus unknown and gives 0, where masking first would take it for the plain type.
    // kInt32Type, 0x10001, is looked up as 1.
    return info_of(type) ? qx_value_size(type & ~kSignedFlag) : 0;
}

bool is_text_type(int type)
{
    return type == QX_asciistring_TYPE || type == QX_string_TYPE || type == QX_enum_TYPE;
}

std::string format_value(int type, const uint8_t *p, size_t n)
{
    if (is_text_type(type))
        return std::string(reinterpret_cast<const char *>(p), n);
    // Has to come before the switch: load_value and the address cases read a set number of bytes
    // from p and do not look at n.
    if (fixed_size(type) == 0 || n != fixed_size(type))
        return "0x" + to_hex(p, n);

    char buf[64];
    switch (type) {
    case QX_bool_TYPE:
        return p[0] ? "true" : "false";
    case QX_uint32_TYPE:
        return std::to_string(load_value<uint32_t>(p));
    case QX_uint64_TYPE:
        return std::to_string(load_value<uint64_t>(p));
    case kInt32Type:
        return std::to_string(load_value<int32_t>(p));
    case kInt64Type:
        return std::to_string(load_value<int64_t>(p));
    case QX_float_TYPE: {
        auto r = std::to_chars(buf, buf + sizeof buf, load_value<float>(p));
        return std::string(buf, r.ptr);
    }
    case QX_mac_TYPE:
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
        return buf;
    case QX_ipv4_TYPE:
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
        return buf;
    case QX_ipv6_TYPE:
        if (!inet_ntop(AF_INET6, p, buf, sizeof buf))
            return "0x" + to_hex(p, n);
        return buf;
    }
    return "0x" + to_hex(p, n);
}

// Each case writes out after its last check, which keeps it untouched on failure. The integer
// cases carry their number in v as 64 bits, and put then stores it at the width of the type.
bool parse_value(int type, const std::string &text, std::vector<uint8_t> &out, std::string &why)
{
    if (is_text_type(type)) {
        out.assign(text.begin(), text.end());
        return true;
    }
    uint64_t v = 0;
    switch (type) {
    case QX_bool_TYPE:
        if (text == "true" || text == "1")
            put<uint8_t>(out, 1);
        else if (text == "false" || text == "0")
            put<uint8_t>(out, 0);
        else {
            why = "not a boolean (true, false, 1 or 0)";
            return false;
        }
        return true;
    case QX_uint32_TYPE:
        if (!parse_integer(text, std::numeric_limits<uint32_t>::max(), std::numeric_limits<int32_t>::min(), v,
                           why))
            return false;
        put<uint32_t>(out, static_cast<uint32_t>(v));
        return true;
    case QX_uint64_TYPE:
        if (!parse_integer(text, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), v,
                           why))
            return false;
        put<uint64_t>(out, v);
        return true;
    case kInt32Type:
        if (!parse_signed(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v,
                          why))
            return false;
        put<uint32_t>(out, static_cast<uint32_t>(v));
        return true;
    case kInt64Type:
        if (!parse_signed(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v,
                          why))
            return false;
        put<uint64_t>(out, v);
        return true;
    case QX_float_TYPE: {
        float f = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        // from_chars skips no leading blank, takes no plus sign and ignores the locale, so "1,5"
        // stops at the comma with p short of the end and is refused.
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
            why = ec == std::errc::result_out_of_range ? "out of range for a float" : "not a number";
            return false;
        }
        put<float>(out, f);
        return true;
    }
    case QX_mac_TYPE: {
        qx_mac m;
        if (qx_string2mac(text.c_str(), &m) != 0) {
            why = "not a MAC address (six hex octets separated by ':')";
            return false;
        }
        out.assign(m.mac, m.mac + sizeof m.mac);
        return true;
    }
    case QX_ipv4_TYPE: {
        qx_ipv4 a;
        if (qx_string2ipv4(text.c_str(), &a) != 0) {
            why = "not a dotted IPv4 address";
            return false;
        }
        out.assign(a.ip, a.ip + sizeof a.ip);
        return true;
    }
    case QX_ipv6_TYPE: {
        qx_ipv6 a;
        if (qx_string2ipv6(text.c_str(), &a) != 0) {
            why = "not an IPv6 address";
            return false;
        }
        out.assign(a.ip, a.ip + sizeof a.ip);
        return true;
    }
    }
    why = "unknown value type";
    return false;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool from_hex(std::string_view hex, std::vector<uint8_t> &out)
{
    if (hex.size() % 2)
        return false;
    // Filled aside and moved into out at the end, so that a bad digit halfway leaves out as it
    // was. An empty text is valid and gives no bytes.
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, bytes[i], 16);
        // from_chars stops at the first character that is no hex digit and still reports success
        // if one came before it, so "1g" is caught by p alone. Capital digits are accepted.
        if (ec != std::errc() || p != hex.data() + 2 * i + 2)
            return false;
    }
    out = std::move(bytes);
    return true;
}

std::string excerpt(std::string_view s, size_t max)
{
    std::string r;
    // max counts bytes of s, not of the result. Each may grow to four characters, so the default
    // of 40 gives at most 163 with the dots.
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            r += esc;
        } else {
            r += static_cast<char>(c);
        }
    }
    if (s.size() > max)
        r += "...";
    return r;
}

bool is_utf8(std::string_view s)
{
    return utf8_end(s) == s.size();
}

std::string utf8_fault(std::string_view s)
{
    size_t at = utf8_end(s);
    if (at == s.size())
        return "";
    return std::string(utf8_sequence_fault(s.substr(at))) + " at byte " + std::to_string(at);
}

std::string printable(std::string_view s)
{
    std::string r;
    r.reserve(s.size());
    auto escape = [&r](unsigned char c) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        r += esc;
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else
                r += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t n = utf8_sequence_length(s.substr(i));
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
        if (n == 0 || c1) {
            // A byte that is no part of a character, or each byte of a C1
            // control: a terminal may take either for an escape.
            for (size_t k = 0; k < (n ? n : 1); ++k)
                escape(static_cast<unsigned char>(s[i + k]));
            // A broken sequence gives up one byte at a time, so reading resumes right behind it:
            // E2 82 41 becomes \xe2\x82A, and the A is not swallowed.
            i += n ? n : 1;
            continue;
        }
        r.append(s.substr(i, n));
        i += n;
    }
    return r;
}

} // namespace qxtools
