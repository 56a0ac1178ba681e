// SPDX-License-Identifier: MIT
// Requests as they reach the daemon (exact bytes, correlators), the order
// of the argument checks, and what the caller gets back for every kind of
// answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qxlib/qxapi.h"
#include "testdaemon.h"

// Runs the client calls of the qx library on a handle h against a test daemon d(), which records
// each request and answers it. Most tests walk a table whose rows pair a call with its expected
// outcome, so a new case is usually one more row. Answers come from the daemon's own store, filled
// by setters or put(), unless set_handler() makes the test supply the reply itself. Correlators
// tie the tests together: they start at 10 on each handle and grow by 2 per request, so the first
// id to arrive also shows whether earlier refused calls used one up. Checks on recorded requests
// first wait for them with wait_received().
extern "C" void *(*qxapi_frame_alloc)(size_t size);

using namespace qxtest;
using ApiRequests = DaemonTest;

namespace
{

using Call = std::function<qx_error(void *h)>;

// One call and the request it must produce. The expected bytes are a function, not a value,
// because the correlator depends on the row's position and is known only when the loop reaches it.
struct WireCase {
    const char *what;
    Call call;
    std::function<Bytes(uint32_t correlator)> expect;
};

// Seven bytes over the longest name that is sent: 70 go in and the first 63 must come out. The cut
// is silent, so the call still goes through instead of being refused.
const std::string long70(70, 'n');
const std::string cut63(63, 'n');

qx_mac mac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
qx_ipv4 ip4{{192, 168, 1, 2}};
qx_ipv6 ip6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// Builds the expected set request. The comparison is byte for byte, so the order of the calls is
// part of the format: table, correlator, type, optional index, field, value.
Bytes set_msg(uint32_t c, const std::string &t, uint32_t index, const std::string &f, int type,
              const Bytes &v)
{
    Wire w('S');
    w.str('T', t).num('C', c).num('Y', type);
    // Index 0 is expressed by leaving X out, not by sending a zero. Index 3 adds an X between the
    // type and the field name.
    if (index)
        w.num('X', index);
    return w.str('F', f).raw('V', v);
}

// Serves two request kinds with the same layout: 'G' for reading a value and 'I' for field
// information by name. Unlike a set request it has no type and no value.
Bytes get_msg(char letter, uint32_t c, const std::string &t, uint32_t index, const std::string &f)
{
    Wire w(letter);
    w.str('T', t).num('C', c);
    if (index)
        w.num('X', index);
    return w.str('F', f);
}

// Field information by number also uses the letter 'I', but ends in a lowercase x where the
// by-name form has F. The table index is the uppercase X, so a request can carry both.
Bytes byindex_msg(uint32_t c, const std::string &t, uint32_t index, uint8_t number)
{
    Wire w('I');
    w.str('T', t).num('C', c);
    if (index)
        w.num('X', index);
    // Written even when it is 0, unlike the index above, because 0 is a field number that can be
    // asked for.
    return w.num('x', number);
}

} // namespace

