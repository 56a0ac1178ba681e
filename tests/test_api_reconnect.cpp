// SPDX-License-Identifier: MIT
// Handles that outlive their daemon: the loss and the return reported,
// subscriptions renewed, calls and destroy during the reconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "faultinject.h"
#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

// What a handle's state callback was told.
struct States {
    std::mutex mtx;
    std::atomic<int> lost{0}, back{0};
    std::vector<std::string> tables, locks_lost; // of the last BACK
    std::vector<std::string> refused;            // of the last BACK
    std::vector<qx_error> refused_result;
    uint32_t attempts = 0;
    std::atomic<bool> order_ok{true};

    static void cb(const qx_state_report *r, void *up)
    {
        States *s = static_cast<States *>(up);
        std::lock_guard<std::mutex> g(s->mtx);
        if (r->state == QX_STATE_LOST) {
            if (s->lost.load() != s->back.load())
                s->order_ok = false;
            s->lost++;
            return;
        }
        if (s->lost.load() != s->back.load() + 1)
            s->order_ok = false;
        s->tables.assign(r->tables, r->tables + r->ntables);
        s->locks_lost.assign(r->locks_lost, r->locks_lost + r->nlocks_lost);
        s->refused.assign(r->refused, r->refused + r->nrefused);
        s->refused_result.assign(r->refused_result, r->refused_result + r->nrefused);
        s->attempts = r->attempts;
        s->back++;
    }
};

struct Counter {
    std::atomic<int> n{0};
    static void cb(const char *, int, const char *, void *up) { static_cast<Counter *>(up)->n++; }
};

qx_options reconnecting(const std::string &path, States *s, uint32_t first_ms = 10, uint32_t max_ms = 100)
{
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.reconnect = true;
    o.reconnect_first_ms = first_ms;
    o.reconnect_max_ms = max_ms;
    o.state_cb = States::cb;
    o.state_up = s;
    return o;
}

class Reconnect : public RestartableTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(library_threads_gone());
        base_fds_ = count_fds();
        daemon_.start();
    }
};

// The main path, under load: 32 threads keep calling one handle and another
// handle only listens, while the daemon is stopped and started again. Each
// time both handles report the loss and the return, the listener's
// subscription is renewed (a notification reaches it again), every call
// ends within its time limit with OK or SHUTDOWN, and afterwards nothing is
// left: descriptors, threads, heap blocks.
TEST_F(Reconnect, RestartsUnderCallingThreadsAndAListener)
{
    // Fewer under an emulator or valgrind, where each restart takes many
    // times longer.
    const int restarts = slow_machine() ? 10 : 100;
    // Short enough that an overstay shows, long enough that an emulated
    // daemon answers within it.
    const uint32_t limit_ms = slow_machine() ? 5000 : 2000;
    // A call may end late by the engine's period and a loaded machine's delay.
    const long slack_ms = slow_machine() ? 8000 : 3000;
    const long live_before = qxfi::live_blocks();

    States caller_states, listener_states;
    qx_options o = reconnecting(path_, &caller_states);
    o.request_timeout_ms = limit_ms;
    void *caller = qx_open(&o);
    ASSERT_NE(caller, nullptr);
    qx_options lo = reconnecting(path_, &listener_states);
    void *listener = qx_open(&lo);
    ASSERT_NE(listener, nullptr);
    Counter heard;
    ASSERT_EQ(qx_subscribe_cb(listener, Counter::cb, &heard), QX_OK);
    ASSERT_EQ(qx_subscribe(listener, "t", true), QX_OK);
    ASSERT_EQ(qx_lock_table(caller, "l"), QX_OK);
    // What two live handles hold; each restart must give back what the
    // connection before it held, not keep it until qx_destroy.
    const int steady_fds = count_fds();
    const long steady_blocks = qxfi::live_blocks();
    ASSERT_EQ(count_library_threads("engine"), 2);

    std::atomic<bool> stop{false};
    std::atomic<long> longest_ms{0}, ok{0}, bad{0};
    // Under valgrind 32 callers would measure how long they queue for its
    // one running thread, not how long the library keeps a call.
    const int callers = under_valgrind() ? 4 : 32;
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                uint32_t v = 0;
                auto t = Clock::now();
                qx_error e = qx_get_uint(caller, "t", 0, "f", &v);
                long took = ms_since(t);
                long seen = longest_ms.load();
                while (took > seen && !longest_ms.compare_exchange_weak(seen, took)) {
                }
                if (e == QX_OK && v == 7)
                    ok++;
                else if (e != QX_SHUTDOWN)
                    bad++;
                // Not spinning while the daemon is away.
                if (e == QX_SHUTDOWN)
                    std::this_thread::sleep_for(1ms);
            }
        });

    for (int r = 1; r <= restarts; ++r) {
        SCOPED_TRACE("restart " + std::to_string(r));
        daemon_.stop();
        daemon_.start();
        ASSERT_TRUE(wait_until([&] { return caller_states.back == r && listener_states.back == r; }, 60s));
        const int before = heard.n;
        daemon_.notify_all("t", r, "f");
        ASSERT_TRUE(wait_until([&] { return heard.n > before; }, 60s));
    }
    const long ok_before = ok;
    ASSERT_TRUE(wait_until([&] { return ok > ok_before; }, 60s)) << "calls go through again";
    stop = true;
    for (auto &t : threads)
        t.join();

    EXPECT_TRUE(wait_until([&] {
        return count_fds() == steady_fds && count_library_threads("engine") == 2 &&
               count_library_threads("reconnect") == 2;
    })) << count_fds() - steady_fds
        << " descriptors more, " << count_library_threads("engine") << " engines";
    // One less: the block of the lock's name went with the first connection.
    EXPECT_TRUE(wait_until([&] { return qxfi::live_blocks() == steady_blocks - 1; }))
        << qxfi::live_blocks() - (steady_blocks - 1) << " blocks more";
    EXPECT_EQ(bad, 0);
    EXPECT_LE(longest_ms, static_cast<long>(limit_ms) + slack_ms);
    EXPECT_TRUE(caller_states.order_ok);
    EXPECT_EQ(caller_states.lost, restarts);
    {
        std::lock_guard<std::mutex> g(listener_states.mtx);
        EXPECT_EQ(listener_states.tables, std::vector<std::string>{"t"});
    }
    {
        // The lock went with the first connection and was not taken again.
        std::lock_guard<std::mutex> g(caller_states.mtx);
        EXPECT_TRUE(caller_states.locks_lost.empty());
    }
    qx_destroy(caller);
    qx_destroy(listener);
    EXPECT_TRUE(library_threads_gone());
    EXPECT_TRUE(wait_until([&] { return qxfi::live_blocks() == live_before; }))
        << qxfi::live_blocks() - live_before << " blocks left";
}

