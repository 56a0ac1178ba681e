// SPDX-License-Identifier: MIT
// The library when the system refuses: the n-th allocation, socket,
// connect, socket pair, thread, semaphore or send fails, chosen by each
// test through the link-time wrappers of tests/faultinject. Every failure
// gives its result and its line on standard error, waits for nothing that
// cannot come, gives back what it took, and leaves the process able to go
// on.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
using qxfi::Call;

namespace
{

// Far below the 10 s request timeout: a call that ends sooner did not wait
// for it.
constexpr long long kPromptMs = 8000;

std::string with_errno(const char *msg, int err)
{
    return std::string(msg) + ": " + strerror(err);
}

// Everything the process holds that a handle could leave behind.
struct Holdings {
    int fds, threads; // threads of the library
    long blocks;
    static Holdings now() { return {count_fds(), count_library_threads(), qxfi::live_blocks()}; }
};

// Waits until the process holds no more than at h (detached threads and the
// daemon's ends of closed connections go in their own time).
::testing::AssertionResult back_to(const Holdings &h)
{
    bool ok = wait_until([&] {
        Holdings n = Holdings::now();
        return n.fds == h.fds && n.threads == h.threads && n.blocks == h.blocks;
    });
    Holdings n = Holdings::now();
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "descriptors " << n.fds << " (expected " << h.fds << "), threads " << n.threads << " ("
           << h.threads << "), blocks " << n.blocks << " (" << h.blocks << ")";
}

// The steps of a request that a test makes fail, one at a time.
enum Step { FRAME, SEMAPHORE, ENGINE_QUEUE, REQUEST };
struct StepFault {
    const char *name;
    Step step;
    int err;
};
const StepFault kRequestSteps[] = {
    {"frame allocation", FRAME, ENOMEM},
    {"sem_init", SEMAPHORE, ENOSPC},
    // Whatever the registration writes to the engine's queue.
    {"engine queue write", ENGINE_QUEUE, ENOBUFS},
    // The request itself: cancelled, and its end still comes.
    {"request send", REQUEST, EPIPE},
};

class RobustFaults : public DaemonTest
{
  protected:
    void SetUp() override
    {
        qxfi::count_this_thread();
        qxfi::reset();
        base_blocks_ = qxfi::live_blocks();
        DaemonTest::SetUp();
        d().put("t", 0, "u", QX_uint32_TYPE, image(uint32_t(41)));
        // The handle opened last: its connection, then the dispatcher's and
        // the engine's queues, each a pair whose second end is written.
        std::vector<int> socks = qxfi::created_fds(Call::socket);
        std::vector<int> pairs = qxfi::created_fds(Call::socketpair);
        ASSERT_GE(pairs.size(), 4u);
        conn_fd_ = socks.back();
        ntf_queue_fd_ = pairs[pairs.size() - 3];
        engine_queue_fd_ = pairs[pairs.size() - 1];
    }
    void TearDown() override
    {
        qxfi::reset();
        DaemonTest::TearDown();
    }

    // A request that must succeed: the handle still works.
    void expect_handle_works()
    {
        uint32_t u = 0;
        EXPECT_EQ(qx_get_uint(h, "t", 0, "u", &u), QX_OK);
        EXPECT_EQ(u, 41u);
    }

    // Makes r's step of the next request fail.
    void arm(const StepFault &r)
    {
        switch (r.step) {
        case FRAME:
            qxfi::fail(Call::alloc, 1, r.err);
            break;
        case SEMAPHORE:
            qxfi::fail(Call::sem_init, 1, r.err);
            break;
        case ENGINE_QUEUE:
            qxfi::fail_send_on(engine_queue_fd_, 1, r.err);
            break;
        case REQUEST:
            qxfi::fail_send_on(conn_fd_, 1, r.err);
            break;
        }
    }
    // How often r's step was made to fail since arm.
    static int failures(const StepFault &r)
    {
        return qxfi::failed(r.step == FRAME       ? Call::alloc
                            : r.step == SEMAPHORE ? Call::sem_init
                                                  : Call::send_on);
    }

    long base_blocks_ = 0;                                        // before the handle
    int conn_fd_ = -1, ntf_queue_fd_ = -1, engine_queue_fd_ = -1; // the handle's, as written to
    // Outlives the handle, whose callbacks may still be running when a test
    // body ends.
    NtfCounter ntf_;
};

} // namespace

namespace
{

void *open_loop_handle(const std::string &path)
{
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.loop = true;
    return qx_open(&o);
}

} // namespace