// Sends the cases one after another on a single handle and compares each recorded frame with one
// built by hand. The output variables stay uninitialised because only the request matters here,
// not what the getters store.
TEST_F(ApiRequests, RequestsCarryExactBytesAndIdsFromTen)
{
    uint32_t u;
    int32_t i32;
    int64_t i64;
    float f;
    bool b;
    char buf[16];
    int type;
    uint32_t maxlen;
    // Order counts: case k must be the k-th request and carry correlator 10 + 2k, so the third
    // case expects 14. Each row therefore has to send exactly one request; a call that is refused
    // locally belongs in RefusedArgumentsSendNothing.
    const std::vector<WireCase> cases = {
        {"get without index", [&](void *h) { return qx_get_uint(h, "dev", 0, "name", &u); },
         [](uint32_t c) { return get_msg('G', c, "dev", 0, "name"); }},
        {"get with index", [&](void *h) { return qx_get_int(h, "dev", 7, "name", &i32); },
         [](uint32_t c) { return get_msg('G', c, "dev", 7, "name"); }},
        {"get with a 4-byte index",
         [&](void *h) { return qx_get_string(h, "dev", 70000, "name", buf, sizeof buf); },
         [](uint32_t c) { return get_msg('G', c, "dev", 70000, "name"); }},
        {"get with names cut to 63 bytes",
         [&](void *h) { return qx_get_int64(h, long70.c_str(), 0, long70.c_str(), &i64); },
         [](uint32_t c) { return get_msg('G', c, cut63, 0, cut63); }},
        {"set_int -1", [](void *h) { return qx_set_int(h, "dev", 3, "cnt", -1); },
         [](uint32_t c) {
             // A signed int travels under the uint32 type, so -1 becomes four 0xFF bytes. There is
             // no separate signed type in the request.
             return set_msg(c, "dev", 3, "cnt", QX_uint32_TYPE, {0xFF, 0xFF, 0xFF, 0xFF});
         }},
        {"set_uint", [](void *h) { return qx_set_uint(h, "dev", 0, "cnt", 0x01020304u); },
         [](uint32_t c) {
             // Four different bytes, so a wrong byte order would show. The all-0xFF value of the
             // previous case could not reveal that.
             return set_msg(c, "dev", 0, "cnt", QX_uint32_TYPE, image(uint32_t(0x01020304u)));
         }},
        {"set_int64", [](void *h) { return qx_set_int64(h, "dev", 0, "big", -2); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "big", QX_uint64_TYPE, image(int64_t(-2))); }},
        {"set_float", [](void *h) { return qx_set_float(h, "dev", 0, "temp", 1.5f); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "temp", QX_float_TYPE, image(1.5f)); }},
        {"set_bool true", [](void *h) { return qx_set_bool(h, "dev", 0, "on", true); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "on", QX_bool_TYPE, {1}); }},
        {"set_bool false", [](void *h) { return qx_set_bool(h, "dev", 0, "on", false); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "on", QX_bool_TYPE, {0}); }},
        {"set_mac", [](void *h) { return qx_set_mac(h, "dev", 0, "hw", &mac); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "hw", QX_mac_TYPE, image(mac)); }},
        {"set_ipv4", [](void *h) { return qx_set_ipv4(h, "dev", 0, "ip", &ip4); },
         [](uint32_t c) {
             // Spelled out instead of taken from ip4, which pins the address to the order in which
             // it is read: 192 first, 2 last.
             return set_msg(c, "dev", 0, "ip", QX_ipv4_TYPE, {192, 168, 1, 2});
         }},
        {"set_ipv6", [](void *h) { return qx_set_ipv6(h, "dev", 0, "ip6", &ip6); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "ip6", QX_ipv6_TYPE, image(ip6)); }},
        {"set_enum", [](void *h) { return qx_set_enum(h, "dev", 0, "mode", "auto"); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "mode", QX_enum_TYPE, text("auto")); }},
        {"set_ascii", [](void *h) { return qx_set_ascii(h, "dev", 0, "label", "A-1"); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "label", QX_asciistring_TYPE, text("A-1")); }},
        {"set_string empty value", [](void *h) { return qx_set_string(h, "dev", 0, "note", ""); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "note", QX_string_TYPE, {}); }},
        {"set with an empty field name", [](void *h) { return qx_set_string(h, "dev", 0, "", "x"); },
         [](uint32_t c) { return set_msg(c, "dev", 0, "", QX_string_TYPE, text("x")); }},
        {"set with names cut to 63 bytes",
         [](void *h) { return qx_set_string(h, long70.c_str(), 2, long70.c_str(), "v"); },
         [](uint32_t c) { return set_msg(c, cut63, 2, cut63, QX_string_TYPE, text("v")); }},
        {"fieldinfo by name",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 4, "name", &type, &maxlen, nullptr, 0); },
         [](uint32_t c) { return get_msg('I', c, "dev", 4, "name"); }},
        {"fieldinfo with null field asks for number 0",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 0, nullptr, &type, &maxlen, nullptr, 0); },
         [](uint32_t c) { return byindex_msg(c, "dev", 0, 0); }},
        {"fieldinfo_byindex 300 travels as 44",
         [&](void *h) {
             // The number is an int in the call but a single byte in the request, so only the low
             // eight bits survive: 300 - 256 = 44.
             return qx_get_fieldinfo_byindex(h, "dev", 1, 300, &type, &maxlen, buf, 16, nullptr, 0);
         },
         [](uint32_t c) { return byindex_msg(c, "dev", 1, 44); }},
        {"fieldinfo_byindex 256 travels as 0",
         [&](void *h) {
             // 256 - 256 = 0, so this sends the same request as the null field name case above.
             return qx_get_fieldinfo_byindex(h, "dev", 0, 256, &type, &maxlen, nullptr, 0, nullptr, 0);
         },
         [](uint32_t c) { return byindex_msg(c, "dev", 0, 0); }},
        {"subscribe", [](void *h) { return qx_subscribe(h, "dev", true); },
         [](uint32_t c) { return Wire('R').str('T', "dev").num('S', 1).num('C', c).bytes(); }},
        {"unsubscribe", [](void *h) { return qx_subscribe(h, "dev", false); },
         [](uint32_t c) { return Wire('R').str('T', "dev").num('S', 0).num('C', c).bytes(); }},
        {"lock", [](void *h) { return qx_lock_table(h, "dev"); },
         [](uint32_t c) { return Wire('L').num('C', c).str('T', "dev").num('W', 1).bytes(); }},
        {"unlock", [](void *h) { return qx_unlock_table(h, "dev"); },
         [](uint32_t c) { return Wire('L').num('C', c).str('T', "dev").num('W', 0).bytes(); }},
        {"get_bool", [&](void *h) { return qx_get_bool(h, "dev", 0, "on", &b); },
         [](uint32_t c) { return get_msg('G', c, "dev", 0, "on"); }},
        {"get_float", [&](void *h) { return qx_get_float(h, "dev", 0, "temp", &f); },
         [](uint32_t c) { return get_msg('G', c, "dev", 0, "temp"); }},
    };

    uint32_t correlator = 10;
    // The index and the correlator advance together, one step of 2 for each request.
    for (size_t k = 0; k < cases.size(); ++k, correlator += 2) {
        SCOPED_TRACE(cases[k].what);
        qx_error e = cases[k].call(h);
        // A getter may ask for a field that no earlier case has set, and QX_NOSUCH_ITEM is then a
        // proper answer. Other results would mean that the exchange itself went wrong.
        EXPECT_TRUE(e == QX_OK || e == QX_NOSUCH_ITEM) << qx_error_string(e);
        // Must come before received()[k]: it makes sure that entry k exists, and the ASSERT leaves
        // the test rather than index past the end.
        ASSERT_TRUE(d().wait_received(k + 1));
        Received r = d().received()[k];
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(hex(r.raw), hex(cases[k].expect(correlator)));
    }

    // Ids are per handle: a second handle starts again at 10.
    void *h2 = qx_init_ex(d().path().c_str());
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(qx_lock_table(h2, "other"), QX_OK);
    ASSERT_TRUE(d().wait_received(cases.size() + 1));
    Received r = d().received().back();
    // The daemon sees the second handle as a connection of its own, which tells this request apart
    // from those sent through h.
    EXPECT_EQ(r.conn, 1);
    // The id is 10 again although h has already used 10 and many after it, so the counter cannot
    // be shared between handles.
    EXPECT_EQ(hex(r.raw), hex(Wire('L').num('C', 10).str('T', "other").num('W', 1)));
    // Opened by this test, so it is closed here as well.
    qx_destroy(h2);
}

