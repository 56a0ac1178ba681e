// SPDX-License-Identifier: MIT
// Typed values, their errors and field information (qxlib/qx/value.hpp,
// qxlib/qx/result.hpp) against the reference daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fixture.h"

using cpplayer::CppLayer;
using ::testing::ElementsAre;

namespace
{

// Writes typed values to a daemon through qx::client and reads them back, checking which C++ type
// goes with which field type, which error code a refused call gives, and what the field
// information says. The clients come from the open() of the CppLayer fixture. round_trip carries
// the cases whose type is fixed at compile time, while the last test follows the same set-then-get
// path with a type looked up at run time. Calls within a test build on each other: several checks
// read what an earlier set left in the field.
template <class T>
void round_trip(qx::client &c, const char *table, unsigned row, const char *field, const T &value)
{
    SCOPED_TRACE(std::string(table) + "." + field);
    auto s = c.set(table, row, field, value);
    // A failed ASSERT returns from this helper only: the get is skipped, but the calling test goes
    // on with its next field.
    ASSERT_TRUE(s) << s.message();
    auto g = c.get<T>(table, row, field);
    ASSERT_TRUE(g) << g.message();
    EXPECT_TRUE(*g == value);
}

TEST_F(CppLayer, EveryValueTypeRoundTrips)
{
    qx::client c = open();
    round_trip(c, "system", 0, "hostname", qx::ascii_string("edge-1"));
    round_trip(c, "system", 0, "description", std::string("Küche, 1. Stock"));
    round_trip(c, "system", 0, "log_level", qx::enum_string("debug"));
    round_trip(c, "system", 0, "maintenance", true);
    // 37.25 is 149/4 and so exact in binary, which lets round_trip compare with == and no
    // tolerance.
    round_trip(c, "system", 0, "temperature", 37.25f);
    // 4000000000 is above the int32 maximum of 2147483647, so the top bit is in use. The explicit
    // template argument, here and in the next three calls, fixes the width and sign instead of
    // leaving them to the literal.
    round_trip<std::uint32_t>(c, "system", 0, "boot_count", 4000000000u);
    round_trip<std::int32_t>(c, "system", 0, "boot_count", -2);
    round_trip<std::uint64_t>(c, "system", 0, "uptime", 0xfffffffffffffff0u);
    round_trip<std::int64_t>(c, "system", 0, "uptime", -5);
    round_trip(c, "interfaces", 2, "mac", qx::mac_address(0x02, 0x00, 0x5e, 0x10, 0xaa, 0xff));
    round_trip(c, "interfaces", 2, "address", qx::ipv4_address(10, 1, 2, 3));
    round_trip(c, "interfaces", 3, "address6", *qx::ipv6_address::parse("2001:db8::7"));

    // Signed and unsigned share the wire type, as in the C API.
    EXPECT_EQ(c.get<std::uint32_t>("system", 0, "boot_count").value_or(0), 4294967294u);
    // The last set left -5 in uptime, which reads unsigned as 2^64 - 5. In the same way the -2 in
    // boot_count reads as 2^32 - 2 = 4294967294.
    EXPECT_EQ(c.get<std::uint64_t>("system", 0, "uptime").value_or(0), 0xfffffffffffffffbu);

    // UTF-8 texts also from a C string and a view, up to 4096 bytes of them.
    ASSERT_TRUE(c.set("wifi", 1, "ssid", "qx-5g"));
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or(""), "qx-5g");
    // The view ends in the middle of a longer literal, with an 'e' and no NUL after its 8
    // characters. Only a set that goes by the view's length stores "qx-5g-gu".
    ASSERT_TRUE(c.set("wifi", 1, "ssid", std::string_view("qx-5g-guest-network").substr(0, 8)));
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or(""), "qx-5g-gu");
    ASSERT_TRUE(c.set("wifi", 1, "ssid", ""));
    // The fallback is "x" because the expected text is empty: a failed get would otherwise look
    // like success.
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or("x"), "");
}

TEST_F(CppLayer, ErrorsCarryTheLibrarysCodeAndText)
{
    qx::client c = open();

    // The field exists but holds a text, so asking for a number is a type error and not a missing
    // item.
    auto wrong = c.get<std::uint32_t>("system", 0, "hostname");
    EXPECT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), QX_WRONG_TYPE);
    EXPECT_STREQ(wrong.message(), "Incorrect type");
    EXPECT_EQ(wrong.value_or(7u), 7u);

    EXPECT_EQ(c.get<bool>("system", 0, "nosuch").error(), QX_NOSUCH_ITEM);
    // A row that does not exist gives the same code as an unknown field name.
    EXPECT_EQ(c.get<bool>("wifi", 7, "enabled").error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(c.set("system", 0, "log_level", qx::enum_string("verbose")).error(), QX_ENCODING);
    EXPECT_EQ(c.set("system", 0, "hostname", qx::ascii_string(std::string(33, 'x'))).error(), QX_TOO_LONG);
    EXPECT_EQ(c.get<bool>(nullptr, 0, "maintenance").error(), QX_INVALID_INPUT);
    // The cast gives the null pointer the type of a C string, so the call takes the same route as
    // a text literal.
    EXPECT_EQ(c.set("system", 0, "description", static_cast<const char *>(nullptr)).error(),
              QX_INVALID_INPUT);

    // A NUL inside a text would cut it short on the wire: refused, nothing sent.
    ASSERT_TRUE(c.set("system", 0, "description", "before"));
    // The length 3 is needed: built from the literal alone, the string would end at the NUL and be
    // a valid "a".
    EXPECT_EQ(c.set("system", 0, "description", std::string("a\0b", 3)).error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.get<std::string>("system", 0, "description").value_or(""), "before");

    // Empty, moved-from and unreachable clients.
    qx::client moved = std::move(c);
    // Using c after the move is deliberate: a moved-from client must answer with an error, just as
    // the closed one does below.
    EXPECT_EQ(c.get<bool>("system", 0, "maintenance").error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.lock("system").error(), QX_INVALID_INPUT);
    EXPECT_TRUE(moved.get<bool>("system", 0, "maintenance"));
    moved.close();
    EXPECT_EQ(moved.subscribe("system").error(), QX_INVALID_INPUT);
    // Nothing listens on this path. That is reported as QX_SHUTDOWN, which tells it apart from the
    // QX_INVALID_INPUT of a client without a connection.
    EXPECT_EQ(qx::client::open(dir_.file("nothing")).error(), QX_SHUTDOWN);
}