// Opening a handle, failed at each system call it makes: null, the message
// of the step that failed, nothing left behind, and the next open works. In
// loop mode there is no notification queue: one socket pair only.
TEST_F(RobustFaults, EveryFailedStepOfOpeningReleasesWhatItTook)
{
    struct Row {
        bool loop;
        Call call;
        int nth;
        int err;
        const char *message; // null: nothing is printed
    } rows[] = {
        // The context, then the pending set's record and slot array.
        {false, Call::alloc, 1, ENOMEM, nullptr},
        {false, Call::socket, 1, EMFILE, "socket() error while creating notify socket"},
        {false, Call::connect, 1, ECONNREFUSED, "connect error for client socket"},
        {false, Call::socketpair, 1, ENFILE, "socketpair creation failed"},
        // The connection's record, then the pending set's.
        {false, Call::alloc, 2, ENOMEM, nullptr},
        {false, Call::alloc, 3, ENOMEM, "transaction store."},
        {false, Call::alloc, 4, ENOMEM, "transaction store."},
        {false, Call::socketpair, 2, EMFILE, "pipe2 failure"},
        {false, Call::pthread_create, 1, EAGAIN, "thread creation failure"},
        {true, Call::alloc, 1, ENOMEM, nullptr},
        {true, Call::socket, 1, EMFILE, "socket() error while creating notify socket"},
        {true, Call::connect, 1, ECONNREFUSED, "connect error for client socket"},
        // The connection's record, its receive area, then the pending set's.
        {true, Call::alloc, 2, ENOMEM, nullptr},
        {true, Call::alloc, 3, ENOMEM, "receive area."},
        {true, Call::alloc, 4, ENOMEM, "transaction store."},
        {true, Call::alloc, 5, ENOMEM, "transaction store."},
        // Loop mode makes no socket pair and starts no thread.
    };
    qx_destroy(h);
    h = nullptr;
    ASSERT_TRUE(library_threads_gone());
    ASSERT_TRUE(wait_until([&] { return count_fds() == base_fds_; }));
    const Holdings start = Holdings::now();
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.loop ? "loop mode, " : "") + qxfi::name(r.call) + " #" +
                     std::to_string(r.nth));
        auto open = [&] { return r.loop ? open_loop_handle(d().path()) : qx_init_ex(d().path().c_str()); };
        std::string err;
        void *bad;
        {
            StderrCapture cap;
            qxfi::fail(r.call, r.nth, r.err);
            bad = open();
            EXPECT_EQ(qxfi::failed(r.call), 1);
            qxfi::reset();
            err = cap.text();
        }
        EXPECT_EQ(bad, nullptr);
        if (bad)
            qx_destroy(bad);
        EXPECT_EQ(err, r.message ? with_errno(r.message, r.err) + "\n" : "");
        EXPECT_TRUE(back_to(start));

        void *good = open();
        ASSERT_NE(good, nullptr);
        uint32_t u = 0;
        EXPECT_EQ(qx_get_uint(good, "t", 0, "u", &u), QX_OK);
        qx_destroy(good);
        EXPECT_TRUE(back_to(start));
    }
    report(std::to_string(std::size(rows)) + " failure points of qx_init_ex and of qx_open in loop mode "
                                             "(allocations, socket, connect, socket pairs, thread)",
           "null handle, the step's perror line, descriptors/threads/heap blocks back, next open works");
}

namespace
{

struct Kind {
    const char *name;
    qx_error (*call)(void *h);
};

qx_error do_get(void *h)
{
    uint32_t u = 0xA5A5A5A5;
    qx_error e = qx_get_uint(h, "t", 0, "u", &u);
    // Only an answer writes the buffer.
    if (e != QX_OK && u != 0xA5A5A5A5)
        return QX_UNKNOWN_ERROR;
    return e;
}
qx_error do_set(void *h)
{
    return qx_set_string(h, "t", 1, "s", "text");
}
qx_error do_info(void *h)
{
    int type = -1;
    uint32_t maxlen = 7;
    return qx_get_fieldinfo(h, "t", 0, "u", &type, &maxlen, nullptr, 0);
}
qx_error do_subscribe(void *h)
{
    return qx_subscribe(h, "t", true);
}
qx_error do_unsubscribe(void *h)
{
    return qx_subscribe(h, "t", false);
}
qx_error do_lock(void *h)
{
    return qx_lock_table(h, "t");
}

const Kind kinds[] = {
    {"get", do_get},
    {"set", do_set},
    {"info", do_info},
    {"subscribe", do_subscribe},
    {"unsubscribe", do_unsubscribe},
    {"lock", do_lock},
};

} // namespace