// Each value is set and then read back through the same handle, with the getter of the same kind.
// The calls use ASSERT because comparing the output after a failed call would mean nothing.
TEST_F(ApiRequests, ValuesRoundTripThroughTheStore)
{
    ASSERT_EQ(qx_set_int(h, "t", 1, "i", -1), QX_OK);
    uint32_t u = 0;
    ASSERT_EQ(qx_get_uint(h, "t", 1, "i", &u), QX_OK);
    // Both int and uint setters store the uint32 type, so either getter accepts the field. The
    // same 32 bits read as 4294967295 unsigned and as -1 signed.
    EXPECT_EQ(u, 4294967295u);
    int32_t i = 0;
    ASSERT_EQ(qx_get_int(h, "t", 1, "i", &i), QX_OK);
    EXPECT_EQ(i, -1);

    // Needs the top bit as well as the low ones: cut to 32 bits it would come back as plain 5.
    ASSERT_EQ(qx_set_int64(h, "t", 1, "l", INT64_MIN + 5), QX_OK);
    int64_t l = 0;
    ASSERT_EQ(qx_get_int64(h, "t", 1, "l", &l), QX_OK);
    EXPECT_EQ(l, INT64_MIN + 5);

    ASSERT_EQ(qx_set_float(h, "t", 1, "f", -0.25f), QX_OK);
    float f = 0;
    ASSERT_EQ(qx_get_float(h, "t", 1, "f", &f), QX_OK);
    // Exact comparison is fine here because -0.25 is a power of two and has an exact binary form.
    EXPECT_EQ(f, -0.25f);

    ASSERT_EQ(qx_set_bool(h, "t", 1, "b", true), QX_OK);
    bool b = false;
    ASSERT_EQ(qx_get_bool(h, "t", 1, "b", &b), QX_OK);
    EXPECT_TRUE(b);

    ASSERT_EQ(qx_set_mac(h, "t", 1, "m", &mac), QX_OK);
    qx_mac m{};
    ASSERT_EQ(qx_get_mac(h, "t", 1, "m", &m), QX_OK);
    EXPECT_EQ(memcmp(&m, &mac, sizeof m), 0);

    ASSERT_EQ(qx_set_ipv4(h, "t", 1, "a4", &ip4), QX_OK);
    qx_ipv4 a4{};
    ASSERT_EQ(qx_get_ipv4(h, "t", 1, "a4", &a4), QX_OK);
    EXPECT_EQ(memcmp(&a4, &ip4, sizeof a4), 0);

    ASSERT_EQ(qx_set_ipv6(h, "t", 1, "a6", &ip6), QX_OK);
    qx_ipv6 a6{};
    ASSERT_EQ(qx_get_ipv6(h, "t", 1, "a6", &a6), QX_OK);
    EXPECT_EQ(memcmp(&a6, &ip6, sizeof a6), 0);

    // Shared by the three text getters. Each value is shorter than eight bytes, so a terminator
    // fits and EXPECT_STREQ can be used; a value that filled the buffer exactly would have none.
    char s[8];
    ASSERT_EQ(qx_set_enum(h, "t", 1, "e", "on"), QX_OK);
    ASSERT_EQ(qx_get_enum(h, "t", 1, "e", s, sizeof s), QX_OK);
    EXPECT_STREQ(s, "on");
    ASSERT_EQ(qx_set_ascii(h, "t", 1, "a", "abc"), QX_OK);
    ASSERT_EQ(qx_get_ascii(h, "t", 1, "a", s, sizeof s), QX_OK);
    EXPECT_STREQ(s, "abc");
    // The last two bytes are one UTF-8 character. They need to come back unchanged, which shows
    // that the string type carries more than ASCII.
    ASSERT_EQ(qx_set_string(h, "t", 1, "s", "h\xc3\xa9"), QX_OK);
    ASSERT_EQ(qx_get_string(h, "t", 1, "s", s, sizeof s), QX_OK);
    EXPECT_STREQ(s, "h\xc3\xa9");
}

