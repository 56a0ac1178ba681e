// SPDX-License-Identifier: MIT
// Notifications through the handle: delivery, callback changes and their
// synchronisation, calls made from inside the callback, and a handle that
// is destroyed while its context still lives.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxlib/qxapi.h"
#include "testdaemon.h"

using namespace qxtest;
using ApiNotify = DaemonTest;

namespace
{

struct Seen {
    std::mutex m;
    std::vector<std::tuple<std::string, int, std::string>> ntfs;
    std::vector<void *> ups;
    pthread_t thread{};

    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return ntfs.size();
    }
};

void record(const char *table, int index, const char *field, void *up)
{
    Seen *s = static_cast<Seen *>(up);
    std::lock_guard<std::mutex> g(s->m);
    s->ntfs.emplace_back(table, index, field);
    s->ups.push_back(up);
    s->thread = pthread_self();
}

} // namespace

TEST_F(ApiNotify, NotificationsReachTheCallback)
{
    Seen seen;
    ASSERT_EQ(qx_subscribe_cb(h, record, &seen), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "ports", true), QX_OK);
    d().notify(0, "ports", 5, "speed");
    d().notify(0, "ports", -1, std::string(63, 'f'));
    ASSERT_TRUE(wait_until([&] { return seen.count() == 2; }));
    std::lock_guard<std::mutex> g(seen.m);
    // Two threads of the pool may deliver them in either order.
    std::sort(seen.ntfs.begin(), seen.ntfs.end());
    EXPECT_EQ(seen.ntfs[0], std::make_tuple(std::string("ports"), -1, std::string(63, 'f')));
    EXPECT_EQ(seen.ntfs[1], std::make_tuple(std::string("ports"), 5, std::string("speed")));
    EXPECT_EQ(seen.ups[0], &seen);
    EXPECT_FALSE(pthread_equal(seen.thread, pthread_self()));
}

TEST_F(ApiNotify, NullCallbackStopsDelivery)
{
    Seen seen;
    ASSERT_EQ(qx_subscribe_cb(h, record, &seen), QX_OK);
    d().notify(0, "t", 1, "a");
    ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));

    ASSERT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_OK);
    for (int i = 0; i < 3; ++i)
        d().notify(0, "t", 2, "b");
    // The daemon answers the unsubscribe after the notifications, and an
    // accepted unsubscribe returns only once they have been taken.
    ASSERT_EQ(qx_subscribe(h, "t", false), QX_OK);
    EXPECT_EQ(seen.count(), 1u);
}

