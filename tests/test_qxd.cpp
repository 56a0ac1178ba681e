// SPDX-License-Identifier: MIT
// qxd end to end: a real daemon on a private socket, driven through the
// library and, for what the library never sends, through a raw socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

// One value of every type, written to and read back from one row.
struct TypedValue {
    // Labels the value in failure traces. The two functions below name the field themselves, so a
    // new entry has to spell it the same way in all three places.
    const char *field;
    // Takes an open handle and a row number; the table is fixed to t.
    std::function<qx_error(void *, unsigned)> set;
    // Returns an AssertionResult instead of a bool, so a failed check says whether the call was
    // refused or the value was wrong.
    std::function<testing::AssertionResult(void *, unsigned)> check;
};

// Compares raw bytes, not with ==, so 0.0f and -0.0f count as different. T must have no padding.
// got has to stay a reference: callers write same(qx_get_x(..., &v), v, want), and the order in
// which arguments are evaluated is not fixed, so a copy of v could be taken before the get has
// filled it.
template <typename T> testing::AssertionResult same(qx_error e, const T &got, const T &want)
{
    if (e != QX_OK)
        return testing::AssertionFailure() << qx_error_string(e);
    if (std::memcmp(&got, &want, sizeof got) != 0)
        return testing::AssertionFailure() << "value differs";
    return testing::AssertionSuccess();
}

// got is the caller's buffer, passed as a pointer, so it is read only after the get in the first
// argument has run.
testing::AssertionResult same_text(qx_error e, const char *got, const std::string &want)
{
    // The error is looked at first because callers pass buffers they never initialised; after a
    // failed get there may be no text in them to compare.
    if (e != QX_OK)
        return testing::AssertionFailure() << qx_error_string(e);
    if (want != got)
        return testing::AssertionFailure() << "got \"" << got << "\", want \"" << want << "\"";
    return testing::AssertionSuccess();
}

// Bytes that all differ, so a swapped or shifted byte shows. The text form the state file is
// expected to hold is 02:11:22:aa:bb:cc.
const qx_mac mac_v{{0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc}};
const qx_ipv4 ip4_v{{192, 168, 7, 1}};
// The long run of zero bytes lets the state tests see the shortened text form, fe80::42.
const qx_ipv6 ip6_v{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}};

// The order of the entries matters: QxdBurst takes element 4, the string field s, by its position.
// Insert new entries after it or change the index there too.
std::vector<TypedValue> every_type()
{
    return {
        {"b", [](void *h, unsigned r) { return qx_set_bool(h, "t", r, "b", true); },
         [](void *h, unsigned r) {
             bool v = false;
             return same(qx_get_bool(h, "t", r, "b", &v), v, true);
         }},
        {"u32", [](void *h, unsigned r) { return qx_set_int(h, "t", r, "u32", -2); },
         [](void *h, unsigned r) {
             // Set as the signed -2 and read back unsigned: 2^32 - 2 = 4294967294 = 0xFFFFFFFE.
             // This shows that the 32 bits pass through unchanged.
             uint32_t v = 0;
             return same(qx_get_uint(h, "t", r, "u32", &v), v, 0xFFFFFFFEu);
         }},
        {"u64",
         [](void *h, unsigned r) { return qx_set_int64(h, "t", r, "u64", INT64_C(0x123456789abcdef0)); },
         [](void *h, unsigned r) {
             // All eight bytes of the value differ, so a half lost or swapped on the way is
             // noticed. In decimal it is 1311768467463790320, the number the state file test
             // expects.
             int64_t v = 0;
             return same(qx_get_int64(h, "t", r, "u64", &v), v, INT64_C(0x123456789abcdef0));
         }},
        {"a", [](void *h, unsigned r) { return qx_set_ascii(h, "t", r, "a", "8 bytes!"); },
         [](void *h, unsigned r) {
             // The text is exactly as long as the field's maximum of 8 bytes, the longest value
             // that must still be taken; the buffer has room for the NUL beyond it.
             char buf[16];
             return same_text(qx_get_ascii(h, "t", r, "a", buf, sizeof buf), buf, "8 bytes!");
         }},
        {"s", [](void *h, unsigned r) { return qx_set_string(h, "t", r, "s", "Grüße €"); },
         [](void *h, unsigned r) {
             // Seven characters but 11 bytes in UTF-8 (ü and ß take two each, € takes three),
             // within the field's maximum of 16 bytes.
             char buf[32];
             return same_text(qx_get_string(h, "t", r, "s", buf, sizeof buf), buf, "Grüße €");
         }},
        {"e", [](void *h, unsigned r) { return qx_set_enum(h, "t", r, "e", "blue"); },
         [](void *h, unsigned r) {
             char buf[16];
             return same_text(qx_get_enum(h, "t", r, "e", buf, sizeof buf), buf, "blue");
         }},
        {"m", [](void *h, unsigned r) { return qx_set_mac(h, "t", r, "m", &mac_v); },
         [](void *h, unsigned r) {
             qx_mac v{};
             return same(qx_get_mac(h, "t", r, "m", &v), v, mac_v);
         }},
        {"f", [](void *h, unsigned r) { return qx_set_float(h, "t", r, "f", -0.15625f); },
         [](void *h, unsigned r) {
             // -0.15625 is -5/32, which a float holds exactly, so it also comes back bit for bit
             // from its decimal text in the state file.
             float v = 0;
             return same(qx_get_float(h, "t", r, "f", &v), v, -0.15625f);
         }},
        {"v4", [](void *h, unsigned r) { return qx_set_ipv4(h, "t", r, "v4", &ip4_v); },
         [](void *h, unsigned r) {
             qx_ipv4 v{};
             return same(qx_get_ipv4(h, "t", r, "v4", &v), v, ip4_v);
         }},
        {"v6", [](void *h, unsigned r) { return qx_set_ipv6(h, "t", r, "v6", &ip6_v); },
         [](void *h, unsigned r) {
             qx_ipv6 v{};
             return same(qx_get_ipv6(h, "t", r, "v6", &v), v, ip6_v);
         }},
    };
}

int notifications_in(const std::vector<tolk_pdu> &msgs)
{
    int n = 0;
    // Each comparison adds 0 or 1, so answers in the same list are not counted.
    for (const tolk_pdu &p : msgs)
        n += p.req == TOLK_NTF;
    return n;
}

// Reads u32 of row 0 of table t from the state file while the daemon may be writing it. parsed is
// false only if a file was there but was empty or not valid JSON; with no file it is true and the
// result is 0.
uint32_t saved_u32(const std::string &state_path, bool &parsed)
{
    // Before the first save there is no file, which is no fault.
    parsed = access(state_path.c_str(), F_OK) != 0;
    // Read after the existence check on purpose. Were it the other way round, a file that appeared
    // between the two steps would look like an existing but empty one and be counted as torn.
    std::string text = read_file(state_path);
    if (parsed || text.empty())
        return 0;
    // With false as the last argument the parser throws nothing on bad JSON and returns a
    // discarded value, so a torn file becomes a result and not an exception.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return 0;
    parsed = true;
    return doc["tables"]["t"][0]["u32"].get<uint32_t>();
}