// Every row has to fail inside the library. That nothing was sent is not checked row by row but
// once at the end, through the number and the id of the next request.
TEST_F(ApiRequests, RefusedArgumentsSendNothing)
{
    char buf[8];
    uint32_t u;
    bool b;
    int type;
    uint32_t maxlen;
    // One byte over the largest value a setter accepts, which is 4096.
    const std::string big(4097, 'v');
    int x = 0;
    void *bogus = &x; // first word is not the live marker
    struct Row {
        const char *what;
        Call call;
        qx_error expect;
    };
    // Some rows break two rules at once, and the result tells which check runs first. An oversized
    // value alone gives QX_TOO_LONG, but together with a null handle or a null field it gives
    // QX_INVALID_INPUT, so the length is judged after those.
    const std::vector<Row> rows = {
        // The getter's buffer check comes before the handle is looked at.
        {"getter buflen 0, null handle", [&](void *) { return qx_get_string(nullptr, "t", 0, "f", buf, 0); },
         QX_INVALID_INPUT},
        {"getter null buffer", [&](void *h) { return qx_get_string(h, "t", 0, "f", nullptr, 8); },
         QX_INVALID_INPUT},
        {"getter null handle", [&](void *) { return qx_get_uint(nullptr, "t", 0, "f", &u); },
         QX_INVALID_INPUT},
        {"getter bogus handle", [&](void *) { return qx_get_uint(bogus, "t", 0, "f", &u); },
         QX_INVALID_INPUT},
        {"getter null table", [&](void *h) { return qx_get_uint(h, nullptr, 0, "f", &u); }, QX_INVALID_INPUT},
        {"getter null field", [&](void *h) { return qx_get_uint(h, "t", 0, nullptr, &u); }, QX_INVALID_INPUT},
        {"getter empty field", [&](void *h) { return qx_get_uint(h, "t", 0, "", &u); }, QX_INVALID_INPUT},
        {"get_bool null buffer", [&](void *h) { return qx_get_bool(h, "t", 0, "f", nullptr); },
         QX_INVALID_INPUT},
        {"get_bool empty field", [&](void *h) { return qx_get_bool(h, "t", 0, "", &b); }, QX_INVALID_INPUT},
        {"text setter null text", [&](void *h) { return qx_set_string(h, "t", 0, "f", nullptr); },
         QX_INVALID_INPUT},
        {"setter null value", [&](void *h) { return qx_set_mac(h, "t", 0, "f", nullptr); }, QX_INVALID_INPUT},
        {"setter null handle", [&](void *) { return qx_set_uint(nullptr, "t", 0, "f", 1); },
         QX_INVALID_INPUT},
        {"setter null table", [&](void *h) { return qx_set_uint(h, nullptr, 0, "f", 1); }, QX_INVALID_INPUT},
        {"setter null field", [&](void *h) { return qx_set_uint(h, "t", 0, nullptr, 1); }, QX_INVALID_INPUT},
        {"4097 bytes", [&](void *h) { return qx_set_string(h, "t", 0, "f", big.c_str()); }, QX_TOO_LONG},
        {"4097 bytes, null handle", [&](void *) { return qx_set_string(nullptr, "t", 0, "f", big.c_str()); },
         QX_INVALID_INPUT},
        {"4097 bytes, null field", [&](void *h) { return qx_set_string(h, "t", 0, nullptr, big.c_str()); },
         QX_INVALID_INPUT},
        {"fieldinfo null type, null handle",
         [&](void *) { return qx_get_fieldinfo(nullptr, "t", 0, "f", nullptr, &maxlen, nullptr, 0); },
         QX_INVALID_INPUT},
        {"fieldinfo null maxlen",
         [&](void *h) { return qx_get_fieldinfo(h, "t", 0, "f", &type, nullptr, nullptr, 0); },
         QX_INVALID_INPUT},
        {"fieldinfo empty field",
         [&](void *h) { return qx_get_fieldinfo(h, "t", 0, "", &type, &maxlen, nullptr, 0); },
         QX_INVALID_INPUT},
        {"fieldinfo null table",
         [&](void *h) { return qx_get_fieldinfo(h, nullptr, 0, "f", &type, &maxlen, nullptr, 0); },
         QX_INVALID_INPUT},
        {"byindex null type",
         [&](void *h) {
             return qx_get_fieldinfo_byindex(h, "t", 0, 1, nullptr, &maxlen, buf, 8, nullptr, 0);
         },
         QX_INVALID_INPUT},
        {"byindex null handle",
         [&](void *) {
             return qx_get_fieldinfo_byindex(nullptr, "t", 0, 1, &type, &maxlen, buf, 8, nullptr, 0);
         },
         QX_INVALID_INPUT},
        {"subscribe null handle", [&](void *) { return qx_subscribe(nullptr, "t", true); }, QX_INVALID_INPUT},
        {"subscribe null table", [&](void *h) { return qx_subscribe(h, nullptr, false); }, QX_INVALID_INPUT},
        {"subscribe_cb bogus handle", [&](void *) { return qx_subscribe_cb(bogus, nullptr, nullptr); },
         QX_INVALID_INPUT},
        {"error_cb null handle", [&](void *) { return qx_error_cb(nullptr, nullptr, nullptr); },
         QX_INVALID_INPUT},
        {"lock null table", [&](void *h) { return qx_lock_table(h, nullptr); }, QX_INVALID_INPUT},
        {"unlock null handle", [&](void *) { return qx_unlock_table(nullptr, "t"); }, QX_INVALID_INPUT},
    };
    // Uses EXPECT, so one wrong row does not hide the results of those after it.
    for (const Row &r : rows)
        EXPECT_EQ(r.call(h), r.expect) << r.what;

    // Nothing reached the daemon and no id was taken: the next request is
    // the first, and 4096 bytes are still allowed.
    const std::string max(4096, 'w');
    ASSERT_EQ(qx_set_string(h, "t", 0, "f", max.c_str()), QX_OK);
    ASSERT_TRUE(d().wait_received(1));
    std::vector<Received> got = d().received();
    // Exactly one request: had any refused row got through, it would have been recorded earlier on
    // the same connection.
    ASSERT_EQ(got.size(), 1u);
    // 10 is the first id of a handle, so no refused call advanced the counter.
    EXPECT_EQ(got[0].pdu.correlator, 10u);
    EXPECT_EQ(got[0].pdu.value_len, 4096);
    EXPECT_EQ(got[0].raw, set_msg(10, "t", 0, "f", QX_string_TYPE, text(max)));
}

