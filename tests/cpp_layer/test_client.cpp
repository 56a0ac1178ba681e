// SPDX-License-Identifier: MIT
// One client (qxlib/qx/client.hpp): table lock guards, notification
// callables and closing, against the reference daemon.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "fixture.h"

using namespace std::chrono_literals;
using cpplayer::CppLayer;
using cpplayer::Seen;
using qxtest::wait_until;
using ::testing::ElementsAre;

namespace
{

// Two clients share one daemon in the tests built on the fixture: one holds the lock, subscription
// or callable under test, while the other changes values so that the effect can be seen from
// outside. Notifications arrive on their own time, so the tests poll with wait_until and record
// what they hear in objects that must outlive the callable. Closing is checked both for locks and
// for callables still running. The last test needs no daemon: it binds its own listener and
// watches for connections.
TEST_F(CppLayer, TableLockGuardReleasesOnScopeExit)
{
    qx::client a = open();
    qx::client b = open();
    {
        auto guard = a.lock("wifi");
        ASSERT_TRUE(guard) << guard.message();
        EXPECT_TRUE(guard->held());
        EXPECT_EQ(guard->table(), "wifi");
        EXPECT_EQ(b.set("wifi", 0, "channel", 11u).error(), QX_ERROR);
        EXPECT_TRUE(a.set("wifi", 0, "channel", 11u));

        // Moving takes the lock out of the result, which stays engaged but no longer holds it. The
        // release at the closing brace therefore comes from moved, and the next set by b shows
        // that it happened.
        qx::table_lock moved = std::move(*guard);
        EXPECT_FALSE(guard->held());
        EXPECT_TRUE(moved.held());
    }
    EXPECT_TRUE(b.set("wifi", 0, "channel", 1u));

    auto again = a.lock("wifi");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unlock());
    EXPECT_EQ(again->unlock().error(), QX_INVALID_INPUT);
    EXPECT_TRUE(b.set("wifi", 0, "channel", 6u));

    // The lock goes with its handle; the guard learns it and sends nothing.
    auto last = a.lock("wifi");
    ASSERT_TRUE(last);
    a.close();
    EXPECT_TRUE(last->lost());
    EXPECT_FALSE(last->held());
    EXPECT_EQ(last->unlock().error(), QX_SHUTDOWN);
    // Polled rather than tried once, because b may still be refused until the daemon has dropped
    // the lock of the closed client.
    EXPECT_TRUE(wait_until([&] { return static_cast<bool>(b.set("wifi", 0, "channel", 2u)); }));
}

TEST_F(CppLayer, NotificationsReachAnyCallable)
{
    qx::client a = open();
    qx::client b = open();

    auto seen = std::make_shared<Seen>();
    auto token = std::make_unique<int>(0); // makes the callable move-only
    ASSERT_TRUE(a.on_notify([seen, token = std::move(token)](std::string_view t, unsigned i,
                                                             std::string_view f) { seen->add(t, i, f); }));
    ASSERT_TRUE(a.subscribe("interfaces"));
    EXPECT_THAT(a.subscriptions(), ElementsAre("interfaces"));

    ASSERT_TRUE(b.set("interfaces", 3, "mtu", 9000u));
    EXPECT_TRUE(wait_until([&] { return seen->has("interfaces", 3, "mtu"); }));

    // A std::function replaces it, and is in force once the call returns.
    auto other = std::make_shared<Seen>();
    std::function<void(std::string_view, unsigned, std::string_view)> fn =
        [other](std::string_view t, unsigned i, std::string_view f) { other->add(t, i, f); };
    ASSERT_TRUE(a.on_notify(fn));
    ASSERT_TRUE(b.set("interfaces", 1, "enabled", false));
    EXPECT_TRUE(wait_until([&] { return other->has("interfaces", 1, "enabled"); }));
    // This proves something only after the wait above: the change has been delivered by then, and
    // index 1 was never set while the first callable was installed.
    EXPECT_FALSE(seen->has("interfaces", 1, "enabled"));

    ASSERT_TRUE(a.unsubscribe("interfaces"));
    EXPECT_TRUE(a.subscriptions().empty());
}

