// SPDX-License-Identifier: MIT
// Lifecycle and footprint: handles opened and closed, and what open
// handles hold: descriptors, threads and resident memory, measured with
// many handles open at once so that one handle's share stands out of the
// process's noise.

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "procs.h"
#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// Waits (up to 10 s) until detached threads of closed handles have gone.
void wait_threads(int want)
{
    for (int i = 0; i < 1000 && count_threads() > want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

struct Footprint {
    int generation = 0;
    double rss_idle = NAN, rss_after_get = NAN, fds = NAN, threads = NAN;
    std::string note;

    void measure(const std::string &path, int n)
    {
        ++generation;
        int thr0 = count_threads();
        int fd0 = count_fds();
        long rss0 = rss_bytes();
        std::vector<void *> hs;
        hs.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            void *h = qx_init_ex(path.c_str());
            if (!h)
                break;
            hs.push_back(h);
        }
        // Let every engine thread reach its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double k = static_cast<double>(hs.size());
        rss_idle = static_cast<double>(rss_bytes() - rss0) / k / 1024;
        fds = (count_fds() - fd0) / k;
        threads = (count_threads() - thr0) / k;
        uint32_t v;
        int failed = 0;
        for (void *h : hs)
            failed += qx_get_uint(h, "bench", 1, "u", &v) != QX_OK;
        rss_after_get = static_cast<double>(rss_bytes() - rss0) / k / 1024;
        note = std::to_string(hs.size()) + " handles open at once";
        if (static_cast<int>(hs.size()) < n)
            note += " (" + std::to_string(n) + " asked for; qx_init_ex failed after that)";
        if (failed)
            note += ", " + std::to_string(failed) + " gets failed";
        for (void *h : hs)
            qx_destroy(h);
        wait_threads(thr0);
    }
};

} // namespace

void add_lifecycle_rows(Suite &s, Env &env)
{
    const std::string &q = env.qxd;
    s.section({"life", "5. Lifecycle and footprint",
               "x floor: opens/s / (socket + connect + close)/s against the same qxd"});
    s.add({"life.connect", "life", "floor: socket + connect + close", Ratio::None, "", "", "",
           [&q](const Options &o) {
               return timed_calls(1, o, [&](int) {
                   int fd = connect_unix(q);
                   if (fd < 0)
                       return false;
                   close(fd);
                   return true;
               });
           }});
    s.add({"life.initdestroy", "life", "qx_init_ex + qx_destroy", Ratio::Rate, "life.connect", "", "",
           [&q](const Options &o) {
               int thr0 = count_threads();
               Sample x = timed_calls(1, o, [&](int) {
                   void *h = qx_init_ex(q.c_str());
                   if (!h)
                       return false;
                   qx_destroy(h);
                   return true;
               });
               // Closed handles' threads leave on their own; not during the next row.
               wait_threads(thr0);
               return x;
           }});

    // One measurement per round serves the four rows; a row that finds it
    // already read (the rows ran without the first) measures afresh.
    auto fp = std::make_shared<Footprint>();
    auto seen = std::make_shared<std::map<std::string, int>>();
    auto figure = [fp, seen, &q](const std::string &id, const Options &o) {
        int &last = (*seen)[id];
        if (last == fp->generation)
            fp->measure(q, o.handles);
        last = fp->generation;
        return fp.get();
    };
    s.add({"foot.rss", "life", "resident memory per open handle, idle", Ratio::None, "", "", "KiB",
           [figure](const Options &o) {
               Footprint *f = figure("foot.rss", o);
               return quantity(f->rss_idle, f->note);
           }});
    s.add({"foot.rss_get", "life", "resident memory per handle after one get", Ratio::None, "", "", "KiB",
           [figure](const Options &o) {
               Footprint *f = figure("foot.rss_get", o);
               return quantity(f->rss_after_get, f->note);
           }});
    s.add({"foot.fds", "life", "descriptors per open handle", Ratio::None, "", "", "fds",
           [figure](const Options &o) {
               Footprint *f = figure("foot.fds", o);
               return quantity(f->fds, f->note);
           }});
    s.add({"foot.threads", "life", "threads per open handle", Ratio::None, "", "", "threads",
           [figure](const Options &o) {
               Footprint *f = figure("foot.threads", o);
               return quantity(f->threads, f->note);
           }});
}

} // namespace qxbench
