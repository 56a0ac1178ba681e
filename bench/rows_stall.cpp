// SPDX-License-Identifier: MIT
// A loop-mode handle against a qxd of its own that the rows stop and
// restart: how long the program's loop is held inside the library while
// its daemon is stopped (8f), and what such a handle costs the process in
// threads and descriptors, across a restart of its daemon (8g).

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "procs.h"
#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// The ids of the library's threads (named qx-*) in this process.
std::set<std::string> library_thread_ids()
{
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("qx-", 0) == 0)
            ids.insert(t.path().filename().string());
    }
    return ids;
}

// A count that has stopped changing: closed handles of earlier rows may
// still be letting their threads and descriptors go.
template <typename F> auto steady(F count)
{
    auto last = count();
    for (int same = 0, i = 0; same < 5 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

Sample failed(const std::string &why)
{
    Sample s;
    s.note = why;
    return s;
}

// A qxd of a row's own, with the bench's schema on a socket of its own:
// started when first needed, stopped with SIGSTOP, ended and started again
// on the same socket. In a process group of its own, so that nothing but
// this bench continues it while it is stopped.
class SpareQxd
{
  public:
    SpareQxd(const Env &env, const std::string &name)
        : env_(env), socket_(env.work + "/" + name + ".sock"), log_(env.work + "/" + name + ".log")
    {
    }
    ~SpareQxd() { end(); }
    SpareQxd(const SpareQxd &) = delete;
    SpareQxd &operator=(const SpareQxd &) = delete;

    const std::string &socket() const { return socket_; }
    // Empty once it serves, or why not.
    std::string start()
    {
        if (proc_.running())
            return "";
        proc_.own_group();
        return qxtest::start_qxd(proc_, {env_.qxd_binary, socket_, env_.schema, "", {"--quiet"}}, log_, log_);
    }
    void signal(int sig) { proc_.signal(sig); }
    void end()
    {
        proc_.signal(SIGCONT);
        proc_.signal(SIGTERM);
        proc_.wait();
    }

  private:
    const Env &env_;
    std::string socket_, log_;
    ChildProcess proc_;
};

void *open_loop_handle(const std::string &path, bool reconnect, qx_state_callback state_cb, void *up)
{
    qx_options opts;
    qx_options_init(&opts);
    opts.socket_path = path.c_str();
    opts.loop = true;
    opts.reconnect = reconnect;
    opts.state_cb = state_cb;
    opts.state_up = up;
    return qx_open(&opts);
}

// Waits up to ms for the handle's descriptor, then dispatches what it shows.
void poll_and_dispatch(void *h, int ms)
{
    pollfd p{qx_fd(h), POLLIN, 0};
    if (poll(&p, 1, ms) > 0)
        qx_dispatch(h);
}

// ---- 8f: the loop held inside the library while its daemon is stopped ----

constexpr int64_t submit_every_ns = 500'000; // 2,000 submissions a second

// A poll loop that submits a get of bench[1].u every 0.5 ms, as a program
// fed by a steady source would (a backlog after a stall goes at once), and
// times every qx_submit and qx_dispatch it makes.
struct StallRig {
    struct Slot {
        StallRig *rig;
        qx_request req;
        uint32_t value;
    };
    void *h = nullptr;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot *> free;
    int64_t in_flight = 0, submitted = 0, refused = 0;
    int64_t longest_submit = 0, longest_dispatch = 0;
    std::map<qx_error, int64_t> ends;

    Slot *take()
    {
        if (free.empty()) {
            slots.push_back(std::make_unique<Slot>());
            slots.back()->rig = this;
            return slots.back().get();
        }
        Slot *s = free.back();
        free.pop_back();
        return s;
    }
    void submit()
    {
        Slot *s = take();
        s->req = {};
        s->req.kind = QX_REQUEST_GET;
        s->req.type = QX_uint32_TYPE;
        s->req.table = "bench";
        s->req.index = 1;
        s->req.field = "u";
        s->req.buf = &s->value;
        s->req.done = done;
        s->req.up = s;
        int64_t t0 = now_ns();
        qx_error e = qx_submit(h, &s->req);
        longest_submit = std::max(longest_submit, now_ns() - t0);
        ++submitted;
        if (e == QX_OK) {
            ++in_flight;
        } else {
            ++refused;
            free.push_back(s);
        }
    }
    void dispatch()
    {
        int64_t t0 = now_ns();
        qx_dispatch(h);
        longest_dispatch = std::max(longest_dispatch, now_ns() - t0);
    }
    static void done(qx_request *req, void *up)
    {
        Slot *s = static_cast<Slot *>(up);
        StallRig &rig = *s->rig;
        --rig.in_flight;
        ++rig.ends[req->result];
        rig.free.push_back(s);
    }
};

Sample stalled_daemon(SpareQxd &qxd, const Options &o)
{
    std::string why = qxd.start();
    if (!why.empty())
        return failed("qxd did not start: " + why);
    const double stop_s = o.quick ? 0.3 : 3.0, around_s = o.quick ? 0.1 : 0.5;
    StallRig rig;
    rig.h = open_loop_handle(qxd.socket(), false, nullptr, nullptr);
    if (rig.h == nullptr)
        return failed("qx_open failed");

    // The daemon is stopped and continued by a thread of its own: the loop
    // may be held inside the library at the moment it is due.
    const int64_t t0 = now_ns();
    const int64_t t_stop = t0 + static_cast<int64_t>(around_s * 1e9);
    const int64_t t_cont = t_stop + static_cast<int64_t>(stop_s * 1e9);
    const int64_t t_end = t_cont + static_cast<int64_t>(around_s * 1e9);
    std::thread stopper([&] {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t_stop)));
        qxd.signal(SIGSTOP);
        std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t_cont)));
        qxd.signal(SIGCONT);
    });

    int64_t due = t0;
    pollfd p{qx_fd(rig.h), POLLIN, 0};
    for (int64_t now = now_ns(); now < t_end; now = now_ns()) {
        while (due <= now && due < t_end) {
            rig.submit();
            due += submit_every_ns;
        }
        int64_t wait_ns = std::max<int64_t>(0, std::min(due, t_end) - now_ns());
        timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
        if (ppoll(&p, 1, &ts, nullptr) > 0)
            rig.dispatch();
    }
    stopper.join();
    // What is still in flight ends with its answer, or at the latest with the
    // time limit; far beyond that only when the library is at fault.
    const int64_t drain_end = now_ns() + static_cast<int64_t>(QX_REQUEST_TIMEOUT_MS + 5000) * 1'000'000;
    while (rig.in_flight > 0 && now_ns() < drain_end)
        if (poll(&p, 1, 100) > 0)
            rig.dispatch();
    bool stuck = rig.in_flight > 0;
    qx_destroy(rig.h);
    if (stuck)
        return failed(std::to_string(rig.in_flight) + " requests never ended");

    Sample s;
    s.value = static_cast<double>(std::max(rig.longest_submit, rig.longest_dispatch)) / 1e6;
    s.extra["submit_ms"] = static_cast<double>(rig.longest_submit) / 1e6;
    s.extra["dispatch_ms"] = static_cast<double>(rig.longest_dispatch) / 1e6;
    char b[160];
    std::snprintf(b, sizeof b,
                  "stopped %.1f s; longest qx_submit %.1f ms, qx_dispatch %.1f ms; %lld submitted", stop_s,
                  s.extra["submit_ms"], s.extra["dispatch_ms"], static_cast<long long>(rig.submitted));
    s.note = b;
    if (rig.refused)
        s.note += ", " + std::to_string(rig.refused) + " refused";
    for (const auto &[e, n] : rig.ends)
        s.note +=
            ", " + std::to_string(n) + " " + (e == QX_OK ? std::string("ended OK") : qx_error_string(e));
    return s;
}