TEST_F(ApiNotify, AcceptedUnsubscribeWaitsForEarlierNotifications)
{
    // Slow callbacks keep the queue full for a while; up to three threads
    // take notifications at once.
    constexpr int kNotes = 8;
    std::atomic<int> entered{0};
    auto slow = [](const char *, int, const char *, void *up) {
        static_cast<std::atomic<int> *>(up)->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    ASSERT_EQ(qx_subscribe_cb(h, slow, &entered), QX_OK);
    d().set_handler([&](const Received &r) {
        Reply rep;
        if (r.pdu.req == TOLK_REG && !r.pdu.onoff)
            for (int i = 0; i < kNotes; ++i)
                rep.before.push_back(notification_bytes("t", i + 1, "f"));
        return rep;
    });
    ASSERT_EQ(qx_subscribe(h, "t", false), QX_OK);
    // Every notification has been taken; at most the two other threads of
    // the pool may not have entered the callback yet.
    EXPECT_GE(entered.load(), kNotes - 2);
    EXPECT_TRUE(wait_until([&] { return entered.load() == kNotes; }));

    // A refused unsubscribe does not wait: it returns the daemon's verdict.
    d().set_handler([](const Received &) { return Reply::with_code(BRUMO_RESP_CODE_NOT_FOUND); });
    EXPECT_EQ(qx_subscribe(h, "t", false), QX_NOSUCH_ITEM);
}

// The change is queued behind the notifications already received; the call
// returns only once they have all been taken.
TEST_F(ApiNotify, CallbackChangeWaitsForQueuedNotifications)
{
    constexpr int kNotes = 6;
    std::atomic<int> entered{0};
    auto slow = [](const char *, int, const char *, void *up) {
        static_cast<std::atomic<int> *>(up)->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    ASSERT_EQ(qx_subscribe_cb(h, slow, &entered), QX_OK);
    for (int i = 0; i < kNotes; ++i)
        d().notify(0, "t", i + 1, "f");
    // Answered after the notifications: once it returns, the engine has
    // queued every one of them.
    ASSERT_EQ(qx_lock_table(h, "t"), QX_OK);
    ASSERT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_OK);
    EXPECT_GE(entered.load(), kNotes - 2);
    EXPECT_TRUE(wait_until([&] { return entered.load() == kNotes; }));
}

TEST_F(ApiNotify, CallbackMayCallTheHandle)
{
    d().put("t", 3, "v", QX_uint32_TYPE, image(uint32_t(4242)));
    struct State {
        void *h;
        std::atomic<int> step{0};
        qx_error get_result = QX_UNKNOWN_ERROR;
        uint32_t value = 0;
        qx_error cb_result = QX_UNKNOWN_ERROR;
        Seen second;
    } st;
    st.h = h;
    auto first = [](const char *, int, const char *, void *up) {
        State *s = static_cast<State *>(up);
        if (s->step.load() != 0)
            return;
        s->get_result = qx_get_uint(s->h, "t", 3, "v", &s->value);
        // Served by another thread of the pool, which the dispatcher starts.
        s->cb_result = qx_subscribe_cb(s->h, record, &s->second);
        s->step.store(1);
    };
    ASSERT_EQ(qx_subscribe_cb(h, first, &st), QX_OK);
    d().notify(0, "t", 3, "v");
    ASSERT_TRUE(wait_until([&] { return st.step.load() == 1; }));
    EXPECT_EQ(st.get_result, QX_OK);
    EXPECT_EQ(st.value, 4242u);
    EXPECT_EQ(st.cb_result, QX_OK);

    d().notify(0, "t", 4, "w");
    ASSERT_TRUE(wait_until([&] { return st.second.count() == 1; }));
    std::lock_guard<std::mutex> g(st.second.m);
    EXPECT_EQ(st.second.ntfs[0], std::make_tuple(std::string("t"), 4, std::string("w")));
}

// A notification thread inside a callback holds the context alive after
// qx_destroy: every call on the destroyed handle is refused meanwhile.
TEST_F(ApiNotify, DestroyedHandleIsRefusedWhileItsContextLives)
{
    // Static: the worker still unlocks the mutex after the test body may
    // have returned.
    static struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
    } gate;
    auto block = [](const char *, int, const char *, void *up) {
        Gate *g = static_cast<Gate *>(up);
        std::unique_lock<std::mutex> l(g->m);
        g->inside = true;
        g->cv.notify_all();
        g->cv.wait(l, [&] { return g->release; });
    };
    ASSERT_EQ(qx_subscribe_cb(h, block, &gate), QX_OK);
    d().notify(0, "t", 1, "f");
    {
        std::unique_lock<std::mutex> l(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.inside; }));
    }
    qx_destroy(h);

    uint32_t u;
    int type;
    uint32_t maxlen;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_INVALID_INPUT);
    EXPECT_EQ(qx_set_uint(h, "t", 0, "f", 1), QX_INVALID_INPUT);
    EXPECT_EQ(qx_get_fieldinfo(h, "t", 0, "f", &type, &maxlen, nullptr, 0), QX_INVALID_INPUT);
    EXPECT_EQ(qx_subscribe(h, "t", true), QX_INVALID_INPUT);
    EXPECT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_INVALID_INPUT);
    EXPECT_EQ(qx_error_cb(h, nullptr, nullptr), QX_INVALID_INPUT);
    EXPECT_EQ(qx_lock_table(h, "t"), QX_INVALID_INPUT);
    qx_destroy(h); // a second destroy does nothing
    EXPECT_EQ(d().received_count(), 0u);

    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.release = true;
    }
    gate.cv.notify_all();
    h = nullptr; // TearDown waits for the threads to leave
}