// Plain functions, for the test below.
Seen *functions_saw = nullptr;
std::atomic<int> functions_lost{0};
// A plain function carries no captures, so it reaches its recorder through the file-level pointer,
// which must be set before the function is installed.
void note_notification(std::string_view table, unsigned index, std::string_view field)
{
    functions_saw->add(table, index, field);
}
void note_lost()
{
    ++functions_lost;
}

TEST_F(CppLayer, PlainFunctionsAreCallablesToo)
{
    // Declared before the clients and so destroyed after them, which keeps functions_saw valid for
    // as long as a exists.
    Seen seen;
    functions_saw = &seen;
    qx::client a = open();
    qx::client b = open();
    ASSERT_TRUE(a.on_notify(note_notification));
    a.on_lost(note_lost);
    ASSERT_TRUE(a.subscribe("wifi"));
    ASSERT_TRUE(b.set("wifi", 0, "channel", 3u));
    EXPECT_TRUE(wait_until([&] { return seen.has("wifi", 0, "channel"); }));
    daemon_.stop(SIGKILL);
    EXPECT_TRUE(wait_until([] { return functions_lost == 1; }));
}

TEST_F(CppLayer, NoCallableRunsOnceTheClientIsClosed)
{
    qx::client a = open();
    qx::client b = open();

    // Freed right after close(): a callable run later would touch it.
    auto count = std::make_unique<std::atomic<int>>(0);
    // Counts the callables running right now. The 20 ms sleep makes it likely that close() arrives
    // during one, so zero afterwards means that close() waited for it to finish.
    std::atomic<int> inside{0};
    ASSERT_TRUE(a.on_notify([&inside, p = count.get()](std::string_view, unsigned, std::string_view) {
        ++inside;
        std::this_thread::sleep_for(20ms);
        ++*p;
        --inside;
    }));
    ASSERT_TRUE(a.subscribe("interfaces"));

    std::atomic<bool> stop{false};
    // A new value about every 1 ms against a callable that takes 20 ms keeps changes coming
    // before, during and after the close.
    std::thread writer([&] {
        for (std::uint64_t n = 0; !stop; ++n) {
            (void)b.set("interfaces", 0, "rx_bytes", n);
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return *count >= 3; }));
    a.close();
    EXPECT_EQ(inside, 0);
    count.reset();
    // The writer is still running here, so a callable that outlived the close would have ten times
    // its own duration to show itself.
    std::this_thread::sleep_for(200ms);
    stop = true;
    writer.join();
}

// A path the address cannot hold whole is the caller's mistake: open says
// so with its own code, and the library's log line says why. A listener
// holds the path's first 107 bytes, where a client that cut it would go.
TEST(CppLayerOpen, SocketPathsLongerThanTheAddressAreRefused)
{
    qxtest::TempDir dir;
    const std::string cut = qxtest::socket_path_of_length(dir, qxtest::kMaxSocketPath);
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte is the terminating null: 107 + 1 = 108 bytes, which fills sun_path on Linux.
    std::memcpy(addr.sun_path, cut.c_str(), cut.size() + 1);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    const struct {
        std::size_t length;
        bool opens;
    } rows[] = {{qxtest::kMaxSocketPath, true}, {qxtest::kMaxSocketPath + 1, false}, {300, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.length);
        const std::string path = qxtest::socket_path_of_length(dir, r.length);
        std::string text;
        {
            qxtest::StderrCapture err;
            auto c = qx::client::open(path);
            EXPECT_EQ(c.error(), r.opens ? QX_OK : QX_INVALID_INPUT);
            text = err.text();
        }
        // Compares two truths: the log line must appear for a refused path and must be absent for
        // an accepted one.
        EXPECT_EQ(text.find("QXAPI - Refused the socket path " + path) != std::string::npos, !r.opens)
            << text;
        // Takes the expected connection off the queue, or the poll below would report it.
        if (r.opens)
            close(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        pollfd p = {lfd, POLLIN, 0};
        // Connecting to a Unix socket queues the connection before connect returns, so a zero
        // timeout is enough. For the 108 and 300 byte rows, 0 shows that no client reached the
        // shortened path.
        EXPECT_EQ(poll(&p, 1, 0), 0);
    }
    close(lfd);
}

} // namespace
