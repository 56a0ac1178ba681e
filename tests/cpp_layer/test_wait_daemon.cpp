// SPDX-License-Identifier: MIT
// Clients opened before their daemon: live at once, calls answer at once,
// and the first connection is reported as connection 1 once qxd starts.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

using namespace cpplayer;
using namespace std::chrono_literals;
using qxtest::TempDir;
using qxtest::wait_until;

namespace
{

struct Reports {
    std::mutex m;
    std::vector<qx::reconnect_report> v;
    std::atomic<int> lost{0};
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return v.size();
    }
};

template <class Client> void watch(Client &c, Reports &r)
{
    c.on_reconnect([&r](const qx::reconnect_report &rep) {
        std::lock_guard<std::mutex> g(r.m);
        r.v.push_back(rep);
    });
    c.on_lost([&r] { ++r.lost; });
}

// A reconnecting client, and a loop-mode client with reconnect and
// wait_for_daemon: neither tries again on its calls, both are connected by
// the library once qxd starts, and no loss is told for the wait.
TEST(CppWaitDaemon, ClientsOpenedBeforeTheirDaemonServeOnceItStarts)
{
    TempDir dir;
    const std::string sock = dir.file("sock");
    Daemon daemon(sock);

    Reports rr, lr;
    qx::reconnecting_client rc(fast_reconnect(sock));
    watch(rc, rr);
    qx::client_options lo = fast_reconnect(sock);
    lo.reconnect = true;
    lo.wait_for_daemon = true;
    lo.loop = true;
    auto opened = qx::client::open(lo);
    ASSERT_TRUE(opened) << opened.message();
    qx::client lc = std::move(*opened);
    watch(lc, lr);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rc.get<bool>("wifi", 0, "enabled").error(), QX_SHUTDOWN);
    EXPECT_EQ(lc.get<bool>("wifi", 0, "enabled").error(), QX_SHUTDOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(rc.connected());
    EXPECT_FALSE(lc.connected());
    EXPECT_FALSE(rc.ever_connected());
    EXPECT_FALSE(lc.ever_connected());

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(wait_until([&] { return rr.size() == 1; }));
    ASSERT_TRUE(wait_until([&] {
        (void)lc.dispatch();
        return lr.size() == 1;
    }));
    for (Reports *r : {&rr, &lr}) {
        std::lock_guard<std::mutex> g(r->m);
        EXPECT_EQ(r->v[0].connection, 1u);
        EXPECT_GE(r->v[0].attempts, 2u);
        EXPECT_EQ(r->lost.load(), 0);
    }
    EXPECT_TRUE(rc.connected());
    EXPECT_TRUE(lc.connected());
    EXPECT_TRUE(rc.ever_connected());
    EXPECT_TRUE(lc.ever_connected());
    EXPECT_TRUE(rc.get<bool>("wifi", 0, "enabled"));
    EXPECT_TRUE(lc.get<bool>("wifi", 0, "enabled"));
}

// Without reconnect the option changes nothing: no daemon, no client.
TEST(CppWaitDaemon, WithoutReconnectOpenFails)
{
    TempDir dir;
    qx::client_options o;
    o.socket_path = dir.file("sock");
    o.wait_for_daemon = true;
    EXPECT_EQ(qx::client::open(o).error(), QX_SHUTDOWN);
}

} // namespace
