// SPDX-License-Identifier: MIT
// The handle against a difficult daemon: one that never answers, stops
// reading, closes the connection, refuses to read what is sent, answers
// strays, late, twice and out of order; many threads on one handle; and
// many open/close cycles.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qxlib/qxapi.h"
#include "testdaemon.h"

#if defined(__SANITIZE_ADDRESS__)
// Frames get their own memory, poisoned on return: a completion that ran on
// the wait context of a call that has returned is reported.
extern "C" const char *__asan_default_options()
{
    return "detect_stack_use_after_return=1";
}
#endif

using namespace qxtest;
using ApiStress = DaemonTest;
using Clock = std::chrono::steady_clock;

namespace
{

long long ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

Reply held_value(uint32_t v)
{
    Reply r = Reply::hold();
    r.code = BRUMO_RESP_CODE_OK;
    r.type = QX_uint32_TYPE;
    r.value = image(v);
    return r;
}

} // namespace

TEST_F(ApiStress, UnansweredRequestTimesOutAfterTenSeconds)
{
    d().set_handler([](const Received &) { return held_value(1); });
    uint32_t u = 0xA5A5A5A5;
    auto t0 = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_TIMEOUT);
    long long ms = ms_since(t0);
    EXPECT_GE(ms, 10000);
    EXPECT_LT(ms, 30000);
    EXPECT_EQ(u, 0xA5A5A5A5u);

    // The answer that comes after all matches nothing; the next request
    // gets its own.
    EXPECT_EQ(d().release_held(false), 1u);
    d().set_handler([](const Received &) {
        Reply r = held_value(7);
        r.action = Reply::Answer;
        return r;
    });
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
    EXPECT_EQ(u, 7u);
}

// The daemon's receive queue fills up and later requests cannot even be
// written: every call still ends with QX_TIMEOUT, none blocks for ever.
TEST_F(ApiStress, DaemonThatStopsReadingTimesOutEveryCall)
{
    // Some 26 messages of 4 KB fill a connection's send buffer.
    constexpr int kCalls = 48;
    const std::string value(4000, 'v');
    d().stop_reading(true);
    std::vector<std::thread> threads;
    std::atomic<int> timeouts{0};
    // int, not long long: 32-bit MIPS has no lock-free 64-bit atomics.
    std::atomic<int> shortest{std::numeric_limits<int>::max()}, longest{0};
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] {
            auto t0 = Clock::now();
            qx_error e = qx_set_string(h, "t", unsigned(i), "f", value.c_str());
            int ms = static_cast<int>(ms_since(t0));
            if (e == QX_TIMEOUT)
                ++timeouts;
            int cur = shortest.load();
            while (ms < cur && !shortest.compare_exchange_weak(cur, ms)) {
            }
            cur = longest.load();
            while (ms > cur && !longest.compare_exchange_weak(cur, ms)) {
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(timeouts.load(), kCalls);
    EXPECT_GE(shortest.load(), 10000);
    EXPECT_LT(longest.load(), 60000);

    // Once the daemon reads again it finds only the requests that fitted
    // into the connection; a fresh request is answered.
    d().stop_reading(false);
    EXPECT_EQ(qx_lock_table(h, "t"), QX_OK);
    std::vector<Received> got = d().received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().pdu.req, TOLK_LOCK);
    EXPECT_LT(got.size() - 1, size_t(kCalls));
}

namespace
{
struct ErrCount {
    std::atomic<int> calls{0};
    pthread_t thread{};
};
void count_err(void *up)
{
    ErrCount *e = static_cast<ErrCount *>(up);
    e->thread = pthread_self();
    ++e->calls;
}
} // namespace

TEST_F(ApiStress, DaemonClosingEndsEverything)
{
    ErrCount errs;
    ASSERT_EQ(qx_error_cb(h, count_err, &errs), QX_OK);
    d().set_handler([](const Received &) { return Reply::hold(); });
    uint32_t u = 0xA5A5A5A5;
    qx_error waiting = QX_OK;
    std::thread caller([&] { waiting = qx_get_uint(h, "t", 0, "f", &u); });
    ASSERT_TRUE(wait_until([&] { return d().held_count() == 1; }));
    d().close_connections();
    caller.join();
    EXPECT_EQ(waiting, QX_SHUTDOWN);
    EXPECT_EQ(u, 0xA5A5A5A5u);

    // The engine thread is gone once it has called the error callback.
    ASSERT_TRUE(library_threads_gone());
    EXPECT_EQ(errs.calls.load(), 1);
    EXPECT_FALSE(pthread_equal(errs.thread, pthread_self()));

    // Later requests are refused at once: far sooner than the 10 s timeout.
    int type;
    uint32_t maxlen;
    auto t0 = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_SHUTDOWN);
    EXPECT_EQ(qx_set_string(h, "t", 0, "f", "x"), QX_SHUTDOWN);
    EXPECT_EQ(qx_get_fieldinfo(h, "t", 0, "f", &type, &maxlen, nullptr, 0), QX_SHUTDOWN);
    EXPECT_EQ(qx_subscribe(h, "t", false), QX_SHUTDOWN);
    EXPECT_EQ(qx_lock_table(h, "t"), QX_SHUTDOWN);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_EQ(errs.calls.load(), 1);

    qx_destroy(h);
    h = nullptr;
    EXPECT_TRUE(wait_until([&] { return count_fds() == base_fds_; })) << count_fds() << " vs " << base_fds_;
}