// Each request kind with its frame allocation, its semaphore, its
// registration or its send refused.
TEST_F(RobustFaults, FailedRequestStepsGiveTheirResultAndSendNothingUnsent)
{
    int total = 0, queue_writes = 0;
    for (const Kind &k : kinds) {
        for (const StepFault &r : kRequestSteps) {
            SCOPED_TRACE(std::string(k.name) + ", " + r.name);
            size_t before = d().received_count();
            long blocks = qxfi::live_blocks();
            std::string err;
            qx_error e;
            int injected = 0, sends = 0;
            auto t0 = Clock::now();
            {
                StderrCapture cap;
                qxfi::fail(Call::send, 0, 0); // only counts
                arm(r);
                e = k.call(h);
                injected = failures(r);
                sends = qxfi::calls(Call::send);
                qxfi::reset();
                err = cap.text();
            }
            EXPECT_LT(ms_since(t0), kPromptMs);
            qx_error want = QX_ERROR;
            std::string want_err;
            bool reaches_daemon = false;
            switch (r.step) {
            case FRAME:
            case SEMAPHORE:
                EXPECT_EQ(injected, 1);
                EXPECT_EQ(sends, 0) << "something was written";
                break;
            case ENGINE_QUEUE:
                // A registration may not need the queue at all; then the
                // call goes its normal way.
                want = injected ? QX_UNKNOWN_ERROR : QX_OK;
                // Its wording is the engine's own; the system's text ends it.
                if (injected) {
                    ++queue_writes;
                    std::string tail = std::string(": ") + strerror(r.err) + "\n";
                    EXPECT_EQ(count_lines(err, ""), 1) << err;
                    EXPECT_TRUE(err.size() > tail.size() &&
                                err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
                        << err;
                    err.clear();
                } else {
                    reaches_daemon = true;
                }
                break;
            case REQUEST:
                EXPECT_EQ(injected, 1);
                want = QX_SHUTDOWN;
                want_err = "Failed to send tolk pkt:" + std::string(strerror(r.err)) + "\n";
                break;
            }
            EXPECT_EQ(e, want);
            EXPECT_EQ(err, want_err);
            // The frame is gone by the time the call returns.
            EXPECT_EQ(qxfi::live_blocks(), blocks);

            // The socket keeps its order: had the refused request been
            // written, it would arrive before this one.
            EXPECT_EQ(qx_lock_table(h, "t"), QX_OK);
            size_t expect = before + 1 + (reaches_daemon ? 1 : 0);
            ASSERT_TRUE(d().wait_received(expect));
            std::vector<Received> got = d().received();
            EXPECT_EQ(got.size(), expect);
            EXPECT_EQ(got.back().pdu.req, TOLK_LOCK);
            ++total;
        }
    }
    // qx_subscribe_cb creates its semaphore before it queues anything.
    {
        StderrCapture cap;
        qxfi::fail(Call::sem_init, 1, ENOSPC);
        EXPECT_EQ(qx_subscribe_cb(h, NtfCounter::cb, nullptr), QX_ERROR);
        qxfi::reset();
        EXPECT_EQ(cap.text(), "");
    }
    expect_handle_works();
    report(
        std::to_string(total + 1) + " request/fault pairs: " + std::to_string(std::size(kinds)) +
            " request kinds x {frame allocation, sem_init, engine queue write, request send}, sem_init of "
            "qx_subscribe_cb; " +
            std::to_string(queue_writes) + " registrations wrote to the engine's queue",
        "result code, exact stderr line, nothing written when refused before sending, frame freed on return, "
        "handle still usable");
}

// The pending set cannot grow: the registration that needs the room ends at
// once with QX_TIMEOUT, the four that fitted are untouched and get their own
// answers, and the late answer to the refused one matches nothing.
TEST_F(RobustFaults, PendingSetThatCannotGrowEndsOnlyTheNewRequest)
{
    d().set_handler([](const Received &r) {
        Reply rep = Reply::hold();
        rep.type = QX_uint32_TYPE;
        rep.value = image(uint32_t(r.pdu.index * 10));
        rep.code = BRUMO_RESP_CODE_OK;
        return rep;
    });
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 1; i <= 4; ++i)
        callers.emplace_back([&, i] {
            // A waiting caller may be the thread that takes the
            // registrations into the set: its allocations are the library's.
            qxfi::count_this_thread();
            uint32_t u = 0;
            if (qx_get_uint(h, "t", unsigned(i), "u", &u) == QX_OK && u == uint32_t(i * 10))
                ++right;
        });
    // Held by the daemon means received, and so registered before.
    ASSERT_TRUE(wait_until([&] { return d().held_count() == 4; }));

    qxfi::fail(Call::realloc, 1, ENOMEM, 0);
    uint32_t u = 0xA5A5A5A5;
    auto t0 = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 5, "u", &u), QX_TIMEOUT);
    EXPECT_LT(ms_since(t0), kPromptMs);
    EXPECT_EQ(u, 0xA5A5A5A5u);
    EXPECT_GE(qxfi::failed(Call::realloc), 1);
    ASSERT_TRUE(wait_until([&] { return d().held_count() == 5; }));
    qxfi::reset();

    EXPECT_EQ(d().release_held(false), 5u);
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(right.load(), 4);
    d().set_handler(nullptr);
    expect_handle_works();
    report("4 requests pending, 5th registration with every realloc failing",
           "5th ends QX_TIMEOUT well before 10 s, buffer untouched, the 4 others get their own values, late "
           "answer dropped");
}

// No notification thread can be started: qx_subscribe_cb fails at once
// instead of waiting for a thread that will never exist; once threads can
// be started again, delivery works.
TEST_F(RobustFaults, CallbackChangeWithoutAnyThreadFailsInsteadOfBlocking)
{
    NtfCounter &ntf = ntf_;
    const int threads = count_library_threads();
    std::string err;
    qx_error e;
    auto t0 = Clock::now();
    {
        StderrCapture cap;
        qxfi::fail(Call::pthread_create, 1, EAGAIN, 0);
        e = qx_subscribe_cb(h, NtfCounter::cb, &ntf);
        qxfi::reset();
        err = cap.text();
    }
    EXPECT_LT(ms_since(t0), kPromptMs);
    EXPECT_EQ(e, QX_UNKNOWN_ERROR);
    EXPECT_NE(err.find(with_errno("Failed to spawn notification thread", EAGAIN)), std::string::npos) << err;
    EXPECT_EQ(count_library_threads(), threads);

    EXPECT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    d().notify(0, "t", 3, "u");
    EXPECT_TRUE(wait_until([&] { return ntf.total.load() == 1; }));
    EXPECT_EQ(ntf.count("t", 3, "u"), 1);
    report("qx_subscribe_cb with every pthread_create failing, then again with threads allowed",
           "QX_UNKNOWN_ERROR without blocking, spawn line, no thread left; afterwards delivery works");
}

// The one worker is inside a callback and no second one can start: the
// notifications wait in the queue and are all delivered by the first worker
// once it is free.
TEST_F(RobustFaults, NotificationsWaitForAWorkerWhenNoNewOneCanStart)
{
    Gate gate;
    std::string err;
    {
        StderrCapture cap;
        // Only the first notification thread can be started.
        qxfi::fail(Call::pthread_create, 2, EAGAIN, 0);
        ASSERT_EQ(qx_subscribe_cb(h, Gate::cb, &gate), QX_OK);
        d().notify(0, "t", 0, "u");
        ASSERT_TRUE(wait_until([&] { return gate.entered.load() == 1; }));
        const int before = qxfi::failed(Call::pthread_create);
        for (int i = 1; i <= 3; ++i)
            d().notify(0, "t", i, "u");
        // Each post found no waiting worker and tried to start one.
        EXPECT_TRUE(wait_until([&] { return qxfi::failed(Call::pthread_create) == before + 3; }));
        uint32_t u = 0;
        // The engine was not held up meanwhile.
        EXPECT_EQ(qx_get_uint(h, "t", 0, "u", &u), QX_OK);
        qxfi::reset();
        err = cap.text();
    }
    EXPECT_NE(err.find(with_errno("Failed to spawn notification thread", EAGAIN)), std::string::npos) << err;
    EXPECT_EQ(err.find("Lost notification"), std::string::npos) << err;
    gate.release();
    EXPECT_TRUE(wait_until([&] { return gate.calls.load() == 4; }));
    report("4 notifications while the only worker is busy and no other can start",
           "a spawn line per notification, none lost, all 4 delivered by the one worker, requests served "
           "meanwhile");
}

