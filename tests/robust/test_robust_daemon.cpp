// SPDX-License-Identifier: MIT
// The real daemon failing under load: killed with SIGKILL while 32 threads
// are busy on one handle, stopped with SIGSTOP while requests keep coming,
// and flooding a subscriber with notifications.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"
#include "robust.h"
#include "testutil.h"

using namespace qxtest;
using namespace qxrobust;
using namespace std::chrono_literals;

namespace
{

// Slack beyond a call's 10 s deadline and the 500 ms scan interval.
long long slack_ms()
{
    return slow_machine() ? 20000 : 3000;
}

struct ErrCount {
    std::atomic<int> calls{0};
    std::atomic<bool> on_caller{false};
    std::thread::id caller;
};

void count_err(void *up)
{
    ErrCount *e = static_cast<ErrCount *>(up);
    if (std::this_thread::get_id() == e->caller)
        e->on_caller = true;
    e->calls.fetch_add(1);
}

// The one-letter state in a stat line, which follows the name in brackets.
char stat_state(const std::string &stat)
{
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// qxd started by hand, for the signals the harness's Daemon does not send.
class Qxd
{
  public:
    explicit Qxd(const TempDir &dir, const std::string &name) : socket_(dir.file(name + ".sock"))
    {
        proc_.own_group();
        write_file(dir.file("schema.json"), test_schema);
        std::string why = start_qxd(proc_, {qxd_path, socket_, dir.file("schema.json"), "", {"--quiet"}},
                                    dir.file(name + ".out"), dir.file(name + ".err"));
        up_ = why.empty();
        if (!up_)
            std::fprintf(stderr, "qxd %s: %s\n", name.c_str(), why.c_str());
    }
    ~Qxd()
    {
        proc_.signal(SIGCONT);
        proc_.signal(SIGKILL);
        proc_.wait();
    }
    bool up() const { return up_; }
    const std::string &socket() const { return socket_; }
    void signal(int sig) { proc_.signal(sig); }
    // SIGSTOP; true once every thread has stopped and left the CPU: a
    // stopped thread still on its run queue (preempted on its way to the
    // stop) has no wait channel yet, and would count one more switch.
    bool stop()
    {
        proc_.signal(SIGSTOP);
        return wait_until([&] {
            std::vector<std::string> tasks = thread_dirs(proc_.pid());
            for (const std::string &t : tasks) {
                std::string wchan = read_file(t + "/wchan");
                if (stat_state(read_file(t + "/stat")) != 'T' || wchan.empty() || wchan == "0")
                    return false;
            }
            return !tasks.empty();
        });
    }
    // Context switches of all its threads so far, a count that only a
    // thread that runs can raise.
    long long switches() const
    {
        long long n = 0;
        for (const std::string &t : thread_dirs(proc_.pid())) {
            std::istringstream status(read_file(t + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.find("ctxt_switches:") != std::string::npos)
                    n += std::stoll(line.substr(line.find(':') + 1));
        }
        return n;
    }

  private:
    std::string socket_;
    ChildProcess proc_;
    bool up_ = false;
};

} // namespace

TEST(RobustDaemon, KilledDaemonEndsEveryBusyCallerPromptlyAndANewHandleWorks)
{
    constexpr int kThreads = 32;
    TempDir dir;
    Daemon qxd(dir);
    qxd.start();
    ASSERT_TRUE(library_threads_gone());
    const int fds = count_fds();

    void *h = qx_init_ex(qxd.socket().c_str());
    ASSERT_NE(h, nullptr);
    ErrCount errs;
    errs.caller = std::this_thread::get_id();
    ASSERT_EQ(qx_error_cb(h, count_err, &errs), QX_OK);

    std::atomic<int> ok_calls{0};
    // Milliseconds since the start of the test: a 32-bit count, since 32-bit
    // MIPS has no lock-free 64-bit atomics.
    std::atomic<int> kill_at{0};
    std::vector<qx_error> last(kThreads, QX_OK);
    std::vector<long long> late(kThreads, 0);
    std::vector<std::thread> callers;
    const auto origin = Clock::now();
    auto now_ms = [origin] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
    };
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (uint32_t i = 0;; ++i) {
                uint32_t u = 0;
                qx_error e = i % 2 ? qx_set_uint(h, "t", unsigned(t % 3), "u32", i)
                                   : qx_get_uint(h, "t", unsigned(t % 3), "u32", &u);
                if (e != QX_OK) {
                    last[t] = e;
                    late[t] = now_ms() - kill_at.load();
                    return;
                }
                ok_calls.fetch_add(1);
            }
        });
    ASSERT_TRUE(wait_until([&] { return ok_calls.load() >= kThreads * 10; }, 120s));
    kill_at = now_ms();
    qxd.kill9();
    for (auto &c : callers)
        c.join();
    int shutdowns = 0;
    long long latest = 0;
    for (int t = 0; t < kThreads; ++t) {
        shutdowns += last[t] == QX_SHUTDOWN;
        latest = std::max(latest, late[t]);
    }
    // A caller left waiting would have ended with QX_TIMEOUT, 10 s later.
    EXPECT_EQ(shutdowns, kThreads);
    EXPECT_LT(latest, 10000);
    ASSERT_TRUE(wait_until([&] { return errs.calls.load() >= 1; }));
    uint32_t u;
    auto t0 = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "u32", &u), QX_SHUTDOWN);
    EXPECT_LT(ms_since(t0), 5000);
    qx_destroy(h);
    EXPECT_TRUE(library_threads_gone()) << count_library_threads() << " threads of the library left";
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << count_fds() << " descriptors";
    EXPECT_EQ(errs.calls.load(), 1);
    EXPECT_FALSE(errs.on_caller.load());

    qxd.start();
    void *h2 = qx_init_ex(qxd.socket().c_str());
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(qx_set_uint(h2, "t", 1, "u32", 77), QX_OK);
    EXPECT_EQ(qx_get_uint(h2, "t", 1, "u32", &u), QX_OK);
    EXPECT_EQ(u, 77u);
    qx_destroy(h2);
    report(std::to_string(kThreads) + " threads, " + std::to_string(ok_calls.load()) +
               " calls answered before SIGKILL of qxd, last caller back " + std::to_string(latest) +
               " ms after the kill",
           "every caller ends with QX_SHUTDOWN (none waits for the timeout), error callback exactly once off "
           "the "
           "caller threads, later calls QX_SHUTDOWN at once, destroy releases all, new handle on a restarted "
           "qxd "
           "works");
}