TEST_F(ApiStress, ClearedErrorCallbackIsNotCalled)
{
    ErrCount errs;
    ASSERT_EQ(qx_error_cb(h, count_err, &errs), QX_OK);
    ASSERT_EQ(qx_error_cb(h, nullptr, nullptr), QX_OK);
    d().close_connections();
    ASSERT_TRUE(library_threads_gone());
    EXPECT_EQ(errs.calls.load(), 0);
}

// The daemon stops taking messages (its read side shut): every send fails
// after registration, the call cancels, waits for the transaction's end and
// returns QX_SHUTDOWN; the handle stays usable for destroy.
TEST_F(ApiStress, FailedSendCancelsAndReturnsShutdown)
{
    d().stop_reading(true);
    d().shutdown_read(0);
    uint32_t u = 0xA5A5A5A5;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_SHUTDOWN);
        EXPECT_EQ(qx_set_uint(h, "t", 0, "f", 1), QX_SHUTDOWN);
    }
    EXPECT_EQ(u, 0xA5A5A5A5u);
    std::vector<std::thread> threads;
    std::atomic<int> shutdowns{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                uint32_t v;
                if (qx_get_uint(h, "t", 0, "f", &v) == QX_SHUTDOWN)
                    ++shutdowns;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(shutdowns.load(), 80);
}

TEST_F(ApiStress, StrayLateDuplicateAndUnparsableAnswersAreIgnored)
{
    d().set_handler([](const Received &r) {
        Reply rep = held_value(99);
        rep.action = Reply::Answer;
        uint32_t c = r.pdu.correlator;
        rep.before = {
            Bytes{'Z', 'T', 0}, // unparsable
            Wire('g').num('R', 0).str('T', "t").num('C', 9999).str('F', "f").num('Y', 1).raw('V', image(5u)),
            Wire('s').num('R', 0).str('T', "t").num('C', c).str('F', "f").raw('V',
                                                                              {}), // right id, wrong type
        };
        rep.times = 2;
        rep.delay = std::chrono::milliseconds(300);
        return rep;
    });
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
    EXPECT_EQ(u, 99u);

    // The duplicate went nowhere: the next request gets its own answer.
    d().set_handler(nullptr);
    d().put("t", 0, "g", QX_uint32_TYPE, image(uint32_t(12)));
    EXPECT_EQ(qx_get_uint(h, "t", 0, "g", &u), QX_OK);
    EXPECT_EQ(u, 12u);
}

// Many threads on one handle against a daemon that answers in batches, each
// in reverse order: every call gets its own answer.
TEST_F(ApiStress, ManyThreadsOutOfOrderEachGetTheirOwnAnswer)
{
    constexpr int kThreads = 32, kCalls = 20;
    auto value_of = [](int thread, int index) { return uint32_t(thread * 100000 + index * 7 + 1); };
    auto code_of = [](int index) { return index % 3 == 1 ? BRUMO_RESP_CODE_NOT_FOUND : BRUMO_RESP_CODE_OK; };
    d().set_handler([&](const Received &r) {
        int thread = atoi(r.pdu.fldname + 1);
        if (r.pdu.req == TOLK_GET)
            return held_value(value_of(thread, r.pdu.index));
        Reply rep = Reply::hold();
        rep.code = code_of(r.pdu.index);
        return rep;
    });
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done.load()) {
            if (d().held_count() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            d().release_held(true);
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string getf = "f" + std::to_string(t), setf = "s" + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                if (i % 2 == 0) {
                    uint32_t u = 0;
                    if (qx_get_uint(h, "t", unsigned(i), getf.c_str(), &u) != QX_OK || u != value_of(t, i))
                        ++wrong;
                } else {
                    qx_error want = code_of(i) == BRUMO_RESP_CODE_OK ? QX_OK : QX_NOSUCH_ITEM;
                    if (qx_set_uint(h, "t", unsigned(i), setf.c_str(), 1) != want)
                        ++wrong;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    done = true;
    releaser.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(d().received_count(), size_t(kThreads * kCalls));
}

TEST(ApiCycles, ThousandOpenCloseCyclesLeaveNothingBehind)
{
    TempDir dir;
    TestDaemon daemon(dir.file("sock"));
    ASSERT_TRUE(library_threads_gone());
    int fds = count_fds();
    for (int i = 0; i < 1000; ++i) {
        void *h = qx_init_ex(daemon.path().c_str());
        ASSERT_NE(h, nullptr) << "cycle " << i;
        if (i % 100 == 0) {
            EXPECT_EQ(qx_lock_table(h, "t"), QX_OK);
        }
        qx_destroy(h);
    }
    // Threads are detached and the daemon closes its ends as it sees them go.
    EXPECT_TRUE(library_threads_gone(std::chrono::seconds(60)))
        << count_library_threads() << " threads of the library left";
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }, std::chrono::seconds(60)))
        << count_fds() << " descriptors, expected " << fds;
}
