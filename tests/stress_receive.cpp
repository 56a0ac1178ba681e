// SPDX-License-Identifier: MIT
// The receive side under everything at once, judged by an oracle. A stamping
// responder (every answer names its request and the responder's generation)
// is restarted every few hundred milliseconds while two handles with
// reconnect serve a mix of callers:
//   - outside loop mode: blocking threads, a thread that runs batches, a
//     thread that keeps requests submitted;
//   - in loop mode: a dispatching thread that submits too and stalls at
//     random (now and then past the time limit), another thread that submits
//     to it, a blocking thread and a thread that runs batches.
// Every result is checked: QX_OK only with the stamp of its own request from
// a generation that served while it was in flight, QX_SHUTDOWN at any time,
// QX_TIMEOUT only when a restart overlapped the request, nothing else; every
// submitted request completes exactly once; in loop mode each thread's
// submissions complete in the order they were made (the responder answers in
// order), but for a QX_SHUTDOWN that overtakes the ends of a lost
// connection; a batch's completions in list order; no call outlives its
// bound.
//
// Runs for QX_STRESS_SECONDS (default 3) and prints what it verified;
// QX_STRESS_SEED repeats a run's choices. Exit status 1 on any fault.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxlib/qxapi.h"
#include "stampdaemon.h"
#include "testutil.h"

using namespace qxtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

namespace
{

long long ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<ms>(Clock::now() - t).count();
}

// Counts of one kind of caller; ints, since 32-bit MIPS has no lock-free
// 64-bit atomics.
struct Tally {
    const char *name;
    std::atomic<int> ok{0}, shutdown{0}, timeout{0}, refused{0};
};

class Oracle
{
  public:
    Oracle(StampDaemon &d, long long bound_ms) : d_(d), bound_ms_(bound_ms) {}

    // The state a request starts in: the responder's generation and the
    // restarts begun so far.
    struct Start {
        uint32_t gen;
        int stops;
        Clock::time_point at;
    };
    Start start() { return Start{d_.generation(), stops_begun.load(), Clock::now()}; }

    // Judges one ended request. For a number get, text is null.
    void judge(Tally &t, const Start &s, qx_error r, const char *table, uint32_t row, const char *field,
               const char *text, uint64_t number)
    {
        long long took = ms_since(s.at);
        if (took > bound_ms_)
            fault(t, row, "took " + std::to_string(took) + " ms");
        switch (r) {
        case QX_OK: {
            uint32_t g =
                text ? stamp_text_generation(text, table, row, field) : stamp_number_generation(number, row);
            uint32_t g1 = d_.generation();
            if (g == 0)
                fault(t, row,
                      std::string("answered another request: ") +
                          (text ? "\"" + std::string(text) + "\"" : std::to_string(number)));
            else if (g < s.gen || g > g1)
                fault(t, row,
                      "answer of generation " + std::to_string(g) + ", outside " + std::to_string(s.gen) +
                          ".." + std::to_string(g1));
            else
                t.ok++;
            break;
        }
        case QX_SHUTDOWN:
            t.shutdown++;
            break;
        case QX_TIMEOUT:
            if (stops_begun.load() == s.stops)
                fault(t, row, "timed out with no restart while it was in flight");
            else
                t.timeout++;
            break;
        default:
            fault(t, row, std::string("result ") + qx_error_string(r));
        }
    }

    void fault(Tally &t, uint32_t row, const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        if (++faults_ <= 20)
            fprintf(stderr, "stress_receive: FAULT %s, row %u: %s\n", t.name, row, what.c_str());
    }
    int faults()
    {
        std::lock_guard<std::mutex> g(m_);
        return faults_;
    }

    std::atomic<int> stops_begun{0};

  private:
    StampDaemon &d_;
    long long bound_ms_;
    std::mutex m_;
    int faults_ = 0;
};

std::atomic<uint32_t> next_row{1};

// One get: of a string field ("s...") or of a number ("n...").
struct Get {
    qx_request req{};
    char text[96] = {};
    uint64_t number = 0;
    std::string field;

