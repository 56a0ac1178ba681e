// SPDX-License-Identifier: MIT
// Handles that outlive their daemon, lost notifications told to the
// program, the time limit of a handle, a bounded connect, the daemon's user
// and the process's log function.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faultinject.h"
#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "testdaemon.h"
#include "testutil.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// qx_open(&o), with what it wrote to standard error in err.
void *open_telling(const qx_options &o, std::string &err)
{
    StderrCapture cap;
    void *h = qx_open(&o);
    err = cap.text();
    return h;
}

sockaddr_un address_of(const std::string &path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A daemon that can be stopped and started again on the same path, as a
// restarted qxd is (the library's server call keeps its lock for the life
// of the process, so it cannot serve here). It answers every request with
// OK (a get with the number 7) and sends notifications on request; it keeps
// nothing on the heap per request, so the library's blocks can be counted
// while it serves.
class Restartable
{
  public:
    explicit Restartable(std::string path) : path_(std::move(path)) { conns_.reserve(kMaxConns); }
    ~Restartable() { stop(); }

    void start()
    {
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd_, 0);
        unlink(path_.c_str());
        sockaddr_un a = address_of(path_);
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(lfd_, 64), 0);
        ASSERT_EQ(pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
        quit_ = false;
        subscriptions_ = 0;
        thr_ = std::thread([this] { loop(); });
    }

    // Closes every connection and the socket; the path goes too, so that a
    // connect is refused until the next start.
    void stop()
    {
        if (lfd_ < 0)
            return;
        quit_ = true;
        char c = 'q';
        (void)!write(wake_[1], &c, 1);
        thr_.join();
        std::lock_guard<std::mutex> g(mtx_);
        for (int fd : conns_)
            close(fd);
        conns_.clear();
        close(lfd_);
        close(wake_[0]);
        close(wake_[1]);
        lfd_ = -1;
        unlink(path_.c_str());
    }

    // To every open connection.
    void notify_all(const char *table, int index, const char *field)
    {
        tolk_pdu n;
        memset(&n, 0, sizeof n);
        n.req = TOLK_NTF;
        snprintf(n.tblname, sizeof n.tblname, "%s", table);
        snprintf(n.fldname, sizeof n.fldname, "%s", field);
        n.index = index;
        std::lock_guard<std::mutex> g(mtx_);
        for (int fd : conns_)
            (void)qx_send_pdu(fd, &n);
    }

    // Subscriptions of table are refused with NOT_FOUND (empty: none).
    void refuse_subscriptions_of(const std::string &table)
    {
        std::lock_guard<std::mutex> g(mtx_);
        refused_ = table;
    }

    // While on, subscriptions get no answer.
    void hold_subscriptions(bool hold) { hold_subscriptions_ = hold; }

    // Subscriptions received since the last start.
    int subscriptions() { return subscriptions_; }

    int open_count()
    {
        std::lock_guard<std::mutex> g(mtx_);
        return static_cast<int>(conns_.size());
    }

  private:
    static constexpr size_t kMaxConns = 256;

    void loop()
    {
        pollfd p[kMaxConns + 2];
        for (;;) {
            size_t n = 0;
            p[n++] = {wake_[0], POLLIN, 0};
            p[n++] = {lfd_, POLLIN, 0};
            {
                std::lock_guard<std::mutex> g(mtx_);
                for (int fd : conns_)
                    p[n++] = {fd, POLLIN, 0};
            }
            if (poll(p, n, -1) < 0)
                continue;
            if (quit_)
                return;
            if (p[1].revents & POLLIN) {
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> g(mtx_);
                if (fd >= 0 && conns_.size() < kMaxConns)
                    conns_.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
            for (size_t i = 2; i < n; ++i)
                if (p[i].revents != 0)
                    serve(p[i].fd);
        }
    }

    void serve(int fd)
    {
        tolk_pdu req;
        int rc = qx_rx_pdu(fd, &req, 1);
        if (rc < 0) {
            std::lock_guard<std::mutex> g(mtx_);
            for (size_t i = 0; i < conns_.size(); ++i)
                if (conns_[i] == fd) {
                    close(fd);
                    conns_.erase(conns_.begin() + static_cast<long>(i));
                    break;
                }
            return;
        }
        if (rc == 0)
            return;
        tolk_pdu rsp = req;
        rsp.req = static_cast<tolk_pdu_type>(req.req + 1);
        rsp.resp_code = 0;
        if (req.req == TOLK_REG) {
            subscriptions_++;
            if (hold_subscriptions_)
                return;
            std::lock_guard<std::mutex> g(mtx_);
            if (refused_ == req.tblname)
                rsp.resp_code = BRUMO_RESP_CODE_NOT_FOUND;
        }
        if (req.req == TOLK_GET) {
            const uint32_t seven = 7;
            rsp.type = QX_uint32_TYPE;
            memcpy(rsp.value, &seven, sizeof seven);
            rsp.value_len = sizeof seven;
        }
        std::lock_guard<std::mutex> g(mtx_);
        (void)qx_send_pdu(fd, &rsp);
    }

    std::string path_;
    int lfd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> quit_{false};
    std::atomic<bool> hold_subscriptions_{false};
    std::atomic<int> subscriptions_{0};
    std::string refused_; // under mtx_
    std::thread thr_;
    std::mutex mtx_;
    std::vector<int> conns_;
};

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

// A notification callback that holds its thread until opened. The test
// waits for every callback to have left (left, the callback's last step)
// before the gate goes.
struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    bool is_open = false;
    std::atomic<int> entered{0}, left{0};
    static void cb(const char *, int, const char *, void *up)
    {
        Gate *g = static_cast<Gate *>(up);
        {
            std::unique_lock<std::mutex> l(g->mtx);
            g->entered++;
            g->cv.wait(l, [&] { return g->is_open; });
        }
        g->left++;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> l(mtx);
            is_open = true;
        }
        cv.notify_all();
    }
    bool all_left() const { return left.load() == entered.load(); }
};

