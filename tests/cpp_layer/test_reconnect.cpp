// SPDX-License-Identifier: MIT
// The reconnecting client and the reconnect core under it
// (qxlib/qx/detail/reconnect.hpp): restarts of the daemon, concurrent
// callers, a client that only listens, and a handle replaced while a call
// waits inside it.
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
using cpplayer::fast_reconnect;
using cpplayer::Seen;
using qxtest::TempDir;
using qxtest::wait_until;
using ::testing::ElementsAre;

namespace
{

TEST_F(CppLayer, ReconnectingClientSurvivesADaemonRestart)
{
    qx::reconnecting_client rc(fast_reconnect(sock_));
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
    auto report_count = [&] {
        std::lock_guard<std::mutex> g(m);
        return reports.size();
    };

    ASSERT_TRUE(rc.subscribe("wifi")); // the first call connects
    auto guard = rc.lock("system");
    ASSERT_TRUE(guard) << guard.message();
    ASSERT_EQ(report_count(), 1u);
    EXPECT_EQ(reports[0].connection, 1u);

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

    // Back without a call of the program's: it only listens.
    ASSERT_TRUE(daemon_.start());
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));
    EXPECT_TRUE(rc.connected());
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(reports[1].connection, 2u);
        EXPECT_GE(reports[1].attempts, 1u);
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
    EXPECT_THAT(rc.subscriptions(), ElementsAre("wifi"));

    // A lock of the new connection is held, and released by its guard.
    auto again = rc.lock("system");
    ASSERT_TRUE(again) << again.message();
    EXPECT_TRUE(again->held());
    EXPECT_TRUE(again->unlock());

    auto forced = rc.reconnect();
    ASSERT_TRUE(forced) << forced.message();
    EXPECT_EQ(forced->connection, 3u);
    EXPECT_THAT(forced->resubscribed, ElementsAre("wifi"));
    EXPECT_TRUE(forced->locks_lost.empty());
    EXPECT_EQ(lost, 1);
}

// One client that only listens and one that 32 threads call through, across
// restarts of the daemon: the listener hears every round's change without a
// call of its own, the callers' calls end (with an answer, or QX_SHUTDOWN
// while the daemon is away) and work again once it is back, and the
// library's threads and descriptors are as before once both are closed.
TEST_F(CppLayer, ListenerAndCallersOutliveRestarts)
{
    const int rounds = qxtest::slow_machine() ? 3 : 10;
    const int threads = 32;
    ASSERT_TRUE(qxtest::library_threads_gone());
    int fds = qxtest::count_fds();
    {
        qx::client_options o = fast_reconnect(sock_);
        o.request_timeout = 2s;
        qx::reconnecting_client listener(o), callers(o);
        std::atomic<int> lost{0}, back{0}, heard{0};
        listener.on_lost([&] { ++lost; });
        listener.on_reconnect([&](const qx::reconnect_report &) { ++back; });
        ASSERT_TRUE(listener.on_notify([&](std::string_view t, unsigned i, std::string_view f) {
            if (t == "wifi" && i == 1 && f == "channel")
                ++heard;
        }));
        ASSERT_TRUE(listener.subscribe("wifi"));

        std::atomic<bool> stop{false};
        std::atomic<long> ok{0};
        std::mutex m;
        std::vector<std::string> faults;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                while (!stop) {
                    auto t0 = std::chrono::steady_clock::now();
                    qx_error e =
                        t % 2 ? callers.get<std::uint32_t>("interfaces", static_cast<unsigned>(t % 4), "mtu")
                                    .error()
                              : callers.set("system", 0, "maintenance", t % 4 == 0).error();
                    auto took = std::chrono::steady_clock::now() - t0;
                    if (e == QX_OK)
                        ++ok;
                    // The daemon gone mid-call ends it with QX_SHUTDOWN, a
                    // daemon killed before it answered may leave it to time out.
                    if ((e != QX_OK && e != QX_SHUTDOWN && e != QX_TIMEOUT) || took > 2s + 30s) {
                        std::lock_guard<std::mutex> g(m);
                        faults.push_back(
                            std::string(qx_error_string(e)) + " after " +
                            std::to_string(
                                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                            " ms");
                    }
                    // Not a spin of 32 threads while the daemon is away.
                    if (e == QX_SHUTDOWN)
                        std::this_thread::sleep_for(1ms);
                }
            });
        }

        for (int r = 0; r < rounds; ++r) {
            SCOPED_TRACE("round " + std::to_string(r));
            daemon_.stop(r % 2 ? SIGKILL : SIGTERM);
            ASSERT_TRUE(wait_until([&] { return lost == r + 1; }));
            ASSERT_TRUE(daemon_.start());
            // The first report was of the first connection.
            ASSERT_TRUE(wait_until([&] { return back == r + 2; }, 60s));
            int before = heard;
            qx::client setter = open();
            ASSERT_TRUE(setter.set("wifi", 1, "channel", static_cast<std::uint32_t>(100 + r)));
            EXPECT_TRUE(wait_until([&] { return heard > before; }, 60s));
            long calls = ok;
            EXPECT_TRUE(wait_until([&] { return ok > calls; }, 60s));
        }
        stop = true;
        for (std::thread &t : pool)
            t.join();
        EXPECT_THAT(faults, ::testing::IsEmpty());
    }
    EXPECT_TRUE(qxtest::library_threads_gone());
    EXPECT_EQ(qxtest::count_fds(), fds);
}

