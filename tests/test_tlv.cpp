// SPDX-License-Identifier: MIT
// The tag-length-value primitives: item bytes, number widths, and the
// overflow position at the exact end of the room or the input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brumoidefs.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// No expected item in the encoder tests contains 0xEE, so a byte that still holds it was not
// written.
constexpr uint8_t kGuard = 0xEE;
// Positions from sp to ep give offsets of 0 or more, so -1 cannot be mistaken for one of them.
constexpr long kOverflow = -1; // expected result "ep + 1"

// A backing store with `room` usable bytes followed by guard bytes, so a
// write at or past ep shows.
struct Room {
    // The 16 spare bytes also keep ep + 1 a valid pointer into the vector, even for a room of 0.
    explicit Room(size_t room) : mem(room + 16, kGuard), n(room) {}
    uint8_t *sp() { return mem.data(); }
    uint8_t *ep() { return mem.data() + n; }
    Bytes used() const { return Bytes(mem.begin(), mem.begin() + n); }
    bool guard_intact() const
    {
        // Starting at n makes the byte at ep itself the first one checked, which is where a write
        // that is one too long lands.
        for (size_t i = n; i < mem.size(); i++)
            if (mem[i] != kGuard)
                return false;
        return true;
    }
    std::vector<uint8_t> mem;
    size_t n;
};

// Offset of a returned position from sp, or kOverflow for ep + 1.
template <typename P> long where(P got, P sp, P ep)
{
    // This test must come before the subtraction: in a room of 6, ep + 1 would otherwise come out
    // as the plain offset 7.
    if (got == ep + 1)
        return kOverflow;
    return got - sp;
}

using Encoder = std::function<uint8_t *(uint8_t *, uint8_t *)>;

// One row of the encoder table. The size of bytes also sets the room sizes tried, down to one byte
// short, so a row needs at least one expected byte.
struct EncodeCase {
    const char *what;
    Encoder enc;
    Bytes bytes;
};

const uint8_t kAbc[] = {'a', 'b', 'c'};
// 300 is 0x012C, so both length bytes are non-zero and different, and swapping them would show.
const std::vector<uint8_t> k300(300, 0x42);

// The first argument is taken by value, so it can be extended and returned without changing the
// caller's vector.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<EncodeCase> encode_cases()
{
    // after_tag holds the two length bytes and the value; the tag 'C' is put in front here. The
    // inner lambda captures v by value because it is called long after uint_case has returned.
    auto uint_case = [](const char *what, uint32_t v, Bytes after_tag) {
        return EncodeCase{what, [v](uint8_t *s, uint8_t *e) { return brumo_encode_uint(s, e, 'C', v); },
                          cat({'C'}, after_tag)};
    };
    // The number rows sit on both sides of each width change: 255 takes one byte, 256 and 65535
    // take two, and 65536 takes four although three would hold it. The length field has to name
    // the width used.
    return {
        {"byte", [](uint8_t *s, uint8_t *e) { return brumo_encode_byte(s, e, 0x5A); }, {0x5A}},
        {"tlv",
         [](uint8_t *s, uint8_t *e) { return brumo_encode_tlv(s, e, 'V', 3, kAbc); },
         {'V', 0x00, 0x03, 'a', 'b', 'c'}},
        {"tlv empty",
         [](uint8_t *s, uint8_t *e) { return brumo_encode_tlv(s, e, 'V', 0, kAbc); },
         {'V', 0, 0}},
        {"tlv 300 bytes, length high byte first",
         [](uint8_t *s, uint8_t *e) { return brumo_encode_tlv(s, e, 0xFF, 300, k300.data()); },
         cat({0xFF, 0x01, 0x2C}, k300)},
        {"string",
         [](uint8_t *s, uint8_t *e) { return brumo_encode_string(s, e, 'T', "dev"); },
         {'T', 0x00, 0x03, 'd', 'e', 'v'}},
        {"empty string",
         [](uint8_t *s, uint8_t *e) { return brumo_encode_string(s, e, 'T', ""); },
         {'T', 0, 0}},
        uint_case("0", 0, {0x00, 0x01, 0x00}),
        uint_case("255", 255, {0x00, 0x01, 0xFF}),
        uint_case("256", 256, {0x00, 0x02, 0x01, 0x00}),
        uint_case("65535", 65535, {0x00, 0x02, 0xFF, 0xFF}),
        uint_case("65536", 65536, {0x00, 0x04, 0x00, 0x01, 0x00, 0x00}),
        uint_case("0x12345678", 0x12345678, {0x00, 0x04, 0x12, 0x34, 0x56, 0x78}),
        uint_case("all bits", 0xFFFFFFFFu, {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}),
    };
}