// ---- 8g: threads and descriptors of a loop-mode handle with reconnect ----

// The library's threads (named qx-*) that were not there before the handle
// opened, and the descriptors it added: the most of each seen while it
// opens, connects, loses its daemon, waits and connects again. Other rows
// keep handles of their own open, idle, through the run.
struct LoopFootprint {
    int generation = 0;
    double threads = NAN, fds = NAN;
    std::string note;

    struct States {
        int lost = 0, back = 0;
    };
    static void on_state(const qx_state_report *r, void *up)
    {
        States &st = *static_cast<States *>(up);
        ++(r->state == QX_STATE_LOST ? st.lost : st.back);
    }

    void measure(SpareQxd &qxd)
    {
        ++generation;
        threads = fds = NAN;
        std::string why = qxd.start();
        if (!why.empty()) {
            note = "qxd did not start: " + why;
            return;
        }
        const std::set<std::string> before = steady(library_thread_ids);
        const int fd0 = steady(count_fds);
        States st;
        void *h = open_loop_handle(qxd.socket(), true, on_state, &st);
        if (h == nullptr) {
            note = "qx_open failed";
            return;
        }
        int most_threads = 0, most_fds = 0;
        auto look = [&](int ms) {
            for (int64_t end = now_ns() + ms * 1'000'000LL; now_ns() < end;) {
                poll_and_dispatch(h, 5);
                int added = 0;
                for (const std::string &id : library_thread_ids())
                    added += before.count(id) == 0;
                most_threads = std::max(most_threads, added);
                most_fds = std::max(most_fds, count_fds() - fd0);
            }
        };
        auto until = [&](const int &count, int ms) {
            for (int64_t end = now_ns() + ms * 1'000'000LL; count == 0 && now_ns() < end;)
                look(5);
            return count > 0;
        };
        look(100);
        qxd.end();
        bool lost = until(st.lost, 5000);
        look(100); // the gap, before the daemon is back
        why = qxd.start();
        bool back = why.empty() && until(st.back, 10000);
        uint32_t v = 0;
        bool served = back && qx_get_uint(h, "bench", 1, "u", &v) == QX_OK;
        look(100);
        qx_destroy(h);
        threads = most_threads;
        fds = most_fds;
        note = !lost          ? "the loss was never reported"
               : !why.empty() ? "qxd did not start again: " + why
               : !back        ? "the handle did not connect again"
               : !served      ? "a get after the return failed"
                              : "most seen while it opened, lost its daemon, waited and connected again";
    }
};

} // namespace