// Both reports name the lock that went with the connection; the BACK one
// the tables subscribed again, and the daemon gone for longer than the
// longest wait takes several attempts, whose connect failure is written
// once, not at every attempt. The reconnect does not read the program's
// text of the path.
TEST_F(Reconnect, ReportsLocksAndTablesAndOutlastsTheLongestWait)
{
    struct Log {
        std::mutex mtx;
        std::vector<std::string> lines;
        static void fn(int, const char *m, void *up)
        {
            Log *l = static_cast<Log *>(up);
            std::lock_guard<std::mutex> g(l->mtx);
            l->lines.emplace_back(m);
        }
        int count(const std::string &part)
        {
            std::lock_guard<std::mutex> g(mtx);
            int n = 0;
            for (const auto &s : lines)
                n += s.find(part) != std::string::npos;
            return n;
        }
    } log;
    States s;
    // The program's text of the path may change once qx_open has returned.
    std::string path = path_;
    qx_options o = reconnecting(path, &s, 5, 40);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    std::fill(path.begin(), path.end(), 'x');
    ASSERT_EQ(qx_subscribe(h, "a", true), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "b", true), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "c", true), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "b", false), QX_OK);
    ASSERT_EQ(qx_lock_table(h, "x"), QX_OK);
    ASSERT_EQ(qx_lock_table(h, "y"), QX_OK);
    ASSERT_EQ(qx_unlock_table(h, "y"), QX_OK);

    qx_set_log_function(Log::fn, &log);
    daemon_.stop();
    ASSERT_TRUE(wait_until([&] { return s.lost == 1; }));
    uint32_t v;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_SHUTDOWN);
    // Attempts go on every 40 ms at most: many fail meanwhile.
    ASSERT_TRUE(wait_until([&] { return log.count("connect error for client socket") >= 1; }));
    const auto gone = Clock::now();
    while (ms_since(gone) < 400)
        std::this_thread::sleep_for(20ms);
    daemon_.start();
    ASSERT_TRUE(wait_until([&] { return s.back == 1; }));
    qx_set_log_function(nullptr, nullptr);

    {
        std::lock_guard<std::mutex> g(s.mtx);
        EXPECT_EQ(s.tables, (std::vector<std::string>{"a", "c"}));
        EXPECT_EQ(s.locks_lost, std::vector<std::string>{"x"});
        EXPECT_GE(s.attempts, 3u);
    }
    // Written once when it began; a count only every few seconds.
    EXPECT_LE(log.count("connect error for client socket"), 2);
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_OK);
    EXPECT_EQ(v, 7u);
    qx_destroy(h);
}

// A notification callback still running when the daemon goes and comes
// back holds up neither; the listener hears the next notification.
TEST_F(Reconnect, RestartWhileANotificationCallbackRuns)
{
    Gate gate;
    States s;
    qx_options o = reconnecting(path_, &s);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_subscribe_cb(h, Gate::cb, &gate), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    daemon_.notify_all("t", 0, "f");
    ASSERT_TRUE(wait_until([&] { return gate.entered == 1; }));
    daemon_.stop();
    daemon_.start();
    ASSERT_TRUE(wait_until([&] { return s.back == 1; }));
    daemon_.notify_all("t", 1, "f");
    ASSERT_TRUE(wait_until([&] { return gate.entered == 2; }));
    gate.open();
    qx_destroy(h);
    EXPECT_TRUE(library_threads_gone());
    EXPECT_TRUE(wait_until([&] { return gate.all_left(); }));
}