// The engine's post of a notification, and the callback change, refused by
// the dispatcher's queue.
TEST_F(RobustFaults, RefusedPostsToTheNotificationQueue)
{
    NtfCounter &ntf = ntf_;
    ASSERT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    struct Row {
        int err;
        const char *line; // what standard error must hold
    } rows[] = {
        // A full queue loses the notification with its own line.
        {EAGAIN, "QXAPI - Lost notification t[7].u\n"},
        {ENOBUFS, "Ntf pipe write error: No buffer space available\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(strerror(r.err));
        std::string err;
        {
            StderrCapture cap;
            qxfi::fail_send_on(ntf_queue_fd_, 1, r.err);
            d().notify(0, "t", 7, "u");
            EXPECT_TRUE(wait_until([&] { return qxfi::failed(Call::send_on) == 1; }));
            qxfi::reset();
            // The next one goes through, and only it is delivered.
            d().notify(0, "t", 8, "u");
            EXPECT_TRUE(wait_until([&] { return ntf.count("t", 8, "u") == 1; }));
            err = cap.text();
        }
        EXPECT_EQ(err, r.line);
        EXPECT_EQ(ntf.count("t", 7, "u"), 0);
        std::lock_guard<std::mutex> g(ntf.mu);
        ntf.seen.clear();
    }

    // The callback change cannot be queued; the sync point behind it still
    // is, so the call returns only when the queue has been worked through.
    std::string err;
    {
        StderrCapture cap;
        qxfi::fail_send_on(ntf_queue_fd_, 1, ENOBUFS);
        EXPECT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_UNKNOWN_ERROR);
        qxfi::reset();
        err = cap.text();
    }
    EXPECT_EQ(err, "Ntf pipe write error: No buffer space available\n");
    // The old callback is still in force.
    d().notify(0, "t", 9, "u");
    EXPECT_TRUE(wait_until([&] { return ntf.count("t", 9, "u") == 1; }));
    report(
        "engine's notification post failed with EAGAIN and ENOBUFS; callback change post failed",
        "lost-notification line only for a full queue, 'Ntf pipe write error' otherwise, next notification "
        "delivered, QX_UNKNOWN_ERROR with the old callback kept");
}

namespace
{

std::atomic<int> err_calls{0};
void count_err(void *)
{
    err_calls.fetch_add(1);
}

// One whole life of a handle: open, callbacks, subscribe, a notification,
// every request kind, unsubscribe, destroy. Every call must return well
// within the request timeout, whatever failed.
void whole_session(TestDaemon &d, NtfCounter &ntf, int *slow_calls)
{
    auto timed = [&](auto &&fn) {
        auto t0 = Clock::now();
        fn();
        if (ms_since(t0) >= kPromptMs)
            ++*slow_calls;
    };
    int conns = d.accepted();
    void *h = nullptr;
    timed([&] { h = qx_init_ex(d.path().c_str()); });
    if (!h)
        return;
    d.wait_accepted(conns + 1);
    qx_error_cb(h, count_err, nullptr);
    timed([&] { qx_subscribe_cb(h, NtfCounter::cb, &ntf); });
    timed([&] { qx_subscribe(h, "t", true); });
    d.notify(conns, "t", 2, "u");
    uint32_t u;
    int type;
    uint32_t maxlen;
    timed([&] { qx_get_uint(h, "t", 0, "u", &u); });
    timed([&] { qx_set_string(h, "t", 1, "s", "text"); });
    timed([&] { qx_get_fieldinfo(h, "t", 0, "u", &type, &maxlen, nullptr, 0); });
    timed([&] { qx_lock_table(h, "t"); });
    timed([&] { qx_unlock_table(h, "t"); });
    timed([&] { qx_subscribe(h, "t", false); });
    timed([&] { qx_destroy(h); });
}

} // namespace

// Each single failure of each wrapped call, one after the other, anywhere in
// a handle's whole life: no call waits for the request timeout, and the
// process ends up holding exactly what it held before.
TEST_F(RobustFaults, EverySingleFailureInAWholeLifeIsSurvived)
{
    struct Target {
        Call call;
        int err;
    } targets[] = {
        {Call::alloc, ENOMEM},          {Call::socket, EMFILE},
        {Call::connect, ECONNREFUSED},  {Call::socketpair, EMFILE},
        {Call::pthread_create, EAGAIN}, {Call::sem_init, ENOSPC},
        {Call::send, ENOBUFS},          {Call::send, EPIPE},
    };
    const Holdings start = Holdings::now();
    int runs = 0;
    std::string summary;
    for (const Target &t : targets) {
        NtfCounter ntf;
        int slow = 0;
        qxfi::fail(t.call, 0, 0); // count only
        whole_session(d(), ntf, &slow);
        const int k = qxfi::calls(t.call);
        qxfi::reset();
        if (!back_to(start)) {
            ADD_FAILURE() << "a clean life left something behind after the previous failures";
            break;
        }
        summary += std::string(summary.empty() ? "" : ", ") + qxfi::name(t.call) + " x" + std::to_string(k);
        for (int n = 1; n <= k; ++n) {
            SCOPED_TRACE(std::string(qxfi::name(t.call)) + " #" + std::to_string(n) + " (" + strerror(t.err) +
                         ")");
            {
                StderrCapture quiet;
                qxfi::fail(t.call, n, t.err);
                whole_session(d(), ntf, &slow);
                qxfi::reset();
            }
            EXPECT_EQ(slow, 0);
            EXPECT_TRUE(back_to(start));
            ++runs;
        }
    }
    EXPECT_EQ(err_calls.load(), 0) << "the error callback ran for a handle that was destroyed";
    expect_handle_works();
    report(std::to_string(runs) + " whole handle lives, each with one failed call (" + summary + ")",
           "no call near the 10 s timeout, descriptors/threads/heap blocks back to the start after each");
}

