// SPDX-License-Identifier: MIT
// Notifications: sets made through one handle, received by a subscriber's
// callback on another. Paced (one set, then its callback) for the latency
// from the set's return to the callback; back to back for the rate; and a
// flood of pipelined sets against a slow callback for what is lost and how
// it shows.

#include <fcntl.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "brumoidefs.h"
#include "clients.h"
#include "procs.h"
#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

const char *const ntf_table = "ntf";

// The subscriber and the setter, kept across rounds.
struct Subscriber {
    void *sub = nullptr;
    void *setter = nullptr;
    std::atomic<uint64_t> count{0};
    std::atomic<int64_t> last_ns{0};
    std::atomic<int64_t> work_ns{0}; // what each callback spends, to slow the consumer
    std::atomic<bool> paced{false};
    std::atomic<bool> lost_connection{false};
    sem_t arrived;

    Subscriber() { sem_init(&arrived, 0, 0); }
    ~Subscriber() { sem_destroy(&arrived); }

    static void on_ntf(const char *, int, const char *, void *up)
    {
        Subscriber *s = static_cast<Subscriber *>(up);
        int64_t t = now_ns();
        int64_t w = s->work_ns.load(std::memory_order_relaxed);
        if (w > 0)
            while (now_ns() - t < w) {
            }
        s->last_ns.store(t, std::memory_order_relaxed);
        s->count.fetch_add(1, std::memory_order_release);
        if (s->paced.load(std::memory_order_relaxed))
            sem_post(&s->arrived);
    }

    static void on_err(void *up) { static_cast<Subscriber *>(up)->lost_connection = true; }

    void close_handles()
    {
        if (sub)
            qx_destroy(sub);
        if (setter)
            qx_destroy(setter);
        sub = setter = nullptr;
    }

    // A fresh pair after qxd cut the subscriber off (a flood may do that).
    bool ready(const std::string &path)
    {
        if (sub && !lost_connection)
            return true;
        close_handles();
        lost_connection = false;
        sub = qx_init_ex(path.c_str());
        setter = qx_init_ex(path.c_str());
        if (!sub || !setter)
            return false;
        return qx_error_cb(sub, on_err, this) == QX_OK && qx_subscribe_cb(sub, on_ntf, this) == QX_OK &&
               qx_subscribe(sub, ntf_table, true) == QX_OK;
    }

    void drain()
    {
        while (sem_trywait(&arrived) == 0) {
        }
    }

    // Waits until `want` callbacks have run since `base`, or no callback
    // has run for quiet_ms. The number that ran.
    uint64_t settle(uint64_t base, uint64_t want, int quiet_ms)
    {
        uint64_t seen = count.load() - base;
        int64_t last_change = now_ns();
        while (seen < want && now_ns() - last_change < quiet_ms * 1000000LL) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            uint64_t n = count.load() - base;
            if (n != seen) {
                seen = n;
                last_change = now_ns();
            }
        }
        return seen;
    }
};

