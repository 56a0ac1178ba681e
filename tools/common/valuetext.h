/* SPDX-License-Identifier: MIT */
// Text forms of the ten value types, shared by qxd (schema defaults) and
// qxctl (what users type and read). A value is the byte image that travels
// on the wire: numbers in host order, addresses as byte arrays, texts
// without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxtools
{

// "bool", "uint32", ... as the schema and qxctl spell them; null for a code
// outside the ten.
const char *type_name(int type);
// The qx_types code of a name, or -1.
int type_from_name(std::string_view name);
// Byte size of a fixed-size type; 0 for the three text types.
uint32_t fixed_size(int type);
bool is_text_type(int type);

// The canonical text of a value: true/false, decimal, shortest float that
// reads back to the same bits, dotted IPv4, RFC 5952 IPv6, lower-case
// colon-separated MAC, texts as they are. A fixed-size value of the wrong
// size is shown in hex, as "0x" and its bytes.
std::string format_value(int type, const uint8_t *p, size_t n);

// Reads the text form of a value of the given type into out. Numbers accept
// decimal, and negative values down to the signed minimum of the width
// (stored in two's complement, since signed and unsigned share a type).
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

} // namespace qxtools