// The hex of a value's bytes in this host's memory: what a state file of
// version 1 held.
template <typename T> std::string host_hex(const T &v)
{
    // The bytes are copied in memory order, so the text depends on the host: uint32_t 42 gives
    // "2a000000" on a little-endian machine and "0000002a" on a big-endian one.
    uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    std::string hex;
    for (uint8_t c : b) {
        // Two hex digits and the NUL that snprintf adds. The %02x keeps the leading zero, without
        // which the byte 0x05 would shorten the string by one digit.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// A state file in the current form with one row of table t; types left
// out, so every value is read as its field's type.
std::string state_with_row(const std::string &row)
{
    // row is pasted in as JSON text, not quoted or checked, so it must be a complete object such
    // as {"u32": 1}. It becomes row 0 of t.
    return R"({"qxd-state": 2, "tables": {"t": [)" + row + "]}}";
}

// GoogleTest builds a new fixture for every test, so no test finds another's socket, schema or
// state file.
class QxdTest : public testing::Test
{
  protected:
    // Belongs to the fixture, so it outlives the Daemon objects, which are locals of the test
    // bodies and still use paths in it while they are destroyed.
    TempDir dir;
};

TEST_F(QxdTest, EveryValueTypeRoundTripsBetweenConnections)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Two connections, so a value the reader sees must have come through the daemon and not from
    // anything the writer's handle remembers.
    Handle writer(d.socket()), reader(d.socket());
    ASSERT_TRUE(writer.h && reader.h);
    // Row 2 is the last one: the refusal test shows that row 3 does not exist.
    for (const TypedValue &v : every_type()) {
        SCOPED_TRACE(v.field);
        EXPECT_EQ(v.set(writer.h, 2), QX_OK);
        EXPECT_TRUE(v.check(reader.h, 2));
    }
    // Row 0 still holds the schema's defaults.
    uint32_t u = 0;
    // Checked after the writes to row 2, so a set that ignored its row number and landed in row 0
    // would be found here.
    char a[16];
    EXPECT_EQ(qx_get_uint(reader.h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(qx_get_ascii(reader.h, "t", 0, "a", a, sizeof a), QX_OK);
    EXPECT_STREQ(a, "hi");
}

// Runs a table of calls that must each fail with one exact code, then reads back the fields of row
// 0 that they aimed at, to show that a refusal leaves the stored value as it was.
TEST_F(QxdTest, RefusalsCarryTheirCodesAndChangeNothing)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    void *h = c.h;
    uint32_t u;
    int type;
    uint32_t maxlen;
    // Several cases sit just past a limit. The string of eight ä and one A is 9 characters but 8 *
    // 2 + 1 = 17 bytes against a maximum of 16. "redgreenbluecyan" is 16 bytes where the enum
    // allows 15. Field number 10 is the first unused one, as the ten fields count from 0. Row
    // 0xFFFFFFFF is -1 when read as a signed number. "\xe2\x82" is the first two bytes of a
    // three-byte sequence.
    const struct {
        const char *what;
        // The calls capture u, type, maxlen and h by reference, so those variables must be
        // declared before the table and live until the loop has run.
        std::function<qx_error()> call;
        qx_error want;
    } cases[] = {
        {"unknown table", [&] { return qx_get_uint(h, "nosuch", 0, "u32", &u); }, QX_NOSUCH_ITEM},
        {"row past the end", [&] { return qx_set_uint(h, "t", 3, "u32", 1); }, QX_NOSUCH_ITEM},
        {"row negative on the wire", [&] { return qx_get_uint(h, "t", 0xFFFFFFFFu, "u32", &u); },
         QX_NOSUCH_ITEM},
        {"unknown field", [&] { return qx_set_uint(h, "t", 0, "nosuch", 1); }, QX_NOSUCH_ITEM},
        {"field number past the end",
         [&] { return qx_get_fieldinfo_byindex(h, "t", 0, 10, &type, &maxlen, nullptr, 0, nullptr, 0); },
         QX_NOSUCH_ITEM},
        {"subscribe to an unknown table", [&] { return qx_subscribe(h, "nosuch", true); }, QX_NOSUCH_ITEM},
        {"lock an unknown table", [&] { return qx_lock_table(h, "nosuch"); }, QX_NOSUCH_ITEM},
        {"ascii over its maximum", [&] { return qx_set_ascii(h, "t", 0, "a", "9 bytes!!"); }, QX_TOO_LONG},
        {"string over its maximum (bytes, not characters)",
         [&] { return qx_set_string(h, "t", 0, "s", "ääääääää\x41"); }, QX_TOO_LONG},
        {"enum longer than all its texts", [&] { return qx_set_enum(h, "t", 0, "e", "redgreenbluecyan"); },
         QX_TOO_LONG},
        {"number to a string field", [&] { return qx_set_uint(h, "t", 0, "s", 1); }, QX_WRONG_TYPE},
        {"text to a number field", [&] { return qx_set_string(h, "t", 0, "u32", "1"); }, QX_WRONG_TYPE},
        {"64-bit number to a 32-bit field", [&] { return qx_set_int64(h, "t", 0, "u32", 1); }, QX_WRONG_TYPE},
        {"ascii text to an enum field", [&] { return qx_set_ascii(h, "t", 0, "e", "red"); }, QX_WRONG_TYPE},
        {"ascii with a tab", [&] { return qx_set_ascii(h, "t", 0, "a", "a\tb"); }, QX_ENCODING},
        {"ascii with a byte above 0x7f", [&] { return qx_set_ascii(h, "t", 0, "a", "caf\xc3\xa9"); },
         QX_ENCODING},
        {"malformed UTF-8", [&] { return qx_set_string(h, "t", 0, "s", "ok\xc3\x41"); }, QX_ENCODING},
        {"UTF-8 cut in a sequence", [&] { return qx_set_string(h, "t", 0, "s", "\xe2\x82"); }, QX_ENCODING},
        {"enum text not listed", [&] { return qx_set_enum(h, "t", 0, "e", "purple"); }, QX_ENCODING},
        {"enum text a prefix of one listed", [&] { return qx_set_enum(h, "t", 0, "e", "gree"); },
         QX_ENCODING},
        {"enum text in another case", [&] { return qx_set_enum(h, "t", 0, "e", "Red"); }, QX_ENCODING},
    };
    // The loop variable hides the Handle of the same name; the calls are not affected because they
    // go through h. EXPECT, not ASSERT, so one wrong code does not keep the other cases from
    // running.
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.want) << c.what;

    // The schema's defaults for row 0: "hi", the empty string, "red" and 7. A refused set that had
    // stored part of its value would show here.
    char buf[32];
    EXPECT_EQ(qx_get_ascii(h, "t", 0, "a", buf, sizeof buf), QX_OK);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(qx_get_string(h, "t", 0, "s", buf, sizeof buf), QX_OK);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qx_get_enum(h, "t", 0, "e", buf, sizeof buf), QX_OK);
    EXPECT_STREQ(buf, "red");
    EXPECT_EQ(qx_get_uint(h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 7u);
    EXPECT_TRUE(d.running());
    // The log must name the place as table[row].field and give both lengths. The line comes from
    // the "9 bytes!!" case above.
    EXPECT_NE(d.log().find("set t[0].a refused (TOO_LONG): 9 bytes, maximum 8"), std::string::npos)
        << d.log();
}

// Builds the messages by hand, so type, length and bytes can disagree in ways the library's typed
// setters cannot produce. The answers are checked against the wire codes, not against qx_error
// values.
TEST_F(QxdTest, ValuesTheLibraryNeverSendsAreRefusedToo)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    RawClient c(d.socket());
    // A value shorter than its type is a plain error, and a longer one is too long. The enum case
    // shows that the length counts: "red" with its NUL is four bytes and matches no listed text.
    const struct {
        const char *what;
        const char *field;
        uint16_t type;
        std::vector<uint8_t> value;
        int want;
    } cases[] = {
        {"bool byte 2", "b", QX_bool_TYPE, {2}, BRUMO_RESP_CODE_ENCODING},
        {"bool of no bytes", "b", QX_bool_TYPE, {}, BRUMO_RESP_CODE_ERROR},
        {"uint32 of 2 bytes", "u32", QX_uint32_TYPE, {1, 2}, BRUMO_RESP_CODE_ERROR},
        {"uint32 of 5 bytes", "u32", QX_uint32_TYPE, {1, 2, 3, 4, 5}, BRUMO_RESP_CODE_TOO_LONG},
        {"type code 10", "u32", 10, {1, 2, 3, 4}, BRUMO_RESP_CODE_WRONG_TYPE},
        {"empty field name", "", QX_uint32_TYPE, {1, 2, 3, 4}, BRUMO_RESP_CODE_NOT_FOUND},
        {"enum text with its NUL", "e", QX_enum_TYPE, {'r', 'e', 'd', 0}, BRUMO_RESP_CODE_ENCODING},
    };
    uint32_t corr = 100;
    for (const auto &k : cases) {
        // Each request gets a number of its own, from 101 upwards, so that its answer can be told
        // from the answers to earlier ones.
        tolk_pdu req = request(TOLK_SET, "t", 1, k.field, ++corr);
        // Set apart from the field name, so that a case can claim a type that does not belong to
        // the field.
        req.type = k.type;
        req.value_len = static_cast<uint16_t>(k.value.size());
        std::copy(k.value.begin(), k.value.end(), req.value);
        auto got = exchange(c, req);
        // Must be an ASSERT: back() on an empty vector is undefined, so the test has to end here
        // if no answer came. The answer is the last message, as notifications may stand before it.
        ASSERT_FALSE(got.empty()) << k.what;
        EXPECT_EQ(got.back().resp_code, k.want) << k.what;
    }

    // A get may name the field by number; the answer names it.
    tolk_pdu get = request(TOLK_GET, "t", 1, "", ++corr);
    // Counts from 0, so 1 is u32. The empty name makes the daemon go by the number; the set above
    // with an empty name was answered with not found.
    get.fldindex = 1;
    auto got = exchange(c, get);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().resp_code, BRUMO_RESP_CODE_OK);
    EXPECT_STREQ(got.back().fldname, "u32");
    EXPECT_EQ(got.back().type, QX_uint32_TYPE);
    uint32_t v;
    // The length is asserted before the copy, so that the copy takes only bytes the daemon really
    // sent.
    ASSERT_EQ(got.back().value_len, sizeof v);
    std::memcpy(&v, got.back().value, sizeof v);
    // Also shows that the refused sets above, all on this row, left the default in place.
    EXPECT_EQ(v, 7u);
}