// Standard error into a file while alive, to count the lines the library
// prints for lost notifications.
class StderrCapture
{
  public:
    explicit StderrCapture(const std::string &path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrCapture() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    // Lines holding `what`; the first other line in `other`.
    uint64_t count(const std::string &what, std::string &other)
    {
        restore();
        std::ifstream in(path_);
        std::string line;
        uint64_t n = 0;
        while (std::getline(in, line)) {
            if (line.find(what) != std::string::npos)
                ++n;
            else if (other.empty())
                other = line;
        }
        unlink(path_.c_str());
        return n;
    }

  private:
    std::string path_;
    int saved_ = -1;
};

std::string count_text(double n)
{
    char b[32];
    if (n >= 1e6)
        std::snprintf(b, sizeof b, "%.2fM", n / 1e6);
    else if (n >= 1e4)
        std::snprintf(b, sizeof b, "%.1fk", n / 1e3);
    else
        std::snprintf(b, sizeof b, "%.0f", n);
    return b;
}

// One set at a time, each waited for at the subscriber: the time from the
// set's return to the arrival (and, in the note, from the set's call).
// wait(t) waits for the arrival of one notification and stores its time.
Sample paced(void *setter, const Options &o, const std::function<bool(int64_t &)> &wait)
{
    std::vector<double> lat, from_call;
    uint64_t sent = 0, lost = 0, early = 0;
    int64_t warm_end = now_ns() + static_cast<int64_t>(std::max(0.01, o.seconds * 0.2) * 1e9);
    int64_t start = 0, end = 0;
    for (uint32_t i = 0;; ++i) {
        int64_t call = now_ns();
        if (start == 0 && call >= warm_end) {
            start = call;
            end = call + static_cast<int64_t>(o.seconds * 1e9);
        }
        if (start != 0 && call >= end)
            break;
        if (qx_set_uint(setter, ntf_table, 0, "n", i) != QX_OK) {
            ++lost;
            continue;
        }
        int64_t ret = now_ns();
        int64_t arrived;
        if (!wait(arrived)) {
            ++lost;
            continue;
        }
        if (start == 0)
            continue;
        ++sent;
        int64_t d = arrived - ret;
        // The subscriber may read the notification before the setter's
        // thread has woken from its own answer.
        if (d < 0) {
            ++early;
            d = 0;
        }
        lat.push_back(static_cast<double>(d));
        from_call.push_back(static_cast<double>(arrived - call));
    }
    Sample s;
    s.p50_ns = percentile(lat, 50);
    s.p99_ns = percentile(lat, 99);
    s.ops = static_cast<double>(sent) / (static_cast<double>(end - start) / 1e9);
    s.extra["lost"] = static_cast<double>(lost);
    s.note = "from the set's call p50 " + fmt_time(percentile(from_call, 50)) + "; " +
             count_text(static_cast<double>(early)) + " of " + count_text(static_cast<double>(sent)) +
             " before the set returned";
    if (lost)
        s.note += "; " + std::to_string(lost) + " lost";
    return s;
}

Sample paced_latency(Subscriber &st, const Options &o)
{
    st.paced = true;
    st.work_ns = 0;
    st.drain();
    Sample s = paced(st.setter, o, [&](int64_t &t) {
        if (!sem_wait_for(&st.arrived, 1000))
            return false;
        t = st.last_ns.load();
        return true;
    });
    st.paced = false;
    return s;
}

// The same with the library's setter but a bare subscriber: a socket of
// its own and a thread blocked in recv. The floor of the notification path.
Sample raw_subscriber_latency(Subscriber &st, const std::string &path, const Options &o)
{
    int fd = connect_unix(path);
    if (fd < 0) {
        Sample s;
        s.note = "cannot connect";
        return s;
    }
    {
        tolk_pdu reg{};
        reg.req = TOLK_REG;
        std::strcpy(reg.tblname, ntf_table);
        reg.onoff = 1;
        reg.correlator = 10;
        uint8_t buf[256];
        int n = brumo_encode_pdu(buf, sizeof buf, &reg);
        if (n <= 0 || send(fd, buf, static_cast<size_t>(n), 0) != n || recv(fd, buf, sizeof buf, 0) <= 0) {
            close(fd);
            Sample s;
            s.note = "cannot subscribe";
            return s;
        }
    }
    sem_t arrived;
    sem_init(&arrived, 0, 0);
    std::atomic<int64_t> last{0};
    std::thread rx([&] {
        std::vector<uint8_t> buf(TOLK_MAX_PACKET);
        auto pdu = std::make_unique<tolk_pdu>();
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            int64_t t = now_ns();
            if (brumo_parse_pdu(buf.data(), static_cast<uint32_t>(n), pdu.get()) == 0 &&
                pdu->req == TOLK_NTF) {
                last.store(t);
                sem_post(&arrived);
            }
        }
    });
    Sample s = paced(st.setter, o, [&](int64_t &t) {
        if (!sem_wait_for(&arrived, 1000))
            return false;
        t = last.load();
        return true;
    });
    shutdown(fd, SHUT_RDWR);
    rx.join();
    close(fd);
    sem_destroy(&arrived);
    return s;
}

