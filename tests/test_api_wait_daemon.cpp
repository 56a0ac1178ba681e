// SPDX-License-Identifier: MIT
// A handle opened before its daemon, and a connection replaced on demand
// (qx_reconnect): what each reports, and what becomes of the calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

// The state reports in the order they came.
struct Reports {
    std::mutex mtx;
    std::vector<qx_state> states;
    std::vector<std::string> locks_lost, tables, refused; // of the last report
    uint32_t attempts = 0;                                // of the last BACK
    std::atomic<int> back{0};

    static void cb(const qx_state_report *r, void *up)
    {
        Reports *s = static_cast<Reports *>(up);
        std::lock_guard<std::mutex> g(s->mtx);
        s->states.push_back(r->state);
        s->locks_lost.assign(r->locks_lost, r->locks_lost + r->nlocks_lost);
        s->tables.assign(r->tables, r->tables + r->ntables);
        s->refused.assign(r->refused, r->refused + r->nrefused);
        if (r->state == QX_STATE_BACK) {
            s->attempts = r->attempts;
            s->back++;
        }
    }
    std::vector<qx_state> seen()
    {
        std::lock_guard<std::mutex> g(mtx);
        return states;
    }
};

qx_options waiting(const std::string &path, Reports *r, bool loop)
{
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.loop = loop;
    o.reconnect = true;
    o.wait_for_daemon = true;
    o.reconnect_first_ms = 10;
    o.reconnect_max_ms = 50;
    o.request_timeout_ms = slow_machine() ? 5000 : 1000;
    o.state_cb = Reports::cb;
    o.state_up = r;
    return o;
}

// Outside loop mode the reports come by themselves; in loop mode the
// test's own dispatching brings them.
bool until(void *h, bool loop, const std::function<bool()> &cond)
{
    if (!loop)
        return wait_until(cond);
    return wait_until([&] {
        qx_dispatch(h);
        return cond();
    });
}

struct Errors {
    std::atomic<int> n{0};
    static void cb(void *up) { static_cast<Errors *>(up)->n++; }
};

class WaitDaemon : public RestartableTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(library_threads_gone());
        base_fds_ = count_fds();
    }
};

// Opened before its daemon: live at once, calls end at once as in a gap,
// no loss is told; the first connection comes as a BACK with no LOST before
// it, the handle then serves, and a later loss and return are told as
// always. In both modes.
TEST_F(WaitDaemon, AHandleOpenedBeforeItsDaemonServesOnceItStarts)
{
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop mode" : "threads");
        Reports r;
        Errors errors;
        qx_options o = waiting(path_, &r, loop);
        void *h = qx_open(&o);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qx_error_cb(h, Errors::cb, &errors), QX_OK);
        uint32_t u = 0;
        auto t0 = Clock::now();
        EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_SHUTDOWN);
        EXPECT_EQ(qx_subscribe(h, "t", true), QX_SHUTDOWN);
        EXPECT_LT(ms_since(t0), static_cast<long>(o.request_timeout_ms) / 2);

        daemon_.start();
        ASSERT_TRUE(until(h, loop, [&] { return r.back.load() == 1; }));
        EXPECT_EQ(r.seen(), std::vector<qx_state>{QX_STATE_BACK});
        EXPECT_GE(r.attempts, 2u); // qx_open's own attempt counts
        EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
        EXPECT_EQ(u, 7u);

        daemon_.stop();
        daemon_.start();
        ASSERT_TRUE(until(h, loop, [&] { return r.back.load() == 2; }));
        EXPECT_EQ(r.seen(), (std::vector<qx_state>{QX_STATE_BACK, QX_STATE_LOST, QX_STATE_BACK}));
        EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
        if (loop)
            qx_dispatch(h);
        EXPECT_EQ(errors.n.load(), 1); // the one real loss
        qx_destroy(h);
        daemon_.stop();
        EXPECT_TRUE(library_threads_gone());
    }
}

// A handle that never saw its daemon goes without a trace.
TEST_F(WaitDaemon, DestroyedBeforeItsDaemonCame)
{
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop mode" : "threads");
        Reports r;
        qx_options o = waiting(path_, &r, loop);
        void *h = qx_open(&o);
        ASSERT_NE(h, nullptr);
        std::this_thread::sleep_for(30ms); // into the attempts
        qx_destroy(h);
        EXPECT_TRUE(library_threads_gone());
        EXPECT_TRUE(r.seen().empty());
    }
}

// With the daemon there at opening the option changes nothing: no report.
TEST_F(WaitDaemon, ADaemonThereAtOpeningGivesNoReport)
{
    daemon_.start();
    Reports r;
    qx_options o = waiting(path_, &r, false);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
    qx_destroy(h);
    EXPECT_TRUE(r.seen().empty());
}