TEST(RobustDaemon, StoppedDaemonTimesCallsOutWithinTheirBoundWhileTheProcessStaysResponsive)
{
    // More 4000-byte requests than the connection holds: the later ones
    // cannot even be written.
    constexpr int kThreads = 64;
    TempDir dir;
    Qxd stalled(dir, "a"), other(dir, "b");
    ASSERT_TRUE(stalled.up());
    ASSERT_TRUE(other.up());
    void *h = qx_init_ex(stalled.socket().c_str());
    void *ok = qx_init_ex(other.socket().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(qx_set_string(h, "t", 0, "s", "before"), QX_OK);

    ASSERT_TRUE(stalled.stop());
    const long long stalled_switches = stalled.switches();
    const std::string value(4000, 'v');
    std::vector<qx_error> result(kThreads, QX_OK);
    std::vector<long long> took(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            auto t0 = Clock::now();
            // The daemon refuses the long value; it never gets to say so.
            result[t] = qx_set_string(h, "t", unsigned(t % 3), "s", value.c_str());
            took[t] = ms_since(t0);
        });

    // Meanwhile the process goes on: another daemon's handle, a new handle,
    // and the stalled handle's own callback change, none of which needs the
    // stopped daemon.
    std::this_thread::sleep_for(500ms);
    int served = 0;
    long long slowest = 0;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        uint32_t u = 0;
        served += qx_set_uint(ok, "t", 2, "u32", uint32_t(i)) == QX_OK;
        served += qx_get_uint(ok, "t", 2, "u32", &u) == QX_OK && u == uint32_t(i);
        slowest = std::max(slowest, ms_since(t0));
    }
    EXPECT_EQ(served, 40);
    EXPECT_LT(slowest, 9000);
    void *fresh = qx_init_ex(other.socket().c_str());
    EXPECT_NE(fresh, nullptr);
    qx_destroy(fresh);
    NtfCounter ntf;
    auto t0 = Clock::now();
    EXPECT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    EXPECT_LT(ms_since(t0), 9000);

    for (auto &c : callers)
        c.join();
    // Answers from a daemon that ran meanwhile would say nothing of the
    // calls' time limit.
    EXPECT_EQ(stalled.switches(), stalled_switches)
        << "the stopped qxd ran while its calls waited: something outside the test continued it";
    int timeouts = 0;
    qx_error other_result = QX_TIMEOUT;
    long long shortest = 1LL << 40, longest = 0;
    for (int t = 0; t < kThreads; ++t) {
        timeouts += result[t] == QX_TIMEOUT;
        if (result[t] != QX_TIMEOUT)
            other_result = result[t];
        shortest = std::min(shortest, took[t]);
        longest = std::max(longest, took[t]);
    }
    EXPECT_EQ(timeouts, kThreads) << "one of the others: " << qx_error_string(other_result);
    EXPECT_GE(shortest, 10000);
    EXPECT_LE(longest, 10500 + slack_ms());

    // Once the daemon runs again the same connection serves; the answers it
    // gives late to the timed-out calls match nothing.
    stalled.signal(SIGCONT);
    char buf[32] = {};
    EXPECT_EQ(qx_set_string(h, "t", 0, "s", "after"), QX_OK);
    EXPECT_EQ(qx_get_string(h, "t", 0, "s", buf, sizeof buf), QX_OK);
    EXPECT_STREQ(buf, "after");
    qx_destroy(h);
    qx_destroy(ok);
    report(std::to_string(kThreads) +
               " requests of 4000 bytes to a SIGSTOPped qxd (more than its connection "
               "holds), 40 calls and an open on another qxd meanwhile; timed-out calls took " +
               std::to_string(shortest) + ".." + std::to_string(longest) + " ms",
           "every call QX_TIMEOUT, none before 10 s, none after 10.5 s + slack; other handles served and the "
           "stalled handle's callback change returned meanwhile; the connection works after SIGCONT");
}