// qx_destroy's stop event cannot be written to the engine's queue (the
// system is out of buffers): the engine thread must stop all the same and
// the handle give back everything.
TEST_F(RobustFaults, DestroyWhoseStopEventIsRefusedStillReleasesEverything)
{
    {
        StderrCapture quiet;
        qxfi::fail_send_on(engine_queue_fd_, 1, ENOBUFS);
        qx_destroy(h);
        h = nullptr;
        EXPECT_EQ(qxfi::failed(Call::send_on), 1);
        qxfi::reset();
    }
    EXPECT_TRUE(back_to({base_fds_, 0, base_blocks_}));
    report("qx_destroy with the engine's stop event refused (ENOBUFS)",
           "engine thread gone, descriptors and heap blocks back");
}

// The closing job for a waiting notification thread cannot be written: the
// thread must leave all the same.
TEST_F(RobustFaults, DestroyWhoseClosingJobIsRefusedStillStopsTheWorker)
{
    NtfCounter &ntf = ntf_;
    ASSERT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    // Time for the worker to get back into its read; one that is slower
    // sees the stop before it waits and makes this test pass vacuously,
    // never fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        StderrCapture quiet;
        qxfi::fail_send_on(ntf_queue_fd_, 1, ENOBUFS);
        qx_destroy(h);
        h = nullptr;
        EXPECT_EQ(qxfi::failed(Call::send_on), 1);
        qxfi::reset();
    }
    EXPECT_TRUE(back_to({base_fds_, 0, base_blocks_}));
    report("qx_destroy with the waiting worker's closing job refused (ENOBUFS)",
           "notification thread gone, descriptors and heap blocks back");
}

// The request cannot be sent and its cancellation cannot be queued either:
// the call still ends, at the latest when the engine times the transaction
// out, and its frame is freed.
TEST_F(RobustFaults, RequestWhoseSendAndCancelBothFailStillEnds)
{
    const long blocks = qxfi::live_blocks();
    std::string err;
    qx_error e;
    uint32_t u = 0xA5A5A5A5;
    auto t0 = Clock::now();
    {
        StderrCapture cap;
        qxfi::fail_send_on(conn_fd_, 1, EPIPE, 1, engine_queue_fd_, ENOBUFS);
        e = qx_get_uint(h, "t", 0, "u", &u);
        qxfi::reset();
        err = cap.text();
    }
    long long ms = ms_since(t0);
    EXPECT_EQ(e, QX_SHUTDOWN);
    EXPECT_EQ(u, 0xA5A5A5A5u);
    EXPECT_LE(ms, 10500 + (slow_machine() ? 20000 : 3000));
    EXPECT_NE(err.find("Failed to send tolk pkt:" + std::string(strerror(EPIPE))), std::string::npos) << err;
    EXPECT_EQ(qxfi::live_blocks(), blocks);
    expect_handle_works();
    report(
        "a get whose request send fails (EPIPE), after which every write to the engine's queue fails "
        "(ENOBUFS), so "
        "the cancellation is refused; returned after " +
            std::to_string(ms) + " ms",
        "QX_SHUTDOWN within the 10 s deadline + 500 ms + slack, buffer untouched, frame freed, handle still "
        "usable");
}

// ---- Requests that do not wait, and loop mode ----------------------------------

namespace
{

// Completions as they ran, and the order of completions and notifications
// on one notification thread.
struct Ended {
    std::mutex mu;
    std::vector<qx_request *> reqs;
    std::vector<std::string> events;
    static void done(qx_request *r, void *up)
    {
        Ended *e = static_cast<Ended *>(up);
        std::lock_guard<std::mutex> g(e->mu);
        e->reqs.push_back(r);
        e->events.push_back("c" + std::to_string(r->index));
    }
    static void ntf(const char *, int index, const char *, void *up)
    {
        Ended *e = static_cast<Ended *>(up);
        std::lock_guard<std::mutex> g(e->mu);
        e->events.push_back("n" + std::to_string(index));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return reqs.size();
    }
    int times(const qx_request *r)
    {
        std::lock_guard<std::mutex> g(mu);
        return int(std::count(reqs.begin(), reqs.end(), r));
    }
};

qx_request async_get(unsigned index, uint32_t *u, Ended *e)
{
    qx_request r = {};
    r.kind = QX_REQUEST_GET;
    r.type = QX_uint32_TYPE;
    r.table = "t";
    r.index = index;
    r.field = "u";
    r.buf = u;
    r.done = Ended::done;
    r.up = e;
    return r;
}

// A get, a set, a field information, a subscribe and a lock of table t,
// completing to e.
std::vector<qx_request> one_of_each_kind(uint32_t *u, int *type, uint32_t *maxlen, Ended *e)
{
    std::vector<qx_request> reqs(5);
    reqs[0] = async_get(0, u, e);
    reqs[1].kind = QX_REQUEST_SET;
    reqs[1].type = QX_string_TYPE;
    reqs[1].field = "s";
    reqs[1].value = "text";
    reqs[2].kind = QX_REQUEST_FIELDINFO;
    reqs[2].field = "u";
    reqs[2].info_type = type;
    reqs[2].info_maxlen = maxlen;
    reqs[3].kind = QX_REQUEST_SUBSCRIBE;
    reqs[4].kind = QX_REQUEST_LOCK;
    for (qx_request &r : reqs) {
        r.table = "t";
        r.done = Ended::done;
        r.up = e;
    }
    return reqs;
}

// Dispatches h (null: does not) until cond holds.
bool serve(void *h, const std::function<bool()> &cond)
{
    return wait_until([&] {
        if (h)
            qx_dispatch(h);
        return cond();
    });
}

} // namespace

