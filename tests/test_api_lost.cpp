// SPDX-License-Identifier: MIT
// Notifications lost to a full queue, told to the program's
// lost-notification callback, in loop mode and outside it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <poll.h>

#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testdaemon.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;

namespace
{

struct LostLog {
    std::mutex mtx;
    std::condition_variable cv;
    bool hold_first = false; // the first report waits for release()
    uint64_t count = 0;
    int reports = 0;
    std::set<std::string> tables; // of every report
    size_t last_ntables = 0;
    bool last_incomplete = false;
    bool shapes_ok = true; // one: its row and field; many: neither
    static void cb(const qx_lost_report *r, void *up)
    {
        LostLog *l = static_cast<LostLog *>(up);
        std::unique_lock<std::mutex> g(l->mtx);
        l->count += r->count;
        l->reports++;
        for (size_t i = 0; i < r->ntables; ++i)
            l->tables.insert(r->tables[i]);
        l->last_ntables = r->ntables;
        l->last_incomplete = r->tables_incomplete;
        const bool one_ok = r->count == 1 && r->field != nullptr && r->index >= 0 && r->ntables == 1 &&
                            strcmp(r->table, r->tables[0]) == 0;
        const bool many_ok = r->count > 1 && r->field == nullptr && r->index == -1 && r->ntables >= 1 &&
                             r->table == r->tables[0];
        l->shapes_ok = l->shapes_ok && (one_ok || many_ok);
        if (l->reports == 1)
            l->cv.wait(g, [&] { return !l->hold_first; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> g(mtx);
            hold_first = false;
        }
        cv.notify_all();
    }
    uint64_t total()
    {
        std::lock_guard<std::mutex> g(mtx);
        return count;
    }
};

// Loop mode: beyond the queue's limit every notification is lost; the
// program learns it through qx_dispatch, with the tables and the count, and
// no line is written.
TEST(LostNotifications, LoopModeReportsTablesAndCount)
{
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    LostLog lost;
    qx_options o;
    qx_options_init(&o);
    o.socket_path = d.path().c_str();
    o.loop = true;
    o.lost_cb = LostLog::cb;
    o.lost_up = &lost;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(d.wait_accepted(1));
    StderrCapture cap;
    // Loop mode reads only when the program asks (here through the count,
    // which takes what has arrived without running it), so the daemon's
    // sends would wait for room if they came from this thread.
    std::atomic<bool> sent{false};
    std::thread daemon_side([&] {
        for (int i = 0; i < QX_LOOP_NOTIFICATION_LIMIT; ++i)
            d.notify(0, "kept", i, "f");
        const char *names[] = {"a", "b", "a", "c", "b"};
        for (const char *n : names)
            d.notify(0, n, 9, "g");
        sent = true;
    });
    uint64_t counted = 0;
    bool all_lost = wait_until([&] { return qx_lost_notifications(h, &counted) == QX_OK && counted == 5; });
    // Read on until the daemon's side is through, whatever was counted.
    while (!sent)
        qx_lost_notifications(h, &counted);
    daemon_side.join();
    ASSERT_TRUE(all_lost);
    while (lost.total() < 5) {
        pollfd p = {qx_fd(h), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        qx_dispatch(h);
    }
    EXPECT_EQ(lost.count, 5u);
    EXPECT_EQ(lost.tables, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(lost.last_incomplete);
    EXPECT_TRUE(lost.shapes_ok);
    EXPECT_EQ(cap.text().find("Lost notification"), std::string::npos);
    qx_destroy(h);
}

// Outside loop mode: notification threads held, the dispatcher's queue
// full. The first report is held in its callback while more tables than a
// report keeps are lost: the next report sums them, incomplete; the
// callback's counts agree with the counter, and no line is written.
// Without a callback the line is written and the loss counted.
TEST(LostNotifications, FullQueueReportsThroughTheCallback)
{
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    for (bool with_cb : {true, false}) {
        SCOPED_TRACE(with_cb ? "with a callback" : "without");
        Gate gate;
        LostLog lost;
        lost.hold_first = true;
        qx_options o;
        qx_options_init(&o);
        o.socket_path = d.path().c_str();
        if (with_cb) {
            o.lost_cb = LostLog::cb;
            o.lost_up = &lost;
        }
        const int conn = d.accepted();
        void *h = qx_open(&o);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(d.wait_accepted(conn + 1));
        ASSERT_EQ(qx_subscribe_cb(h, Gate::cb, &gate), QX_OK);
        for (int i = 0; i < 3; ++i) {
            d.notify(conn, "held", i, "f");
            ASSERT_TRUE(wait_until([&] { return gate.entered == i + 1; }));
        }
        StderrCapture cap;
        uint64_t counted = 0;
        for (int i = 0; counted == 0; ++i) {
            ASSERT_LT(i, 100000);
            d.notify(conn, "fill", i, "f");
            ASSERT_EQ(qx_lost_notifications(h, &counted), QX_OK);
        }
        if (with_cb) {
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard<std::mutex> g(lost.mtx);
                return lost.reports == 1;
            }));
        }
        // An answer comes after every notification sent before it: once a
        // request has returned, those are counted.
        auto drained = [&] {
            uint32_t v;
            (void)qx_get_uint(h, "nosuch", 0, "f", &v);
            EXPECT_EQ(qx_lost_notifications(h, &counted), QX_OK);
        };
        drained();
        // Tables enough to pass the number a report keeps.
        const uint64_t first = counted;
        const int extra = QX_LOST_TABLES_KEPT + 4;
        for (int i = 0; i < extra; ++i)
            d.notify(conn, ("t" + std::to_string(i)).c_str(), i, "f");
        drained();
        EXPECT_EQ(counted, first + extra);
        if (with_cb) {
            lost.release();
            ASSERT_TRUE(wait_until(
                [&] { return qx_lost_notifications(h, &counted) == QX_OK && lost.total() == counted; }));
            std::lock_guard<std::mutex> g(lost.mtx);
            // Fill notifications lost after the first report's count may
            // lead the held report's tables.
            EXPECT_TRUE(lost.last_incomplete);
            EXPECT_EQ(lost.last_ntables, size_t(QX_LOST_TABLES_KEPT));
            EXPECT_EQ(lost.tables.count("t0"), 1u);
            EXPECT_TRUE(lost.shapes_ok);
            EXPECT_EQ(cap.text().find("Lost notification"), std::string::npos);
        } else {
            EXPECT_NE(cap.text().find("QXAPI - Lost notification t0[0].f\n"), std::string::npos);
        }
        gate.open();
        qx_destroy(h);
        ASSERT_TRUE(library_threads_gone());
        ASSERT_TRUE(wait_until([&] { return gate.all_left(); }));
    }
}

} // namespace
