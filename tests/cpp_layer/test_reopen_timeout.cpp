// SPDX-License-Identifier: MIT
// A daemon that stops answering while a reconnecting client puts its
// subscriptions back on a new connection: the attempt fails and is tried
// again, whether the library reconnects after a loss or the program asks
// for reconnect(); a table is never given up for a time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qxlib/qx.hpp"
#include "testdaemon.h"
#include "testutil.h"

using namespace std::chrono_literals;
using qxtest::Received;
using qxtest::Reply;
using qxtest::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

// The scripted daemon, and a reconnecting client on it whose reports are
// kept. Every subscription the daemon receives on its second connection
// (number 1, the first new one) goes unanswered.
class ReopenTimeout : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qx::client_options o;
        o.socket_path = daemon_.path();
        o.request_timeout = timeout_;
        o.reconnect_first = 10ms;
        o.reconnect_max = 50ms;
        rc_ = qx::reconnecting_client(o);
        rc_.on_reconnect([this](const qx::reconnect_report &r) {
            std::lock_guard<std::mutex> g(m_);
            reports_.push_back(r);
        });
        ASSERT_TRUE(rc_.subscribe("wifi"));
        ASSERT_TRUE(rc_.subscribe("system"));
        daemon_.set_handler([](const Received &req) {
            return req.pdu.req == TOLK_REG && req.conn == 1 ? Reply::never() : Reply();
        });
    }

    std::vector<qx::reconnect_report> reports()
    {
        std::lock_guard<std::mutex> g(m_);
        return reports_;
    }

    const std::chrono::milliseconds timeout_ = 1s;
    qxtest::TempDir dir_;
    qxtest::TestDaemon daemon_{dir_.file("sock")};
    qx::reconnecting_client rc_;
    std::mutex m_;
    std::vector<qx::reconnect_report> reports_;
};

// After a loss: the first attempt times out and fails as a whole, the next
// one subscribes every table again, and none is reported dropped.
TEST_F(ReopenTimeout, LibraryTriesAgainAfterATimeOut)
{
    daemon_.close_connections();
    ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }, 120s));
    qx::reconnect_report back = reports()[1];
    EXPECT_GE(back.attempts, 2u);
    EXPECT_THAT(back.resubscribed, ElementsAre("wifi", "system"));
    EXPECT_THAT(back.dropped, IsEmpty());
    EXPECT_GE(daemon_.accepted(), 3);
    EXPECT_EQ(rc_.subscriptions(), (std::set<std::string>{"system", "wifi"}));
    EXPECT_TRUE(rc_.connected());
}

// reconnect(): a time-out while the new handle subscribes fails the call
// and leaves the current handle as it was, its subscriptions and its lock
// included; the next reconnect() puts everything back.
TEST_F(ReopenTimeout, ReconnectFailsOnATimeOutAndKeepsTheHandle)
{
    auto lock = rc_.lock("interfaces");
    ASSERT_TRUE(lock) << lock.message();
    auto t0 = std::chrono::steady_clock::now();
    auto failed = rc_.reconnect();
    EXPECT_EQ(failed.error(), QX_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout_);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(rc_.connected());
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(rc_.subscriptions(), (std::set<std::string>{"system", "wifi"}));
    // The failed handle is gone; the first one still serves.
    EXPECT_TRUE(wait_until([&] { return daemon_.open_count() == 1; }));
    std::size_t before = daemon_.received_count();
    EXPECT_TRUE(rc_.subscribe("wifi"));
    ASSERT_TRUE(daemon_.wait_received(before + 1));
    EXPECT_EQ(daemon_.received().back().conn, 0);

    auto again = rc_.reconnect();
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(again->connection, 2u);
    // In the order first subscribed, as after a loss: one resubscribe serves both.
    EXPECT_THAT(again->resubscribed, ElementsAre("wifi", "system"));
    EXPECT_THAT(again->dropped, IsEmpty());
    EXPECT_THAT(again->locks_lost, ElementsAre("interfaces"));
    EXPECT_TRUE(lock->lost());
    EXPECT_EQ(rc_.subscriptions(), (std::set<std::string>{"system", "wifi"}));
}

} // namespace