TEST_F(QxdTest, FieldInformationByNameAndByNumber)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // Listed in the schema's order, because the position in this array is used as the field number
    // below. For fixed-size types maxlen is the size of the value, for ascii and string the
    // schema's maximum in bytes.
    const struct {
        const char *name;
        int type;
        uint32_t maxlen;
    } fields[] = {
        {"b", QX_bool_TYPE, 1},        {"u32", QX_uint32_TYPE, 4}, {"u64", QX_uint64_TYPE, 8},
        {"a", QX_asciistring_TYPE, 8}, {"s", QX_string_TYPE, 16},  {"e", QX_enum_TYPE, 15},
        {"m", QX_mac_TYPE, 6},         {"f", QX_float_TYPE, 4},    {"v4", QX_ipv4_TYPE, 4},
        {"v6", QX_ipv6_TYPE, 16},
    };
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE(fields[n].name);
        // Starts at a value that no field is expected to report, so a call that returns QX_OK
        // without filling it in is noticed. It is set back before the second call for the same
        // reason.
        int type = -1;
        uint32_t maxlen = 0;
        EXPECT_EQ(qx_get_fieldinfo(c.h, "t", 2, fields[n].name, &type, &maxlen, nullptr, 0), QX_OK);
        EXPECT_EQ(type, fields[n].type);
        EXPECT_EQ(maxlen, fields[n].maxlen);
        char name[64] = "";
        type = -1;
        EXPECT_EQ(qx_get_fieldinfo_byindex(c.h, "t", 2, n, &type, &maxlen, name, sizeof name, nullptr, 0),
                  QX_OK);
        EXPECT_STREQ(name, fields[n].name);
        EXPECT_EQ(type, fields[n].type);
        EXPECT_EQ(maxlen, fields[n].maxlen);
    }

    // An enum's extra bytes: its texts, each followed by a NUL; the reported
    // maximum length is their length.
    char xtra[64];
    // Filled with a byte other than NUL, so that a missing terminator between or after the texts
    // cannot pass as one that was written.
    std::memset(xtra, 'x', sizeof xtra);
    int type;
    uint32_t maxlen;
    ASSERT_EQ(qx_get_fieldinfo(c.h, "t", 0, "e", &type, &maxlen, xtra, sizeof xtra), QX_OK);
    // The length is given on both sides because a plain C string would end at the first NUL. It
    // adds up as (3+1) + (5+1) + (4+1) = 15.
    EXPECT_EQ(std::string(xtra, maxlen), std::string("red\0green\0blue\0", 15));

    // The number travels as one byte.
    char name[64];
    // 259 modulo 256 is 3, and field 3 is a. The call succeeds with that field instead of
    // reporting that number 259 does not exist.
    EXPECT_EQ(qx_get_fieldinfo_byindex(c.h, "t", 0, 259, &type, &maxlen, name, sizeof name, nullptr, 0),
              QX_OK);
    EXPECT_STREQ(name, "a");
    // The row is checked too, although the field's type does not depend on it: 3 is one past the
    // last row.
    EXPECT_EQ(qx_get_fieldinfo(c.h, "t", 3, "b", &type, &maxlen, nullptr, 0), QX_NOSUCH_ITEM);
}

// Collects what the library reports to a callback. The test body reads the list while
// notifications may still be coming in, so every access to got needs mtx.
struct Inbox {
    std::mutex mtx;
    std::vector<std::tuple<std::string, int, std::string>> got;

    // Static, since the library takes a plain function pointer. The inbox comes back through up,
    // the pointer given to qx_subscribe_cb.
    static void cb(const char *table, int index, const char *field, void *up)
    {
        auto *in = static_cast<Inbox *>(up);
        std::lock_guard<std::mutex> g(in->mtx);
        // The tuple holds std::string copies, so the entries do not depend on how long the library
        // keeps table and field valid.
        in->got.emplace_back(table, index, field);
    }
    // Takes the lock itself, so it must not be called by code that already holds mtx: a std::mutex
    // cannot be locked twice by one thread.
    size_t size()
    {
        std::lock_guard<std::mutex> g(mtx);
        return got.size();
    }
};

