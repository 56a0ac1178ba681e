// SPDX-License-Identifier: MIT
// Value checks (printable ASCII, UTF-8 structure) and the IPv4, IPv6 and
// MAC address parsers.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qxlib/qxapi.h"

namespace
{

using Bytes = std::string; // may hold NUL bytes

// Shows a byte string in failure messages as two hex digits and a blank per byte, so that NUL,
// control and broken UTF-8 bytes stay readable: the two bytes of e-acute give "C3 A9 ".
std::string hex(const Bytes &b)
{
    std::string out;
    // Two digits, the blank and the closing NUL fill these four bytes exactly.
    char buf[4];
    // Taken as unsigned: a signed char of 0xC3 would be widened to a negative int, print as
    // FFFFFFC3 and be cut to "FFF".
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    // An empty input would otherwise leave a gap in the message that is easy to overlook.
    return out.empty() ? "(empty)" : out;
}

// ---- Printable ASCII -------------------------------------------------------------

TEST(PrintableAscii, AcceptsExactlyBlankToTilde)
{
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; b++) {
        unsigned char c = static_cast<unsigned char>(b);
        EXPECT_EQ(qx_verify_printable_ascii(&c, 1), b >= 0x20 && b <= 0x7E) << "byte " << b;
    }
}

// The length is given apart from the bytes, so one text can be tried at two lengths: "abc" with a
// newline passes at 3 and fails at 4.
TEST(PrintableAscii, ChecksEveryByteOfTheGivenLength)
{
    // Some literals are split in two because a hex escape takes in every hex digit after it;
    // "\xff" followed directly by "abc" would be read as a single escape.
    struct Case {
        Bytes bytes;
        // Must not exceed the size of bytes, since the check may read that far.
        size_t len;
        bool ok;
    } cases[] = {
        {"", 0, true},
        {"Hello, World 0123456789", 23, true},
        {" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", 33, true},
        {"abc\n", 3, true}, // the newline is beyond the length
        {"abc\n", 4, false},
        {Bytes("ab\0cd", 5), 5, false}, // a NUL is a byte like any other
        {"tab\there", 8, false},
        {"end\x7f", 4, false},
        {"caf\xc3\xa9", 5, false},
        {"\xff"
         "abc",
         4, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_verify_printable_ascii(c.bytes.data(), c.len), c.ok) << hex(c.bytes) << "len " << c.len;
    // A null pointer is an empty buffer when the length is 0, and is refused when the length
    // promises bytes.
    EXPECT_TRUE(qx_verify_printable_ascii(nullptr, 0));
    EXPECT_FALSE(qx_verify_printable_ascii(nullptr, 3));
}

// ---- UTF-8 -------------------------------------------------------------------------

// Every lead byte, alone and followed by the continuation bytes its table
// row asks for: only the bytes 0x80-0xBF, 0xFE and 0xFF lead nothing.
TEST(Utf8, EveryLeadByteWithItsContinuations)
{
    for (int b = 0; b < 256; b++) {
        // Length of the whole sequence that the lead byte announces, or 0 for a byte that can
        // start none. For example, 0xE2 lies below 0xF0 but not below 0xE0, so it gives 3.
        int len = b < 0x80   ? 1
                  : b < 0xC0 ? 0
                  : b < 0xE0 ? 2
                  : b < 0xF0 ? 3
                  : b < 0xF8 ? 4
                  : b < 0xFC ? 5
                  : b < 0xFE ? 6
                             : 0;
        Bytes seq(1, static_cast<char>(b));
        // On its own a byte is complete only if it is ASCII; a longer lead lacks its
        // continuations.
        EXPECT_EQ(qx_verify_utf8_encoding(seq.data(), 1), len == 1) << "alone: " << hex(seq);
        // This also protects the append below: with len 0, len - 1 would become a huge size_t.
        if (len < 2)
            continue;
        // 0xE2 becomes E2 80 80. Leads such as 0xC0 and 0xE0 give over-long forms here, which
        // still pass because only the structure is checked.
        seq.append(static_cast<size_t>(len - 1), '\x80');
        EXPECT_TRUE(qx_verify_utf8_encoding(seq.data(), seq.size())) << hex(seq);
        // The same buffer with its length one short, so the missing byte is present in memory but
        // must not be counted.
        EXPECT_FALSE(qx_verify_utf8_encoding(seq.data(), seq.size() - 1)) << "cut: " << hex(seq);
        // 'A' is 0x41, outside 0x80-0xBF: the length is right, but the last byte is no
        // continuation.
        seq.back() = 'A';
        EXPECT_FALSE(qx_verify_utf8_encoding(seq.data(), seq.size())) << "bad last: " << hex(seq);
    }
}

TEST(Utf8, StructuralCheckOfWholeBuffers)
{
    struct Case {
        // A text with a NUL inside needs an explicit length, or the string would end at that NUL.
        // The 11 in the control byte case also takes in the literal's own closing NUL.
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {Bytes("nul\0and\x01\x1f\x7f", 11), true}, // control bytes are one-byte sequences
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"a\xc3\xa9"
         "b\xe2\x82\xac"
         "c\xf0\x9f\x98\x80",
         true},
        {"\xc0\x80", true},             // over-long
        {"\xed\xa0\x80", true},         // surrogate
        {"\xf4\x90\x80\x80", true},     // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", true}, // five bytes
        {"\xfc\x84\x80\x80\x80\x80", true},
        {"\x80", false},
        {"a\xc3", false},
        {"\xc3\x41", false},
        {"\xc3\xa9\xa9", false}, // continuation without a lead
        {"\xe2\x82", false},
        {"\xe2\x82\x41", false},
        {"\xe2\x41\xac", false},
        {"ab\xfe", false},
        {"\xff"
         "ab",
         false},
        {"\xf8\x88\x80\x80", false}, // five-byte lead, four bytes
        {"\xc3\xa9\xc3", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_verify_utf8_encoding(c.bytes.data(), c.bytes.size()), c.ok) << hex(c.bytes);
    // Only the given length counts.
    EXPECT_FALSE(qx_verify_utf8_encoding("\xc3\xa9", 1));
    // The 0xFF lies just past the length and must not affect the result.
    EXPECT_TRUE(qx_verify_utf8_encoding("ab\xff", 2));
    EXPECT_TRUE(qx_verify_utf8_encoding(nullptr, 0));
    // As with the ASCII check, null passes only together with length 0.
    EXPECT_FALSE(qx_verify_utf8_encoding(nullptr, 2));
}

// ---- IPv4 ---------------------------------------------------------------------------

TEST(StringToIpv4, AcceptAndRefuse)
{
    struct Case {
        const char *text;
        bool ok;
        // Left empty for refused texts; the loop works out what the output must hold in that case.
        std::vector<uint8_t> ip;
    } cases[] = {
        {"192.168.1.1", true, {192, 168, 1, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"010.001.0.9", true, {10, 1, 0, 9}}, // decimal despite leading zeros
        {" 1.2.3.4", true, {1, 2, 3, 4}},
        {"1. 2.\t3.\n4", true, {1, 2, 3, 4}}, // blanks before a number are skipped
        {"+1.2.3.+4", true, {1, 2, 3, 4}},
        {"-0.1.2.3", true, {0, 1, 2, 3}},
        {"256.1.1.1", false, {}},
        {"1.2.3.256", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1.2.3.4\n", false, {}},
        {"1 .2.3.4", false, {}},
        {"1..2.3", false, {}},
        {"a.b.c.d", false, {}},
        {"0x1.2.3.4", false, {}},
        {"", false, {}},
        {"-1.2.3.4", false, {}},
        // Beyond an unsigned int: cut to 0, 1 or 255 by the scan itself.
        {"4294967296.0.0.1", false, {}},
        {"4294967297.0.0.1", false, {}},
        {"1.2.3.-4294967295", false, {}},
        {"99999999999999999999.1.1.1", false, {}},
    };
    for (const Case &c : cases) {
        qx_ipv4 ip;
        memset(&ip, 0xA5, sizeof ip);
        int r = qx_string2ipv4(c.text, &ip);
        // The parsers return 0 for success and 1 for refusal, the reverse of the bool-like checks
        // above.
        EXPECT_EQ(r, c.ok ? 0 : 1) << '"' << c.text << '"';
        std::vector<uint8_t> want = c.ok ? c.ip : std::vector<uint8_t>(4, 0xA5);
        EXPECT_EQ(std::vector<uint8_t>(ip.ip, ip.ip + 4), want) << '"' << c.text << '"';
    }
    qx_ipv4 ip;
    // A null text or a null output is refused with the same 1 as a malformed address.
    EXPECT_EQ(qx_string2ipv4(nullptr, &ip), 1);
    EXPECT_EQ(qx_string2ipv4("1.2.3.4", nullptr), 1);
}

// ---- IPv6 ---------------------------------------------------------------------------

TEST(StringToIpv6, AcceptAndRefuse)
{
    std::vector<uint8_t> zeros(16, 0);
    // Builds an expected address from its non-zero bytes, given as position and value: {0, 0xFE},
    // {1, 0x80}, {15, 0x01} is fe80::1. It works on a copy, so zeros stays usable for the next
    // case. Positions must be 0 to 15, as the indexing is unchecked.
    auto with = [&](std::initializer_list<std::pair<int, uint8_t>> bytes) {
        std::vector<uint8_t> v = zeros;
        for (auto [i, b] : bytes)
            v[i] = b;
        return v;
    };
    // A dotted IPv4 part is accepted as the tail of an IPv6 address but not alone. Blanks on
    // either side and a zone suffix such as %eth0 are refused, whereas the IPv4 parser skips
    // leading blanks.
    struct Case {
        const char *text;
        bool ok;
        std::vector<uint8_t> ip;
    } cases[] = {
        {"fe80::1", true, with({{0, 0xFE}, {1, 0x80}, {15, 0x01}})},
        {"::", true, zeros},
        {"::1", true, with({{15, 1}})},
        {"2001:DB8:0:0:8:800:200C:417A",
         true,
         {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0C, 0x41, 0x7A}},
        {"::ffff:192.168.1.2", true, with({{10, 0xFF}, {11, 0xFF}, {12, 192}, {13, 168}, {14, 1}, {15, 2}})},
        {"1.2.3.4", false, {}},
        {"::g", false, {}},
        {"", false, {}},
        {":::", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1::2::3", false, {}},
        {"12345::", false, {}},
        {" ::1", false, {}},
        {"::1 ", false, {}},
        {"fe80::1%eth0", false, {}},
    };
    for (const Case &c : cases) {
        qx_ipv6 ip;
        memset(&ip, 0xA5, sizeof ip);
        EXPECT_EQ(qx_string2ipv6(c.text, &ip), c.ok ? 0 : 1) << '"' << c.text << '"';
        // Only accepted texts have their bytes compared; unlike the IPv4 and MAC tests, this one
        // does not settle what a refused text leaves in ip.
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(ip.ip, ip.ip + 16), c.ip) << '"' << c.text << '"';
        }
    }
    qx_ipv6 ip;
    EXPECT_EQ(qx_string2ipv6(nullptr, &ip), 1);
    EXPECT_EQ(qx_string2ipv6("::1", nullptr), 1);
}

// ---- MAC ----------------------------------------------------------------------------

TEST(StringToMac, AcceptAndRefuse)
{
    // The one address that the differently written texts below must all give, whatever their
    // separators, letter case or dropped leading zero.
    const std::vector<uint8_t> ref = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    // Octets have one or two digits and need at least one colon, dash or blank between them; runs
    // of these may be mixed. Blanks may come before the first octet, but nothing may follow the
    // last, not even a separator.
    struct Case {
        const char *text;
        bool ok;
        std::vector<uint8_t> mac;
    } cases[] = {
        {"00:11:22:aa:bb:cc", true, ref},
        {"00-11-22-aa-bb-cc", true, ref},
        {"00 11 22 aa bb cc", true, ref},
        {"00:11:22:AA:BB:CC", true, ref},
        {"0:11:22:aa:bb:cc", true, ref},
        {"00:-11:22:aa:bb:cc", true, ref}, // a mixed separator run
        {"00 - :11::22--aa  bb:cc", true, ref},
        {" 00:11:22:aa:bb:cc", true, ref},
        {"0:1:2:a:B:f", true, {0, 1, 2, 0xA, 0xB, 0xF}},
        {"001122aabbcc", false, {}},
        {"00:11:22:aa:bb", false, {}},
        {"00:11:22:aa:bb:cc:", false, {}},
        {"00:11:22:aa:bb:ccc", false, {}},
        {"00:11:22:aa:bb:cc\n", false, {}},
        {"00:11:22:aa:bb:cc:dd", false, {}},
        {"00.11.22.aa.bb.cc", false, {}},
        {"gg:11:22:aa:bb:cc", false, {}},
        {"", false, {}},
        // A sign is scanned as part of an octet: -1 would become 0xFF.
        {"-1:11:22:aa:bb:cc", false, {}},
        {"00:\t-1:22:aa:bb:cc", false, {}},
    };
    for (const Case &c : cases) {
        qx_mac mac;
        // With "00:11:22:aa:bb:cc:dd" six good octets come before the fault, and the output must
        // still be untouched, so a parser may store its result only once the whole text is
        // accepted.
        memset(&mac, 0xA5, sizeof mac);
        EXPECT_EQ(qx_string2mac(c.text, &mac), c.ok ? 0 : 1) << '"' << c.text << '"';
        // A refused text must leave all six bytes at the fill value.
        std::vector<uint8_t> want = c.ok ? c.mac : std::vector<uint8_t>(6, 0xA5);
        EXPECT_EQ(std::vector<uint8_t>(mac.mac, mac.mac + 6), want) << '"' << c.text << '"';
    }
    qx_mac mac;
    // Null arguments are refused here too, on either side.
    EXPECT_EQ(qx_string2mac(nullptr, &mac), 1);
    EXPECT_EQ(qx_string2mac("00:11:22:aa:bb:cc", nullptr), 1);
}

} // namespace