// Runs each encoder against four starting points: an exact fit, one byte short, no room, and a
// start already past the end. An exact fit must count as success, so overflow begins with the
// first byte that does not fit.
TEST(TlvEncode, ItemBytesAndOverflowAtTheExactEnd)
{
    for (const EncodeCase &c : encode_cases()) {
        SCOPED_TRACE(c.what);
        const size_t n = c.bytes.size();

        Room exact(n);
        EXPECT_EQ(where(c.enc(exact.sp(), exact.ep()), exact.sp(), exact.ep()), static_cast<long>(n));
        EXPECT_EQ(exact.used(), c.bytes);
        EXPECT_TRUE(exact.guard_intact());

        // One byte short: everything up to ep is written, nothing beyond.
        Room shorter(n - 1);
        // For the one-byte row this room is already 0. For the number 0 it is 3, so the tag and
        // both length bytes are written and the value byte is what overflows.
        EXPECT_EQ(where(c.enc(shorter.sp(), shorter.ep()), shorter.sp(), shorter.ep()), kOverflow);
        EXPECT_EQ(shorter.used(), Bytes(c.bytes.begin(), c.bytes.end() - 1));
        EXPECT_TRUE(shorter.guard_intact());

        Room empty(0);
        // Here sp equals ep, so the expected return is sp + 1 although nothing was stored.
        EXPECT_EQ(where(c.enc(empty.sp(), empty.ep()), empty.sp(), empty.ep()), kOverflow);
        EXPECT_TRUE(empty.guard_intact());

        // Handed the overflow position, a routine keeps it and writes nothing.
        Room after(n);
        // The start handed in lies inside the guard area, so a routine that wrote before testing
        // its position would damage a guard byte.
        EXPECT_EQ(where(c.enc(after.ep() + 1, after.ep()), after.sp(), after.ep()), kOverflow);
        EXPECT_EQ(after.used(), Bytes(n, kGuard));
        EXPECT_TRUE(after.guard_intact());
    }
}

// Shows that a caller may pass each result straight into the next call and test the last one: once
// a call overflows, the later ones must carry that position through.
TEST(TlvEncode, ChainedCallsNeedOnlyTheFinalTest)
{
    // 15 bytes in three items: 5 for the string, 4 for the number and 6 for the last item.
    const Bytes whole = {'T', 0, 2, 'a', 'b', 'C', 0, 1, 7, 'V', 0, 3, 'a', 'b', 'c'};
    auto chain = [](uint8_t *p, uint8_t *ep) {
        p = brumo_encode_string(p, ep, 'T', "ab");
        p = brumo_encode_uint(p, ep, 'C', 7);
        return brumo_encode_tlv(p, ep, 'V', 3, kAbc);
    };
    // Room 4 ends inside the first item, 6 ends just after the second item's tag (5 + 1), and 14
    // loses nothing but the final 'c'. The overflow thus starts in a different call each time.
    for (size_t room : {whole.size(), size_t{4}, size_t{6}, whole.size() - 1}) {
        SCOPED_TRACE(room);
        Room r(room);
        long got = where(chain(r.sp(), r.ep()), r.sp(), r.ep());
        EXPECT_EQ(got, room == whole.size() ? static_cast<long>(room) : kOverflow);
        // The buffer must hold an unbroken start of the whole sequence. A shorter later item must
        // not slip into space that an earlier one failed to fill.
        EXPECT_EQ(r.used(), Bytes(whole.begin(), whole.begin() + room));
        EXPECT_TRUE(r.guard_intact());
    }
}

// Input of `avail` bytes at the start of a larger backing store, so that a
// read past ep would see bytes that are not part of the input.
struct Input {
    explicit Input(Bytes in) : mem(in)
    {
        n = in.size();
        // The padding also gives ep + 1 a valid address when the input is empty.
        mem.resize(n + 16, 0x77);
    }
    const uint8_t *sp() const { return mem.data(); }
    const uint8_t *ep() const { return mem.data() + n; }
    Bytes mem;
    size_t n;
};