// Checks delivery in two ways: two library handles with callbacks show that notifications arrive,
// and four raw clients show who gets none.
TEST_F(QxdTest, NotificationsReachSubscribersOfTheTableOnly)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle setter(d.socket()), lib1(d.socket()), lib2(d.socket());
    ASSERT_TRUE(setter.h && lib1.h && lib2.h);
    Inbox in1, in2;
    // The callbacks are registered before the subscriptions, so no notification can arrive while
    // there is nowhere to put it.
    ASSERT_EQ(qx_subscribe_cb(lib1.h, Inbox::cb, &in1), QX_OK);
    ASSERT_EQ(qx_subscribe_cb(lib2.h, Inbox::cb, &in2), QX_OK);
    ASSERT_EQ(qx_subscribe(lib1.h, "t", true), QX_OK);
    ASSERT_EQ(qx_subscribe(lib2.h, "t", true), QX_OK);

    // Raw clients see their whole stream, so they can show an absence.
    RawClient sub_t(d.socket()), sub_other(d.socket()), none(d.socket()), unsub(d.socket());
    // Shared by reg and probe, so no two requests in this test carry the same number, whichever
    // client sends them.
    uint32_t corr = 10;
    // An ASSERT inside a lambda only leaves the lambda. The callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto reg = [&](RawClient &c, const char *table, bool on) {
        tolk_pdu r = request(TOLK_REG, table, 0, "", ++corr);
        r.onoff = on;
        auto got = exchange(c, r);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back().resp_code, BRUMO_RESP_CODE_OK);
    };
    ASSERT_NO_FATAL_FAILURE(reg(sub_t, "t", true));
    ASSERT_NO_FATAL_FAILURE(reg(sub_other, "other", true));
    ASSERT_NO_FATAL_FAILURE(reg(unsub, "t", true));
    // This client was subscribed before, unlike none, which never was. Its silence shows that
    // taking a subscription back works.
    ASSERT_NO_FATAL_FAILURE(reg(unsub, "t", false));

    ASSERT_EQ(qx_set_uint(setter.h, "t", 1, "u32", 5), QX_OK);
    // Sent after the good set and before any probe, so a notification for it would be counted
    // along with the first one.
    EXPECT_EQ(qx_set_ascii(setter.h, "t", 1, "a", "far too long"), QX_TOO_LONG);

    // The callbacks run in their own time, so the test polls for them; the two sets having
    // returned does not mean that the inboxes are filled.
    ASSERT_TRUE(wait_until([&] { return in1.size() >= 1 && in2.size() >= 1; }));
    for (Inbox *in : {&in1, &in2}) {
        // got is read directly here, so the lock is taken by hand.
        std::lock_guard<std::mutex> g(in->mtx);
        EXPECT_EQ(in->got[0], std::make_tuple(std::string("t"), 1, std::string("u32")));
    }

    // A get used as a marker in the stream. exchange hands back what came before the answer too,
    // so a notification already sent to this client is in the list, and its absence is shown
    // without waiting for a timeout. It asks for table other, to leave t alone.
    auto probe = [&](RawClient &c) { return exchange(c, request(TOLK_GET, "other", 0, "x", ++corr)); };
    auto seen = probe(sub_t);
    ASSERT_EQ(notifications_in(seen), 1) << "a refused set notifies nobody";
    // The one notification stands first, since the answer to the probe comes last. It carries
    // table, row and field but no value is looked at here.
    EXPECT_STREQ(seen[0].tblname, "t");
    EXPECT_EQ(seen[0].index, 1);
    EXPECT_STREQ(seen[0].fldname, "u32");
    EXPECT_EQ(notifications_in(probe(sub_other)), 0);
    EXPECT_EQ(notifications_in(probe(none)), 0);
    EXPECT_EQ(notifications_in(probe(unsub)), 0);

    // Unsubscribing through the library stops delivery to that handle.
    ASSERT_EQ(qx_subscribe(lib2.h, "t", false), QX_OK);
    ASSERT_EQ(qx_set_bool(setter.h, "t", 2, "b", true), QX_OK);
    // in1 is still subscribed, so its second entry shows that this set was announced; only then
    // does it mean something that in2 still has one entry.
    ASSERT_TRUE(wait_until([&] { return in1.size() >= 2; }));
    // One and not two: the first probe has already taken the earlier notification off this
    // client's stream.
    EXPECT_EQ(notifications_in(probe(sub_t)), 1);
    EXPECT_EQ(in2.size(), 1u);
}

TEST_F(QxdTest, LockBlocksOtherConnectionsAndDiesWithItsOwner)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Held by pointer so that the test can close this connection in the middle while the other one
    // stays open.
    auto owner = std::make_unique<Handle>(d.socket());
    Handle other(d.socket());
    ASSERT_TRUE(owner->h && other.h);

    ASSERT_EQ(qx_lock_table(owner->h, "t"), QX_OK);
    uint32_t u;
    // A conflict over a lock comes back as the general QX_ERROR for set, lock and unlock alike, so
    // a caller cannot tell it from other failures by the code.
    EXPECT_EQ(qx_set_uint(other.h, "t", 0, "u32", 1), QX_ERROR);
    EXPECT_EQ(qx_lock_table(other.h, "t"), QX_ERROR);
    EXPECT_EQ(qx_unlock_table(other.h, "t"), QX_ERROR);
    EXPECT_EQ(qx_get_uint(other.h, "t", 0, "u32", &u), QX_OK) << "a lock stops writers only";
    EXPECT_EQ(qx_set_uint(other.h, "other", 0, "x", 1), QX_OK) << "a lock covers its own table only";
    EXPECT_EQ(qx_set_uint(owner->h, "t", 0, "u32", 2), QX_OK);
    EXPECT_EQ(qx_lock_table(owner->h, "t"), QX_OK) << "locking again what one holds";

    EXPECT_EQ(qx_unlock_table(owner->h, "t"), QX_OK);
    // Unlocking is refused only while another connection holds the lock. With no holder it
    // succeeds, so a client may unlock twice without harm.
    EXPECT_EQ(qx_unlock_table(owner->h, "t"), QX_OK) << "unlocking what nobody holds";
    EXPECT_EQ(qx_set_uint(other.h, "t", 0, "u32", 3), QX_OK);

    ASSERT_EQ(qx_lock_table(owner->h, "t"), QX_OK);
    // Proves that the lock is in force just before the owner goes, so the later success can only
    // come from its release.
    EXPECT_EQ(qx_set_uint(other.h, "t", 0, "u32", 4), QX_ERROR);
    // Closes the connection without unlocking first, as a client that crashed would.
    owner.reset();
    // The daemon learns of the closed connection in its own time.
    EXPECT_TRUE(wait_until([&] { return qx_set_uint(other.h, "t", 0, "u32", 5) == QX_OK; }));
    // The lock itself must be free again, not only the writes let through.
    EXPECT_EQ(qx_lock_table(other.h, "t"), QX_OK);
    EXPECT_NE(d.log().find("released its lock on t"), std::string::npos) << d.log();
}