// Takes the place of qxapi_frame_alloc and fails for every size, so that a call which gets as far
// as building its frame cannot go on.
static void *no_memory(size_t)
{
    return nullptr;
}

// With the allocator failing, a call with good arguments gives QX_ERROR while one with bad
// arguments keeps its own result. That is only possible if the checks, the length check included,
// run before the frame is allocated.
TEST_F(ApiRequests, NoMemoryForTheFrameIsAnErrorAfterTheInputChecks)
{
    const std::string big(4097, 'v');
    uint32_t u = 0;
    int type, *notype = nullptr;
    uint32_t maxlen;
    // The hook is global and would affect later tests too, so it has to be put back. The checks up
    // to that point are EXPECT on purpose: a failing ASSERT would return at once and leave the
    // failing allocator in place.
    void *(*saved)(size_t) = qxapi_frame_alloc;
    qxapi_frame_alloc = no_memory;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_ERROR);
    EXPECT_EQ(qx_set_uint(h, "t", 0, "f", 1), QX_ERROR);
    EXPECT_EQ(qx_get_fieldinfo(h, "t", 0, "f", &type, &maxlen, nullptr, 0), QX_ERROR);
    EXPECT_EQ(qx_subscribe(h, "t", true), QX_ERROR);
    EXPECT_EQ(qx_lock_table(h, "t"), QX_ERROR);
    EXPECT_EQ(qx_set_string(h, "t", 0, "f", big.c_str()), QX_TOO_LONG);
    EXPECT_EQ(qx_get_uint(nullptr, "t", 0, "f", &u), QX_INVALID_INPUT);
    EXPECT_EQ(qx_get_fieldinfo(h, "t", 0, "f", notype, &maxlen, nullptr, 0), QX_INVALID_INPUT);
    qxapi_frame_alloc = saved;

    // The handle must still work after the failures. This request is the first to arrive and has
    // id 10, so a failed allocation neither sends anything nor takes an id.
    EXPECT_EQ(qx_lock_table(h, "t"), QX_OK);
    ASSERT_TRUE(d().wait_received(1));
    std::vector<Received> got = d().received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pdu.correlator, 10u);
}

