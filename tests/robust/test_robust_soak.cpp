// SPDX-License-Identifier: MIT
// Thousands of handle lives, each destroyed while answers it no longer
// waits for are still on the wire and notifications are still queued or
// inside callbacks; afterwards the process holds exactly what it held
// before: descriptors, threads and heap blocks (counted by the allocator
// wrappers of tests/faultinject, so in every build).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faultinject.h"
#include "qxlib/qxapi.h"
#include "robust.h"
#include "testdaemon.h"

using namespace qxtest;
using namespace qxrobust;

namespace
{

struct Slow {
    std::atomic<int> calls{0};
    static void cb(const char *, int index, const char *, void *up)
    {
        Slow *s = static_cast<Slow *>(up);
        s->calls.fetch_add(1);
        // Some callbacks are still running when their handle is destroyed.
        if (index % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
};

} // namespace

TEST(RobustSoak, ThousandsOfLivesEndingWithWorkInFlightLeaveNothingBehind)
{
    const int cycles = scaled(3000, 10);
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    d.put("t", 0, "u", QX_uint32_TYPE, image(uint32_t(5)));
    // Every answer comes after a burst of notifications and is sent three
    // times: the call returns on the first copy, the other two are still
    // on the wire when the handle goes.
    d.set_handler([](const Received &r) {
        Reply rep;
        rep.times = 3;
        for (int i = 0; i < 12; ++i)
            rep.before.push_back(notification_bytes("t", int(r.pdu.index) * 100 + i, "u"));
        return rep;
    });

    ASSERT_TRUE(library_threads_gone());
    const int fds = count_fds();
    const long blocks = qxfi::live_blocks();
    Slow slow;
    auto t0 = Clock::now();
    int requests = 0;
    for (int i = 0; i < cycles; ++i) {
        void *h = qx_init_ex(d.path().c_str());
        ASSERT_NE(h, nullptr) << "cycle " << i;
        switch (i % 4) {
        case 0: // destroyed before anything happened
            break;
        case 1: { // an answer and its two copies, notifications without a callback
            uint32_t u = 0;
            ASSERT_EQ(qx_get_uint(h, "t", 0, "u", &u), QX_OK) << "cycle " << i;
            ++requests;
            break;
        }
        default: { // notifications queued and in callbacks at destroy
            ASSERT_EQ(qx_subscribe_cb(h, Slow::cb, &slow), QX_OK);
            ASSERT_EQ(qx_lock_table(h, "t"), QX_OK) << "cycle " << i;
            ++requests;
            if (i % 4 == 3) {
                ASSERT_EQ(qx_set_uint(h, "t", 0, "u", 5), QX_OK);
                ++requests;
            }
            break;
        }
        }
        qx_destroy(h);
    }
    long long ms = ms_since(t0);
    EXPECT_TRUE(library_threads_gone(std::chrono::seconds(60)))
        << count_library_threads() << " threads of the library left";
    // The daemon closes its ends as it sees the handles go.
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }, std::chrono::seconds(60)))
        << count_fds() << " descriptors, expected " << fds;
    EXPECT_EQ(qxfi::live_blocks(), blocks);
    EXPECT_GT(slow.calls.load(), 0);
    report(std::to_string(cycles) + " init/destroy cycles in " + std::to_string(ms) + " ms, " +
               std::to_string(requests) + " requests, each answer sent 3 times after 12 notifications, " +
               std::to_string(slow.calls.load()) + " callbacks run",
           "descriptors, threads and heap blocks back at their starting counts");
}

// A notification thread inside a callback holds the handle's last
// reference after qx_destroy; descriptors the process opens meanwhile may
// take the numbers the handle gave up, and must survive the handle's final
// release.
TEST(RobustSoak, FinalReleaseClosesOnlyTheHandlesOwnDescriptors)
{
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    void *h = qx_init_ex(d.path().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(d.wait_accepted(1));
    Gate gate;
    ASSERT_EQ(qx_subscribe_cb(h, Gate::cb, &gate), QX_OK);
    d.notify(0, "t", 0, "u");
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() == 1; }));
    qx_destroy(h);
    // The engine thread leaves; the worker still holds the context.
    ASSERT_TRUE(wait_until([&] { return count_library_threads() == 1; }));
    ASSERT_EQ(count_library_threads("notify"), 1);

    std::vector<int> mine;
    for (int i = 0; i < 8; ++i)
        mine.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    gate.release();
    ASSERT_TRUE(library_threads_gone());
    for (int fd : mine) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the handle's release";
        close(fd);
    }
    report("qx_destroy with a callback running, then 8 descriptors opened before the final release",
           "none of them closed by the release");
}