// Each request kind submitted with its frame allocation, its semaphore, its
// registration or its send refused: refused before the registration, the
// result comes back at once and no completion runs; a failed send is told
// by the one completion.
TEST_F(RobustFaults, FailedStepsOfASubmittedRequest)
{
    uint32_t u = 0;
    int type = 0;
    uint32_t maxlen = 0;
    const std::vector<qx_request> kinds = one_of_each_kind(&u, &type, &maxlen, nullptr);
    int total = 0;
    for (const qx_request &k : kinds) {
        for (const StepFault &r : kRequestSteps) {
            SCOPED_TRACE(std::string("kind ") + std::to_string(k.kind) + ", " + r.name);
            Ended ended;
            qx_request req = k;
            req.up = &ended;
            const long blocks = qxfi::live_blocks();
            std::string err;
            qx_error e;
            int injected;
            {
                StderrCapture cap;
                arm(r);
                e = qx_submit(h, &req);
                injected = failures(r);
                qxfi::reset();
                if (e == QX_OK) {
                    EXPECT_TRUE(wait_until([&] { return ended.count() == 1; }));
                }
                err = cap.text();
            }
            switch (r.step) {
            case FRAME:
            case SEMAPHORE:
                EXPECT_EQ(e, QX_ERROR);
                EXPECT_EQ(err, "");
                break;
            case ENGINE_QUEUE:
                // Only the ring of an idle engine writes to the queue.
                EXPECT_EQ(e, injected ? QX_UNKNOWN_ERROR : QX_OK);
                break;
            case REQUEST:
                EXPECT_EQ(e, QX_OK);
                EXPECT_EQ(req.result, QX_SHUTDOWN);
                EXPECT_EQ(err, "Failed to send tolk pkt:" + std::string(strerror(r.err)) + "\n");
                break;
            }
            if (r.step != ENGINE_QUEUE) {
                EXPECT_EQ(injected, 1);
            }
            if (e != QX_OK) {
                EXPECT_EQ(req.result, e);
            }
            EXPECT_EQ(ended.count(), e == QX_OK ? 1u : 0u);
            EXPECT_TRUE(wait_until([&] { return qxfi::live_blocks() == blocks; }));
            ++total;
        }
    }
    expect_handle_works();
    report(std::to_string(total) + " submitted request/fault pairs: 5 kinds x {frame allocation, sem_init, "
                                   "engine queue write, request send}",
           "refused at once with the blocking call's code and no completion, or one completion with "
           "QX_SHUTDOWN and the send's line; frames freed");
}