TEST(TlvDecode, Byte)
{
    Input in({0x9C});
    uint8_t b = 0x11;
    EXPECT_EQ(where(brumo_decode_byte(in.sp(), in.ep(), &b), in.sp(), in.ep()), 1);
    EXPECT_EQ(b, 0x9C);

    // Reset because the successful call stored 0x9C. Both failing calls below, at ep and past it,
    // are then covered by the one check that 0x11 is still there.
    b = 0x11;
    EXPECT_EQ(where(brumo_decode_byte(in.ep(), in.ep(), &b), in.sp(), in.ep()), kOverflow);
    EXPECT_EQ(where(brumo_decode_byte(in.ep() + 1, in.ep(), &b), in.sp(), in.ep()), kOverflow);
    EXPECT_EQ(b, 0x11);
}

TEST(TlvDecode, MultiCopiesWhatIsThereAndLeavesTheRest)
{
    const Bytes src4096(4096, 0x3C);
    struct Case {
        const char *what;
        Bytes input;
        bool from_overflow;
        uint16_t dl;
        long result;
        // Counted apart from result, because a call may overflow and still have copied: with 10
        // asked and 4 present, the 4 bytes arrive.
        size_t copied;
    } cases[] = {
        {"exact", {1, 2, 3, 4}, false, 4, 4, 4},
        {"fewer than present", {1, 2, 3, 4}, false, 3, 3, 3},
        {"10 asked, 4 present", {1, 2, 3, 4}, false, 10, kOverflow, 4},
        {"none asked at ep", {}, false, 0, 0, 0},
        {"at ep", {}, false, 1, kOverflow, 0},
        {"from the overflow position", {1, 2}, true, 2, kOverflow, 0},
        {"4096 present", src4096, false, 4096, 4096, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(c.input);
        // Eight bytes more than asked for, so that a copy running past dl changes a byte that is
        // compared.
        Bytes dst(c.dl + 8, 0xD5);
        const uint8_t *sp = c.from_overflow ? in.ep() + 1 : in.sp();
        EXPECT_EQ(where(brumo_decode_multi(sp, in.ep(), c.dl, dst.data()), in.sp(), in.ep()), c.result);
        Bytes want(c.dl + 8, 0xD5);
        // Builds the expected buffer from the first copied bytes of the input; the remainder keeps
        // the 0xD5 fill, which also shows that missing bytes are not zeroed.
        std::copy(c.input.begin(), c.input.begin() + c.copied, want.begin());
        EXPECT_EQ(dst, want);
    }

    // Input ending inside a large run: the bytes present, then the old ones.
    Input in(Bytes(4000, 0x3C));
    Bytes dst(4096, 0xD5);
    EXPECT_EQ(where(brumo_decode_multi(in.sp(), in.ep(), 4096, dst.data()), in.sp(), in.ep()), kOverflow);
    // 4000 bytes present and 96 left as they were, the same rule as in the small rows but with a
    // long run.
    Bytes want(4000, 0x3C);
    want.resize(4096, 0xD5);
    EXPECT_EQ(dst, want);
}

// Covers a header that is whole, cut at either of its length bytes, or absent.
TEST(TlvDecode, ItemHeader)
{
    struct Case {
        const char *what;
        Bytes input;
        long result;
        uint8_t tag;
        uint16_t len;
    } cases[] = {
        {"big-endian length", {'T', 0x01, 0x2C, 'x'}, 3, 'T', 300},
        {"largest length", {0x00, 0xFF, 0xFF}, 3, 0x00, 65535},
        {"cut after the first length byte", {'T', 0x01}, kOverflow, 'T', 0},
        {"cut after the tag", {'T'}, kOverflow, 'T', 0},
        {"empty", {}, kOverflow, 0xAA, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(c.input);
        uint8_t tag = 0xAA;
        uint16_t len = 0;
        EXPECT_EQ(where(brumo_decode_tl(in.sp(), in.ep(), &tag, &len), in.sp(), in.ep()), c.result);
        // The tag is compared for cut headers too: it is stored as soon as it is read, and with
        // empty input it stays 0xAA.
        EXPECT_EQ(tag, c.tag);
        // For a cut header the content of len is left open, so callers must test the returned
        // position before using it.
        if (c.result != kOverflow) {
            EXPECT_EQ(len, c.len);
        }
    }
}

TEST(TlvDecode, Number)
{
    // Tells two failures apart: a refused length leaves the output alone, while a start at the
    // overflow position stores 0.
    constexpr uint32_t kUntouched = 0xDEADBEEF;
    struct Case {
        const char *what;
        Bytes input;
        bool from_overflow;
        uint16_t len;
        long result;
        uint32_t value;
    } cases[] = {
        {"one byte", {0xFF}, false, 1, 1, 0xFF},
        {"three bytes", {0x01, 0x02, 0x03}, false, 3, 3, 0x00010203},
        {"wider than needed", {0x00, 0x00, 0x00, 0x05}, false, 4, 4, 5},
        {"all bits", {0xFF, 0xFF, 0xFF, 0xFF}, false, 4, 4, 0xFFFFFFFF},
        {"stops at its length", {0x12, 0x34, 0x56}, false, 2, 2, 0x1234},
        {"length 0 reads 0", {0xAB}, false, 0, 0, 0},
        {"length 0 at ep", {}, false, 0, 0, 0},
        {"cut short takes the bytes present, ends at ep", {0xAB, 0xCD}, false, 4, 2, 0x0000ABCD},
        {"nothing present", {}, false, 2, 0, 0},
        {"from the overflow position stores 0", {0x01, 0x02}, true, 2, kOverflow, 0},
        {"length 5 refused", {1, 2, 3, 4, 5}, false, 5, kOverflow, kUntouched},
        {"length 65535 refused", {1, 2, 3, 4, 5}, false, 65535, kOverflow, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(c.input);
        uint32_t v = kUntouched;
        const uint8_t *sp = c.from_overflow ? in.ep() + 1 : in.sp();
        // A number cut short returns ep, not ep + 1, unlike the byte, multi and string decoders.
        // With length 4 and AB CD present, the result is offset 2 and the value 0xABCD.
        EXPECT_EQ(where(brumo_decode_uint(sp, in.ep(), c.len, &v), in.sp(), in.ep()), c.result);
        EXPECT_EQ(v, c.value);
    }
}

TEST(TlvDecode, String)
{
    const std::string s63(63, 'n');
    const std::string s64(64, 'n');
    struct Case {
        const char *what;
        std::string input;
        bool from_overflow;
        uint16_t len;
        // Counts the closing NUL: with 64, a string of 63 fits and one of 64 is refused. That is
        // why 0 refuses even an empty string.
        int maxlen;
        long result;
        std::string buf; // the first len + 1 bytes of buf afterwards ('#' = untouched)
    } cases[] = {
        {"plain", "dev", false, 3, 64, 3, std::string("dev\0", 4)},
        {"empty", "", false, 0, 64, 0, std::string("\0", 1)},
        {"63 of maxlen 64", s63, false, 63, 64, 63, s63 + std::string("\0", 1)},
        {"64 of maxlen 64 copies nothing", s64, false, 64, 64, kOverflow, std::string(65, '#')},
        {"maxlen 0 refuses even an empty one", "", false, 0, 0, kOverflow, "#"},
        {"inner NUL copied like any byte", std::string("a\0b", 3), false, 3, 64, 3, std::string("a\0b\0", 4)},
        {"cut short still gets its NUL", "abc", false, 5, 64, kOverflow, std::string("abc##\0", 6)},
        {"from the overflow position", "ab", true, 2, 64, kOverflow, std::string("##\0", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(Bytes(c.input.begin(), c.input.end()));
        char buf[80];
        // The '#' fill makes untouched bytes visible. In the row cut short, the NUL goes to
        // buf[len], index 5, and not right after the three bytes copied.
        memset(buf, '#', sizeof buf);
        const uint8_t *sp = c.from_overflow ? in.ep() + 1 : in.sp();
        EXPECT_EQ(where(brumo_decode_string(sp, in.ep(), c.len, buf, c.maxlen), in.sp(), in.ep()), c.result);
        // Built with an explicit size, so that inner and closing NULs are compared too instead of
        // ending the string.
        EXPECT_EQ(std::string(buf, c.buf.size()), c.buf);
        // The byte after the expected ones must be untouched, which catches a NUL written one
        // place too far.
        EXPECT_EQ(buf[c.buf.size()], '#');
    }
}

} // namespace