// The daemon goes and comes back while a notification callable is still
// running: the loss and the return are told meanwhile, and the callable
// hears the changes after it.
TEST_F(CppLayer, RestartWhileANotificationCallableRuns)
{
    qx::reconnecting_client rc(fast_reconnect(sock_));
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<int> entered{0}, lost{0}, back{0};
    auto seen = std::make_shared<Seen>();
    rc.on_lost([&] { ++lost; });
    rc.on_reconnect([&](const qx::reconnect_report &) { ++back; });
    ASSERT_TRUE(rc.on_notify([&, seen](std::string_view t, unsigned i, std::string_view f) {
        if (entered++ == 0) {
            std::lock_guard<std::mutex> wait_for_the_test(gate);
        }
        seen->add(t, i, f);
    }));
    ASSERT_TRUE(rc.subscribe("wifi"));
    {
        qx::client other = open();
        ASSERT_TRUE(other.set("wifi", 0, "channel", 5u));
    }
    ASSERT_TRUE(wait_until([&] { return entered == 1; }));

    daemon_.stop(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return lost == 1; }));
    ASSERT_TRUE(daemon_.start());
    ASSERT_TRUE(wait_until([&] { return back == 2; }));
    held.unlock();
    qx::client other = open();
    ASSERT_TRUE(other.set("wifi", 1, "channel", 44u));
    EXPECT_TRUE(wait_until([&] { return seen->has("wifi", 1, "channel"); }));
}

// Closing while the daemon is away ends the background attempts: nothing
// of the library is left, and the client answers as a closed one.
TEST_F(CppLayer, ClosingWhileTheDaemonIsAwayLeavesNothing)
{
    ASSERT_TRUE(qxtest::library_threads_gone());
    int fds = qxtest::count_fds();
    qx::reconnecting_client rc(fast_reconnect(sock_));
    std::atomic<int> lost{0};
    rc.on_lost([&] { ++lost; });
    ASSERT_TRUE(rc.subscribe("wifi"));
    daemon_.stop(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return lost == 1; }));
    rc.close();
    EXPECT_EQ(rc.get<bool>("wifi", 0, "enabled").error(), QX_INVALID_INPUT);
    EXPECT_TRUE(qxtest::library_threads_gone());
    EXPECT_EQ(qxtest::count_fds(), fds);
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
    qx::client_options o;
    o.socket_path = dir.file("sock");
    o.request_timeout = 1s;
    qx::reconnecting_client rc(o);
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
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    // Once the call has left, the old handle is closed.
    EXPECT_TRUE(wait_until([&] { return peer.closed() == 1; }));
}

} // namespace