class Reconnect : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(library_threads_gone());
        base_fds_ = count_fds();
        daemon_.start();
    }
    void TearDown() override
    {
        daemon_.stop();
        EXPECT_TRUE(library_threads_gone());
        EXPECT_TRUE(wait_until([&] { return count_fds() == base_fds_; }));
    }
    TempDir dir_;
    std::string path_ = dir_.file("sock");
    Restartable daemon_{path_};
    int base_fds_ = 0;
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

// ---- Lost notifications ----------------------------------------------------------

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
    for (int i = 0; i < QX_LOOP_NOTIFICATION_LIMIT; ++i)
        d.notify(0, "kept", i, "f");
    const char *names[] = {"a", "b", "a", "c", "b"};
    for (const char *n : names)
        d.notify(0, n, 9, "g");
    uint64_t counted = 0;
    ASSERT_TRUE(wait_until([&] { return qx_lost_notifications(h, &counted) == QX_OK && counted == 5; }));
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

// ---- Time limit, bounded connect, the daemon's user --------------------------------

// A 200 ms limit against a daemon that does not answer: the call ends
// after the limit and long before the default one.
TEST(TimeLimit, EndsTheCallAfterTheHandlesLimit)
{
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    d.set_handler([](const Received &) { return Reply::never(); });
    qx_options o;
    qx_options_init(&o);
    o.socket_path = d.path().c_str();
    o.request_timeout_ms = 200;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    uint32_t v;
    auto t = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_TIMEOUT);
    long took = ms_since(t);
    EXPECT_GE(took, 199);
    EXPECT_LT(took, QX_REQUEST_TIMEOUT_MS / 2);
    qx_destroy(h);
}