TEST_F(CppLayer, FieldInfoByNameAndByNumber)
{
    qx::client c = open();

    auto security = c.info("wifi", 0, "security");
    ASSERT_TRUE(security) << security.message();
    EXPECT_EQ(security->name, "security");
    EXPECT_EQ(security->type, QX_enum_TYPE);
    // For an enum field the maximum length equals the size of extra; the text field further down
    // has a limit of 32 and an empty extra.
    EXPECT_EQ(security->max_length, security->extra.size());
    EXPECT_THAT(security->enum_values(), ElementsAre("open", "wpa2-psk", "wpa3-sae"));

    // Field numbers count from 0, so 2 is the third field and must match the lookup by name.
    auto third = c.info_by_index("wifi", 0, 2);
    ASSERT_TRUE(third) << third.message();
    EXPECT_EQ(third->name, "security");
    EXPECT_EQ(third->extra, security->extra);

    auto ssid = c.info("wifi", 1, "ssid");
    ASSERT_TRUE(ssid) << ssid.message();
    EXPECT_EQ(ssid->type, QX_string_TYPE);
    EXPECT_EQ(ssid->max_length, 32u);
    EXPECT_TRUE(ssid->extra.empty());

    auto first = c.info_by_index("interfaces", 3, 0);
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(first->name, "name");
    EXPECT_EQ(first->type, qx::wire_type<qx::ascii_string>);

    EXPECT_EQ(c.info("wifi", 0, "nosuch").error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(c.info_by_index("wifi", 0, 200).error(), QX_NOSUCH_ITEM);
}

// The way a generic tool reads and writes: the type comes from the field's
// information, the value is an any_value.
TEST_F(CppLayer, ValuesOfATypeKnownOnlyAtRunTime)
{
    qx::client c = open();
    const struct {
        const char *table;
        unsigned row;
        const char *field;
        // The type of each initialiser decides what the any_value holds, so the integers and texts
        // below name their exact type.
        qx::any_value value;
    } cases[] = {
        {"system", 0, "maintenance", true},
        {"system", 0, "boot_count", std::uint32_t{4000000000u}},
        {"system", 0, "uptime", std::uint64_t{0xfffffffffffffff0u}},
        {"system", 0, "hostname", qx::ascii_string("edge-2")},
        {"system", 0, "description", std::string("Küche, 1. Stock")},
        {"system", 0, "log_level", qx::enum_string("debug")},
        {"interfaces", 2, "mac", qx::mac_address(0x02, 0x00, 0x5e, 0x10, 0xaa, 0xff)},
        {"system", 0, "temperature", 37.25f},
        {"interfaces", 2, "address", qx::ipv4_address(10, 1, 2, 3)},
        {"interfaces", 3, "address6", *qx::ipv6_address::parse("2001:db8::7")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.table) + "." + k.field);
        auto info = c.info(k.table, k.row, k.field);
        ASSERT_TRUE(info) << info.message();
        EXPECT_EQ(info->type, qx::type_of(k.value));
        // Only the alternative has to match here, since the zero value itself differs from the
        // case's value.
        auto zero = qx::zero_value(info->type);
        ASSERT_TRUE(zero);
        EXPECT_EQ(zero->index(), k.value.index());

        auto s = c.set(k.table, k.row, k.field, k.value);
        ASSERT_TRUE(s) << s.message();
        auto g = c.get(k.table, k.row, k.field, info->type);
        ASSERT_TRUE(g) << g.message();
        EXPECT_TRUE(*g == k.value);
    }
    // Reads with a compile-time type what the loop wrote as an any_value, so both ways must agree
    // on the encoding.
    EXPECT_EQ(c.get<std::uint32_t>("system", 0, "boot_count").value_or(0), 4000000000u);

    // A code outside the ten is refused here; a type the field does not
    // hold, by the library.
    for (int code : {-1, 10, int{QX_uint32_TYPE}})
        EXPECT_EQ(c.get("system", 0, "hostname", code).error(), QX_WRONG_TYPE) << code;
    EXPECT_EQ(qx::zero_value(10).error(), QX_WRONG_TYPE);
    // The type code is valid here, so the error is about the missing field.
    EXPECT_EQ(c.get("system", 0, "nosuch", QX_bool_TYPE).error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(c.get(nullptr, 0, "hostname", QX_asciistring_TYPE).error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.set("system", 0, "description", qx::any_value(std::string("a\0b", 3))).error(),
              QX_INVALID_INPUT);
    // The text is still the one the loop stored: the refused set changed nothing.
    EXPECT_EQ(c.get<std::string>("system", 0, "description").value_or(""), "Küche, 1. Stock");
}

} // namespace