// Sets back to back from one thread; every one must reach the callback.
Sample back_to_back(Subscriber &st, const std::string &errfile, const Options &o)
{
    st.paced = false;
    st.work_ns = 0;
    uint64_t base = st.count.load();
    StderrCapture cap(errfile);
    uint64_t sent = 0;
    int64_t start = now_ns();
    int64_t end = start + static_cast<int64_t>(o.seconds * 1e9);
    for (uint32_t i = 0; now_ns() < end; ++i)
        if (qx_set_uint(st.setter, ntf_table, 0, "n", i) == QX_OK)
            ++sent;
    int64_t stop = now_ns();
    uint64_t got = st.settle(base, sent, 300);
    std::string other;
    uint64_t lines = cap.count("Lost notification", other);
    Sample s;
    s.ops = static_cast<double>(got) / (static_cast<double>(stop - start) / 1e9);
    s.extra["lost"] = static_cast<double>(sent - got);
    s.extra["sent"] = static_cast<double>(sent);
    s.note = count_text(static_cast<double>(sent)) + " sent, " + std::to_string(sent - got) + " lost, " +
             std::to_string(lines) + " lines on stderr";
    return s;
}

// Pipelined sets from two raw connections, callbacks that each take 50 us.
Sample flood(Subscriber &st, const std::string &path, const std::string &errfile, const Options &o)
{
    st.paced = false;
    st.work_ns = 50000;
    uint64_t base = st.count.load();
    StderrCapture cap(errfile);
    Request a = set_uint_request(ntf_table, 0, "n", 1);
    Request b = set_uint_request(ntf_table, 0, "n", 2);
    LoadResult lr = pipelined_load(path, 2, 32, o.seconds, a, &b);
    uint64_t got = st.settle(base, lr.total, 300);
    st.work_ns = 0;
    std::string other;
    uint64_t lines = cap.count("Lost notification", other);
    Sample s;
    s.ops = static_cast<double>(got) / lr.elapsed_s;
    uint64_t lost = lr.total > got ? lr.total - got : 0;
    s.extra["lost"] = static_cast<double>(lost);
    s.extra["sent"] = static_cast<double>(lr.total);
    s.extra["lines"] = static_cast<double>(lines);
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f%%", lr.total ? 100.0 * static_cast<double>(lost) / lr.total : 0.0);
    s.note = count_text(static_cast<double>(lr.total)) + " sent at " + count_text(lr.total / lr.elapsed_s) +
             "/s, " + count_text(static_cast<double>(lost)) + " lost (" + pct + "), " +
             count_text(static_cast<double>(lines)) + " 'Lost notification' lines on stderr";
    if (st.lost_connection)
        s.note += "; qxd cut the subscriber off";
    else if (!other.empty())
        s.note += "; also: " + other;
    return s;
}

} // namespace

void add_notify_rows(Suite &s, Env &env)
{
    auto st = std::make_shared<Subscriber>();
    env.cleanup.push_back([st] { st->close_handles(); });
    const std::string &q = env.qxd;
    std::string errfile = env.qxd + ".stderr";
    s.section(
        {"ntf", "4. Notifications: set on one handle, callback on another",
         "x floor: p50 / p50 of the plain client's get round trip (2); p50 and p99 from the set's return, "
         "an arrival before it counted as 0"});
    s.add({"ntf.raw", "ntf", "floor: set return to a bare subscriber's recv", Ratio::Time,
           "rt.get_uint.plain", "", "", [st, &q](const Options &o) {
               if (!st->ready(q)) {
                   Sample x;
                   x.note = "cannot set up the handles";
                   return x;
               }
               // Alone on the notification path, as the library's subscriber is in its row.
               qx_subscribe(st->sub, ntf_table, false);
               Sample x = raw_subscriber_latency(*st, q, o);
               qx_subscribe(st->sub, ntf_table, true);
               return x;
           }});
    s.add({"ntf.latency", "ntf", "set return to callback, one at a time", Ratio::Time, "rt.get_uint.plain",
           "", "", [st, &q](const Options &o) {
               if (!st->ready(q)) {
                   Sample x;
                   x.note = "cannot set up the handles";
                   return x;
               }
               return paced_latency(*st, o);
           }});
    s.add({"ntf.rate", "ntf", "notifications/s, sets back to back", Ratio::None, "", "", "",
           [st, &q, errfile](const Options &o) {
               if (!st->ready(q)) {
                   Sample x;
                   x.note = "cannot set up the handles";
                   return x;
               }
               return back_to_back(*st, errfile, o);
           }});
    s.add({"ntf.flood", "ntf", "flood: pipelined sets, 50 us callbacks", Ratio::None, "", "", "",
           [st, &q, errfile](const Options &o) {
               if (!st->ready(q)) {
                   Sample x;
                   x.note = "cannot set up the handles";
                   return x;
               }
               return flood(*st, q, errfile, o);
           }});
}

} // namespace qxbench
