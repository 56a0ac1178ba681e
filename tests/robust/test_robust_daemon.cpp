// SPDX-License-Identifier: MIT
// The real daemon failing under load: killed with SIGKILL while 32 threads
// are busy on one handle, stopped with SIGSTOP while requests keep coming,
// flooding a subscriber with notifications, and abused by one user (churn,
// connections that never read) while another is served.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abuse.h"
#include "brumoidefs.h"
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

// ---- One user's abuse, another user's service -----------------------------

namespace
{

const char *const shared_schema = R"({"tables": [{"name": "t", "fields": [
    {"name": "n", "type": "uint32"}, {"name": "big", "type": "string", "max": 4096}]}]})";

constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A qxd on a socket that every user reaches, its 4 KB field filled.
void start_shared(const TempDir &dir, Daemon &d)
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_NO_FATAL_FAILURE(d.start({"--quiet", "--socket-mode", "0666"}));
    Handle h(d.socket());
    ASSERT_TRUE(h.h);
    ASSERT_EQ(qx_set_string(h.h, "t", 0, "big", std::string(TOLK_VALUE_SIZE, 'x').c_str()), QX_OK);
}

// Another user's abuse when this process is root; its own otherwise.
Abuser abuser(uid_t uid)
{
    return geteuid() == 0 ? Abuser{uid, uid} : Abuser{geteuid(), getegid()};
}

double percentile_ms(std::vector<double> v, double pct)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(pct / 100 * static_cast<double>(v.size() - 1))];
}

std::string mib(long bytes)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return b;
}

} // namespace

// Found: twelve processes of one user connecting and closing in loops kept
// the listening queue, which all users share, full, and qxd accepted from
// it until it was empty, which it never was: another user's open + get took
// up to 10 s. qxd takes a few connections per pass and keeps the queue
// short, so that a newcomer never waits behind a long one.
TEST(RobustDaemon, OneUsersConnectionChurnLeavesAnotherUsersOpensPrompt)
{
    const int churners = scaled(12, 4);
    const int calls = scaled(300, 10);
    const uint32_t limit_ms = slow_machine() ? 30000 : 5000;
    TempDir dir;
    Daemon d(dir, shared_schema);
    ASSERT_NO_FATAL_FAILURE(start_shared(dir, d));
    Churners churn;
    ASSERT_EQ(churn.start(d.socket(), churners, abuser(4392)), "");

    qx_options o;
    qx_options_init(&o);
    o.socket_path = d.socket().c_str();
    o.request_timeout_ms = limit_ms;
    std::vector<double> took;
    int failed = 0;
    const auto end = Clock::now() + std::chrono::seconds(slow_machine() ? 120 : 30);
    for (int i = 0; i < calls && Clock::now() < end; ++i) {
        auto t0 = Clock::now();
        void *h = qx_open(&o);
        uint32_t v = 0;
        if (!h || qx_get_uint(h, "t", 0, "n", &v) != QX_OK)
            ++failed;
        if (h)
            qx_destroy(h);
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    churn.stop();
    EXPECT_EQ(failed, 0) << "of " << took.size() << " opens and gets";
    EXPECT_EQ(static_cast<int>(took.size()), calls) << "the calls took too long to finish in time";
    EXPECT_TRUE(d.running());
    char b[160];
    std::snprintf(b, sizeof b, "; %zu opens + gets by %s meanwhile: p50 %.1f ms, p99 %.1f ms, max %.1f ms",
                  took.size(), geteuid() == 0 ? "root" : "the same user", percentile_ms(took, 50),
                  percentile_ms(took, 99), percentile_ms(took, 100));
    report(std::to_string(churners) + " processes of " + (geteuid() == 0 ? "uid 4392" : "one user") +
               " connecting and closing in loops" + b,
           "every open and get QX_OK within the handle's time limit (" + std::to_string(limit_ms / 1000) +
               " s), qxd still serving");
}

// Found: 250 connections of one user, subscribed and with 200 pipelined
// 4 KB gets each, never reading, grew qxd from 4.6 to 111 MB, and it kept
// the memory afterwards. What qxd holds for one connection is bounded (it
// stops reading requests, then drops notifications), and what it freed
// goes back to the system.
TEST(RobustDaemon, NeverReadingConnectionsOfOneUserStayWithinAMemoryBound)
{
    const int conns = 250, pipelined = 200;
    const int pairs = scaled(2000, 10);
    TempDir dir;
    Daemon d(dir, shared_schema);
    ASSERT_NO_FATAL_FAILURE(start_shared(dir, d));
    const pid_t qxd = d.pid();
    std::vector<std::vector<uint8_t>> packets;
    auto encoded = [](tolk_pdu p) {
        std::vector<uint8_t> out(TOLK_MAX_PACKET);
        int n = brumo_encode_pdu(out.data(), static_cast<uint32_t>(out.size()), &p);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    tolk_pdu reg = request(TOLK_REG, "t", 0, "", 1);
    reg.onoff = 1;
    packets.push_back(encoded(reg));
    for (int i = 0; i < pipelined; ++i)
        packets.push_back(encoded(request(TOLK_GET, "t", 0, "big", static_cast<uint32_t>(i + 2))));

    Handle h(d.socket());
    ASSERT_TRUE(h.h);
    uint32_t v = 0;
    ASSERT_EQ(qx_get_uint(h.h, "t", 0, "n", &v), QX_OK);
    const long before = resident_bytes(qxd);
    DeafConnections deaf;
    ASSERT_EQ(deaf.start(d.socket(), conns, packets, abuser(4393)), "");
    long most = resident_bytes(qxd);
    int failed = 0;
    for (uint32_t i = 1; i <= static_cast<uint32_t>(pairs); ++i) {
        if (qx_set_uint(h.h, "t", 0, "n", i) != QX_OK || qx_get_uint(h.h, "t", 0, "n", &v) != QX_OK || v != i)
            ++failed;
        if (i % 32 == 0)
            most = std::max(most, resident_bytes(qxd));
    }
    most = std::max(most, resident_bytes(qxd));
    deaf.stop();
    // Given back once they are gone; each get wakes the loop that trims.
    bool given_back = wait_until([&] {
        qx_get_uint(h.h, "t", 0, "n", &v);
        return resident_bytes(qxd) < before + (8 << 20);
    });
    const long after = resident_bytes(qxd);
    EXPECT_EQ(failed, 0) << "of " << pairs << " sets and gets of another client";
    EXPECT_EQ(deaf.connected(), conns);
    // Generous bounds; the target (32 MiB in all) is the benchmark's. A
    // sanitizer's own bookkeeping grows with every allocation.
    if (!sanitized) {
        EXPECT_LT(most - before, 48L << 20) << "qxd grew from " << mib(before) << " to " << mib(most);
        if (!slow_machine()) {
            EXPECT_TRUE(given_back) << "qxd kept " << mib(after) << " after the connections closed, from "
                                    << mib(before);
        }
    }
    report(
        std::to_string(conns) + " connections of " + (geteuid() == 0 ? "uid 4393" : "one user") +
            ", each subscribed with " + std::to_string(pipelined) + " pipelined 4 KB gets (" +
            std::to_string(deaf.sent()) + " taken), never reading; " + std::to_string(pairs) +
            " sets + gets by another client meanwhile; qxd RSS " + mib(before) + " before, at most " +
            mib(most) + ", " + mib(after) + " after",
        "every set and get of the other client QX_OK; qxd's growth under 48 MiB and back within 8 MiB once "
        "they close (native builds without sanitizers)");
}