TEST_F(QxdTest, StateSurvivesARestart)
{
    // The third argument is what the tests that use state_path() pass; the plain Daemon d(dir) is
    // used where no state is kept.
    Daemon d(dir, test_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        // The block closes the client connection before the daemon is stopped.
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        for (const TypedValue &v : every_type())
            ASSERT_EQ(v.set(c.h, 1), QX_OK) << v.field;
    }
    // Stopped at once, inside the interval in which saves are coalesced:
    // the stop itself saves.
    EXPECT_EQ(d.stop(), 0);
    struct stat st;
    ASSERT_EQ(stat(d.state_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state may hold secrets";
    // Text forms, the same bytes on a host of either byte order or word size.
    auto doc = nlohmann::json::parse(read_file(d.state_path()));
    // The number of the text form. Number 1 is the older form that held the values as hex.
    EXPECT_EQ(doc["qxd-state"], 2);
    // Row 1 is compared as a whole object, so a missing, extra or misspelt field fails as well as
    // a wrong value. The u32 that was set as -2 is saved unsigned, as 4294967294.
    EXPECT_EQ(doc["tables"]["t"][1], nlohmann::json::parse(R"({
        "b": true, "u32": 4294967294, "u64": 1311768467463790320, "a": "8 bytes!", "s": "Grüße €",
        "e": "blue", "m": "02:11:22:aa:bb:cc", "f": -0.15625, "v4": "192.168.7.1", "v6": "fe80::42"})"));
    EXPECT_EQ(doc["types"]["t"], nlohmann::json::parse(R"({
        "b": "bool", "u32": "uint32", "u64": "uint64", "a": "ascii", "s": "string", "e": "enum",
        "m": "mac", "f": "float", "v4": "ipv4", "v6": "ipv6"})"));

    // The same Daemon object is started again, so it uses the same socket, schema and state paths.
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    for (const TypedValue &v : every_type())
        EXPECT_TRUE(v.check(c.h, 1)) << v.field;
    // Row 0 was never set, so it must still read as the default after the reload.
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(c.h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 7u);
}

// kill -9 at a random moment of a burst of sets, with saves soon after each
// change and with saves once a second: every look at the file finds it
// whole, and what comes back is what some moment of the burst held.
class QxdBurst : public QxdTest, public testing::WithParamInterface<const char *>
{
};

// The parameter is the save interval in seconds, as the text handed to the command line. Each
// round starts the daemon on the file left by the last one, runs a burst of sets, watches the
// file, kills the daemon and checks what a fresh one loads.
TEST_P(QxdBurst, StateFileIsNeverTornByAKillDuringABurst)
{
    Daemon d(dir, test_schema, true);
    // The seed goes into the failure trace, so that the delays of a failing run can be produced
    // again by putting it in here.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The last value seen on disk in the round before. Later rounds may start above it but never
    // below it, or a saved change would have been lost.
    uint32_t floor = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(d.start({"--save-interval", GetParam()}));
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        uint32_t start = 0;
        // Kept because a need not be the text of start: the last kill may have fallen between the
        // two sets of one step. In the first round it is the default "hi" while start is 7.
        char a_start[16];
        ASSERT_EQ(qx_get_uint(c.h, "t", 0, "u32", &start), QX_OK);
        ASSERT_EQ(qx_get_ascii(c.h, "t", 0, "a", a_start, sizeof a_start), QX_OK);
        EXPECT_GE(start, floor) << "a saved value went back";
        // A field the burst leaves alone must come through every kill.
        const TypedValue text = every_type()[4];
        // Written once, in the first round. After that it is only read, so it must have come
        // through every kill and reload since. Element 4 of every_type() is the string field s.
        if (round == 0)
            ASSERT_EQ(text.set(c.h, 2), QX_OK);
        else
            EXPECT_TRUE(text.check(c.h, 2));

        // Each step sets u32 to i, then a to the text of i: a save holds
        // both of one step, or u32 one step ahead of a.
        std::atomic<uint32_t> attempted{start};
        std::atomic<bool> stop{false};
        // From here to the join there must be no ASSERT: it would return from the test with the
        // thread still joinable, and destroying such a std::thread ends the whole process. The
        // thread is also the only user of c.h while it runs.
        std::thread burst([&] {
            for (uint32_t i = start + 1; !stop; ++i) {
                // Stored before the set is sent. If the kill strikes after the daemon took the
                // value but before it answered, attempted still covers it and stays an upper
                // bound.
                attempted = i;
                // The remainder keeps the text within the 8 bytes that field a may hold: 99999999
                // is the longest, and 100000000 becomes "0". The loop also ends at the first call
                // that fails, which is what happens once the daemon is killed.
                if (qx_set_uint(c.h, "t", 0, "u32", i) != QX_OK ||
                    qx_set_ascii(c.h, "t", 0, "a", std::to_string(i % 100000000).c_str()) != QX_OK)
                    break;
            }
        });
        // Killed at a random moment of the interval after a save from this
        // burst is on disk, so that some kills fall inside a save.
        const auto delay = std::chrono::milliseconds(
            std::uniform_int_distribution<int>(0, std::atoi(GetParam()) == 0 ? 300 : 1200)(rng));
        // Once set it stays set, so a single bad look among many fails the round.
        bool torn = false;
        uint32_t on_disk = 0;
        // The zero time point means that no save from this burst has been seen yet.
        std::chrono::steady_clock::time_point first_save{};
        // The result is not used. After a timeout on_disk still equals start or less, or torn is
        // set, and the checks after the join report it.
        wait_until(
            [&] {
                bool parsed;
                uint32_t v = saved_u32(d.state_path(), parsed);
                torn |= !parsed;
                // A look that failed to parse keeps the last good value, since saved_u32 returns 0
                // in that case.
                on_disk = parsed ? v : on_disk;
                // The daemon came up with start, so only a larger number on disk can come from
                // this burst.
                if (on_disk > start && first_save == std::chrono::steady_clock::time_point{})
                    first_save = std::chrono::steady_clock::now();
                // The delay counts from the first save seen. With interval "0" it is 0 to 300 ms,
                // and with "1" it is 0 to 1200 ms, which covers a full second between two saves
                // and a little more.
                return on_disk > start && std::chrono::steady_clock::now() >= first_save + delay;
            },
            60s);
        // The kill comes before stop is set, so that it strikes while sets are still under way.
        d.kill9();
        stop = true;
        // The thread uses c, attempted and stop, all locals of this round, so it has to end before
        // they go and before the next daemon starts on the same socket.
        burst.join();
        EXPECT_FALSE(torn);
        EXPECT_GT(on_disk, start) << "no save during the burst";
        floor = on_disk;

        // Started without the interval option, as this daemon only has to load the file and
        // answer.
        ASSERT_NO_FATAL_FAILURE(d.start());
        Handle after(d.socket());
        ASSERT_TRUE(after.h);
        uint32_t v = 0;
        char a[16];
        ASSERT_EQ(qx_get_uint(after.h, "t", 0, "u32", &v), QX_OK);
        ASSERT_EQ(qx_get_ascii(after.h, "t", 0, "a", a, sizeof a), QX_OK);
        // Not equality: another save may have been finished between the last look at the file and
        // the kill.
        EXPECT_GE(v, on_disk);
        EXPECT_LE(v, attempted.load());
        // The text a may hold if the save fell between the two sets of a step. With v = 12 and
        // start = 7, a is "12" or "11". With v = 8 there was no earlier step in this burst, so a
        // is "8" or whatever it held when the round began, "hi" in the first one.
        const std::string one_behind = v - 1 > start ? std::to_string((v - 1) % 100000000) : a_start;
        EXPECT_TRUE(a == std::to_string(v % 100000000) || a == one_behind)
            << "u32 " << v << " saved with a \"" << a << "\"";
        EXPECT_TRUE(every_type()[4].check(after.h, 2)) << "the other fields survived too";
        // Nothing was set on this daemon, so killing it leaves the file as the checks above found
        // it, ready for the next round.
        d.kill9();
    }
}

// The same text also selects the range of the kill delay in the test, so a new interval needs a
// look at that range too.
INSTANTIATE_TEST_SUITE_P(SaveInterval, QxdBurst, testing::Values("0", "1"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names; this gives every_0_s and every_1_s.
                             return std::string("every_") + i.param + "_s";
                         });

// Keeps four bad clients connected or just dropped, then checks that a good one gets right answers
// throughout, that the daemon goes on running and that the log tells what happened.
TEST_F(QxdTest, MisbehavingClientsDoNotStallAWellBehavedOne)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());

    // Sends requests as fast as the socket takes them and reads nothing.
    RawClient flood(d.socket());
    tolk_pdu get = request(TOLK_GET, "t", 0, "s", 1);
    int sent = 0;
    // Ends when a send no longer succeeds, which means the buffers are full. The limit keeps the
    // loop finite should the daemon take everything.
    while (sent < 100000 && flood.send_pdu(get))
        ++sent;
    EXPECT_LT(sent, 100000) << "the flood never filled its socket";

    // Subscribed, and reads nothing either.
    RawClient deaf(d.socket());
    tolk_pdu reg = request(TOLK_REG, "t", 0, "", 2);
    reg.onoff = 1;
    // Reads the one answer to its subscription, which makes sure it is registered before the sets
    // begin. After that it takes nothing off its socket.
    ASSERT_FALSE(exchange(deaf, reg).empty());

    // Garbage: the daemon drops the connection with a line in its log.
    RawClient garbage(d.socket());
    ASSERT_TRUE(garbage.send_bytes("Z\x01\x02", 3));
    EXPECT_TRUE(garbage.closed());
    RawClient truncated(d.socket());
    // The length is given because the message contains a zero byte; as a C string it would end
    // after two of its five bytes.
    ASSERT_TRUE(truncated.send_bytes("G\x54\x00\x09t", 5));
    EXPECT_TRUE(truncated.closed());

    Handle good(d.socket());
    ASSERT_TRUE(good.h);
    // Each value is read back at once and differs from the one before, so an answer that was late
    // or belonged to another request would not match.
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(qx_set_uint(good.h, "t", 0, "u32", i), QX_OK) << i;
        uint32_t v = 0;
        ASSERT_EQ(qx_get_uint(good.h, "t", 0, "u32", &v), QX_OK) << i;
        ASSERT_EQ(v, i);
    }
    // The subscriber that reads nothing is cut off once its backlog of
    // notifications passes the daemon's bound, and the others go on.
    uint32_t sets = 0;
    // The log is read once per 500 sets, as reading it every time would be slow. With no cut-off
    // the loop gives up at 40000 sets, and the checks below fail.
    while (d.log().find("closed (not reading") == std::string::npos && sets < 40000) {
        // ASSERT_EQ evaluates its arguments once, so the ++ inside it is sound: every set writes
        // the next number, and sets ends up as the last value written.
        for (int i = 0; i < 500; ++i)
            ASSERT_EQ(qx_set_uint(good.h, "t", 1, "u32", ++sets), QX_OK) << sets;
    }
    EXPECT_TRUE(deaf.closed());
    uint32_t v = 0;
    EXPECT_EQ(qx_get_uint(good.h, "t", 1, "u32", &v), QX_OK);
    // No set from the good client was lost while the daemon got rid of the one that did not read.
    EXPECT_EQ(v, sets);

    EXPECT_TRUE(d.running());
    std::string log = d.log();
    EXPECT_NE(log.find("sent a malformed message"), std::string::npos) << log;
    EXPECT_NE(log.find("messages waiting for it"), std::string::npos) << log;
}

