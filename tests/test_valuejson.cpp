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

} // namespace