void add_loop_daemon_rows(Suite &s, Env &env)
{
    auto stalled = std::make_shared<SpareQxd>(env, "stalled");
    auto restarted = std::make_shared<SpareQxd>(env, "restarted");
    env.cleanup.push_back([stalled, restarted] {
        stalled->end();
        restarted->end();
    });
    s.add({"stall.loop", "loop", "8f: loop mode, qxd stopped: longest submit/dispatch", Ratio::None, "", "",
           "ms", [stalled](const Options &o) { return stalled_daemon(*stalled, o); }});

    // One measurement per round serves both rows; a row that finds it
    // already read (the rows ran without the other) measures afresh.
    auto fp = std::make_shared<LoopFootprint>();
    auto seen = std::make_shared<std::map<std::string, int>>();
    auto figure = [fp, seen, restarted](const std::string &id) {
        int &last = (*seen)[id];
        if (last == fp->generation)
            fp->measure(*restarted);
        last = fp->generation;
        return fp.get();
    };
    s.add({"loopfoot.threads", "loop", "8g: qx-* threads, loop-mode handle with reconnect", Ratio::None, "",
           "", "threads", [figure](const Options &) {
               LoopFootprint *f = figure("loopfoot.threads");
               return quantity(f->threads, f->note);
           }});
    s.add({"loopfoot.fds", "loop", "8g: descriptors, loop-mode handle with reconnect", Ratio::None, "", "",
           "fds", [figure](const Options &) {
               LoopFootprint *f = figure("loopfoot.fds");
               return quantity(f->fds, f->note);
           }});
}

} // namespace qxbench