// The dispatcher's queue refuses the marker of an ended request, for a full
// queue or an error: the request still completes, once.
TEST_F(RobustFaults, RefusedMarkersStillCompleteOnce)
{
    struct Row {
        int err;
        int times;
        const char *line;
    } rows[] = {
        {EAGAIN, 3, ""},
        {ENOBUFS, 1, "Ntf pipe write error: No buffer space available\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(strerror(r.err));
        Ended ended;
        uint32_t u = 0;
        qx_request req = async_get(0, &u, &ended);
        std::string err;
        {
            StderrCapture cap;
            qxfi::fail_send_on(ntf_queue_fd_, 1, r.err, r.times);
            ASSERT_EQ(qx_submit(h, &req), QX_OK);
            EXPECT_TRUE(wait_until([&] { return ended.count() == 1; }));
            EXPECT_EQ(qxfi::failed(Call::send_on), r.times);
            qxfi::reset();
            err = cap.text();
        }
        EXPECT_EQ(req.result, QX_OK);
        EXPECT_EQ(u, 41u);
        EXPECT_EQ(ended.times(&req), 1);
        EXPECT_EQ(err, r.line);
    }
    report("the marker of an ended request refused by the notification queue: 3 times full (EAGAIN), once "
           "ENOBUFS",
           "the completion runs once, with its value; only the error prints a line");
}

// With one notification thread the order of taking shows: a completion
// comes right after the notification that came just before its answer;
// and while ended requests wait for room, a notification does not overtake
// them (it is lost instead, as on a full queue).
TEST_F(RobustFaults, OneNotificationThreadTakesCompletionsInLine)
{
    struct Held {
        Ended ended;
        Gate gate;
        static void ntf(const char *table, int index, const char *field, void *up)
        {
            Held *held = static_cast<Held *>(up);
            if (strcmp(field, "hold") == 0)
                Gate::cb(table, index, field, &held->gate);
            else
                Ended::ntf(table, index, field, &held->ended);
        }
    } held;
    Ended &ended = held.ended;
    constexpr int kInLine = 20, kBehind = 5, kLate = 999;
    std::string err;
    int late_pos = -1, first_completion = -1, last_completion = -1;
    {
        StderrCapture cap;
        // Only the first notification thread can be started.
        qxfi::fail(Call::pthread_create, 2, EAGAIN, 0);
        ASSERT_EQ(qx_subscribe_cb(h, Held::ntf, &held), QX_OK);
        d().set_handler([](const Received &r) {
            Reply rep;
            rep.code = BRUMO_RESP_CODE_OK;
            rep.type = QX_uint32_TYPE;
            rep.value = image(uint32_t(r.pdu.index));
            if (r.pdu.index < 1000)
                rep.before = {notification_bytes("t", 1000 + r.pdu.index, "u")};
            return rep;
        });
        std::vector<uint32_t> values(kInLine + kBehind);
        std::vector<qx_request> reqs;
        for (int i = 0; i < kInLine; ++i)
            reqs.push_back(async_get(unsigned(i), &values[i], &ended));
        for (int i = 0; i < kBehind; ++i)
            reqs.push_back(async_get(unsigned(2000 + i), &values[kInLine + i], &ended));
        for (int i = 0; i < kInLine; ++i)
            ASSERT_EQ(qx_submit(h, &reqs[i]), QX_OK);
        ASSERT_TRUE(wait_until([&] { return ended.count() == size_t(kInLine); }));
        std::vector<std::string> want;
        for (int i = 0; i < kInLine; ++i) {
            want.push_back("n" + std::to_string(1000 + i));
            want.push_back("c" + std::to_string(i));
        }
        {
            std::lock_guard<std::mutex> g(ended.mu);
            EXPECT_EQ(ended.events, want);
            ended.events.clear();
        }

        // The thread held, the queue filled, then requests end behind it.
        d().notify(0, "t", 0, "hold");
        ASSERT_TRUE(wait_until([&] { return held.gate.entered.load() == 1; }));
        // However many the queue holds: until one is lost (a lock answered
        // behind them says they have been handed over).
        int flood = 0;
        while (cap.text().find("Lost notification") == std::string::npos) {
            ASSERT_LT(flood, 100000);
            for (int k = 0; k < 16; ++k)
                d().notify(0, "t", ++flood, "u");
            ASSERT_EQ(qx_lock_table(h, "t"), QX_OK);
        }
        for (int i = kInLine; i < kInLine + kBehind; ++i)
            ASSERT_EQ(qx_submit(h, &reqs[i]), QX_OK);
        // Behind them on the connection: once it returns, they have ended.
        ASSERT_EQ(qx_lock_table(h, "t"), QX_OK);
        EXPECT_EQ(ended.count(), size_t(kInLine));
        held.gate.release();
        d().notify(0, "t", kLate, "u");
        ASSERT_TRUE(wait_until([&] { return ended.count() == size_t(kInLine + kBehind); }));
        const std::string late_line = "Lost notification t[" + std::to_string(kLate) + "].u";
        auto late_seen = [&] {
            std::lock_guard<std::mutex> g(ended.mu);
            return std::find(ended.events.begin(), ended.events.end(), "n" + std::to_string(kLate)) !=
                   ended.events.end();
        };
        ASSERT_TRUE(
            wait_until([&] { return late_seen() || cap.text().find(late_line) != std::string::npos; }));
        qxfi::reset();
        err = cap.text();
        std::lock_guard<std::mutex> g(ended.mu);
        for (int i = 0; i < int(ended.events.size()); ++i) {
            const std::string &ev = ended.events[size_t(i)];
            if (ev == "n" + std::to_string(kLate))
                late_pos = i;
            if (ev[0] == 'c') {
                if (first_completion < 0)
                    first_completion = i;
                last_completion = i;
            }
        }
        for (int i = kInLine; i < kInLine + kBehind; ++i) {
            EXPECT_EQ(reqs[size_t(i)].result, QX_OK);
            EXPECT_EQ(values[size_t(i)], uint32_t(2000 + i - kInLine));
        }
    }
    // No callback of the one thread is left to run into held's memory.
    EXPECT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_OK);
    EXPECT_EQ(last_completion - first_completion, kBehind - 1) << "completions taken one after the other";
    if (late_pos >= 0) {
        EXPECT_GT(late_pos, last_completion);
    }
    report("one notification thread: " + std::to_string(kInLine) +
               " answers each after a notification; then the thread held, the queue full, " +
               std::to_string(kBehind) + " requests ended, the thread freed and one more notification",
           "notifications and completions taken in arrival order; the ended requests all complete, in a row, "
           "and the later notification is lost or comes after them");
}

namespace
{

// Runs fn on a thread that fault injection does not count, once go() is
// called; the thread exists before any failure is armed.
class OnOtherThread
{
  public:
    explicit OnOtherThread(std::function<void()> fn) : fn_(std::move(fn)), thread_([this] { run(); }) {}
    ~OnOtherThread()
    {
        go();
        thread_.join();
    }
    void go()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            go_ = true;
        }
        cv_.notify_one();
    }

  private:
    void run()
    {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return go_; });
        l.unlock();
        fn_();
    }
    std::function<void()> fn_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool go_ = false;
    std::thread thread_;
};

} // namespace

// Loop mode: a notification for which the queue gets no memory is lost with
// its line; the next one is delivered.
TEST_F(RobustFaults, LoopModeNotificationWithoutMemoryIsLost)
{
    void *lh = open_loop_handle(d().path());
    ASSERT_NE(lh, nullptr);
    ASSERT_TRUE(d().wait_accepted(2));
    Ended ended;
    ASSERT_EQ(qx_subscribe_cb(lh, Ended::ntf, &ended), QX_OK);
    std::string err;
    {
        StderrCapture cap;
        OnOtherThread notify([&] { d().notify(1, "t", 7, "u"); });
        qxfi::fail(Call::alloc, 1, ENOMEM);
        notify.go();
        // Loop mode reads only when the program dispatches.
        EXPECT_TRUE(serve(lh, [&] { return cap.text() != ""; }));
        EXPECT_EQ(qxfi::failed(Call::alloc), 1);
        qxfi::reset();
        err = cap.text();
    }
    EXPECT_EQ(err, "QXAPI - Lost notification t[7].u\n");
    d().notify(1, "t", 8, "u");
    EXPECT_TRUE(serve(lh, [&] { return ended.events.size() == 1; }));
    EXPECT_EQ(ended.events, std::vector<std::string>{"n8"});
    qx_destroy(lh);
    report("loop mode: the queue's allocation for a notification fails (ENOMEM)",
           "the lost-notification line, the next notification dispatched");
}

