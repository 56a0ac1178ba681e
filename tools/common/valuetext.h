/* SPDX-License-Identifier: MIT */
// Text forms of the value types, shared by qxd (schema defaults, the state
// file) and qxctl (what users type and read). A value is the byte image
// that travels on the wire: numbers in host order, addresses as byte
// arrays, texts without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qxtools
{

// The protocol has no signed types: signed integers travel as
// QX_uint32_TYPE and QX_uint64_TYPE. qxd's schema tells them apart with
// these two codes, the wire code in the low 16 bits and a flag above them,
// so that no type code read from the wire (16 bits) can name one.
constexpr int kSignedFlag = 0x10000;
constexpr int kInt32Type = kSignedFlag | 1; // QX_uint32_TYPE
constexpr int kInt64Type = kSignedFlag | 2; // QX_uint64_TYPE

// The number of type T held in the byte image at p (host order, any
// alignment).
template <typename T> T load_value(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The code a value of the type travels with.
constexpr int wire_type(int type)
{
    return type & 0xFFFF;
}

// "bool", "uint32", ... as the schema and qxctl spell them, "int32" and
// "int64" for the signed codes; null for any other code.
const char *type_name(int type);
// The type code of a name (a qx_types code or a signed one), or -1.
int type_from_name(std::string_view name);
// The names of every type, "bool, uint32, ... or ipv6", for messages.
std::string type_names();
// Byte size of a fixed-size type; 0 for the three text types.
uint32_t fixed_size(int type);
bool is_text_type(int type);

// The canonical text of a value: true/false, decimal, shortest float that
// reads back to the same bits, dotted IPv4, RFC 5952 IPv6, lower-case
// colon-separated MAC, texts as they are. A fixed-size value of the wrong
// size is shown in hex, as "0x" and its bytes.
std::string format_value(int type, const uint8_t *p, size_t n);

// Reads the text form of a value of the given type into out. Numbers accept
// decimal: the signed types their own range, the unsigned ones also
// negative values down to the signed minimum of the width (stored in two's
// complement, as the wire shares one type between them).
// Addresses go through the library's parsers. Text types take the text as
// it is; the daemon judges its content. On failure returns false with a
// reason in why and out untouched.
bool parse_value(int type, const std::string &text, std::vector<uint8_t> &out, std::string &why);

// Hex digits of a byte run and back (used for the state file).
std::string to_hex(const uint8_t *p, size_t n);
bool from_hex(std::string_view hex, std::vector<uint8_t> &out);

// A copy of s fit for one line of a log or a terminal: control bytes, DEL,
// the C1 controls (U+0080 to U+009F, each of their two bytes) and every
// byte that is not part of well-formed UTF-8 become \xNN, so outside input
// cannot break lines or send escapes. Well-formed UTF-8 text otherwise
// stays as it is.
std::string printable(std::string_view s);

// At most max bytes of s for a message about a bad file, every byte
// outside printable ASCII as \xNN and "..." where it was cut: whatever the
// file holds, the message stays one short line of plain text.
std::string excerpt(std::string_view s, size_t max = 40);

// Whether s is UTF-8 as RFC 3629 defines it: no over-long forms, no
// UTF-16 surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no lead
// byte of a five- or six-byte form. Stricter than the library's
// qx_verify_utf8_encoding, which checks only the structure.
bool is_utf8(std::string_view s);
// Why s is not UTF-8 ("an over-long form at byte 3"), or an empty string
// when it is.
std::string utf8_fault(std::string_view s);

} // namespace qxtools