    void make(const char *table, const std::string &f, bool num)
    {
        field = f;
        memset(text, 0, sizeof text);
        number = 0;
        req = qx_request{};
        req.kind = QX_REQUEST_GET;
        req.type = num ? QX_uint64_TYPE : QX_string_TYPE;
        req.table = table;
        req.index = next_row.fetch_add(1);
        req.field = field.c_str();
        req.buf = num ? static_cast<void *>(&number) : static_cast<void *>(text);
        req.buflen = num ? 0 : uint32_t(sizeof text);
    }
    void judge(Oracle &o, Tally &t, const Oracle::Start &s, qx_error r) const
    {
        o.judge(t, s, r, req.table, req.index, req.field, req.type == QX_string_TYPE ? text : nullptr,
                number);
    }
};

// A thread's submitted requests, in slots reused once they have completed.
// A completion for a slot not in flight, or (ordered) out of submission
// order, is a fault.
class Submitter
{
  public:
    Submitter(const char *name, const char *table, void *h, Oracle &o, size_t slots, bool ordered)
        : tally{name}, table_(table), h_(h), o_(o), slots_(slots), ordered_(ordered)
    {
        for (Slot &s : slots_)
            s.owner = this;
    }

    // Submits one request when a slot is free (waiting for one with wait);
    // whether it was taken.
    bool submit(std::mt19937 &rng, bool wait)
    {
        Slot *s = nullptr;
        {
            std::unique_lock<std::mutex> g(m_);
            auto free_slot = [&] {
                for (Slot &x : slots_)
                    if (!x.busy)
                        return &x;
                return static_cast<Slot *>(nullptr);
            };
            if (wait)
                cv_.wait_for(g, 100ms, [&] { return free_slot() != nullptr; });
            s = free_slot();
            if (!s)
                return false;
            bool num = rng() % 2;
            s->get.make(table_, std::string(num ? "n" : "s") + tally.name, num);
            s->get.req.done = done;
            s->get.req.up = s;
            s->seq = ++next_seq_;
            s->start = o_.start();
            s->busy = true;
            busy_++;
        }
        qx_error e = qx_submit(h_, &s->get.req);
        if (e == QX_OK)
            return true;
        // Refused: nothing was registered. In a gap that is QX_SHUTDOWN.
        std::lock_guard<std::mutex> g(m_);
        if (e == QX_SHUTDOWN)
            tally.refused++;
        else
            o_.fault(tally, s->get.req.index, std::string("qx_submit refused it with ") + qx_error_string(e));
        s->busy = false;
        busy_--;
        cv_.notify_all();
        return false;
    }

    size_t busy()
    {
        std::lock_guard<std::mutex> g(m_);
        return busy_;
    }
    bool wait_idle(ms tmo)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, tmo, [&] { return busy_ == 0; });
    }

    Tally tally;
    int overtaken = 0; // completions that came after a later submission's QX_SHUTDOWN

  private:
    struct Slot {
        Get get;
        Submitter *owner = nullptr;
        uint32_t seq = 0;
        Oracle::Start start{};
        bool busy = false;
    };

    static void done(qx_request *r, void *up)
    {
        Slot *s = static_cast<Slot *>(up);
        Submitter *self = s->owner;
        std::lock_guard<std::mutex> g(self->m_);
        if (!s->busy || r != &s->get.req) {
            self->o_.fault(self->tally, r->index, "completed while not in flight (a second time?)");
            return;
        }
        // A later submission whose send failed on a connection that had
        // just ended comes first, at once; the earlier ones end as the loss
        // is taken in. Any other overtaking breaks the order requests end in.
        if (self->ordered_ && s->seq <= self->last_seq_) {
            if (self->last_result_ == QX_SHUTDOWN)
                self->overtaken++;
            else
                self->o_.fault(self->tally, r->index,
                               "completed out of order: submission " + std::to_string(s->seq) + " (" +
                                   qx_error_string(r->result) + ") after " + std::to_string(self->last_seq_) +
                                   " (" + qx_error_string(self->last_result_) + ")");
        }
        if (s->seq > self->last_seq_) {
            self->last_seq_ = s->seq;
            self->last_result_ = r->result;
        }
        s->get.judge(self->o_, self->tally, s->start, r->result);
        s->busy = false;
        self->busy_--;
        self->cv_.notify_all();
    }

    const char *table_;
    void *h_;
    Oracle &o_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
    bool ordered_;
    size_t busy_ = 0;
    uint32_t next_seq_ = 0, last_seq_ = 0;
    qx_error last_result_ = QX_OK;
};

