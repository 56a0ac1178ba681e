// SPDX-License-Identifier: MIT
// The message encoder and parser: each type's layout and acceptance rule,
// result precedence, stored widths, repeated items, and the encoder's
// refusal of records it would have to read past.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../fuzz/pdu_model.h"
#include "brumoidefs.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// --- building expected messages ---------------------------------------

Bytes item(uint8_t tag, const Bytes &v)
{
    // An item is a tag byte, a two-byte length with the high byte first, then the value. A
    // 4096-byte value therefore gets the length bytes 10 00. The length is cut to 16 bits, so v
    // must stay below 65536 bytes or the header no longer matches what follows it.
    Bytes b = {tag, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}
Bytes str(uint8_t tag, const std::string &s)
{
    return item(tag, Bytes(s.begin(), s.end()));
}
// A header that claims `len` bytes, followed by whatever the caller adds.
Bytes header(uint8_t tag, uint16_t len)
{
    // Unlike item(), nothing ties len to real bytes: header('T', 5) gives 54 00 05 and no text.
    // The truncation and oversize cases are built on this.
    return {tag, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

// Items are joined in the order given. That order matters when the result is compared with the
// encoder's output, because the comparison is byte for byte.
Bytes msg(uint8_t letter, std::initializer_list<Bytes> items)
{
    Bytes b = {letter};
    for (const Bytes &i : items)
        b.insert(b.end(), i.begin(), i.end());
    return b;
}

// --- records ------------------------------------------------------------

// A record whose every byte is garbage: the encoder must read only what the
// type carries, and the parser must clear everything else.
std::unique_ptr<tolk_pdu> garbage(tolk_pdu_type t)
{
    auto r = std::make_unique<tolk_pdu>();
    // The fill also exposes a forgotten field. The names have no NUL and value_len becomes 0xA5A5
    // = 42405, so a record whose type writes one of these is refused with -1 until the test sets
    // it.
    memset(r.get(), 0xA5, sizeof *r);
    r->req = t;
    return r;
}

void set_name(char *dst, const std::string &s)
{
    // The longest name is TOLK_NAME_SIZE - 1 characters, which leaves room for the NUL. A fatal
    // assertion returns from this helper alone, so the calling test carries on with the name still
    // unset.
    ASSERT_LT(s.size(), size_t{TOLK_NAME_SIZE});
    memcpy(dst, s.c_str(), s.size() + 1); // bytes after the NUL stay garbage
}

void set_value(tolk_pdu *r, const Bytes &v)
{
    // The caller must keep v within TOLK_VALUE_SIZE, as nothing here checks it. Bytes of the value
    // area beyond v.size() stay as they were.
    r->value_len = static_cast<uint16_t>(v.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty())
        memcpy(r->value, v.data(), v.size());
}

void set_raw_type(tolk_pdu *r, uint32_t t)
{
    // Copying the raw bits puts numbers into req that name no enumerator, such as 0xFFFFFFFF,
    // without casting an out-of-range value to the enum type.
    memcpy(&r->req, &t, sizeof t);
}

tolk_pdu carried(const tolk_pdu &r)
{
    // c starts uninitialised, and expect_same() reads every field it compares, so pdu_carried()
    // has to fill the whole record, including the fields the type does not carry.
    tolk_pdu c;
    pdumodel::pdu_carried(r, &c);
    return c;
}

// Field-by-field comparison, so a failure names the field.
void expect_same(const tolk_pdu &got, const tolk_pdu &want)
{
    EXPECT_EQ(pdumodel::pdu_type(got), pdumodel::pdu_type(want));
    // Building the strings with an explicit size compares the whole array, not just the text
    // before the NUL. Leftover bytes behind a short name therefore count as a difference.
    EXPECT_EQ(std::string(got.tblname, sizeof got.tblname), std::string(want.tblname, sizeof want.tblname));
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(std::string(got.fldname, sizeof got.fldname), std::string(want.fldname, sizeof want.fldname));
    EXPECT_EQ(got.correlator, want.correlator);
    EXPECT_EQ(got.fldindex, want.fldindex);
    EXPECT_EQ(got.resp_code, want.resp_code);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.onoff, want.onoff);
    EXPECT_EQ(got.value_len, want.value_len);
    // The whole value area is compared whatever value_len says, so bytes beyond the value must
    // match as well.
    EXPECT_EQ(Bytes(got.value, got.value + TOLK_VALUE_SIZE), Bytes(want.value, want.value + TOLK_VALUE_SIZE));
}

int parse(const Bytes &m, tolk_pdu *out)
{
    // Starting from garbage shows whether the parser clears the record itself: a field it leaves
    // alone holds A5 bytes where the expected record has zero.
    memset(out, 0xA5, sizeof *out);
    // Exactly sized on the heap, so a read past the message is caught by
    // the sanitizer builds.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[m.size()]);
    // For an empty message the zero-length array still has a non-null address, so the parser is
    // judged on a length of 0 and not on a null pointer.
    if (!m.empty())
        memcpy(copy.get(), m.data(), m.size());
    return brumo_parse_pdu(copy.get(), static_cast<uint32_t>(m.size()), out);
}

Bytes encode(const tolk_pdu &r, size_t room, int *result)
{
    // Eight guard bytes follow the room the encoder is told about. The 0xEE fill shows both a
    // write beyond the room and, for refused records, a write inside it.
    Bytes buf(room + 8, 0xEE);
    *result = brumo_encode_pdu(buf.data(), static_cast<uint32_t>(room), &r);
    for (size_t i = room; i < buf.size(); i++)
        EXPECT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
    // On success the buffer is cut to the message. On failure all of the room is returned, so a
    // caller can check that the fill is untouched.
    buf.resize(*result > 0 ? static_cast<size_t>(*result) : room);
    return buf;
}

// Broken down: 'G', then T with "dev" (6 bytes), C with 12 (4 bytes) and F with "name" (7 bytes),
// which makes 1 + 6 + 4 + 7 = 18.
const Bytes kExample = {0x47, 0x54, 0x00, 0x03, 0x64, 0x65, 0x76, 0x43, 0x00,
                        0x01, 0x0C, 0x46, 0x00, 0x04, 0x6E, 0x61, 0x6D, 0x65};

TEST(Pdu, EighteenByteExampleBothWays)
{
    auto r = garbage(TOLK_GET);
    set_name(r->tblname, "dev");
    set_name(r->fldname, "name");
    r->correlator = 12;
    // Index 0 is left out of the message, so the example has no X item. The parser yields 0 again
    // because it clears the record first.
    r->index = 0;

    int n;
    EXPECT_EQ(encode(*r, 64, &n), kExample);
    EXPECT_EQ(n, 18);

    // Zeroing the expected record makes the test demand zero in everything a GET leaves out, such
    // as resp_code and the value area.
    tolk_pdu want{};
    want.req = TOLK_GET;
    strcpy(want.tblname, "dev");
    strcpy(want.fldname, "name");
    want.correlator = 12;
    tolk_pdu got;
    EXPECT_EQ(parse(kExample, &got), 0);
    expect_same(got, want);
}

// --- layouts --------------------------------------------------------------

struct LayoutCase {
    const char *what;
    std::unique_ptr<tolk_pdu> rec;
    Bytes bytes;
};

std::vector<LayoutCase> layout_cases()
{
    std::vector<LayoutCase> v;
    // Cases are added one at a time because each owns its record through a unique_ptr. A braced
    // initialiser for the vector would have to copy its elements, which a unique_ptr does not
    // allow.
    auto add = [&](const char *what, std::unique_ptr<tolk_pdu> r, Bytes b) {
        v.push_back({what, std::move(r), std::move(b)});
    };
    // A negative index takes four bytes in two's complement, so -1 is written as FF FF FF FF.
    const Bytes ff4 = {0xFF, 0xFF, 0xFF, 0xFF};

    {
        auto r = garbage(TOLK_INFO);
        // The empty field name makes the encoder write the field number under x instead of an F
        // item. Numbers take the shortest of the widths seen here: 300 = 0x012C needs two bytes, 7
        // needs one.
        set_name(r->tblname, "ab");
        set_name(r->fldname, "");
        r->correlator = 300;
        r->index = 7;
        r->fldindex = 7;
        add("info by number", std::move(r),
            msg('I', {str('T', "ab"), item('C', {0x01, 0x2C}), item('X', {7}), item('x', {7})}));
    }
    {
        auto r = garbage(TOLK_INFO_RESP);
        r->resp_code = 0;
        r->correlator = 1;
        set_name(r->tblname, "t");
        r->index = -1;
        set_name(r->fldname, "f");
        // Type 5 is the case where an INFO_RESP also carries a value. value_len then appears
        // twice, as the number 3 in L and as the length of V.
        r->type = 5;
        set_value(r.get(), {'a', 'b', 'c'});
        add("info resp of an enum", std::move(r),
            msg('i', {item('R', {0}), item('C', {1}), str('T', "t"), item('X', ff4), str('F', "f"),
                      item('Y', {5}), item('L', {3}), str('V', "abc")}));
    }
    {
        auto r = garbage(TOLK_INFO_RESP);
        r->resp_code = 0;
        r->correlator = 2;
        set_name(r->tblname, "t");
        r->index = 0;
        set_name(r->fldname, "f");
        r->type = 1;
        // 10000 = 0x2710 is larger than the value area, yet the record is accepted, because no
        // value bytes are read for this type.
        r->value_len = 10000; // a maximum length, not a value
        add("info resp of a uint32 with maximum length 10000", std::move(r),
            msg('i', {item('R', {0}), item('C', {2}), str('T', "t"), str('F', "f"), item('Y', {1}),
                      item('L', {0x27, 0x10})}));
    }
    {
        auto r = garbage(TOLK_GET);
        set_name(r->tblname, "t");
        set_name(r->fldname, "");
        // A correlator of 0 and a field number of 0 are still written as one zero byte, unlike an
        // index of 0. Index 65536 no longer fits two bytes and goes straight to four.
        r->correlator = 0;
        r->index = 65536;
        r->fldindex = 0;
        add("get by number 0", std::move(r),
            msg('G', {str('T', "t"), item('C', {0}), item('X', {0x00, 0x01, 0x00, 0x00}), item('x', {0})}));
    }
    {
        auto r = garbage(TOLK_GET_RESP);
        r->resp_code = 1;
        set_name(r->tblname, "t");
        r->correlator = 65536;
        r->index = 255;
        set_name(r->fldname, "f");
        r->type = 0x0102;
        set_value(r.get(), {0x00, 0x01});
        add("get resp", std::move(r),
            msg('g', {item('R', {1}), str('T', "t"), item('C', {0x00, 0x01, 0x00, 0x00}), item('X', {0xFF}),
                      str('F', "f"), item('Y', {0x01, 0x02}), item('V', {0x00, 0x01})}));
    }
    {
        auto r = garbage(TOLK_SET);
        set_name(r->tblname, "t");
        r->correlator = 14;
        r->type = 3;
        r->index = 256;
        set_name(r->fldname, "f");
        // The empty value still produces a V item of length zero. It cannot be dropped, since the
        // parser refuses an 'S' message without V.
        set_value(r.get(), {});
        add("set of an empty value", std::move(r),
            msg('S', {str('T', "t"), item('C', {14}), item('Y', {3}), item('X', {0x01, 0x00}), str('F', "f"),
                      item('V', {})}));
    }
    {
        auto r = garbage(TOLK_SET_RESP);
        r->resp_code = 3;
        set_name(r->tblname, "t");
        r->correlator = 16;
        r->index = 0;
        // A SET_RESP writes F even when the name is empty; the switch to a field number seen for
        // INFO and GET does not happen here.
        set_name(r->fldname, "");
        set_value(r.get(), {'z'});
        add("set resp with an empty field name and a value", std::move(r),
            msg('s', {item('R', {3}), str('T', "t"), item('C', {16}), str('F', ""), str('V', "z")}));
    }
    {
        auto r = garbage(TOLK_REG);
        set_name(r->tblname, "t");
        // Any difference between the stored 2 and the sent 1 has to be covered by carried(), which
        // is why the round trip is not checked against the record itself.
        r->onoff = 2;
        r->correlator = 18;
        add("reg on, as 1", std::move(r), msg('R', {str('T', "t"), item('S', {1}), item('C', {18})}));
    }
    {
        auto r = garbage(TOLK_REG);
        set_name(r->tblname, "t");
        r->onoff = 0;
        r->correlator = 20;
        add("reg off", std::move(r), msg('R', {str('T', "t"), item('S', {0}), item('C', {20})}));
    }
    {
        auto r = garbage(TOLK_REG_RESP);
        r->resp_code = 7;
        set_name(r->tblname, "t");
        r->correlator = 22;
        add("reg resp", std::move(r), msg('r', {item('R', {7}), str('T', "t"), item('C', {22})}));
    }
    {
        auto r = garbage(TOLK_LOCK);
        r->correlator = 24;
        set_name(r->tblname, "t");
        // A lock sends onoff under the tag W, where a registration uses S. Both tags end up in the
        // same field when parsed.
        r->onoff = 1;
        add("lock", std::move(r), msg('L', {item('C', {24}), str('T', "t"), item('W', {1})}));
    }
    {
        auto r = garbage(TOLK_LOCK_RESP);
        r->correlator = 26;
        r->resp_code = 0;
        add("lock resp, C before R", std::move(r), msg('l', {item('C', {26}), item('R', {0})}));
    }
    {
        auto r = garbage(TOLK_NTF);
        set_name(r->tblname, "t");
        r->index = -2;
        set_name(r->fldname, "f");
        add("ntf", std::move(r),
            msg('N', {str('T', "t"), item('X', {0xFF, 0xFF, 0xFF, 0xFE}), str('F', "f")}));
    }
    return v;
}

TEST(Pdu, EachTypeLayoutRoundTripsAndFitsItsBufferExactly)
{
    for (const LayoutCase &c : layout_cases()) {
        SCOPED_TRACE(c.what);
        const size_t n = c.bytes.size();
        int result;
        EXPECT_EQ(encode(*c.rec, 32768, &result), c.bytes);
        EXPECT_EQ(result, static_cast<int>(n));
        // The room is then set to exactly n, where encoding must still succeed, and to n - 1,
        // where it must fail. Together they catch a bounds check that is off by one in either
        // direction, and encode() checks the guard bytes each time.
        encode(*c.rec, n, &result);
        EXPECT_EQ(result, static_cast<int>(n));
        encode(*c.rec, n - 1, &result);
        EXPECT_EQ(result, -1);

        tolk_pdu got;
        EXPECT_EQ(parse(c.bytes, &got), 0);
        expect_same(got, carried(*c.rec));
    }
}

TEST(Pdu, LongestMessagesOfEachType)
{
    struct Case {
        tolk_pdu_type type;
        uint16_t rtype;
        // The lengths are sums of full-width items. For INFO: 1 for the letter, 66 each for T and
        // F (3 + 63), 7 each for C and X (3 + 4), together 147.
        int length;
    } cases[] = {
        {TOLK_INFO, 0x100, 147},      {TOLK_INFO_RESP, 0x100, 161}, {TOLK_INFO_RESP, 5, 4259},
        {TOLK_GET, 0x100, 147},       {TOLK_GET_RESP, 0x100, 4255}, {TOLK_SET, 0x100, 4251},
        {TOLK_SET_RESP, 0x100, 4250}, {TOLK_REG, 0x100, 78},        {TOLK_REG_RESP, 0x100, 78},
        {TOLK_LOCK, 0x100, 78},       {TOLK_LOCK_RESP, 0x100, 12},  {TOLK_NTF, 0x100, 140},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " rtype " << c.rtype);
        auto r = garbage(c.type);
        set_name(r->tblname, std::string(63, 't'));
        set_name(r->fldname, std::string(63, 'f'));
        // The top bit forces the four-byte form of the number, as INT32_MIN does for the index.
        r->correlator = 0x80000000u;
        r->index = INT32_MIN;
        r->resp_code = 0xFF;
        r->fldindex = 0xFF;
        r->type = c.rtype;
        r->onoff = 0xFF;
        set_value(r.get(), Bytes(TOLK_VALUE_SIZE, 0x5C));
        // Without a V item the length is just a number, so its largest 16-bit value must pass.
        // Records that do write the value keep the full TOLK_VALUE_SIZE, the most that is
        // accepted.
        if (c.type == TOLK_INFO_RESP && c.rtype != 5)
            r->value_len = 0xFFFF;

        int result;
        Bytes m = encode(*r, 32768, &result);
        EXPECT_EQ(result, c.length);
        tolk_pdu got;
        EXPECT_EQ(parse(m, &got), 0);
        expect_same(got, carried(*r));
    }
}

// --- acceptance rules ---------------------------------------------------

TEST(Pdu, AcceptanceRules)
{
    // Each constant is one well-formed item, so a result of -1 below comes from the combination of
    // items and not from a malformed one.
    const Bytes T = str('T', "t"), F = str('F', "f"), x = item('x', {1}), R0 = item('R', {0}),
                R1 = item('R', {1}), Y = item('Y', {3}), L = item('L', {1}), V = str('V', "v"),
                S = item('S', {1}), W = item('W', {1}), C = item('C', {9}), T0 = str('T', "");
    struct Case {
        Bytes m;
        int result;
    } cases[] = {
        {msg('I', {T, F}), 0},
        {msg('I', {T, x}), 0},
        {msg('I', {T, C}), -1},
        {msg('I', {F, x}), -1},
        {msg('G', {T, F}), 0},
        {msg('G', {C, x, T}), 0},
        {msg('G', {T}), -1},
        {msg('G', {x}), -1},

        {msg('i', {R0, T, F, Y, L}), 0},
        {msg('i', {R0, T, F, Y, L, V}), 0},
        {msg('i', {R0, F, Y, L}), -1},
        {msg('i', {R0, T, Y, L}), -1},
        {msg('i', {R0, T, F, L}), -1},
        {msg('i', {R0, T, F, Y}), -1},
        {msg('i', {T, F, Y, L}), -1},
        {msg('i', {R1}), 0},

        {msg('g', {R0, T, F, Y, V}), 0},
        {msg('g', {R0, T, F, Y, V, L}), -1},
        {msg('g', {R0, F, Y, V}), -1},
        {msg('g', {R0, T, Y, V}), -1},
        {msg('g', {R0, T, F, V}), -1},
        {msg('g', {R0, T, F, Y}), -1},
        {msg('g', {T, F, Y, V}), -1},
        {msg('g', {R0}), -1},
        {msg('g', {R1}), 0},
        {msg('g', {R1, L}), 0},

        {msg('S', {T, F, Y, V}), 0},
        {msg('S', {T, F, Y, V, L}), -1},
        {msg('S', {F, Y, V}), -1},
        {msg('S', {T, Y, V}), -1},
        {msg('S', {T, F, V}), -1},
        {msg('S', {T, F, Y}), -1},
        {msg('S', {R1}), -1},

        {msg('s', {R0, T, F}), 0},
        {msg('s', {R0, T, F, V, L}), 0},
        {msg('s', {R0, T}), -1},
        {msg('s', {R0, F}), -1},
        {msg('s', {T, F}), -1},
        {msg('s', {R1}), 0},

        {msg('R', {T, S}), 0},
        {msg('R', {T}), -1},
        {msg('R', {S}), -1},
        {msg('R', {T, W}), -1},

        {msg('r', {T, R0}), 0},
        {msg('r', {T, R1}), 0},
        {msg('r', {R1}), -1},
        {msg('r', {T}), -1},

        {msg('L', {T, W}), 0},
        {msg('L', {T, S}), -1},
        {msg('L', {W}), -1},

        {msg('l', {}), 0},
        {msg('l', {R1, T}), 0},

        {msg('N', {T}), 0},
        {msg('N', {T0}), 0}, // an empty item counts as present
        {msg('N', {}), -1},
        {msg('N', {F, C}), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << testing::PrintToString(c.m));
        tolk_pdu got;
        EXPECT_EQ(parse(c.m, &got), c.result);
        // The type is set when the items all parsed: for 0 and for -1.
        const char *letters = "IiGgSsRrLlN";
        // The letter's position in the string is the expected type number: 'I' is 0, 'S' is 4 and
        // 'N' is 10. The order of the string must therefore follow the enum.
        EXPECT_EQ(pdumodel::pdu_type(got), static_cast<uint32_t>(strchr(letters, c.m[0]) - letters));
    }
}

// --- results and their precedence ---------------------------------------

TEST(Pdu, ResultsAndPrecedence)
{
    const Bytes T = str('T', "t");
    // The header comes without any value bytes, which shows that the size limit is judged from the
    // stated length before the parser looks at whether the bytes are there.
    const Bytes v4097 = header('V', 4097);
    auto plus = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Items are scanned from left to right and the first bad one decides: -10 for a malformed
    // item, -3 for an oversized value. The letter is judged after the scan (-8), and missing items
    // last (-1). A number cut short at the end is the exception among truncated items: it is
    // accepted.
    struct Case {
        const char *what;
        Bytes m;
        int result;
    } cases[] = {
        {"empty", {}, -10},
        {"unknown letter alone", msg('Z', {}), -8},
        {"unknown letter, complete items", msg('Z', {T, item('C', {1})}), -8},
        {"unknown letter, item past the end", plus(msg('Z', {}), plus(header('T', 5), {'a', 'b'})), -10},
        {"value of 4096", msg('s', {item('R', {1}), item('V', Bytes(4096, 1))}), 0},
        {"value of 4097 with no bytes after its header", msg('N', {T, v4097}), -3},
        {"value of 4097 beats an unknown letter", msg('Z', {v4097}), -3},
        {"value of 4097 beats what follows", plus(msg('N', {v4097}), {'C', 0}), -3},
        {"a malformed item before it stops the scan", msg('N', {str('T', std::string(64, 't')), v4097}), -10},
        {"malformed beats a missing item", msg('N', {item('C', {1, 2, 3, 4, 5})}), -10},
        {"table of 63", msg('N', {str('T', std::string(63, 't'))}), 0},
        {"table of 64", msg('N', {str('T', std::string(64, 't'))}), -10},
        {"field of 64", msg('N', {T, str('F', std::string(64, 'f'))}), -10},
        {"number of 5 bytes", msg('l', {item('C', {0, 0, 0, 0, 1})}), -10},
        {"ends after a tag byte", plus(msg('N', {T}), {'C'}), -10},
        {"ends after the first length byte", plus(msg('N', {T}), {'C', 0}), -10},
        {"string cut short", plus(msg('N', {}), plus(header('T', 3), {'a'})), -10},
        {"value cut short", plus(msg('s', {item('R', {1})}), plus(header('V', 3), {'a'})), -10},
        {"last number cut short takes the bytes present", plus(msg('l', {}), plus(header('C', 4), {0xAB})),
         0},
        {"unknown tags skipped", msg('N', {item('Z', {1, 2, 3}), T, item(0x00, {}), item(0xFF, {9})}), 0},
        {"unknown tag ending exactly at the end", msg('N', {T, item('Z', Bytes(300, 'z'))}), 0},
        {"unknown tag one byte past the end", plus(msg('N', {T}), plus(header('Z', 3), {1, 2})), -10},
        {"unknown tag of 65535 in a short packet", plus(msg('N', {T}), header('Z', 65535)), -10},
        {"unknown tag of 65535 before an unknown letter", plus(msg('Z', {}), header('Z', 65535)), -10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tolk_pdu got;
        EXPECT_EQ(parse(c.m, &got), c.result);
        if (c.result != 0 && c.result != -1) {
            // parse() filled the record with A5 bytes, so a type of 0 here means the parser
            // cleared it. As 0 is also the number of TOLK_INFO, the type tells a caller nothing
            // without the result.
            EXPECT_EQ(pdumodel::pdu_type(got), 0u); // the type is set only once the items parsed
        }
    }
}

// --- what the parser stores ---------------------------------------------

TEST(Pdu, ParserStoresTheLowBitsAndTheLastItem)
{
    struct Case {
        const char *what;
        Bytes m;
        int result;
        // Each function receives a zeroed record that already has its type set, and changes just
        // what the message should have altered. The lambdas capture nothing, so they convert to
        // plain function pointers.
        void (*want)(tolk_pdu *);
    } cases[] = {
        {"lone 'l' yields all zero", msg('l', {}), 0, [](tolk_pdu *) {}},
        {"correlator cut short", msg('l', {item('C', {}), {'C', 0, 4, 0xAB, 0xCD}}), 0,
         [](tolk_pdu *w) { w->correlator = 0xABCD; }},
        {"index of four FF bytes", msg('N', {str('T', "t"), item('X', {0xFF, 0xFF, 0xFF, 0xFF})}), 0,
         [](tolk_pdu *w) {
             strcpy(w->tblname, "t");
             w->index = -1;
         }},
        {"index of two FF bytes is not sign-extended", msg('N', {str('T', "t"), item('X', {0xFF, 0xFF})}), 0,
         [](tolk_pdu *w) {
             strcpy(w->tblname, "t");
             // The parser widens with zeros: FF FF becomes 65535. A sender has to use all four
             // bytes for a negative index.
             w->index = 0xFFFF;
         }},
        {"index of three bytes", msg('N', {str('T', "t"), item('X', {1, 2, 3})}), 0,
         [](tolk_pdu *w) {
             strcpy(w->tblname, "t");
             w->index = 0x010203;
         }},
        {"narrow fields keep their low bits",
         msg('i', {item('R', {0x01, 0x02}), item('Y', {0x00, 0x01, 0x23, 0x45}),
                   item('L', {0x00, 0x01, 0x00, 0x05}), item('x', {0x01, 0xFF}), item('S', {0x01, 0x03})}),
         0,
         [](tolk_pdu *w) {
             // Each number is read in full and then cut to its field: 0x0102 leaves 0x02,
             // 0x00012345 leaves 0x2345, 0x00010005 leaves 5, 0x01FF leaves 0xFF and 0x0103 leaves
             // 3. The nonzero code is also what lets this 'i' pass without T and F.
             w->resp_code = 2;
             w->type = 0x2345;
             w->value_len = 5;
             w->fldindex = 0xFF;
             w->onoff = 3;
         }},
        {"onoff 256 keeps 0", msg('R', {str('T', "t"), item('S', {0x01, 0x00})}), 0,
         [](tolk_pdu *w) { strcpy(w->tblname, "t"); }},
        {"onoff as sent, W inside a reg", msg('R', {str('T', "t"), item('S', {2}), item('W', {3})}), 0,
         [](tolk_pdu *w) {
             strcpy(w->tblname, "t");
             // S stores 2, then W overwrites it with 3. The parser does not reduce the number to 0
             // or 1 as the encoder does for a registration.
             w->onoff = 3;
         }},
        // The text is replaced; bytes after its NUL are the first one's.
        {"second name replaces the first", msg('N', {str('T', "abc"), str('T', "d")}), 0,
         [](tolk_pdu *w) { memcpy(w->tblname, "d\0c", 3); }},
        {"inner NUL copied", msg('N', {str('T', std::string("a\0b", 3))}), 0,
         [](tolk_pdu *w) { memcpy(w->tblname, "a\0b", 4); }},
        {"second value overwrites from the start",
         msg('s', {item('R', {1}), str('V', "abcdef"), str('V', "XY")}), 0,
         [](tolk_pdu *w) {
             w->resp_code = 1;
             // The second value replaces two of the six bytes and the tail "cdef" stays, so code
             // reading the value must stop at value_len.
             memcpy(w->value, "XYcdef", 6);
             w->value_len = 2;
         }},
        {"L after V decides value_len", msg('s', {item('R', {1}), str('V', "abc"), item('L', {10})}), 0,
         [](tolk_pdu *w) {
             w->resp_code = 1;
             memcpy(w->value, "abc", 3);
             // L and V both write value_len and the later one wins. Here it ends at 10 although
             // three value bytes arrived; the other seven are the zeros from clearing.
             w->value_len = 10;
         }},
        {"V after L decides value_len", msg('s', {item('R', {1}), item('L', {10}), str('V', "abc")}), 0,
         [](tolk_pdu *w) {
             w->resp_code = 1;
             memcpy(w->value, "abc", 3);
             w->value_len = 3;
         }},
        {"a failed parse keeps what it read", msg('g', {str('T', "ab"), {'V', 0, 10, 1, 2, 3, 4}}), -10,
         [](tolk_pdu *w) {
             // This undoes the type set from the letter 'g': the items never finished parsing, so
             // the type stays 0. The V item claims 10 bytes but has 4; those four are copied and
             // value_len still becomes 10, so a record from a failed parse must not be taken as
             // complete.
             w->req = TOLK_INFO;
             strcpy(w->tblname, "ab");
             memcpy(w->value, "\1\2\3\4", 4);
             w->value_len = 10;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tolk_pdu want{};
        want.req = static_cast<tolk_pdu_type>(strchr("IiGgSsRrLlN", c.m[0]) - "IiGgSsRrLlN");
        c.want(&want);
        tolk_pdu got;
        EXPECT_EQ(parse(c.m, &got), c.result);
        expect_same(got, want);
    }
}

// --- encoder results ------------------------------------------------------

TEST(Pdu, EncoderRefusesUnknownTypesAndNoRoom)
{
    // 11 is the first number after TOLK_NTF, which is 10. The other two cover the largest signed
    // and unsigned 32-bit values.
    for (uint32_t t : {11u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(t);
        auto r = garbage(TOLK_GET); // names unterminated as well: the type is judged first
        set_raw_type(r.get(), t);
        int result;
        Bytes b = encode(*r, 64, &result);
        EXPECT_EQ(result, -8);
        EXPECT_EQ(b, Bytes(64, 0xEE));
    }

    // A LOCK_RESP writes no name and no value, so the garbage in those fields cannot cause the -1.
    // It has to come from the missing room.
    auto r = garbage(TOLK_LOCK_RESP);
    int result;
    encode(*r, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(brumo_encode_pdu(nullptr, 0, r.get()), -1);
    uint8_t buf[16];
    EXPECT_EQ(brumo_encode_pdu(buf, sizeof buf, nullptr), -1);
    // For null pointers the two functions differ: the encoder answers -1 and the parser -10,
    // whether the output record or the message is missing.
    EXPECT_EQ(brumo_parse_pdu(kExample.data(), static_cast<uint32_t>(kExample.size()), nullptr), -10);
    tolk_pdu got;
    EXPECT_EQ(brumo_parse_pdu(nullptr, 18, &got), -10);
}

// A record the encoder would have to read past (a name without its NUL, a
// value longer than the value area) is refused with -1 and nothing written,
// but only where the type writes that field.
TEST(Pdu, EncoderRefusesWhatItWouldReadPast)
{
    struct Case {
        tolk_pdu_type type;
        uint16_t rtype;
        // These flags say which fields the type reads from the record. INFO_RESP appears twice
        // because its value is written for type 5 and not for type 1.
        bool writes_tbl, writes_fld, writes_val;
    } cases[] = {
        {TOLK_INFO, 0, true, true, false},        {TOLK_INFO_RESP, 5, true, true, true},
        {TOLK_INFO_RESP, 1, true, true, false},   {TOLK_GET, 0, true, true, false},
        {TOLK_GET_RESP, 0, true, true, true},     {TOLK_SET, 0, true, true, true},
        {TOLK_SET_RESP, 0, true, true, true},     {TOLK_REG, 0, true, false, false},
        {TOLK_REG_RESP, 0, true, false, false},   {TOLK_LOCK, 0, true, false, false},
        {TOLK_LOCK_RESP, 0, false, false, false}, {TOLK_NTF, 0, true, true, false},
    };
    // VAL4096 is the control: a value that exactly fills the area must be accepted by every type.
    // The other four each break one field of an otherwise valid record.
    enum Flaw { TBL, FLD, VAL4097, VAL65535, VAL4096 };
    for (const Case &c : cases) {
        for (Flaw flaw : {TBL, FLD, VAL4097, VAL65535, VAL4096}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " rtype " << c.rtype << " flaw " << flaw);
            // On the heap at its exact size, so that reading past the value
            // area or past a name at the end is caught by the sanitizers.
            auto r = garbage(c.type);
            set_name(r->tblname, "t");
            set_name(r->fldname, "f");
            r->type = c.rtype;
            set_value(r.get(), Bytes(TOLK_VALUE_SIZE, 0x33));
            bool refused = false;
            switch (flaw) {
            case TBL:
                // Filling the whole array leaves no NUL inside it, so looking for the end of the
                // name would run into the next field.
                memset(r->tblname, 't', TOLK_NAME_SIZE);
                refused = c.writes_tbl;
                break;
            case FLD:
                memset(r->fldname, 'f', TOLK_NAME_SIZE);
                refused = c.writes_fld;
                break;
            case VAL4097:
                r->value_len = 4097;
                // An INFO_RESP of type 1 is not refused here, because 4097 is sent as a plain
                // number in L.
                refused = c.writes_val;
                break;
            case VAL65535:
                r->value_len = 65535;
                refused = c.writes_val;
                break;
            case VAL4096:
                break;
            }
            int result;
            Bytes b = encode(*r, 32768, &result);
            if (refused) {
                EXPECT_EQ(result, -1);
                // With 32768 bytes of room the -1 cannot mean a lack of space. The untouched fill
                // also shows that the record is checked before the first byte goes out, not
                // halfway through the message.
                EXPECT_EQ(b, Bytes(32768, 0xEE));
                continue;
            }
            // This stops the whole test on failure, because b would then hold the full room
            // instead of a message and parsing it would say nothing.
            ASSERT_GT(result, 0);
            tolk_pdu got;
            EXPECT_EQ(parse(b, &got), 0);
            // A flaw in a field the type does not write must leave no trace, so the parsed record
            // is compared with what the type carries and not with the damaged record.
            expect_same(got, carried(*r));
        }
    }
}

} // namespace