// A listener whose queue of connections is full and which never accepts:
// opening fails after the handle's limit, with the line of a failed connect.
TEST(BoundedConnect, AFullListenQueueEndsOpeningWithinTheLimit)
{
    TempDir dir;
    const std::string path = dir.file("sock");
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un a = address_of(path);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        fillers.push_back(fd);
        ASSERT_LT(fillers.size(), 1000u);
    }
    const int fds = count_fds();
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.request_timeout_ms = 300;
    std::string err;
    auto t = Clock::now();
    void *h = open_telling(o, err);
    long took = ms_since(t);
    EXPECT_EQ(h, nullptr);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, QX_REQUEST_TIMEOUT_MS / 2);
    EXPECT_EQ(err, "connect error for client socket: " + std::string(strerror(ETIMEDOUT)) + "\n");
    EXPECT_TRUE(library_threads_gone());
    EXPECT_EQ(count_fds(), fds);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

// With the daemon's user named, a peer of another user is refused (no
// handle, a line that says why) and one of that user accepted, at opening
// and when reconnecting.
TEST(DaemonUser, RefusesAnyOtherPeer)
{
    TempDir dir;
    Restartable d(dir.file("sock"));
    d.start();
    const std::string path = dir.file("sock");
    const uint32_t me = static_cast<uint32_t>(getuid());
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.check_daemon_uid = true;
    o.daemon_uid = me + 1;
    std::string err;
    void *h = open_telling(o, err);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "QXAPI - Refused the daemon at " + path + ": it runs as uid " + std::to_string(me) +
                       ", not " + std::to_string(me + 1) + "\n");
    EXPECT_TRUE(wait_until([&] { return d.open_count() == 0; }));

    o.daemon_uid = me;
    h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    uint32_t v;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_OK);
    qx_destroy(h);
    d.stop();
    EXPECT_TRUE(library_threads_gone());
}

// A daemon that runs as another user: a child process that has become
// "nobody" before it listens (the peer's credentials are the listener's).
TEST(DaemonUser, ADaemonOfAnotherUserIsTold)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    const uint32_t nobody = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("sock");
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const sockaddr_un a = address_of(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here: the parent has threads.
        close(done[1]);
        close(ready[0]);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        char c = 1;
        if (setgid(nobody) != 0 || setuid(nobody) != 0 || fd < 0 ||
            bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            _exit(1);
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.check_daemon_uid = true;
    o.daemon_uid = 0;
    std::string err;
    void *h = open_telling(o, err);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "QXAPI - Refused the daemon at " + path + ": it runs as uid 65534, not 0\n");
    o.daemon_uid = nobody;
    h = qx_open(&o);
    EXPECT_NE(h, nullptr);
    qx_destroy(h);

    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(library_threads_gone());
}

// ---- The log function -------------------------------------------------------------

// Every message goes to the log function, with its level and without its
// line end; the default writes the very same line to standard error.
TEST(LogFunction, ReceivesEveryMessageAndTheDefaultIsStderr)
{
    struct Log {
        std::vector<std::pair<int, std::string>> got;
        static void fn(int level, const char *m, void *up)
        {
            static_cast<Log *>(up)->got.emplace_back(level, m);
        }
    } log;
    TempDir dir;
    const std::string missing = dir.file("none");
    const std::string refused = "connect error for client socket: " + std::string(strerror(ENOENT));

    qx_set_log_function(Log::fn, &log);
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(qx_init_ex(missing.c_str()), nullptr);
        // The daemon side's messages too.
        int fd = qx_server_socket_init((dir.path() + "/no/such/dir").c_str());
        EXPECT_LT(fd, 0);
        err = cap.text();
    }
    qx_set_log_function(nullptr, nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0], std::make_pair(QX_LOG_ERR, refused));
    EXPECT_EQ(log.got[1].first, QX_LOG_ERR);
    EXPECT_EQ(log.got[1].second.rfind("Failed to open lock file.: ", 0), 0u) << log.got[1].second;

    {
        StderrCapture cap;
        EXPECT_EQ(qx_init_ex(missing.c_str()), nullptr);
        err = cap.text();
    }
    EXPECT_EQ(err, refused + "\n");
}

} // namespace