// Every row of the get outcome table, buffer contents included. The buffer
// is pre-filled with 0xAA so that "untouched" is visible.
TEST_F(ApiRequests, GetOutcomes)
{
    // The daemon's answer, the getter that receives it, and what must be left behind.
    struct Row {
        const char *what;
        Reply reply;
        std::function<qx_error(void *h, uint8_t *buf)> get;
        qx_error expect;
        Bytes buffer; // the first bytes of the buffer afterwards
    };
    // Builds a successful answer with a chosen type and value. Nothing forces the two to agree,
    // which is how the wrong-type and wrong-length rows are made.
    auto answer = [](int type, Bytes value) {
        Reply r = Reply::with_code(BRUMO_RESP_CODE_OK);
        r.type = type;
        r.value = std::move(value);
        return r;
    };
    // A type other than the getter's: an error code is never turned into
    // a wrong type.
    auto coded = [](int code) {
        Reply r = Reply::with_code(code);
        r.type = QX_float_TYPE;
        // Four bytes would fit the uint32_t buffer, so finding it untouched proves that an answer
        // with an error code is not copied.
        r.value = Bytes{1, 2, 3, 4};
        return r;
    };
    auto get_uint = [](void *h, uint8_t *buf) {
        return qx_get_uint(h, "t", 0, "f", reinterpret_cast<uint32_t *>(buf));
    };
    // len is the size the library is told, which is smaller than the real buffer. A write past len
    // therefore lands in memory that the test can inspect.
    auto get_str = [](uint32_t len) {
        return [len](void *h, uint8_t *buf) {
            return qx_get_string(h, "t", 0, "f", reinterpret_cast<char *>(buf), len);
        };
    };
    auto get_bool = [](void *h, uint8_t *buf) {
        return qx_get_bool(h, "t", 0, "f", reinterpret_cast<bool *>(buf));
    };
    const uint8_t A = 0xAA;
    // Three rules combine here. A value that fits is copied and the rest of the stated length
    // zeroed: "abc" into 8 gives three letters, five zeros, then the untouched marker. A value
    // that does not fit leaves the buffer alone. A wrong type wins over too long, yet does not
    // stop a fitting value from being written, so callers must go by the result and not by the
    // buffer.
    const std::vector<Row> rows = {
        {"fits, right type",
         answer(QX_string_TYPE, text("abc")),
         get_str(8),
         QX_OK,
         {'a', 'b', 'c', 0, 0, 0, 0, 0, A}},
        {"exactly the buffer: no terminator",
         answer(QX_string_TYPE, text("abc")),
         get_str(3),
         QX_OK,
         {'a', 'b', 'c', A}},
        {"one byte more: terminated",
         answer(QX_string_TYPE, text("abc")),
         get_str(4),
         QX_OK,
         {'a', 'b', 'c', 0, A}},
        {"empty value: all zeros", answer(QX_string_TYPE, {}), get_str(4), QX_OK, {0, 0, 0, 0, A}},
        {"fewer bytes than a fixed-size buffer",
         answer(QX_uint32_TYPE, {7, 8}),
         get_uint,
         QX_OK,
         {7, 8, 0, 0, A}},
        {"fits, wrong type: buffer written", answer(QX_float_TYPE, image(1.5f)), get_uint, QX_WRONG_TYPE,
         image(1.5f)},
        {"too long, right type: untouched",
         answer(QX_uint32_TYPE, Bytes(8, 1)),
         get_uint,
         QX_TOO_LONG,
         {A, A, A, A}},
        {"too long, wrong type: untouched",
         answer(QX_uint64_TYPE, Bytes(8, 1)),
         get_uint,
         QX_WRONG_TYPE,
         {A, A, A, A}},
        // The recorded type is 0 here, QX_bool_TYPE: the type check must
        // still see that a type was recorded after OK became TOO_LONG.
        {"bool too long", answer(QX_bool_TYPE, {1, 1}), get_bool, QX_TOO_LONG, {A}},
        {"bool too long, wrong type", answer(QX_uint32_TYPE, {1, 1}), get_bool, QX_WRONG_TYPE, {A}},
        {"bool byte 2 is stored as true", answer(QX_bool_TYPE, {2}), get_bool, QX_OK, {1, A}},
        {"bool byte 0 is false", answer(QX_bool_TYPE, {0}), get_bool, QX_OK, {0, A}},
        {"bool empty value is false", answer(QX_bool_TYPE, {}), get_bool, QX_OK, {0, A}},
        {"bool wrong type: written as true/false",
         answer(QX_uint32_TYPE, {5}),
         get_bool,
         QX_WRONG_TYPE,
         {1, A}},
        // An error code keeps its own result, whatever type the answer has.
        {"not found", coded(BRUMO_RESP_CODE_NOT_FOUND), get_uint, QX_NOSUCH_ITEM, {A, A, A, A}},
        {"not found, bool", Reply::with_code(BRUMO_RESP_CODE_NOT_FOUND), get_bool, QX_NOSUCH_ITEM, {A}},
        {"daemon: too long", coded(BRUMO_RESP_CODE_TOO_LONG), get_uint, QX_TOO_LONG, {A, A, A, A}},
        {"daemon: error", coded(BRUMO_RESP_CODE_ERROR), get_uint, QX_ERROR, {A, A, A, A}},
        {"daemon: wrong type", coded(BRUMO_RESP_CODE_WRONG_TYPE), get_uint, QX_WRONG_TYPE, {A, A, A, A}},
        {"daemon: encoding", coded(BRUMO_RESP_CODE_ENCODING), get_uint, QX_ENCODING, {A, A, A, A}},
        {"daemon: code 6", coded(6), get_uint, QX_UNKNOWN_ERROR, {A, A, A, A}},
        {"daemon: code 255", coded(255), get_uint, QX_UNKNOWN_ERROR, {A, A, A, A}},
    };

    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Answers every request with this row's reply, so the field asked for does not have to
        // exist in the store.
        d().set_handler([&](const Received &) { return r.reply; });
        // Larger than the longest expectation of nine bytes, and refilled for each row so that
        // nothing is left from the one before.
        uint8_t buf[16];
        memset(buf, A, sizeof buf);
        EXPECT_EQ(r.get(h, buf), r.expect);
        // Only as many bytes as the row lists are compared. A trailing A in a row is thus the
        // check that writing stopped at the stated length.
        EXPECT_EQ(hex(Bytes(buf, buf + r.buffer.size())), hex(r.buffer));
    }
}