// Runs the daemon once per broken schema and expects exit status 1, a report that names the file
// and the place, and no socket.
TEST_F(QxdTest, BadSchemasAreReportedWithFileAndPlace)
{
    // Wraps one field, or several joined by commas, in a schema with the single table t, so these
    // reports start at tables[0] (t).
    auto field = [](const std::string &f) { return R"({"tables":[{"name":"t","fields":[)" + f + "]}]}"; };
    // The limits are tried one step outside: a max of 4097 where 4096 is allowed, the default
    // 4294967296 = 2^32 for a uint32, a name of 64 bytes where 63 fit. Places count from 0, so the
    // second of two equal values is reported as values[1].
    const struct {
        const char *what;
        std::string schema;
        // Only a part of the expected message, so the wording around it may change without
        // breaking the test.
        const char *report;
    } cases[] = {
        {"syntax", "{\"tables\": [\n  {\"name\": \"t\",, }]}", "line 2"},
        {"not an object", "[]", "top level"},
        {"no tables", R"({"tables": []})", "non-empty list of tables"},
        {"unknown key", field(R"({"name":"x","type":"uint32","deafult":1})"),
         "tables[0] (t).fields[0] (x): unknown key \"deafult\""},
        {"unknown type", field(R"({"name":"x","type":"int"})"),
         "tables[0] (t).fields[0] (x).type: unknown type \"int\""},
        {"text without max", field(R"({"name":"x","type":"ascii"})"), "needs \"max\""},
        {"max on a fixed type", field(R"({"name":"x","type":"uint32","max":4})"), "only ascii and string"},
        {"max over 4096", field(R"({"name":"x","type":"string","max":4097})"),
         "\"max\" must be from 1 to 4096"},
        {"enum without values", field(R"({"name":"x","type":"enum"})"), "needs \"values\""},
        {"enum value twice", field(R"({"name":"x","type":"enum","values":["a","a"]})"),
         "values[1]: \"a\" is listed twice"},
        {"enum default not listed", field(R"({"name":"x","type":"enum","values":["a"],"default":"b"})"),
         "(x).default: not a valid value"},
        {"default too long", field(R"({"name":"x","type":"ascii","max":2,"default":"abc"})"),
         "3 bytes, maximum 2"},
        {"default not ascii", field(R"({"name":"x","type":"ascii","max":8,"default":"\t"})"),
         "not printable ASCII"},
        {"uint32 default out of range", field(R"({"name":"x","type":"uint32","default":4294967296})"),
         "out of range"},
        {"bool default as number", field(R"({"name":"x","type":"bool","default":1})"), "true or false"},
        {"bad ipv4 default", field(R"({"name":"x","type":"ipv4","default":"1.2.3"})"), "not a dotted IPv4"},
        {"bad mac default", field(R"({"name":"x","type":"mac","default":"001122334455"})"), "not a MAC"},
        {"duplicate field", field(R"({"name":"x","type":"bool"},{"name":"x","type":"bool"})"),
         "fields[1]: a second field named \"x\""},
        {"name with a blank", field(R"({"name":"a b","type":"bool"})"), "may hold only"},
        {"name too long", field(R"({"name":")" + std::string(64, 'n') + R"(","type":"bool"})"),
         "1 to 63 bytes"},
        {"rows zero", R"({"tables":[{"name":"t","rows":0,"fields":[{"name":"x","type":"bool"}]}]})",
         "tables[0] (t).rows: \"rows\" must be from 1"},
        {"duplicate table",
         R"({"tables":[{"name":"t","fields":[{"name":"x","type":"bool"}]},{"name":"t","fields":[{"name":"x","type":"bool"}]}]})",
         "tables[1]: a second table named \"t\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("bad.json");
        write_file(path, c.schema);
        // Expected to end by itself because the schema is refused. A schema accepted by mistake
        // would leave a daemon running instead.
        RunResult r = run_tool(dir, qxd_path, {"--socket", dir.file("run/sock"), "--schema", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("schema error: " + path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        EXPECT_NE(access(dir.file("run/sock").c_str(), F_OK), 0) << "a refused schema binds nothing";
    }
    // A schema that cannot be opened has its own message but the same exit status as one that is
    // wrong.
    RunResult r =
        run_tool(dir, qxd_path, {"--socket", dir.file("run/sock"), "--schema", dir.file("missing.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.json: cannot open"), std::string::npos) << r.err;
}

// First looks at the directory the daemon made for itself, then offers it existing ones that it
// must refuse to use.
TEST_F(QxdTest, SocketDirectoryIsCreatedPrivateAndCheckedWhenItExists)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    struct stat st;
    // lstat does not follow a link, so the mode checked is that of run itself.
    ASSERT_EQ(lstat(dir.file("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "no access for others";
    EXPECT_EQ(st.st_mode & 0022, 0u);
    EXPECT_EQ(d.stop(), 0);

    // The schema file that the Daemon above left in the directory, so it is a good one and only
    // the socket's directory can be the cause of a refusal.
    std::string schema = dir.file("schema.json");
    std::string target = dir.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const struct {
        const char *what;
        // Creates the path and returns 0 if that worked. The directory cases use chmod as well
        // because the mode given to mkdir is reduced by the umask, which would take away the very
        // write bits under test. In 01777 the sticky bit is set, as on /tmp, and the directory is
        // refused all the same.
        std::function<int(const std::string &)> make;
        const char *report;
    } cases[] = {
        {"writable by others",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) | chmod(p.c_str(), 01777); },
         "can be written by others (mode 1777)"},
        {"writable by its group",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) | chmod(p.c_str(), 0770); },
         "can be written by its group (mode 0770)"},
        {"a symbolic link", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         "is a symbolic link"},
        {"a plain file",
         [](const std::string &p) {
             // creat returns an open descriptor, not 0, so it is closed and the result of close is
             // what reports success.
             int fd = creat(p.c_str(), 0600);
             return fd < 0 ? -1 : close(fd);
         },
         "is not a directory"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case, d0 to d3, so that none meets what an earlier one left.
        std::string sub = dir.file("d" + std::to_string(n++));
        ASSERT_EQ(c.make(sub), 0);
        RunResult r = run_tool(dir, qxd_path, {"--socket", sub + "/sock", "--schema", schema});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        // The lock file stands next to the socket, so its absence shows that the directory was
        // checked before anything was written into it.
        EXPECT_NE(access((sub + "/sock.lock").c_str(), F_OK), 0) << "nothing created in a refused directory";
    }

    // Giving a directory to another user takes root's rights, so this part runs only for root. The
    // mode 0755 lets neither group nor others write, which leaves the owner as the only reason to
    // refuse.
    if (geteuid() == 0) {
        std::string theirs = dir.file("theirs");
        mkdir(theirs.c_str(), 0755);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        RunResult r = run_tool(dir, qxd_path, {"--socket", theirs + "/sock", "--schema", schema});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("belongs to uid 65534"), std::string::npos) << r.err;
    }
}

// The socket's lock is taken before the state file is opened: the second
// qxd, on the same socket and the same state file, says the one thing that
// matters, and nothing about the state file that the first one holds.
TEST_F(QxdTest, SecondDaemonOnTheSameSocketIsRefusedInOneLine)
{
    Daemon d(dir, test_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // The timestamps are turned off so that the whole error output can be compared below.
    RunResult r = run_tool(
        dir, qxd_path,
        {"--socket", d.socket(), "--schema", d.schema_path(), "--state", d.state_path(), "--no-timestamps"});
    EXPECT_EQ(r.status, 1);
    // Equality and not a search, so that any second line fails the test.
    EXPECT_EQ(r.err, "qxd: another qxd is already serving " + d.socket() + "\n");
    // The refused start must not have removed or taken over the socket of the daemon that is
    // running.
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    uint32_t u;
    EXPECT_EQ(qx_get_uint(c.h, "t", 0, "u32", &u), QX_OK);
}

TEST_F(QxdTest, StateFileThatIsNotOursStopsTheStartAndIsKept)
{
    // This daemon is never started; the object supplies the paths and the schema file for the runs
    // below.
    Daemon d(dir, test_schema, true);
    // Valid JSON in the older form, so the start gets as far as the value, and "zz" is not hex.
    const std::string garbage = "{\"qxd-state\": 1, \"tables\": {\"t\": [{\"u32\": \"zz\"}]}}";
    write_file(d.state_path(), garbage);
    RunResult r =
        run_tool(dir, qxd_path,
                 {"--socket", d.socket(), "--schema", dir.file("schema.json"), "--state", d.state_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("t[0].u32 is not a hex byte string"), std::string::npos) << r.err;
    // Byte for byte as before: a start that is refused must not overwrite a file that somebody may
    // still want to repair.
    EXPECT_EQ(read_file(d.state_path()), garbage);
    // The directory no does not exist. The daemon has to say so at the start and not only when the
    // first change is to be saved.
    r = run_tool(
        dir, qxd_path,
        {"--socket", d.socket(), "--schema", dir.file("schema.json"), "--state", dir.file("no/state.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot save the state in " + dir.file("no")), std::string::npos) << r.err;
}

TEST_F(QxdTest, HexStateFileIsReadAsThisHostsMemoryAndSavedAsText)
{
    Daemon d(dir, test_schema, true);
    // Values that no longer fit the schema are skipped, the rest kept.
    write_file(d.state_path(), R"({"qxd-state": 1, "tables": {"gone": [], "t": [
        {"u32": ")" + host_hex(uint32_t{42}) +
                                   R"(", "u64": ")" + host_hex(uint64_t{0x0102030405060708}) +
                                   R"(", "f": ")" + host_hex(1.5f) + R"(", "a": "0909", "old": "00"}]}})");
    // The start succeeds although the file names a table and a field that the schema lacks, and
    // gives a the bytes 09 09, two tabs, which are not printable.
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    uint32_t u = 0;
    uint64_t u64 = 0;
    float f = 0;
    char a[16];
    EXPECT_EQ(qx_get_uint(c.h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 42u);
    // The library has only a signed call for this type; int64_t and uint64_t may refer to the same
    // object, so the cast is allowed.
    EXPECT_EQ(qx_get_int64(c.h, "t", 0, "u64", reinterpret_cast<int64_t *>(&u64)), QX_OK);
    EXPECT_EQ(u64, 0x0102030405060708u);
    EXPECT_EQ(qx_get_float(c.h, "t", 0, "f", &f), QX_OK);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(qx_get_ascii(c.h, "t", 0, "a", a, sizeof a), QX_OK);
    // The default stands in for the saved value that was skipped.
    EXPECT_STREQ(a, "hi");
    std::string log = d.log();
    EXPECT_NE(log.find("table gone is not in the schema"), std::string::npos) << log;
    EXPECT_NE(log.find("t[0].a: the saved value no longer fits the field (not printable ASCII)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("t[0].old is not in the schema"), std::string::npos) << log;

    // The next save writes the text form.
    ASSERT_EQ(qx_set_uint(c.h, "other", 0, "x", 1), QX_OK);
    EXPECT_EQ(d.stop(), 0);
    auto doc = nlohmann::json::parse(read_file(d.state_path()));
    EXPECT_EQ(doc["qxd-state"], 2);
    EXPECT_EQ(doc["tables"]["t"][0]["u32"], 42);
    EXPECT_EQ(doc["tables"]["t"][0]["u64"], 0x0102030405060708u);
    EXPECT_EQ(doc["tables"]["t"][0]["f"], 1.5);
}

// What a person may write by hand: any spelling the field's text form
// reads, the types left out.
TEST_F(QxdTest, HandWrittenStateFileReadsEveryTextForm)
{
    Daemon d(dir, test_schema, true);
    // One value can be written in several ways. For u32, -2 stands for 2^32 - 2. For u64,
    // 18446744073709551615 = 2^64 - 1 and -1 are the same 64 bits. The hex form c3a9 is the UTF-8
    // of é. Numbers may also be given as strings, and a bare number is taken for a text field.
    write_file(d.state_path(), R"({"qxd-state": 2, "tables": {"t": [
        {"b": 1, "u32": -2, "u64": 18446744073709551615, "a": "ok", "s": {"hex": "c3a9"}, "e": "green",
         "m": "02-11-22-AA-BB-CC", "f": 2, "v4": "192.168.7.1", "v6": "fe80:0:0:0:0:0:0:42"},
        {"u32": "42", "f": "-inf", "u64": -1},
        {"f": 1e-45, "b": "false", "a": 17}]}})");
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    bool b = false;
    uint32_t u = 0;
    int64_t i64 = 0;
    char text[32];
    qx_mac m{};
    float f = 0;
    qx_ipv4 v4{};
    qx_ipv6 v6{};
    EXPECT_EQ(qx_get_bool(c.h, "t", 0, "b", &b), QX_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(qx_get_uint(c.h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 0xFFFFFFFEu);
    EXPECT_EQ(qx_get_int64(c.h, "t", 0, "u64", &i64), QX_OK);
    // The largest unsigned value, seen through the signed call.
    EXPECT_EQ(i64, -1);
    EXPECT_TRUE(same_text(qx_get_ascii(c.h, "t", 0, "a", text, sizeof text), text, "ok"));
    EXPECT_TRUE(same_text(qx_get_string(c.h, "t", 0, "s", text, sizeof text), text, "\xc3\xa9"));
    EXPECT_TRUE(same_text(qx_get_enum(c.h, "t", 0, "e", text, sizeof text), text, "green"));
    // The file has dashes and capitals, but the parsed bytes equal those of the colon form.
    EXPECT_TRUE(same(qx_get_mac(c.h, "t", 0, "m", &m), m, mac_v));
    EXPECT_EQ(qx_get_float(c.h, "t", 0, "f", &f), QX_OK);
    EXPECT_EQ(f, 2.0f);
    EXPECT_TRUE(same(qx_get_ipv4(c.h, "t", 0, "v4", &v4), v4, ip4_v));
    EXPECT_TRUE(same(qx_get_ipv6(c.h, "t", 0, "v6", &v6), v6, ip6_v));

    EXPECT_EQ(qx_get_uint(c.h, "t", 1, "u32", &u), QX_OK);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(qx_get_float(c.h, "t", 1, "f", &f), QX_OK);
    EXPECT_EQ(f, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(qx_get_int64(c.h, "t", 1, "u64", &i64), QX_OK);
    EXPECT_EQ(i64, -1);

    EXPECT_EQ(qx_get_float(c.h, "t", 2, "f", &f), QX_OK);
    // 1e-45 is not itself a float. The nearest one is the smallest denormal, about 1.4e-45, so the
    // value must be rounded to that and not dropped to zero.
    EXPECT_EQ(f, std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(qx_get_bool(c.h, "t", 2, "b", &b), QX_OK);
    EXPECT_FALSE(b);
    // The JSON number 17 becomes the text "17", not a byte with the value 17.
    EXPECT_TRUE(same_text(qx_get_ascii(c.h, "t", 2, "a", text, sizeof text), text, "17"));
}

// A value that does not read as its field's type is damage, like any
// other: the start stops, naming the file, the field and the value, and
// the file is kept. A type changed by the schema is not damage.
TEST_F(QxdTest, StateValueThatDoesNotReadAsItsTypeStopsTheStart)
{
    Daemon d(dir, test_schema, true);
    // The message repeats the value as the JSON parser holds it. -9223372036854775809 is one below
    // the smallest int64, so the parser keeps it as a double and it is shown as
    // -9.223372036854776e+18. 2.0 is refused for a uint32 although it is a whole number, and 1e39
    // is above the largest float, about 3.4e38.
    const struct {
        const char *row;
        const char *message;
    } cases[] = {
        {R"({"u32": "zz"})", R"(t[0].u32: "zz" does not read as type uint32 (not a decimal number))"},
        {R"({"u32": 1.5})", "t[0].u32: 1.5 does not read as type uint32 (not a decimal number)"},
        {R"({"u32": 4294967296})", "t[0].u32: 4294967296 does not read as type uint32 (out of range)"},
        {R"({"u64": -9223372036854775809})", "t[0].u64: -9.223372036854776e+18 does not read as type uint64"},
        {R"({"u32": 2.0})", "t[0].u32: 2.0 does not read as type uint32 (not a decimal number)"},
        {R"({"b": "yes"})", R"(t[0].b: "yes" does not read as type bool)"},
        {R"({"f": "abc"})", R"(t[0].f: "abc" does not read as type float (not a number))"},
        {R"({"f": 1e39})", "t[0].f: 1e+39 does not read as type float (out of range for a float)"},
        {R"({"m": "02:00"})", R"(t[0].m: "02:00" does not read as type mac)"},
        {R"({"v4": "300.1.1.1"})", R"(t[0].v4: "300.1.1.1" does not read as type ipv4)"},
        {R"({"v6": 6})", "t[0].v6: 6 does not read as type ipv6"},
        {R"({"a": [1]})", "t[0].a: [1] does not read as type ascii (a text is a JSON string)"},
        {R"({"s": null})", "t[0].s: null does not read as type string"},
        {R"({"s": {"hex": "c"}})", R"(t[0].s: {"hex":"c"} does not read as type string)"},
        {R"({"b": {"hex": "01"}})", R"(t[0].b: {"hex":"01"} does not read as type bool)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        // Kept to compare with the file after the run, which must not have changed it.
        const std::string file = state_with_row(c.row);
        write_file(d.state_path(), file);
        RunResult r = run_tool(
            dir, qxd_path,
            {"--socket", d.socket(), "--schema", dir.file("schema.json"), "--state", d.state_path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(d.state_path() + ": " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(d.state_path()), file);
    }
    // The value 1 would do for u32; it is the type name "int" that stops the start.
    const std::string bad_type =
        R"({"qxd-state": 2, "tables": {"t": [{"u32": 1}]}, "types": {"t": {"u32": "int"}}})";
    write_file(d.state_path(), bad_type);
    RunResult r =
        run_tool(dir, qxd_path,
                 {"--socket", d.socket(), "--schema", dir.file("schema.json"), "--state", d.state_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("types.t.u32 is not a type name"), std::string::npos) << r.err;

    // Saved under another type, or no longer fitting the field: dropped
    // with a line each, the defaults used.
    write_file(d.state_path(), R"({"qxd-state": 2, "tables": {"t": [
        {"u32": "hello", "a": "tab\there", "e": "purple", "u64": 5}]},
        "types": {"t": {"u32": "ascii", "u64": "uint64"}}})");
    // This start must succeed. u32 was saved as ascii and now has another type, a holds a tab, and
    // "purple" is not among the enum's texts; u64 has the same type as before and is kept.
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    uint32_t u = 0;
    int64_t i64 = 0;
    EXPECT_EQ(qx_get_uint(c.h, "t", 0, "u32", &u), QX_OK);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(qx_get_int64(c.h, "t", 0, "u64", &i64), QX_OK);
    EXPECT_EQ(i64, 5);
    std::string log = d.log();
    for (const char *line : {"t[0].u32: saved as ascii, the field is now uint32; the default is used",
                             "t[0].a: the saved value no longer fits the field (not printable ASCII)",
                             "t[0].e: the saved value no longer fits the field"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// What a JSON text cannot hold as it is: floats beyond JSON's numbers.
// (Texts that pass only the library's structural UTF-8 check, which JSON
// cannot carry either, are refused at the set.)
TEST_F(QxdTest, ValuesJsonCannotHoldAsTheyAreSurviveARestart)
{
    Daemon d(dir, test_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Two sequences that have the right shape but are not valid UTF-8: c0 af is an overlong form
    // of the slash, and ed a0 80 encodes a surrogate.
    const char overlong[] = "\xc0\xaf\xed\xa0\x80";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    {
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        ASSERT_EQ(qx_set_string(c.h, "t", 0, "s", overlong), QX_ENCODING);
        ASSERT_EQ(qx_set_float(c.h, "t", 0, "f", nan), QX_OK);
        ASSERT_EQ(qx_set_float(c.h, "t", 1, "f", -0.0f), QX_OK);
        ASSERT_EQ(qx_set_float(c.h, "t", 2, "f", inf), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    auto doc = nlohmann::json::parse(read_file(d.state_path()));
    auto rows = doc["tables"]["t"];
    // JSON has no number for NaN or infinity, so these two are saved as strings.
    EXPECT_EQ(rows[0]["f"], "nan");
    // Compared as text, because -0.0 and 0.0 are equal as numbers and a lost sign would go
    // unnoticed.
    EXPECT_EQ(rows[1]["f"].dump(), "-0.0");
    EXPECT_EQ(rows[2]["f"], "inf");

    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    float f = 0;
    EXPECT_EQ(qx_get_float(c.h, "t", 0, "f", &f), QX_OK);
    // A NaN is not equal even to itself, so EXPECT_EQ could not be used.
    EXPECT_TRUE(std::isnan(f));
    EXPECT_EQ(qx_get_float(c.h, "t", 1, "f", &f), QX_OK);
    // Compares the bytes, for the same reason as with the text above: == would accept 0.0.
    EXPECT_TRUE(same(QX_OK, f, -0.0f)) << "the sign of a zero is kept";
    EXPECT_EQ(qx_get_float(c.h, "t", 2, "f", &f), QX_OK);
    EXPECT_EQ(f, inf);
}

TEST_F(QxdTest, QuietKeepsOnlyErrors)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start({"--quiet"}));
    {
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        // Without --quiet a refused set leaves a line in the log, so this gives the daemon
        // something to keep silent about.
        EXPECT_EQ(qx_set_uint(c.h, "nosuch", 0, "x", 1), QX_NOSUCH_ITEM);
    }
    // Stopped before the log is read, so that lines written at the end would be seen too.
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log(), "");
}

TEST_F(QxdTest, CommandLine)
{
    RunResult r = run_tool(dir, qxd_path, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: qxd"), std::string::npos);
    // Nothing at all, an option without its value, a stray argument, an unknown option, and a
    // socket path of 108 characters. On Linux the address field for a path has 108 bytes with its
    // NUL, so 107 is the longest that fits.
    const std::vector<std::string> bad[] = {
        {},
        {"--schema"},
        {"--schema", "x.json", "extra"},
        {"--bogus", "--schema", "x.json"},
        {"--schema", "x.json", "--socket", std::string(108, 's')},
    };
    for (const auto &args : bad) {
        r = run_tool(dir, qxd_path, args);
        // Status 2 is for a wrong command line; a bad schema, state file or directory ends with 1
        // in the other tests.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("qxd"), std::string::npos);
    }
}

} // namespace
