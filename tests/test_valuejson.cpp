// SPDX-License-Identifier: MIT
// The JSON forms of values that qxd's state file holds: every value comes
// back with the same bits after a trip through JSON text.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qxlib/qxapi.h"
#include "valuejson.h"
#include "valuetext.h"

namespace
{

using nlohmann::ordered_json;

// Value bytes through their JSON form, as JSON text, and back.
testing::AssertionResult round_trips(int type, const std::vector<uint8_t> &v)
{
    std::string file = qxtools::value_to_json(type, v.data(), v.size()).dump();
    std::string text, why;
    std::vector<uint8_t> back;
    if (!qxtools::json_to_text(ordered_json::parse(file), text))
        return testing::AssertionFailure() << file << " stands for no text";
    if (!qxtools::parse_value(type, text, back, why))
        return testing::AssertionFailure() << file << " read as \"" << text << "\": " << why;
    if (back != v)
        return testing::AssertionFailure() << file << " came back as other bytes";
    return testing::AssertionSuccess();
}

template <typename T> std::vector<uint8_t> bytes_of(T x)
{
    std::vector<uint8_t> v(sizeof x);
    std::memcpy(v.data(), &x, sizeof x);
    return v;
}

// Floats go through a double on the way (the JSON reader's number); a
// second rounding there would move some of them by one step.
TEST(ValueJson, EveryFiniteFloatComesBackWithItsBits)
{
    const float edges[] = {
        0.0f,
        -0.0f,
        0.1f,
        -0.15625f,
        1.0f / 3,
        16777217.0f,
        1e10f,
        3.0e-39f,
        std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::max(),
    };
    for (float f : edges)
        EXPECT_TRUE(round_trips(QX_float_TYPE, bytes_of(f))) << f;
    // 65536 bit patterns spread over every sign, exponent and mantissa: an
    // odd step never repeats one.
    constexpr uint32_t step = 0x9e3779b9u;
    int failures = 0;
    for (uint32_t bits = step, i = 0; i < 65536; ++i, bits += step) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f))
            continue;
        testing::AssertionResult r = round_trips(QX_float_TYPE, bytes_of(f));
        if (!r && ++failures <= 5)
            ADD_FAILURE() << "bits 0x" << std::hex << bits << ": " << r.message();
    }
    EXPECT_EQ(failures, 0);
}

TEST(ValueJson, NumbersAreJsonNumbersAtTheirLimits)
{
    const struct {
        int type;
        std::vector<uint8_t> value;
        const char *json;
    } cases[] = {
        {QX_uint32_TYPE, bytes_of(uint32_t{0xFFFFFFFF}), "4294967295"},
        {QX_uint64_TYPE, bytes_of(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {QX_uint64_TYPE, bytes_of(uint64_t{1} << 63), "9223372036854775808"},
        {QX_bool_TYPE, {1}, "true"},
        {QX_float_TYPE, bytes_of(2.0f), "2.0"},
        {QX_float_TYPE, bytes_of(0.1f), "0.1"},
        {QX_float_TYPE, bytes_of(-std::numeric_limits<float>::infinity()), "\"-inf\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(qxtools::value_to_json(c.type, c.value.data(), c.value.size()).dump(), c.json);
        EXPECT_TRUE(round_trips(c.type, c.value));
    }
}

// The state file is written straight from the bytes (append_json), not
// through a JSON tree; what it writes must read back the same, and mean what
// the tree's form means.
TEST(ValueJson, TextWrittenStraightFromTheBytesReadsBackTheSame)
{
    auto text = [](const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s)); };
    struct Case {
        int type;
        std::vector<uint8_t> value;
        const char *written; // null: not checked
    };
    std::vector<Case> cases = {
        {QX_bool_TYPE, {0}, "false"},
        {QX_uint32_TYPE, bytes_of(uint32_t{0xFFFFFFFF}), "4294967295"},
        {QX_uint64_TYPE, bytes_of(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {qxtools::kInt32Type, bytes_of(std::numeric_limits<int32_t>::min()), "-2147483648"},
        {qxtools::kInt32Type, bytes_of(int32_t{-1}), "-1"},
        {qxtools::kInt64Type, bytes_of(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {qxtools::kInt64Type, bytes_of(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {QX_float_TYPE, bytes_of(2.0f), "2.0"},
        {QX_float_TYPE, bytes_of(-0.0f), "-0.0"},
        {QX_float_TYPE, bytes_of(1e10f), "1e+10"},
        {QX_float_TYPE, bytes_of(std::numeric_limits<float>::quiet_NaN()), "\"nan\""},
        {QX_string_TYPE, text("say \"hi\"\\ \x01\n\x1f Gr\xc3\xbc\xc3\x9f"),
         "\"say \\\"hi\\\"\\\\ \\u0001\\u000a\\u001f Gr\xc3\xbc\xc3\x9f\""},
        {QX_asciistring_TYPE, text(""), "\"\""},
        {QX_mac_TYPE, {2, 0x11, 0x22, 0xaa, 0xbb, 0xcc}, "\"02:11:22:aa:bb:cc\""},
        {QX_ipv4_TYPE, {192, 168, 7, 1}, "\"192.168.7.1\""},
    };
    constexpr uint32_t step = 0x9e3779b9u;
    for (uint32_t bits = step, i = 0; i < 4096; ++i, bits += step) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        cases.push_back({QX_float_TYPE, bytes_of(f), nullptr});
    }
    for (const Case &c : cases) {
        std::string out;
        qxtools::append_json(out, c.type, c.value.data(), c.value.size());
        SCOPED_TRACE(out);
        if (c.written) {
            EXPECT_EQ(out, c.written);
        }
        ordered_json back = ordered_json::parse(out);
        EXPECT_EQ(back, qxtools::value_to_json(c.type, c.value.data(), c.value.size()));
        std::string t, why;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(qxtools::json_to_text(back, t));
        ASSERT_TRUE(qxtools::parse_value(c.type, t, bytes, why)) << why;
        float f = 0;
        if (c.type == QX_float_TYPE)
            std::memcpy(&f, c.value.data(), sizeof f);
        // A NaN comes back as this machine's NaN, not with its bits.
        if (!std::isnan(f)) {
            EXPECT_EQ(bytes, c.value);
        }
    }
}

} // namespace