namespace
{

// Counts deliveries; holds its thread while the gate is closed.
struct FloodSink {
    Gate gate;
    NtfCounter counted;
    static void cb(const char *table, int index, const char *field, void *up)
    {
        FloodSink *f = static_cast<FloodSink *>(up);
        f->counted.inside.fetch_add(1);
        {
            std::unique_lock<std::mutex> l(f->gate.mu);
            f->gate.cv.wait(l, [&] { return f->gate.open; });
        }
        NtfCounter::cb(table, index, field, &f->counted);
        f->counted.inside.fetch_sub(1);
    }
};

} // namespace

TEST(RobustDaemon, NotificationFloodLosesOnlyWithItsLineAndTheEngineKeepsServing)
{
    const int kFlooders = 4;
    const int kSets = scaled(600, 4);
    TempDir dir;
    Daemon qxd(dir);
    qxd.start({"--quiet"});
    void *rx = qx_init_ex(qxd.socket().c_str());
    void *tx = qx_init_ex(qxd.socket().c_str());
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    FloodSink sink;
    ASSERT_EQ(qx_subscribe_cb(rx, FloodSink::cb, &sink), QX_OK);
    ASSERT_EQ(qx_subscribe(rx, "t", true), QX_OK);

    std::string err;
    std::atomic<int> sets{0};
    int served = 0, asked = 0;
    {
        StderrCapture cap;
        std::vector<std::thread> flooders;
        for (int f = 0; f < kFlooders; ++f)
            flooders.emplace_back([&, f] {
                for (int i = 0; i < kSets; ++i)
                    if (qx_set_uint(tx, "t", unsigned(f % 3), "u32", uint32_t(i)) == QX_OK)
                        sets.fetch_add(1);
            });
        // The receiving handle is asked while its callbacks are all stuck
        // and its notification queue overflows.
        do {
            uint32_t u;
            ++asked;
            served += qx_get_uint(rx, "t", 0, "u32", &u) == QX_OK;
        } while (sets.load() < kFlooders * kSets * 3 / 4);
        for (auto &t : flooders)
            t.join();
        sink.gate.release();
        // Behind every notification of the flood on rx's connection: this
        // answer, then the sync point of the callback change.
        uint32_t u;
        EXPECT_EQ(qx_get_uint(rx, "t", 0, "u32", &u), QX_OK);
        EXPECT_EQ(qx_subscribe_cb(rx, FloodSink::cb, &sink), QX_OK);
        // The engine wrote every loss line before it passed the answer above.
        err = cap.text();
    }
    int lost = count_lines(err, "QXAPI - Lost notification t[");
    // Every notification has been taken from the queue by now, but a worker
    // that took the last ones may not be inside the callback yet.
    EXPECT_TRUE(wait_until([&] { return sink.counted.total.load() + lost >= sets.load(); }));
    EXPECT_TRUE(wait_until([&] { return sink.counted.inside.load() == 0; }));
    int delivered = sink.counted.total.load();
    EXPECT_EQ(sets.load(), kFlooders * kSets);
    EXPECT_EQ(served, asked);
    EXPECT_GT(lost, 0) << "the flood did not overflow the queue";
    EXPECT_EQ(delivered + lost, sets.load()) << err.substr(0, 2000);
    EXPECT_EQ(qx_subscribe(rx, "t", false), QX_OK);
    qx_destroy(rx);
    qx_destroy(tx);
    report(std::to_string(sets.load()) + " sets by " + std::to_string(kFlooders) +
               " threads, each a notification to a subscriber whose callbacks are blocked; " +
               std::to_string(asked) + " gets on the subscriber meanwhile; " + std::to_string(delivered) +
               " delivered, " + std::to_string(lost) + " lost",
           "every get served (the engine never blocks), delivered + lost-notification lines == notifications "
           "sent, qxd never cuts the subscriber off");
}