// One batch of 1 to 40 gets: each member's completion once, in list order;
// the batch's result the first member's that is not QX_OK.
void run_batch(void *h, Oracle &o, Tally &t, const char *table, std::mt19937 &rng)
{
    struct Order {
        qx_request *base = nullptr;
        size_t next = 0;
        bool in_order = true;
        std::vector<int> ends;
    };
    std::vector<Get> gets(1 + rng() % 40);
    std::vector<qx_request> reqs;
    for (Get &g : gets) {
        bool num = rng() % 2;
        g.make(table, std::string(num ? "n" : "s") + t.name, num);
        reqs.push_back(g.req);
    }
    Order ord;
    ord.base = reqs.data();
    ord.ends.assign(reqs.size(), 0);
    for (qx_request &r : reqs) {
        r.up = &ord;
        r.done = [](qx_request *r, void *up) {
            Order *ord = static_cast<Order *>(up);
            size_t i = size_t(r - ord->base);
            if (i != ord->next)
                ord->in_order = false;
            ord->next = i + 1;
            if (i < ord->ends.size())
                ord->ends[i]++;
        };
    }
    Oracle::Start s = o.start();
    qx_error first = qx_batch(h, reqs.data(), reqs.size());
    qx_error expect_first = QX_OK;
    for (size_t i = 0; i < reqs.size(); ++i) {
        if (expect_first == QX_OK)
            expect_first = reqs[i].result;
        if (ord.ends[i] != 1)
            o.fault(t, reqs[i].index, "batch member completed " + std::to_string(ord.ends[i]) + " times");
        gets[i].judge(o, t, s, reqs[i].result);
    }
    if (!ord.in_order)
        o.fault(t, reqs[0].index, "batch completions out of list order");
    if (first != expect_first)
        o.fault(t, reqs[0].index, std::string("batch returned ") + qx_error_string(first));
    if (first == QX_SHUTDOWN)
        std::this_thread::sleep_for(1ms);
}

void blocking_call(void *h, Oracle &o, Tally &t, const char *table, std::mt19937 &rng)
{
    Get g;
    bool num = rng() % 2;
    g.make(table, std::string(num ? "n" : "s") + t.name, num);
    Oracle::Start s = o.start();
    qx_error e =
        num ? qx_get_int64(h, table, g.req.index, g.req.field, reinterpret_cast<int64_t *>(&g.number))
            : qx_get_string(h, table, g.req.index, g.req.field, g.text, sizeof g.text);
    g.judge(o, t, s, e);
    // In a gap every call ends at once: no need to spin.
    if (e == QX_SHUTDOWN)
        std::this_thread::sleep_for(1ms);
}

qx_options handle_options(const std::string &path, bool loop, uint32_t limit_ms)
{
    qx_options op;
    qx_options_init(&op);
    op.socket_path = path.c_str();
    op.loop = loop;
    op.reconnect = true;
    op.reconnect_first_ms = 10;
    op.reconnect_max_ms = 50;
    op.request_timeout_ms = limit_ms;
    return op;
}

} // namespace

