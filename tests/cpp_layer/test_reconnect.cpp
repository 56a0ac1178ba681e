// SPDX-License-Identifier: MIT
// The reconnecting client and the reconnect core under it
// (qxlib/qx/detail/reconnect.hpp): restarts of the daemon, concurrent
// callers, and a handle replaced while a call waits inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace std::chrono_literals;
using cpplayer::CppLayer;
using cpplayer::Seen;
using qxtest::TempDir;
using qxtest::wait_until;
using ::testing::ElementsAre;

namespace
{

TEST_F(CppLayer, ReconnectingClientSurvivesADaemonRestart)
{
    qx::reconnecting_client rc(sock_);
    std::mutex m;
    std::vector<qx::reconnect_report> reports;
    std::atomic<int> lost{0};
    auto seen = std::make_shared<Seen>();
    rc.on_reconnect([&](const qx::reconnect_report &r) {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(r);
    });
    rc.on_lost([&] { ++lost; });
    ASSERT_TRUE(
        rc.on_notify([seen](std::string_view t, unsigned i, std::string_view f) { seen->add(t, i, f); }));

    ASSERT_TRUE(rc.subscribe("wifi")); // the first call connects
    auto guard = rc.lock("system");
    ASSERT_TRUE(guard) << guard.message();
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].connection, 1u);
    }

    daemon_.stop(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return lost == 1; }));
    EXPECT_TRUE(guard->lost());
    EXPECT_FALSE(rc.connected());

    // No daemon: every call fails at once, none hangs for a timeout.
    for (int n = 0; n < 3; ++n) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(rc.get<bool>("wifi", 0, "enabled").error(), QX_SHUTDOWN);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }

    ASSERT_TRUE(daemon_.start());
    auto channel = rc.get<std::uint32_t>("wifi", 0, "channel");
    ASSERT_TRUE(channel) << channel.message();
    EXPECT_TRUE(rc.connected());
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].connection, 2u);
        EXPECT_TRUE(reports[1].notify_installed);
        EXPECT_THAT(reports[1].resubscribed, ElementsAre("wifi"));
        EXPECT_THAT(reports[1].locks_lost, ElementsAre("system"));
        EXPECT_TRUE(reports[1].dropped.empty());
    }

    // Subscribed again, with the same callable; the lock was not re-taken.
    qx::client other = open();
    ASSERT_TRUE(other.set("wifi", 1, "channel", 36u));
    EXPECT_TRUE(wait_until([&] { return seen->has("wifi", 1, "channel"); }));
    EXPECT_TRUE(other.set("system", 0, "maintenance", true));
    EXPECT_EQ(guard->unlock().error(), QX_SHUTDOWN);

    auto forced = rc.reconnect();
    ASSERT_TRUE(forced) << forced.message();
    EXPECT_EQ(forced->connection, 3u);
    EXPECT_THAT(forced->resubscribed, ElementsAre("wifi"));
    EXPECT_TRUE(forced->locks_lost.empty());
    EXPECT_EQ(lost, 1);
}

TEST_F(CppLayer, ConcurrentCallersShareOneReconnect)
{
    qx::reconnecting_client rc(sock_);
    std::atomic<int> reports{0};
    rc.on_reconnect([&](const qx::reconnect_report &) { ++reports; });
    ASSERT_TRUE(rc.get<bool>("wifi", 0, "enabled"));

    std::atomic<bool> restarted{false};
    std::atomic<int> ok_after{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            bool counted = false;
            while (!counted) {
                bool after = restarted;
                auto r = rc.get<std::uint32_t>("interfaces", static_cast<unsigned>(t % 4), "mtu");
                ASSERT_TRUE(r || r.error() == QX_SHUTDOWN) << r.message();
                if (r && after) {
                    ++ok_after;
                    counted = true;
                } else if (!r) {
                    // Each attempt without a daemon prints the library's connect error.
                    std::this_thread::sleep_for(5ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    daemon_.stop(SIGKILL);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(daemon_.start());
    restarted = true;
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(ok_after, 8);
    EXPECT_EQ(reports, 2);
}

// A peer that accepts connections and reads them, but never answers.
class SilentPeer
{
  public:
    explicit SilentPeer(const std::string &path)
    {
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 5) != 0 ||
            pipe(stop_) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {lfd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    int packets() const { return packets_; }
    int closed() const { return closed_; }

  private:
    void run()
    {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
        char buf[TOLK_MAX_PACKET];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN)
                fds.push_back({accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                if (recv(fds[i].fd, buf, sizeof buf, 0) > 0) {
                    ++packets_;
                } else {
                    ++closed_;
                    close(fds[i].fd);
                    fds[i].fd = -1;
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].fd >= 0)
                close(fds[i].fd);
    }

    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> packets_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

TEST(CppReconnect, OldHandleOutlivesTheCallsInsideIt)
{
    TempDir dir;
    SilentPeer peer(dir.file("sock"));
    qx::reconnecting_client rc(dir.file("sock"));
    ASSERT_TRUE(rc.reconnect());

    auto t0 = std::chrono::steady_clock::now();
    qx_error got = QX_OK;
    std::thread caller([&] { got = rc.get<bool>("wifi", 0, "enabled").error(); });
    ASSERT_TRUE(wait_until([&] { return peer.packets() == 1; }));

    // Replacing the handle must not destroy it under the waiting call: that
    // would end the call with QX_SHUTDOWN at once.
    auto rep = rc.reconnect();
    ASSERT_TRUE(rep) << rep.message();
    EXPECT_EQ(rep->connection, 2u);
    caller.join();
    EXPECT_EQ(got, QX_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
    // Once the call has left, the old handle is closed.
    EXPECT_TRUE(wait_until([&] { return peer.closed() == 1; }));
}

} // namespace
