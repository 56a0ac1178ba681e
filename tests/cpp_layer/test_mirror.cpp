// SPDX-License-Identifier: MIT
// qx::mirror against the reference daemon: values of several C++ types kept
// current, each field's callable and the mirror's, a field that goes with
// its object, and the mirror outliving nothing it needs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fixture.h"
#include "qxlib/qx.hpp"
#include "testutil.h"

using cpplayer::CppLayer;

namespace
{

TEST_F(CppLayer, MirrorKeepsTypedValuesCurrent)
{
    qx::client db = open();
    qx::client setter = open();
    std::atomic<int> states{0}, others{0}, ssid_told{0};
    auto m = qx::mirror::open(
        db, [&](qx_mirror_state) { states++; },
        [&](const qx::mirrored_field &f, qx_error) {
            if (f.field == "channel")
                others++;
        });
    ASSERT_TRUE(m) << m.message();
    std::string last_ssid;
    std::mutex mtx;
    auto ssid = m->add<std::string>("wifi", 0, "ssid", [&](const qx::result<qx::mirrored<std::string>> &v) {
        std::lock_guard<std::mutex> g(mtx);
        if (v)
            last_ssid = v->value;
        ssid_told++;
    });
    auto channel = m->add<std::uint32_t>("wifi", 1, "channel");
    auto temp = m->add<float>("system", 0, "temperature");
    auto mac = m->add<qx::mac_address>("wifi", 0, "bssid");
    auto mode = m->add<qx::enum_string>("interfaces", 0, "mode");
    ASSERT_TRUE(ssid && channel && temp && mac && mode);
    ASSERT_TRUE(qxtest::wait_until([&] { return m->state() == QX_MIRROR_COMPLETE; }));
    EXPECT_EQ(ssid->value().value_or(std::string()), "qx-net");
    EXPECT_EQ(channel->value().value_or(0u), 6u);
    EXPECT_FLOAT_EQ(temp->value().value_or(0.0f), 41.5f);
    EXPECT_EQ(mac->value()->mac[5], 1);
    EXPECT_EQ(static_cast<const std::string &>(mode->value().value_or(qx::enum_string())), "dhcp");

    const auto before = ssid->read()->updated;
    ASSERT_TRUE(setter.set("wifi", 0, "ssid", std::string("home")));
    ASSERT_TRUE(setter.set("wifi", 1, "channel", std::uint32_t{36}));
    EXPECT_TRUE(qxtest::wait_until([&] { return ssid->value().value_or(std::string()) == "home"; }));
    EXPECT_TRUE(qxtest::wait_until([&] { return channel->value().value_or(0u) == 36u; }));
    EXPECT_GT(ssid->read()->updated, before);
    EXPECT_TRUE(qxtest::wait_until([&] {
        std::lock_guard<std::mutex> g(mtx);
        return last_ssid == "home";
    }));
    EXPECT_TRUE(qxtest::wait_until([&] { return others.load() >= 1; })) << "the mirror's callable";
    EXPECT_GE(states.load(), 2) << "filling, then complete";

    // A field whose object went is no longer kept, nor told.
    channel = qx::result<qx::mirror_field<std::uint32_t>>(qx::failure{QX_INVALID_INPUT});
    const int told = ssid_told.load();
    const int others_before = others.load();
    ASSERT_TRUE(setter.set("wifi", 1, "channel", std::uint32_t{40}));
    ASSERT_TRUE(setter.set("wifi", 0, "ssid", std::string("again")));
    EXPECT_TRUE(qxtest::wait_until([&] { return ssid_told.load() > told; }));
    EXPECT_EQ(others.load(), others_before);

    // The wrong type for a field: told per field, by its verdict.
    auto wrong = m->add<bool>("wifi", 0, "channel");
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(qxtest::wait_until([&] { return wrong->read().error() == QX_WRONG_TYPE; }));
    // Fields outliving their mirror object keep it running until they go.
    *m = qx::mirror();
    ASSERT_TRUE(setter.set("wifi", 0, "ssid", std::string("last")));
    EXPECT_TRUE(qxtest::wait_until([&] { return ssid->value().value_or(std::string()) == "last"; }));
}

} // namespace