// Tries each code with each kind of request, since all of them must translate codes alike. Reading
// values is left out because GetOutcomes covers it together with the buffer.
TEST_F(ApiRequests, ResponseCodesMapForEveryRequestKind)
{
    // Codes 1 to 5 have results of their own. 6 is the first one past them and 200 lies far
    // beyond, and both must end as QX_UNKNOWN_ERROR.
    const std::vector<std::pair<int, qx_error>> codes = {
        {0, QX_OK},         {1, QX_NOSUCH_ITEM}, {2, QX_TOO_LONG},      {3, QX_ERROR},
        {4, QX_WRONG_TYPE}, {5, QX_ENCODING},    {6, QX_UNKNOWN_ERROR}, {200, QX_UNKNOWN_ERROR},
    };
    int type;
    uint32_t maxlen;
    const std::vector<std::pair<const char *, Call>> kinds = {
        {"set", [](void *h) { return qx_set_uint(h, "t", 0, "f", 1); }},
        {"fieldinfo", [&](void *h) { return qx_get_fieldinfo(h, "t", 0, "f", &type, &maxlen, nullptr, 0); }},
        {"subscribe", [](void *h) { return qx_subscribe(h, "t", true); }},
        {"unsubscribe", [](void *h) { return qx_subscribe(h, "t", false); }},
        {"lock", [](void *h) { return qx_lock_table(h, "t"); }},
    };
    for (auto &kind : kinds)
        for (auto &c : codes) {
            d().set_handler([&](const Received &) { return Reply::with_code(c.first); });
            EXPECT_EQ(kind.second(h), c.second) << kind.first << " code " << c.first;
        }
}