namespace
{

std::atomic<int> async_err_calls{0};
void count_async_err(void *)
{
    async_err_calls.fetch_add(1);
}

// One whole life of a handle that does not wait: open in the given mode,
// callbacks, every kind submitted, a batch, a notification, all served,
// destroy. Counts calls near the timeout and requests that did not end
// exactly once (accepted) or ended at all (refused).
void whole_async_session(TestDaemon &d, bool loop, NtfCounter &ntf, int *slow_calls, int *wrong_ends)
{
    auto timed = [&](auto &&fn) {
        auto t0 = Clock::now();
        fn();
        if (ms_since(t0) >= kPromptMs)
            ++*slow_calls;
    };
    int conns = d.accepted();
    void *h = nullptr;
    timed([&] { h = loop ? open_loop_handle(d.path()) : qx_init_ex(d.path().c_str()); });
    if (!h)
        return;
    d.wait_accepted(conns + 1);
    qx_error_cb(h, count_async_err, nullptr);
    // Notification callbacks may still run when qx_destroy has returned;
    // completions never do.
    timed([&] { qx_subscribe_cb(h, NtfCounter::cb, &ntf); });
    Ended ended;
    uint32_t u = 0;
    int type = 0;
    uint32_t maxlen = 0;
    std::vector<qx_request> reqs = one_of_each_kind(&u, &type, &maxlen, &ended);
    std::vector<bool> accepted;
    for (qx_request &r : reqs) {
        timed([&] { accepted.push_back(qx_submit(h, &r) == QX_OK); });
    }
    d.notify(conns, "t", 2, "u");
    uint32_t v = 0;
    std::vector<qx_request> batch(3);
    batch[0] = async_get(0, &v, nullptr);
    batch[0].done = nullptr;
    batch[1].kind = QX_REQUEST_UNLOCK;
    batch[1].table = "t";
    batch[2].kind = QX_REQUEST_UNSUBSCRIBE;
    batch[2].table = "t";
    timed([&] { qx_batch(h, batch.data(), batch.size()); });
    const size_t due = size_t(std::count(accepted.begin(), accepted.end(), true));
    if (!serve(loop ? h : nullptr, [&] { return ended.count() == due; }))
        ++*wrong_ends;
    timed([&] { qx_destroy(h); });
    for (size_t i = 0; i < reqs.size(); ++i)
        if (ended.times(&reqs[i]) != (accepted[i] ? 1 : 0))
            ++*wrong_ends;
}

} // namespace

// Each single failure of each wrapped call, one after the other, anywhere in
// a whole life of a handle that does not wait, in both modes: no call waits
// for the request timeout, every accepted request ends exactly once, and the
// process ends up holding what it held before.
TEST_F(RobustFaults, EverySingleFailureInAWholeAsyncLifeIsSurvived)
{
    struct Target {
        Call call;
        int err;
    } targets[] = {
        {Call::alloc, ENOMEM},          {Call::socket, EMFILE},   {Call::connect, ECONNREFUSED},
        {Call::socketpair, EMFILE},     {Call::sem_init, ENOSPC}, {Call::send, ENOBUFS},
        {Call::pthread_create, EAGAIN}, {Call::send, EPIPE},
    };
    qx_destroy(h);
    h = nullptr;
    ASSERT_TRUE(library_threads_gone());
    // The daemon closes its end of the connection in its own time.
    ASSERT_TRUE(wait_until([&] { return count_fds() == base_fds_; }));
    const Holdings start = Holdings::now();
    int runs = 0, slow = 0, wrong = 0;
    std::string summary;
    for (bool loop : {false, true}) {
        for (const Target &t : targets) {
            qxfi::fail(t.call, 0, 0); // count only
            whole_async_session(d(), loop, ntf_, &slow, &wrong);
            const int k = qxfi::calls(t.call);
            qxfi::reset();
            ASSERT_TRUE(back_to(start)) << "a clean life left something behind";
            ASSERT_EQ(slow + wrong, 0) << "a clean life went wrong";
            summary += std::string(summary.empty() ? "" : ", ") + (loop ? "loop " : "") + qxfi::name(t.call) +
                       " x" + std::to_string(k);
            for (int n = 1; n <= k; ++n) {
                SCOPED_TRACE(std::string(loop ? "loop, " : "") + qxfi::name(t.call) + " #" +
                             std::to_string(n) + " (" + strerror(t.err) + ")");
                {
                    StderrCapture quiet;
                    qxfi::fail(t.call, n, t.err);
                    whole_async_session(d(), loop, ntf_, &slow, &wrong);
                    qxfi::reset();
                }
                EXPECT_EQ(slow, 0);
                EXPECT_EQ(wrong, 0);
                EXPECT_TRUE(back_to(start));
                slow = wrong = 0;
                ++runs;
            }
        }
    }
    EXPECT_EQ(async_err_calls.load(), 0) << "the error callback ran for a handle that was destroyed";
    report(
        std::to_string(runs) +
            " whole lives of handles that do not wait, in both modes, each with one "
            "failed call (" +
            summary + ")",
        "no call near the 10 s timeout, each accepted request ended exactly once, descriptors/threads/heap "
        "blocks back to the start after each");
}
