// SPDX-License-Identifier: MIT
// qxd's schema, end to end: signed types, per-row defaults, ranges, strict
// UTF-8, and schemas refused with the place of the fault named.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"

using namespace qxtest;
using nlohmann::json;

namespace
{

// Shared by the tests on one good schema, whose expected values come from it, so a bound or
// default changed here must change there too. The "defaults" lists are shorter than the three
// rows, which leaves rows that fall back to "default" or to zero. Fields pct and big need a
// "default" because 0 lies outside their ranges and a schema without one is refused; temp, wide
// and gain have 0 inside theirs.
const char *const schema = R"({
  "tables": [
    { "name": "ifs", "rows": 3, "fields": [
        { "name": "name",   "type": "ascii",  "max": 15, "defaults": ["eth0", "eth1"] },
        { "name": "metric", "type": "int32",  "default": -1, "defaults": [-5] },
        { "name": "offset", "type": "int64",  "default": -9223372036854775808 },
        { "name": "pct",    "type": "uint32", "range": [1, 100], "default": 50 },
        { "name": "temp",   "type": "int32",  "range": [-40, 125], "defaults": [-40, 125] },
        { "name": "big",    "type": "uint64", "range": [10, 18446744073709551615], "default": 10 },
        { "name": "wide",   "type": "int64",  "range": [-9223372036854775808, 0] },
        { "name": "gain",   "type": "float",  "range": [-1.5, 2.5] },
        { "name": "label",  "type": "string", "max": 16 } ] }
  ]
})";

class QxdSchema : public testing::Test
{
  protected:
    // gtest builds a new fixture for each test, so each starts in its own directory. As a member
    // it also outlives the Daemon and the handles that a test body declares.
    TempDir dir;
};

TEST_F(QxdSchema, SignedTypesTravelAsTheProtocolsIntegersAndAreSavedAsSignedDecimals)
{
    // The third argument gives the daemon a state file, which the later part of this test reads
    // and edits. Tests that leave it out run without one.
    Daemon d(dir, schema, true);
    // A fatal assertion inside start() returns only from start(). The macro ends the test as well,
    // so nothing below talks to a daemon that never came up.
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        // The inner block ends the life of both clients before the daemon is stopped.
        RawClient raw(d.socket());
        // Row 1 is past the one-entry "defaults" list of metric, so the value expected is the
        // field's own default, -1, and not -5.
        auto got = exchange(raw, request(TOLK_GET, "ifs", 1, "metric", 7));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, QX_uint32_TYPE) << "the wire has no signed type codes";
        // The length is checked before the copy, so memcpy cannot read past the value, and copying
        // asks nothing of the buffer's alignment. Four bytes of 0xFF, an unsigned 4294967295 on
        // the wire, are -1 when read as int32_t.
        int32_t wire = 0;
        ASSERT_EQ(got.back().value_len, sizeof wire);
        std::memcpy(&wire, got.back().value, sizeof wire);
        EXPECT_EQ(wire, -1);

        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        // Both start at values the checks below reject, so a call that returned QX_OK without
        // filling them in would be noticed.
        int type = -1;
        uint32_t maxlen = 0;
        ASSERT_EQ(qx_get_fieldinfo(c.h, "ifs", 0, "offset", &type, &maxlen, nullptr, 0), QX_OK);
        EXPECT_EQ(type, QX_uint64_TYPE);
        EXPECT_EQ(maxlen, 8u);
        int32_t i = 0;
        int64_t i64 = 0;
        EXPECT_EQ(qx_get_int(c.h, "ifs", 0, "metric", &i), QX_OK);
        EXPECT_EQ(i, -5) << "row 0 has its own default";
        // The least int64 has no positive counterpart and needs all 64 bits, so a default that
        // passed through a narrower or a floating type on its way could show up here.
        EXPECT_EQ(qx_get_int64(c.h, "ifs", 2, "offset", &i64), QX_OK);
        EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
        ASSERT_EQ(qx_set_int(c.h, "ifs", 2, "metric", -7), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    json doc = json::parse(read_file(d.state_path()));
    // The text is compared, not the number, because the sign is the point: the same four bytes
    // taken as unsigned would have been written as 4294967289.
    EXPECT_EQ(doc["tables"]["ifs"][2]["metric"].dump(), "-7");
    EXPECT_EQ(doc["tables"]["ifs"][2]["offset"].dump(), "-9223372036854775808");
    // The file records the schema's type names, although the wire reports both fields as unsigned.
    // This is what lets a later start tell how a saved number is meant.
    EXPECT_EQ(doc["types"]["ifs"]["metric"], "int32");
    EXPECT_EQ(doc["types"]["ifs"]["offset"], "int64");

    // Saved under the unsigned name of the same width, the bytes read on.
    doc["tables"]["ifs"][2]["metric"] = 4294967294u;
    // 4294967294 is 2^32 - 2, so its 32 bits read as int32 give the -2 checked below. The type
    // must change together with the number: under "int32" the same number is refused, as the end
    // of this test shows.
    doc["types"]["ifs"]["metric"] = "uint32";
    write_file(d.state_path(), doc.dump());
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        int32_t i = 0;
        EXPECT_EQ(qx_get_int(c.h, "ifs", 2, "metric", &i), QX_OK);
        EXPECT_EQ(i, -2);
    }
    EXPECT_EQ(d.stop(), 0);
    // A signed field's saved number outside its range is damage.
    doc["types"]["ifs"]["metric"] = "int32";
    // Only the type name goes back to int32 and the number stays 4294967294, above the int32
    // maximum of 2147483647. The daemon has been stopped first, so it cannot write over the edited
    // file.
    write_file(d.state_path(), doc.dump());
    // A refused start is expected, so the program is run to its end for its exit status and error
    // text. Daemon::start() is for a daemon that comes up.
    RunResult r = run_tool(dir, qxd_path,
                           {"--socket", d.socket(), "--schema", d.schema_path(), "--state", d.state_path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ifs[2].metric: 4294967294 does not read as type int32 (out of range)"),
              std::string::npos)
        << r.err;
}