// qx_destroy during the wait before the next attempt returns at once and
// leaves nothing behind; so it does from the state callback, in loop mode
// from qx_dispatch.
TEST_F(Reconnect, DestroyDuringTheWait)
{
    States s;
    qx_options o = reconnecting(path_, &s, 600000, 600000);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    daemon_.stop();
    ASSERT_TRUE(wait_until([&] { return s.lost == 1; }));
    auto t = Clock::now();
    qx_destroy(h);
    EXPECT_TRUE(library_threads_gone());
    EXPECT_LT(ms_since(t), 20000);

    daemon_.start();
    struct Self {
        std::atomic<void *> h{nullptr};
        std::atomic<bool> destroyed{false};
        static void cb(const qx_state_report *r, void *up)
        {
            Self *s = static_cast<Self *>(up);
            if (r->state == QX_STATE_LOST) {
                qx_destroy(s->h);
                s->destroyed = true;
            }
        }
    } self{};
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop mode" : "threads");
        if (loop)
            daemon_.start();
        qx_options so = reconnecting(path_, nullptr);
        so.state_cb = Self::cb;
        so.state_up = &self;
        so.loop = loop;
        self.destroyed = false;
        self.h = qx_open(&so);
        ASSERT_NE(self.h.load(), nullptr);
        // Outside loop mode the handle may go at any moment from here.
        const int fd = loop ? qx_fd(self.h) : -1;
        daemon_.stop();
        if (loop) {
            pollfd p = {fd, POLLIN, 0};
            // The error callback's report, then the state report.
            while (!self.destroyed && poll(&p, 1, 20000) == 1)
                qx_dispatch(self.h);
        }
        EXPECT_TRUE(wait_until([&] { return self.destroyed.load(); }));
        EXPECT_TRUE(library_threads_gone());
    }
}

// Loop mode: the reports come through qx_dispatch, LOST before BACK.
TEST_F(Reconnect, LoopModeReportsThroughDispatch)
{
    States s;
    qx_options o = reconnecting(path_, &s);
    o.loop = true;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    daemon_.stop();
    daemon_.start();
    pollfd p = {qx_fd(h), POLLIN, 0};
    ASSERT_TRUE(wait_until([&] {
        if (poll(&p, 1, 100) == 1)
            qx_dispatch(h);
        return s.back == 1;
    }));
    EXPECT_TRUE(s.order_ok);
    EXPECT_EQ(s.tables, std::vector<std::string>{"t"});
    qx_destroy(h);
}

// A table the new daemon refuses is reported with its verdict and is no
// longer subscribed: the next reconnect does not ask for it again.
TEST_F(Reconnect, ATableTheNewDaemonRefusesIsReportedAndDropped)
{
    States s;
    qx_options o = reconnecting(path_, &s);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_subscribe(h, "a", true), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "gone", true), QX_OK);
    daemon_.refuse_subscriptions_of("gone");
    daemon_.stop();
    daemon_.start();
    ASSERT_TRUE(wait_until([&] { return s.back == 1; }));
    {
        std::lock_guard<std::mutex> g(s.mtx);
        EXPECT_EQ(s.tables, std::vector<std::string>{"a"});
        EXPECT_EQ(s.refused, std::vector<std::string>{"gone"});
        EXPECT_EQ(s.refused_result, std::vector<qx_error>{QX_NOSUCH_ITEM});
    }
    daemon_.stop();
    daemon_.start();
    ASSERT_TRUE(wait_until([&] { return s.back == 2; }));
    EXPECT_EQ(daemon_.subscriptions(), 1);
    std::lock_guard<std::mutex> g(s.mtx);
    EXPECT_TRUE(s.refused.empty());
    qx_destroy(h);
}

// While the handle subscribes again on a new connection, calls still return
// QX_SHUTDOWN at once (the connection is not the handle's yet), and
// qx_destroy then stops that connection too: nothing waits for the
// subscription's time limit.
TEST_F(Reconnect, CallsAndDestroyWhileSubscribingAgain)
{
    States s;
    qx_options o = reconnecting(path_, &s);
    o.request_timeout_ms = 600000;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    daemon_.hold_subscriptions(true);
    daemon_.stop();
    daemon_.start();
    ASSERT_TRUE(wait_until([&] { return daemon_.subscriptions() == 1; }));
    uint32_t v;
    auto t = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_SHUTDOWN);
    EXPECT_LT(ms_since(t), 20000);
    EXPECT_EQ(s.back, 0);
    t = Clock::now();
    qx_destroy(h);
    EXPECT_TRUE(library_threads_gone());
    EXPECT_LT(ms_since(t), 60000);
    EXPECT_EQ(s.back, 0);
    daemon_.hold_subscriptions(false);
}

} // namespace