// What qx_open refuses, and the earlier versions of the record it still
// takes, against no daemon: only a waiting handle opens.
TEST_F(WaitDaemon, OptionsRecordVersions)
{
    struct Case {
        const char *name;
        bool reconnect, wait;
        size_t size; // 0: the whole record
        unsigned char reserved;
        bool opens;
    };
    const size_t second = offsetof(qx_options, lost_up) + sizeof(void *);
    const Case cases[] = {
        {"waiting", true, true, 0, 0, true},
        {"without reconnect", false, true, 0, 0, false},
        {"reserved set", true, true, 0, 1, false},
        {"the record before wait_for_daemon needs its daemon", true, false, second, 0, false},
        {"between two versions", true, true, second + 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reports r;
        qx_options o = waiting(path_, &r, false);
        o.reconnect = c.reconnect;
        o.wait_for_daemon = c.wait;
        o.reserved[0] = c.reserved;
        if (c.size)
            o.size = c.size;
        std::string err;
        void *h = open_telling(o, err);
        EXPECT_EQ(h != nullptr, c.opens);
        if (!c.reconnect && c.wait) {
            EXPECT_NE(err.find("QXAPI - wait_for_daemon needs reconnect"), std::string::npos) << err;
        }
        qx_destroy(h);
    }
    // The second version's record, daemon there: still opens.
    daemon_.start();
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path_.c_str();
    o.reconnect = true;
    o.size = second;
    void *h = qx_open(&o);
    EXPECT_NE(h, nullptr);
    qx_destroy(h);
}

class Replace : public WaitDaemon
{
  protected:
    void SetUp() override
    {
        WaitDaemon::SetUp();
        daemon_.start();
    }
};

// A live connection replaced: subscriptions renewed on the new one before
// the call returns, LOST then BACK told by then, the locks listed as lost,
// and the old connection closed.
TEST_F(Replace, ANewConnectionWithTheSubscriptionsAndTheLocksLost)
{
    Reports r;
    qx_options o = waiting(path_, &r, false);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    ASSERT_EQ(qx_lock_table(h, "l"), QX_OK);
    const int subscriptions = daemon_.subscriptions();

    ASSERT_EQ(qx_reconnect(h), QX_OK);
    EXPECT_EQ(r.seen(), (std::vector<qx_state>{QX_STATE_LOST, QX_STATE_BACK}));
    EXPECT_EQ(r.locks_lost, std::vector<std::string>{"l"});
    EXPECT_EQ(r.tables, std::vector<std::string>{"t"});
    EXPECT_EQ(r.attempts, 1u);
    EXPECT_EQ(daemon_.subscriptions(), subscriptions + 1);
    EXPECT_TRUE(wait_until([&] { return daemon_.open_count() == 1; }));
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);

    // A table the daemon now refuses is dropped and reported.
    daemon_.refuse_subscriptions_of("t");
    ASSERT_EQ(qx_reconnect(h), QX_OK);
    EXPECT_EQ(r.refused, std::vector<std::string>{"t"});
    EXPECT_TRUE(r.locks_lost.empty());
    qx_destroy(h);
}

// A request in the old connection ends by its own answer or time limit,
// never with QX_SHUTDOWN; a failed attempt keeps the old connection and
// reports nothing.
TEST_F(Replace, TheOldConnectionServesWhatIsInsideIt)
{
    Reports r;
    qx_options o = waiting(path_, &r, false);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    daemon_.hold_subscriptions(true);
    qx_error held = QX_OK;
    std::thread caller([&] { held = qx_subscribe(h, "x", true); });
    ASSERT_TRUE(wait_until([&] { return daemon_.subscriptions() == 1; }));
    ASSERT_EQ(qx_reconnect(h), QX_OK);
    caller.join();
    EXPECT_EQ(held, QX_TIMEOUT);
    daemon_.hold_subscriptions(false);
    EXPECT_TRUE(wait_until([&] { return daemon_.open_count() == 1; }));

    // No daemon to take the connect: the old connection stays current.
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    std::vector<qx_state> before = r.seen();
    daemon_.hold_subscriptions(true);
    EXPECT_EQ(qx_reconnect(h), QX_TIMEOUT); // the renewal got no answer
    daemon_.hold_subscriptions(false);
    EXPECT_EQ(r.seen(), before);
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &u), QX_OK);
    qx_destroy(h);
}

// Loop mode: the reports wait for qx_dispatch, and the program's
// descriptor follows the new connection: its notifications wake the loop.
TEST_F(Replace, LoopModeFollowsTheNewConnection)
{
    Reports r;
    qx_options o = waiting(path_, &r, true);
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    std::atomic<int> heard{0};
    auto count = [](const char *, int, const char *, void *up) { ++*static_cast<std::atomic<int> *>(up); };
    ASSERT_EQ(qx_subscribe_cb(h, count, &heard), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    ASSERT_EQ(qx_reconnect(h), QX_OK);
    ASSERT_TRUE(until(h, true, [&] { return r.back.load() == 1; }));
    EXPECT_EQ(r.seen(), (std::vector<qx_state>{QX_STATE_LOST, QX_STATE_BACK}));
    ASSERT_TRUE(wait_until([&] { return daemon_.open_count() == 1; }));
    daemon_.notify_all("t", 0, "f");
    pollfd p = {qx_fd(h), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_TRUE(until(h, true, [&] { return heard.load() == 1; }));
    qx_destroy(h);
}

// During a gap it is the next attempt, now; without reconnect it is refused.
TEST_F(Replace, InAGapAndWithoutReconnect)
{
    Reports r;
    qx_options o = waiting(path_, &r, false);
    o.reconnect_first_ms = o.reconnect_max_ms = 60000;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    daemon_.stop();
    ASSERT_TRUE(wait_until([&] { return !r.seen().empty(); }));
    EXPECT_EQ(qx_reconnect(h), QX_SHUTDOWN);
    daemon_.start();
    EXPECT_EQ(qx_reconnect(h), QX_OK);
    EXPECT_EQ(r.seen(), (std::vector<qx_state>{QX_STATE_LOST, QX_STATE_BACK}));
    qx_destroy(h);

    qx_options plain;
    qx_options_init(&plain);
    plain.socket_path = path_.c_str();
    void *p = qx_open(&plain);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(qx_reconnect(p), QX_INVALID_INPUT);
    EXPECT_EQ(qx_reconnect(nullptr), QX_INVALID_INPUT);
    qx_destroy(p);
}

} // namespace