TEST_F(ApiRequests, FieldInformationOutputs)
{
    d().put("dev", 0, "mode", QX_enum_TYPE, text("a,b,c")); // maxlen 5 = the extra bytes
    // The last argument is the maximum length that the daemon reports for the field.
    d().put("dev", 0, "count", QX_uint32_TYPE, image(uint32_t(3)), 4);
    // The reported maximum is far larger than the one byte stored, which shows that it is passed
    // on as a number and not derived from the value.
    d().put("dev", 0, "huge", QX_string_TYPE, text("x"), 10000);
    // The argument after the maximum length is the field number, 44, which the rows below use to
    // find this field without its name.
    d().put("dev", 2, "speed", QX_uint64_TYPE, image(uint64_t(9)), 8, 44);

    struct Row {
        const char *what;
        Call call;
        qx_error expect;
        int type;
        uint32_t maxlen;
        Bytes xtra;       // first bytes of the extra-data buffer
        const char *name; // the name buffer afterwards; null: untouched
    };
    // The calls in the rows write to these shared variables by reference, so the loop has to reset
    // them before each row.
    int type;
    uint32_t maxlen;
    uint8_t xtra[16];
    char name[16];
    char *x = reinterpret_cast<char *>(xtra);
    const uint8_t A = 0xAA;
    const char *untouched = nullptr;
    // The extra buffer is written only if it is larger than maxlen. For "mode" 8 > 5 gives five
    // bytes and three zeros, while 5 > 5 fails and nothing is touched; a missing field has maxlen
    // 0, so all 16 bytes become zero. The name is cut to leave room for its terminator: a length
    // of 3 turns "speed" into "sp", 1 leaves an empty string, and 0 writes nothing.
    const std::vector<Row> rows = {
        {"enum: extra bytes then zeros",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 0, "mode", &type, &maxlen, x, 8); },
         QX_OK,
         QX_enum_TYPE,
         5,
         {'a', ',', 'b', ',', 'c', 0, 0, 0, A},
         untouched},
        {"extra buffer no larger than maxlen: untouched",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 0, "mode", &type, &maxlen, x, 5); },
         QX_OK,
         QX_enum_TYPE,
         5,
         {A, A, A, A, A, A},
         untouched},
        {"non-enum: zeros when maxlen is smaller",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 0, "count", &type, &maxlen, x, 8); },
         QX_OK,
         QX_uint32_TYPE,
         4,
         {0, 0, 0, 0, 0, 0, 0, 0, A},
         untouched},
        {"maxlen above the value area",
         [&](void *h) { return qx_get_fieldinfo(h, "dev", 0, "huge", &type, &maxlen, x, 16); },
         QX_OK,
         QX_string_TYPE,
         10000,
         {A, A, A, A},
         untouched},
        {"by number 300 = 44, name returned",
         [&](void *h) {
             return qx_get_fieldinfo_byindex(h, "dev", 2, 300, &type, &maxlen, name, 16, nullptr, 0);
         },
         QX_OK,
         QX_uint64_TYPE,
         8,
         {A},
         "speed"},
        {"name cut to namelen - 1",
         [&](void *h) {
             return qx_get_fieldinfo_byindex(h, "dev", 2, 44, &type, &maxlen, name, 3, nullptr, 0);
         },
         QX_OK,
         QX_uint64_TYPE,
         8,
         {A},
         "sp"},
        {"namelen 1: empty name",
         [&](void *h) {
             return qx_get_fieldinfo_byindex(h, "dev", 2, 44, &type, &maxlen, name, 1, nullptr, 0);
         },
         QX_OK,
         QX_uint64_TYPE,
         8,
         {A},
         ""},
        {"namelen 0: untouched",
         [&](void *h) {
             return qx_get_fieldinfo_byindex(h, "dev", 2, 44, &type, &maxlen, name, 0, nullptr, 0);
         },
         QX_OK,
         QX_uint64_TYPE,
         8,
         {A},
         untouched},
        {"not found still writes type and maxlen",
         [&](void *h) { return qx_get_fieldinfo_byindex(h, "dev", 2, 45, &type, &maxlen, name, 16, x, 16); },
         QX_NOSUCH_ITEM,
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // No row expects a maxlen of 77, and the not-found row expects 0 for both outputs, so a
        // call that failed to write them would be noticed.
        type = 77;
        maxlen = 77;
        memset(xtra, A, sizeof xtra);
        memset(name, A, sizeof name);
        // Keeps the buffer a valid C string even if the call writes nothing, so that EXPECT_STREQ
        // cannot run past its end.
        name[sizeof name - 1] = '\0';
        EXPECT_EQ(r.call(h), r.expect);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(maxlen, r.maxlen);
        EXPECT_EQ(hex(Bytes(xtra, xtra + r.xtra.size())), hex(r.xtra));
        // For an untouched name the first byte is enough, since even an empty name would put a
        // zero there. The cast is needed because plain char may be signed, and 0xAA would then
        // compare as a negative number.
        if (r.name)
            EXPECT_STREQ(name, r.name);
        else
            EXPECT_EQ(uint8_t(name[0]), A);
    }
}
