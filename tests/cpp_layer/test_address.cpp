// SPDX-License-Identifier: MIT
// The address records' text forms (qxlib/qx/address.hpp); no daemon needed.
#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qxlib/qx.hpp"

namespace
{

TEST(CppAddresses, TextFormsThroughTheLibraryParsers)
{
    const std::pair<const char *, const char *> v6[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FE80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // equal runs: the first
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a lone zero group stays
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:c000:201", "::ffff:192.0.2.1"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
    };
    for (auto [in, text] : v6) {
        auto a = qx::ipv6_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), text) << in;
        auto back = qx::ipv6_address::parse(std::string(text));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, *a) << text;
    }

    const std::pair<const char *, const char *> v4[] = {
        {"192.168.1.1", "192.168.1.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"010.0.0.255", "10.0.0.255"}, // decimal, whatever the leading zeros
    };
    for (auto [in, text] : v4) {
        auto a = qx::ipv4_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(qx::to_string(*a), text) << in;
    }
    EXPECT_EQ(qx::ipv4_address(192, 168, 1, 1), *qx::ipv4_address::parse("192.168.1.1"));

    const std::pair<const char *, const char *> macs[] = {
        {"00:11:22:AA:bb:cc", "00:11:22:aa:bb:cc"},
        {"0-1-2-a-b-c", "00:01:02:0a:0b:0c"},
        {"00 11:-22 aa bb cc", "00:11:22:aa:bb:cc"},
    };
    for (auto [in, text] : macs) {
        auto a = qx::mac_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), text) << in;
    }

    // Refusals are the library's, reported as invalid input; a view with a
    // NUL inside is refused rather than parsed up to it.
    using namespace std::string_view_literals;
    EXPECT_EQ(qx::ipv4_address::parse("256.1.1.1").error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv4_address::parse("1.2.3.4\0"sv).error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv4_address::parse(static_cast<const char *>(nullptr)).error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv6_address::parse("::g").error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv6_address::parse("1.2.3.4").error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::mac_address::parse("001122aabbcc").error(), QX_INVALID_INPUT);
    EXPECT_STREQ(qx::mac_address::parse("00:11:22:aa:bb").message(), "Invalid input");
}

TEST(CppAddresses, Ipv6TextMatchesInetNtopAndParsesBack)
{
    std::mt19937 rng(12345);
    for (int n = 0; n < 5000; ++n) {
        qx::ipv6_address a;
        for (int w = 0; w < 8; ++w) {
            // Mostly zero groups, so that runs of every length and place occur.
            unsigned v = rng() % 3 == 0 ? rng() & 0xffff : 0;
            a.ip[2 * w] = static_cast<std::uint8_t>(v >> 8);
            a.ip[2 * w + 1] = static_cast<std::uint8_t>(v);
        }
        std::string text = a.to_string();
        auto back = qx::ipv6_address::parse(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(*back, a) << text;

        // glibc writes the deprecated IPv4-compatible form ::a.b.c.d, which
        // RFC 5952 does not ask for.
        bool compat = std::all_of(a.ip, a.ip + 12, [](std::uint8_t b) { return b == 0; });
        if (!compat) {
            char ref[INET6_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET6, a.ip, ref, sizeof ref), nullptr);
            ASSERT_EQ(text, ref);
        }
    }
}

} // namespace