int main()
{
    const bool slow = slow_machine();
    const double seconds = getenv("QX_STRESS_SECONDS") ? atof(getenv("QX_STRESS_SECONDS")) : 3.0;
    const uint32_t seed = getenv("QX_STRESS_SEED") ? uint32_t(strtoul(getenv("QX_STRESS_SEED"), nullptr, 0))
                                                   : uint32_t(std::random_device{}());
    const uint32_t limit = slow ? 4000 : 1000;
    const int blocking_threads = slow ? 2 : 4;
    printf("stress_receive: %.1f s, seed %u, time limit %u ms\n", seconds, seed, limit);
    fflush(stdout);

    // The library tells of every failed send and connect: counted, not shown.
    static std::atomic<int> messages{0};
    qx_set_log_function([](int, const char *, void *) { messages++; }, nullptr);

    TempDir dir;
    StampDaemon d(dir.file("sock"));
    if (!d.start()) {
        fprintf(stderr, "stress_receive: cannot serve %s\n", d.path().c_str());
        return 1;
    }
    // A call may wait its limit, a reconnect attempt the limit again.
    Oracle o(d, 2 * limit + (slow ? 30000 : 5000));
    qx_options threads_opts = handle_options(d.path(), false, limit);
    qx_options loop_opts = handle_options(d.path(), true, limit);
    void *ht = qx_open(&threads_opts);
    void *hl = qx_open(&loop_opts);
    if (!ht || !hl) {
        fprintf(stderr, "stress_receive: cannot open the handles\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Nothing may hang the run.
    std::atomic<bool> finished{false};
    std::thread hang_guard([&] {
        auto end = deadline + 120s;
        while (!finished) {
            if (Clock::now() > end) {
                fprintf(stderr, "stress_receive: FAULT the run did not end 120 s after its time\n");
                fflush(stderr);
                abort();
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Tally>> tallies;
    auto tally = [&](const char *name) {
        tallies.push_back(std::make_unique<Tally>());
        tallies.back()->name = name;
        return tallies.back().get();
    };
    uint32_t thread_seed = seed;

    Tally *blocking = tally("blocking");

    // Restarts: every 150 to 400 ms the responder closes everything and
    // comes back 10 to 60 ms later; the third time and every fourth after
    // it, it first stays up for longer than the time limit, so that a request
    // that times out then cannot blame a restart.
    std::atomic<int> restarts{0};
    std::atomic<bool> quiet{false};
    auto nap = [&](ms t) {
        for (auto end = Clock::now() + t; !stop && Clock::now() < end;)
            std::this_thread::sleep_for(5ms);
    };
    threads.emplace_back([&, rs = thread_seed++] {
        std::mt19937 rng(rs);
        for (int k = 1; !stop; ++k) {
            if (k % 4 == 3) {
                quiet = true;
                nap(ms(limit * 17 / 10 + rng() % (limit / 4)));
                quiet = false;
            } else {
                nap(ms(150 + rng() % 250));
            }
            if (stop)
                break;
            o.stops_begun++;
            d.stop();
            std::this_thread::sleep_for(ms(10 + rng() % 50));
            if (!d.start()) {
                o.fault(*blocking, 0, "the responder could not start again");
                break;
            }
            restarts++;
        }
    });

    for (int i = 0; i < blocking_threads; ++i)
        threads.emplace_back([&, t = blocking, rs = thread_seed++] {
            std::mt19937 rng(rs);
            while (!stop)
                blocking_call(ht, o, *t, "b", rng);
        });
    threads.emplace_back([&, t = tally("batch"), rs = thread_seed++] {
        std::mt19937 rng(rs);
        while (!stop)
            run_batch(ht, o, *t, "a", rng);
    });
    Submitter sub_threads("submit", "s", ht, o, 64, false);
    threads.emplace_back([&, rs = thread_seed++] {
        std::mt19937 rng(rs);
        while (!stop)
            if (!sub_threads.submit(rng, true))
                std::this_thread::sleep_for(1ms);
    });

    // Loop mode: another thread's blocking calls, batches and submissions.
    threads.emplace_back([&, t = tally("loop-blocking"), rs = thread_seed++] {
        std::mt19937 rng(rs);
        while (!stop)
            blocking_call(hl, o, *t, "B", rng);
    });
    threads.emplace_back([&, t = tally("loop-batch"), rs = thread_seed++] {
        std::mt19937 rng(rs);
        while (!stop) {
            run_batch(hl, o, *t, "A", rng);
            std::this_thread::sleep_for(ms(rng() % 20));
        }
    });
    Submitter sub_loop_other("loop-submit", "S", hl, o, 32, true);
    std::atomic<bool> other_done{false};
    threads.emplace_back([&, rs = thread_seed++] {
        std::mt19937 rng(rs);
        while (!stop)
            if (!sub_loop_other.submit(rng, true) || rng() % 8 == 0)
                std::this_thread::sleep_for(1ms);
        other_done = true;
    });

    // The loop program: keeps up to 400 requests in flight (with the other
    // callers of its handle, fewer than the 555 small answers that a socket
    // holds at the system's default largest buffer, so that every answer
    // comes in time), dispatches, and stalls at random: briefly now and
    // then, and once in each quiet period past the time limit.
    Submitter sub_loop("loop", "L", hl, o, 400, true);
    std::atomic<int> stalls{0}, long_stalls{0};
    std::thread loop([&, rs = thread_seed++] {
        std::mt19937 rng(rs);
        auto dispatch_once = [&](int wait_ms) {
            pollfd p{qx_fd(hl), POLLIN, 0};
            if (poll(&p, 1, wait_ms) == 1 && qx_dispatch(hl) != QX_OK)
                o.fault(sub_loop.tally, 0, "qx_dispatch failed");
        };
        bool was_quiet = false;
        while (!stop) {
            for (unsigned k = rng() % 32; k > 0 && sub_loop.submit(rng, false); --k) {
            }
            dispatch_once(2);
            bool now_quiet = quiet;
            if (now_quiet && !was_quiet) {
                long_stalls++;
                std::this_thread::sleep_for(ms(limit + rng() % (limit / 2)));
            } else if (rng() % 1000 < 5) {
                stalls++;
                std::this_thread::sleep_for(ms(rng() % (limit * 6 / 10)));
            }
            was_quiet = now_quiet;
        }
        // Through what is in flight.
        auto end = Clock::now() + ms(2 * limit) + (slow ? 60s : 10s);
        while ((!other_done || sub_loop.busy() + sub_loop_other.busy() > 0) && Clock::now() < end)
            dispatch_once(10);
    });

    while (Clock::now() < deadline && o.faults() == 0)
        std::this_thread::sleep_for(20ms);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    loop.join();
    if (!sub_threads.wait_idle(ms(2 * limit) + (slow ? 60s : 10s)))
        o.fault(sub_threads.tally, 0, "submitted requests never completed");
    if (sub_loop.busy() + sub_loop_other.busy() > 0)
        o.fault(sub_loop.tally, 0, "submitted requests never completed");
    qx_destroy(ht);
    qx_destroy(hl);
    d.stop();
    finished = true;
    hang_guard.join();

    int verified = 0, calls = 0;
    printf("stress_receive: %d restarts, %d stalls, %d past the limit, %d messages of the library\n",
           restarts.load(), stalls.load(), long_stalls.load(), messages.load());
    std::vector<Tally *> all;
    for (auto &t : tallies)
        all.push_back(t.get());
    all.push_back(&sub_threads.tally);
    all.push_back(&sub_loop.tally);
    all.push_back(&sub_loop_other.tally);
    for (Tally *t : all) {
        printf("  %-14s %7d verified, %6d shutdown, %5d timed out in a restart, %5d refused in a gap\n",
               t->name, t->ok.load(), t->shutdown.load(), t->timeout.load(), t->refused.load());
        verified += t->ok;
        calls += t->ok + t->shutdown + t->timeout;
        if (t->ok == 0)
            o.fault(*t, 0, "no call of this kind was verified");
    }
    if (restarts < 2)
        o.fault(*all.front(), 0, "fewer than two restarts");
    printf("stress_receive: %d loop-mode completions came after a later submission's failed send\n",
           sub_loop.overtaken + sub_loop_other.overtaken);
    printf("stress_receive: %d of %d calls verified, %d faults\n", verified, calls, o.faults());
    return o.faults() == 0 ? 0 : 1;
}