TEST_F(QxdSchema, EachRowStartsFromItsOwnDefault)
{
    Daemon d(dir, schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // The lists of name and temp hold two entries each, so row 2 gets the empty text and 0. The
    // list of metric holds one, so rows 1 and 2 both get the field's "default" of -1.
    const char *names[] = {"eth0", "eth1", ""};
    const int32_t temps[] = {-40, 125, 0};
    const int32_t metrics[] = {-5, -1, -1};
    for (unsigned row = 0; row < 3; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        char name[16];
        // No row expects 1 in either field, so a get that left its output alone would fail the
        // comparison.
        int32_t temp = 1, metric = 1;
        ASSERT_EQ(qx_get_ascii(c.h, "ifs", row, "name", name, sizeof name), QX_OK);
        EXPECT_STREQ(name, names[row]);
        ASSERT_EQ(qx_get_int(c.h, "ifs", row, "temp", &temp), QX_OK);
        EXPECT_EQ(temp, temps[row]) << "past the list, the field's default (0 here)";
        ASSERT_EQ(qx_get_int(c.h, "ifs", row, "metric", &metric), QX_OK);
        EXPECT_EQ(metric, metrics[row]);
    }
}

TEST_F(QxdSchema, RangesAreEnforcedAtSetTime)
{
    Daemon d(dir, schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // A plain copy of the handle for the lambdas below to capture; c still owns it and must live
    // until the last of them has run.
    void *h = c.h;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The order matters: the checks after the loop expect the last accepted values, 100 for pct
    // and 2.5 for gain, and refused sets follow both. For each bounded side the bound itself must
    // pass and its neighbour fail, so a check that is off by one shows. NaN has a row of its own
    // because comparing it with either bound is false, so a test for "below or above" alone would
    // let it through.
    const struct {
        const char *what;
        // Wrapping each call delays it until the loop runs it, and lets setters with different
        // argument types share one table.
        std::function<qx_error()> set;
        // Two rows pass -1 through a signed setter with opposite results. For pct it becomes
        // 4294967295, far above 100, and is refused; for big it becomes 18446744073709551615,
        // exactly the high bound, and is taken. The float neighbour, about 2.5000002, shows that
        // the bound has no tolerance.
        qx_error want;
    } cases[] = {
        {"uint32 below", [&] { return qx_set_uint(h, "ifs", 0, "pct", 0); }, QX_ENCODING},
        {"uint32 low bound", [&] { return qx_set_uint(h, "ifs", 0, "pct", 1); }, QX_OK},
        {"uint32 high bound", [&] { return qx_set_uint(h, "ifs", 0, "pct", 100); }, QX_OK},
        {"uint32 above", [&] { return qx_set_uint(h, "ifs", 0, "pct", 101); }, QX_ENCODING},
        {"uint32 compared unsigned", [&] { return qx_set_int(h, "ifs", 0, "pct", -1); }, QX_ENCODING},
        {"int32 below", [&] { return qx_set_int(h, "ifs", 0, "temp", -41); }, QX_ENCODING},
        {"int32 low bound", [&] { return qx_set_int(h, "ifs", 0, "temp", -40); }, QX_OK},
        {"int32 high bound", [&] { return qx_set_int(h, "ifs", 0, "temp", 125); }, QX_OK},
        {"int32 above", [&] { return qx_set_int(h, "ifs", 0, "temp", 126); }, QX_ENCODING},
        {"uint64 below", [&] { return qx_set_int64(h, "ifs", 0, "big", 9); }, QX_ENCODING},
        {"uint64 at its maximum", [&] { return qx_set_int64(h, "ifs", 0, "big", -1); }, QX_OK},
        {"int64 at its minimum", [&] { return qx_set_int64(h, "ifs", 0, "wide", INT64_MIN); }, QX_OK},
        {"int64 above", [&] { return qx_set_int64(h, "ifs", 0, "wide", 1); }, QX_ENCODING},
        {"float low bound", [&] { return qx_set_float(h, "ifs", 0, "gain", -1.5f); }, QX_OK},
        {"float high bound", [&] { return qx_set_float(h, "ifs", 0, "gain", 2.5f); }, QX_OK},
        {"float just above", [&] { return qx_set_float(h, "ifs", 0, "gain", std::nextafter(2.5f, 3.0f)); },
         QX_ENCODING},
        {"float NaN", [&] { return qx_set_float(h, "ifs", 0, "gain", nan); }, QX_ENCODING},
        {"float minus infinity", [&] { return qx_set_float(h, "ifs", 0, "gain", -inf); }, QX_ENCODING},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.set(), k.want) << k.what;

    uint32_t pct = 0;
    float gain = 0;
    // The refused 101 and -1 came after the accepted 100, and the refused neighbour, NaN and
    // infinity after 2.5. Reading the earlier values back proves that a refusal leaves the stored
    // value in place.
    EXPECT_EQ(qx_get_uint(h, "ifs", 0, "pct", &pct), QX_OK);
    EXPECT_EQ(pct, 100u) << "refused sets changed nothing";
    EXPECT_EQ(qx_get_float(h, "ifs", 0, "gain", &gain), QX_OK);
    EXPECT_EQ(gain, 2.5f);
    EXPECT_NE(d.log().find("set ifs[0].pct refused (ENCODING): 101 is outside the field's range [1, 100]"),
              std::string::npos)
        << d.log();
}

// RFC 3629: every form the library's structural check lets through but
// UTF-8 forbids is refused, and the edges of what it allows pass.
TEST_F(QxdSchema, StringFieldsTakeOnlyStrictUtf8)
{
    Daemon d(dir, schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // Accepted rows sit on the edges of each length, such as U+07FF, the last in two bytes, and
    // U+0800, the first in three. Refused rows decode to something forbidden: C0 AF carries 0x2F,
    // which fits one byte; ED A0 80 gives U+D800; F4 90 80 80 gives U+110000. Every text is at
    // most 16 bytes, the field's maximum, so length is never the reason for a refusal.
    const struct {
        const char *bytes;
        const char *fault; // null: accepted
    } cases[] = {
        {"plain ASCII", nullptr},
        {"\x01\x1f", nullptr},
        {"\xc2\x80", nullptr},         // U+0080
        {"\xdf\xbf", nullptr},         // U+07FF
        {"\xe0\xa0\x80", nullptr},     // U+0800
        {"\xed\x9f\xbf", nullptr},     // U+D7FF
        {"\xee\x80\x80", nullptr},     // U+E000
        {"\xef\xbf\xbf", nullptr},     // U+FFFF
        {"\xf0\x90\x80\x80", nullptr}, // U+10000
        {"\xf4\x8f\xbf\xbf", nullptr}, // U+10FFFF
        {"\xc0\xaf", "an over-long form at byte 0"},
        {"ab\xc1\xbf", "an over-long form at byte 2"},
        {"\xe0\x80\xaf", "an over-long form"},
        {"\xf0\x80\x80\xaf", "an over-long form"},
        {"\xed\xa0\x80", "an encoded UTF-16 surrogate"},
        {"\xed\xbf\xbf", "an encoded UTF-16 surrogate"},
        {"\xf4\x90\x80\x80", "a code point above U+10FFFF"},
        {"\xf7\xbf\xbf\xbf", "a code point above U+10FFFF"},
        {"\xf8\x88\x80\x80\x80", "a five- or six-byte form"},
        {"\xfc\x84\x80\x80\x80\x80", "a five- or six-byte form"},
        {"\x80", "a continuation byte where a character should start"},
        {"\xfe", "a byte that UTF-8 never uses"},
        {"\xe2\x82", "a sequence cut short"},
        {"a\xc3\x41", "a lead byte without its continuation bytes at byte 1"},
    };
    for (const auto &k : cases) {
        // The trace shows the bytes in hex, since many of them cannot be printed.
        SCOPED_TRACE(hex(std::vector<uint8_t>(k.bytes, k.bytes + std::strlen(k.bytes))));
        EXPECT_EQ(qx_set_string(c.h, "ifs", 1, "label", k.bytes), k.fault ? QX_ENCODING : QX_OK);
        if (!k.fault)
            continue;
        // The log is polled rather than read once. The fault is searched for as the start of the
        // message, so rows that give no byte position match too.
        EXPECT_TRUE(wait_until([&] {
            return d.log().find(std::string("refused (ENCODING): not UTF-8: ") + k.fault) !=
                   std::string::npos;
        })) << d.log();
    }
}

// What a hand-edited or older state file holds against the field's rules
// now: dropped with a line, the default used.
TEST_F(QxdSchema, SavedValuesAgainstTheRulesAreDroppedWithALine)
{
    Daemon d(dir, schema, true);
    // Lone surrogate bytes cannot stand in JSON text, so the label is given in the file's hex
    // form. All three pct values miss the range [1, 100], which lets one fault repeat across rows.
    // There is no "types" entry, and the file must load without it.
    write_file(d.state_path(), R"({"qxd-state": 2, "tables": {"ifs": [
        {"label": {"hex": "eda080"}, "pct": 0, "gain": 7.5},
        {"pct": 200}, {"pct": 300}]}})");
    ASSERT_NO_FATAL_FAILURE(d.start());
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // A nonempty start value, so that the empty label below proves the default was really read.
    char label[16] = "x";
    uint32_t pct = 0;
    EXPECT_EQ(qx_get_string(c.h, "ifs", 0, "label", label, sizeof label), QX_OK);
    EXPECT_STREQ(label, "");
    EXPECT_EQ(qx_get_uint(c.h, "ifs", 2, "pct", &pct), QX_OK);
    // Row 2 held 300, so 50 can only be the schema's default, not the saved number cut to the
    // nearest bound.
    EXPECT_EQ(pct, 50u);
    std::string log = d.log();
    // Three fields are at fault, and each gets one line however many rows share the fault: row 0
    // of pct is quoted, and rows 1 and 2 are counted as "2 more like it".
    for (const char *line : {"ifs[0].label: the saved value no longer fits the field (not UTF-8: an encoded "
                             "UTF-16 surrogate at byte 0)",
                             "ifs[0].pct: the saved value no longer fits the field (0 is outside the field's "
                             "range [1, 100]); the "
                             "default is used (and 2 more like it)",
                             "ifs[0].gain: the saved value no longer fits the field (7.5 is outside the "
                             "field's range [-1.5, 2.5])"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(QxdSchema, BadSchemasAreRefusedWithThePlaceNamed)
{
    // Wraps one or more field objects, separated by commas, in a table of two rows. So the first
    // field given is always tables[0].fields[0], and a "defaults" list of three is one too many.
    auto field = [](const std::string &f) {
        return R"({"tables":[{"name":"t","rows":2,"fields":[)" + f + "]}]}";
    };
    const struct {
        const char *what;
        // A std::string, because field() returns a temporary whose text would be gone by the time
        // the loop used a pointer to it.
        std::string schema;
        // A fragment of the expected message, often with the place at its front. Repeated keys
        // need their own rows because a parsed JSON object holds one value per key and no longer
        // shows the repetition. The int64 row is one below the least int64 and is reported as not
        // an integer, unlike the int32 row, which is out of range.
        const char *report;
    } cases[] = {
        {"a key twice at the top",
         R"({"tables":[],"tables":[{"name":"t","fields":[{"name":"x","type":"bool"}]}]})",
         "top level: the key \"tables\" appears twice"},
        {"a table's name twice",
         R"({"tables":[{"name":"a","name":"b","fields":[{"name":"x","type":"bool"}]}]})",
         "tables[0]: the key \"name\" appears twice"},
        {"a field's type twice",
         field(R"({"name":"x","type":"bool"},{"name":"y","type":"bool","type":"float"})"),
         "tables[0].fields[1]: the key \"type\" appears twice"},
        {"a key twice inside a comment", field(R"({"name":"x","type":"bool","comment":{"a":1,"a":2}})"),
         "tables[0].fields[0].comment: the key \"a\" appears twice"},
        {"qxd's own prefix", R"({"tables":[{"name":"qxd.fields","fields":[{"name":"x","type":"bool"}]}]})",
         "tables[0]: table names starting with \"qxd.\" are qxd's own"},
        {"int32 default too large", field(R"({"name":"x","type":"int32","default":2147483648})"),
         "2147483648 is out of range for an int32 field"},
        {"int64 default too small", field(R"({"name":"x","type":"int64","default":-9223372036854775809})"),
         "must be an integer"},
        {"range on a text", field(R"({"name":"x","type":"ascii","max":4,"range":[1,2]})"),
         "(x).range: only number fields take \"range\"; an ascii field has none"},
        {"range of one number", field(R"({"name":"x","type":"uint32","range":[1]})"),
         "(x).range: must be a list of two numbers, [low, high]"},
        {"range upside down", field(R"({"name":"x","type":"int32","range":[5,-5],"default":0})"),
         "the low bound 5 is above the high bound -5"},
        {"unsigned range below 0", field(R"({"name":"x","type":"uint64","range":[-1,5]})"),
         "-1 is below 0, the least a uint64 field holds"},
        {"float range not numbers", field(R"({"name":"x","type":"float","range":["a",1]})"),
         "the low bound of a float field must be a number"},
        {"default outside the range", field(R"({"name":"x","type":"uint32","range":[1,9],"default":10})"),
         "(x).default: not a valid value for this field: 10 is outside the field's range [1, 9]"},
        {"no default, and 0 outside the range", field(R"({"name":"x","type":"float","range":[1,9]})"),
         "0, the default when none is given, is outside \"range\"; give a \"default\""},
        {"a default per row, more than rows", field(R"({"name":"x","type":"uint32","defaults":[1,2,3]})"),
         "(x).defaults: must be a list of 1 to 2 values"},
        {"a default per row of the wrong type", field(R"({"name":"x","type":"bool","defaults":[true,"no"]})"),
         "(x).defaults[1]: the default of a bool field must be true or false"},
        {"a default per row outside the range",
         field(R"({"name":"x","type":"int32","range":[0,1],"defaults":[0,2]})"),
         "(x).defaults[1]: not a valid value for this field: 2 is outside"},
        {"persist not a boolean", field(R"({"name":"x","type":"bool","persist":"no"})"),
         "(x).persist: must be true or false"},
        {"a signed type's name misspelt", field(R"({"name":"x","type":"sint32"})"),
         "unknown type \"sint32\" (expected bool, uint32, uint64, int32, int64, float, ascii, string, enum, "
         "mac, "
         "ipv4 or ipv6)"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::string path = dir.file("bad.json");
        write_file(path, k.schema);
        RunResult r = run_tool(dir, qxd_path, {"--socket", dir.file("run/sock"), "--schema", path});
        EXPECT_EQ(r.status, 1);
        // The file's path and the fault are looked for separately, so the text between them may
        // differ from case to case.
        EXPECT_NE(r.err.find("schema error: " + path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(k.report), std::string::npos) << r.err;
    }
}

} // namespace
