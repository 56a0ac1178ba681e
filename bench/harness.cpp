// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace qxbench
{

namespace
{

// Measures benchmark rows round by round and turns the samples into a table, a JSON file and the
// medians that targets are judged from. The timing helpers reduce many calls to one Sample;
// Suite::run appends one Sample per chosen row and round to results_, so entry i of a row's list
// belongs to round i, and the ratios between rows depend on that. NaN stands for a missing figure:
// stat_of drops it and the formatters print a dash or nothing when no number is left. Rows must be
// registered before run, and the summaries and writers read what run stored.
struct Stat {
    double med = NAN, lo = NAN, hi = NAN;
    int n = 0;
};

// Takes the list by value because it filters and sorts it, while callers such as stat_json still
// need the rounds in their order. For {5, NaN, 1, 3} it gives n 3, median 3, range 1 to 5.
Stat stat_of(std::vector<double> v)
{
    // NaN has to go before the sort, since it compares false with everything and would break the
    // ordering std::sort requires.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    Stat s;
    s.n = static_cast<int>(v.size());
    // With no numbers left n is 0 and the figures stay NaN, which the formatters test through n.
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    // An even count takes the mean of the two middle values: 1, 2, 4, 8 gives 3.
    s.med = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

// The one figure that stands for a sample when print_table picks the round whose note it shows. A
// row with a unit uses its value, a row compared by rate or lacking a p50 uses ops, and the others
// use p50.
double main_figure(const Sample &s, const Row &r)
{
    if (!r.unit.empty())
        return s.value;
    if (r.ratio == Ratio::Rate || std::isnan(s.p50_ns))
        return s.ops;
    return s.p50_ns;
}

double ratio_of(const Sample &a, const Sample &b, Ratio how)
{
    // The test y > 0 is also false for NaN, so a floor that is zero or was not measured gives NaN,
    // which stat_of later leaves out, instead of an infinite ratio.
    auto div = [](double x, double y) { return y > 0 ? x / y : NAN; };
    switch (how) {
    case Ratio::Time:
        return div(a.p50_ns, b.p50_ns);
    case Ratio::Rate:
        return div(a.ops, b.ops);
    case Ratio::Value:
        return div(a.value, b.value);
    case Ratio::None:
        break;
    }
    return NAN;
}

// Decimals that give three significant digits to x.
int decimals(double x)
{
    x = std::fabs(x);
    // 1.234 gets two decimals, 12.34 one and 123.4 none.
    return x < 10 ? 2 : x < 100 ? 1 : 0;
}

// The median alone sets the number of decimals, and the range follows it so that the three numbers
// line up. The range is left out when all rounds agree, as with a single round or a fixed row.
std::string fmt_scaled(double med, double lo, double hi, double scale, const char *unit, bool range)
{
    char buf[96];
    int d = decimals(med / scale);
    if (range && !std::isnan(lo) && lo != hi)
        std::snprintf(buf, sizeof buf, "%.*f %s [%.*f, %.*f]", d, med / scale, unit, d, lo / scale, d,
                      hi / scale);
    else
        std::snprintf(buf, sizeof buf, "%.*f %s", d, med / scale, unit);
    return buf;
}

// The unit is chosen from the median and used for the range too: a median of 12340 ns with a range
// of 9870 to 15200 prints as "12.3 us [9.9, 15.2]".
std::string fmt_time_stat(const Stat &s, bool range)
{
    if (s.n == 0)
        return "-";
    double m = s.med;
    if (m < 1e3)
        return fmt_scaled(m, s.lo, s.hi, 1, "ns", range);
    if (m < 1e6)
        return fmt_scaled(m, s.lo, s.hi, 1e3, "us", range);
    if (m < 1e9)
        return fmt_scaled(m, s.lo, s.hi, 1e6, "ms", range);
    return fmt_scaled(m, s.lo, s.hi, 1e9, "s", range);
}

// Same scheme as fmt_time_stat, with the range included: a median of 2500000 prints as 2.50 M.
std::string fmt_rate_stat(const Stat &s)
{
    if (s.n == 0)
        return "-";
    double m = s.med;
    if (m < 1e3)
        return fmt_scaled(m, s.lo, s.hi, 1, "", true);
    if (m < 1e6)
        return fmt_scaled(m, s.lo, s.hi, 1e3, "k", true);
    return fmt_scaled(m, s.lo, s.hi, 1e6, "M", true);
}

std::string fmt_ratio_stat(const Stat &s)
{
    // Empty rather than a dash, so a row without a floor leaves its ratio columns blank.
    if (s.n == 0)
        return "";
    char buf[64];
    if (s.n > 1 && s.lo != s.hi)
        std::snprintf(buf, sizeof buf, "%.2f [%.2f, %.2f]", s.med, s.lo, s.hi);
    else
        std::snprintf(buf, sizeof buf, "%.2f", s.med);
    return buf;
}

std::string fmt_value_stat(const Stat &s, const std::string &unit)
{
    if (s.n == 0)
        return "-";
    return fmt_scaled(s.med, s.lo, s.hi, 1, unit.c_str(), true);
}

std::string pad(const std::string &s, size_t w)
{
    // Width in characters, not bytes: the labels hold a few UTF-8 signs.
    size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts each character once,
    // where printf's own field width would count bytes.
    for (unsigned char c : s)
        chars += (c & 0xC0) != 0x80;
    // Text that fills or exceeds the column still gets one space, so it never runs into the next
    // cell.
    return chars >= w ? s + " " : s + std::string(w - chars, ' ');
}

} // namespace

double percentile(std::vector<double> &v, double pct)
{
    if (v.empty())
        return NAN;
    // Nearest rank, rounded by adding 0.5 before the cut. With 10 values the 99th percentile is
    // 0.99 * 9 + 0.5 = 9.41, so index 9, the largest; with 100 values it is index 98. A pct
    // outside 0..100 would index outside the vector.
    size_t k = static_cast<size_t>(pct / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    // nth_element puts only the k-th value in its sorted place, which is cheaper than a full sort.
    // It leaves the vector reordered but complete, so another percentile can be taken from it
    // afterwards.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void Usage::start()
{
    getrusage(RUSAGE_SELF, &a_);
    started_ = true;
}

void Usage::stop()
{
    getrusage(RUSAGE_SELF, &b_);
    stopped_ = true;
}

void Usage::per_call(Sample &s, double calls) const
{
    // Without both readings or without calls nothing is stored, and Suite::extras then reports NaN
    // for that round.
    if (!started_ || !stopped_ || calls <= 0)
        return;
    auto us = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    // User and system time together, in microseconds: 1.5 s of CPU over 300000 calls gives 5 us
    // per call.
    double cpu = us(b_.ru_utime) - us(a_.ru_utime) + us(b_.ru_stime) - us(a_.ru_stime);
    // Voluntary switches (a thread blocked) and involuntary ones (it was preempted) are added
    // together.
    double csw = static_cast<double>(b_.ru_nvcsw - a_.ru_nvcsw + b_.ru_nivcsw - a_.ru_nivcsw);
    s.extra["cpu_us"] = cpu / calls;
    s.extra["csw"] = csw / calls;
}

// The calling thread only drives the phases; the workers watch the phase and record into their own
// slots, which are merged after the join. call runs on n threads at once, each passing its own
// index, so it must tolerate concurrent use with different i.
Sample timed_calls(int n, const Options &opt, const std::function<bool(int)> &call)
{
    // 0: wait, 1: warm-up (not recorded), 2: measured, 3: stop.
    std::atomic<int> phase{0};
    std::atomic<int> ready{0};
    // One slot per thread, sized before the threads start. The outer vectors must not be resized
    // while workers run, because each worker holds a reference to its slot.
    std::vector<std::vector<double>> lat(static_cast<size_t>(n));
    std::vector<uint64_t> fails(static_cast<size_t>(n), 0);
    std::vector<uint64_t> done(static_cast<size_t>(n), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> &mine = lat[static_cast<size_t>(i)];
            // Room for 16384 latencies is set aside before the thread reports ready, which keeps
            // the early growth of the vector out of the timed loop.
            mine.reserve(1 << 14);
            ready.fetch_add(1);
            // All workers wait here until each has started, so the warm-up begins with the full
            // number of threads.
            while (phase.load(std::memory_order_acquire) == 0)
                std::this_thread::yield();
            int p;
            // The phase is read once before the call, and that reading decides whether the call is
            // timed. A call begun in the warm-up that ends in the window is neither timed nor
            // counted.
            while ((p = phase.load(std::memory_order_acquire)) != 3) {
                int64_t t0 = now_ns();
                bool ok = call(i);
                int64_t t1 = now_ns();
                if (!ok)
                    ++fails[static_cast<size_t>(i)];
                // Timed if it started in the window, however late it ends, so
                // that a stall at the end shows; counted for the rate if it
                // also ended there.
                if (p == 2) {
                    mine.push_back(static_cast<double>(t1 - t0));
                    // The second reading tells whether the window is still open. A call that
                    // starts in phase 2 and returns in phase 3 adds its latency but not a
                    // completed call.
                    if (phase.load(std::memory_order_relaxed) == 2)
                        ++done[static_cast<size_t>(i)];
                }
                // The failures are those of this thread since the warm-up began, not a run of
                // consecutive ones; the thread leaves at its 1001st.
                if (!ok && fails[static_cast<size_t>(i)] > 1000)
                    break; // the peer is gone; the note says so
            }
        });
    }
    while (ready.load() < n)
        std::this_thread::yield();
    phase.store(1, std::memory_order_release);
    // The warm-up lasts a fifth of the measured time, at least 10 ms: 0.08 s for a window of 0.4
    // s, and 10 ms for a window of 0.03 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.01, opt.seconds * 0.2)));
    Usage usage;
    usage.start();
    // The clock is read before the window opens and again after it closes, so t_a to t_b covers
    // the whole of phase 2.
    int64_t t_a = now_ns();
    phase.store(2, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    phase.store(3, std::memory_order_release);
    int64_t t_b = now_ns();
    usage.stop();
    // The workers write their slots without locks; the join is what makes those writes visible
    // here. It also waits for calls still in progress, so a call that never returns holds the row
    // until the watchdog in Suite::run ends the process.
    for (auto &t : threads)
        t.join();

    std::vector<double> all;
    uint64_t failed = 0, completed = 0;
    for (int i = 0; i < n; ++i) {
        // Latencies are pooled before the percentiles are taken, so a thread that made more calls
        // weighs more.
        all.insert(all.end(), lat[static_cast<size_t>(i)].begin(), lat[static_cast<size_t>(i)].end());
        failed += fails[static_cast<size_t>(i)];
        completed += done[static_cast<size_t>(i)];
    }
    return window_sample(all, completed, failed, t_a, t_b, usage);
}

Sample window_sample(std::vector<double> &lat, uint64_t done, uint64_t failed, int64_t t_a, int64_t t_b,
                     const Usage &usage)
{
    Sample s;
    // The times are in nanoseconds, so t_b must be later than t_a: 20000 calls in 0.4 s give 50000
    // per second.
    s.ops = static_cast<double>(done) / (static_cast<double>(t_b - t_a) / 1e9);
    s.p50_ns = percentile(lat, 50);
    s.p99_ns = percentile(lat, 99);
    usage.per_call(s, static_cast<double>(done));
    if (failed)
        s.note = std::to_string(failed) + " calls failed";
    return s;
}

// For bodies too short to time singly: the clock is read around each batch, which spreads its cost
// over the iterations. batch must be at least 1. One slow iteration is averaged into its batch, so
// the p99 here is that of batches.
Sample timed_batches(const Options &opt, int batch, const std::function<void()> &body)
{
    // A fifth of the measured time, at least 5 ms, and checked only between batches.
    int64_t warm_end = now_ns() + static_cast<int64_t>(std::max(0.005, opt.seconds * 0.2) * 1e9);
    while (now_ns() < warm_end)
        for (int i = 0; i < batch; ++i)
            body();
    std::vector<double> per;
    per.reserve(1 << 16);
    int64_t start = now_ns();
    int64_t end = start + static_cast<int64_t>(opt.seconds * 1e9);
    int64_t t = start;
    uint64_t iters = 0;
    while (t < end) {
        int64_t t0 = now_ns();
        for (int i = 0; i < batch; ++i)
            body();
        t = now_ns();
        // A batch of 100 that took 2500 ns is recorded as 25 ns.
        per.push_back(static_cast<double>(t - t0) / batch);
        iters += static_cast<uint64_t>(batch);
    }
    Sample s;
    // The last batch may run past end, so the rate divides by the time really spent, up to t, not
    // by opt.seconds.
    s.ops = static_cast<double>(iters) / (static_cast<double>(t - start) / 1e9);
    s.p50_ns = percentile(per, 50);
    s.p99_ns = percentile(per, 99);
    return s;
}

Sample quantity(double value, const std::string &note)
{
    Sample s;
    s.value = value;
    s.note = note;
    return s;
}

std::string fmt_time(double ns)
{
    // One number makes a Stat whose lowest and highest are equal, so the table's unit and decimal
    // rules apply without a range.
    return fmt_time_stat(stat_of({ns}), false);
}
std::string fmt_rate(double ops)
{
    return fmt_rate_stat(stat_of({ops}));
}

void Suite::fixed(Row r, Sample s)
{
    // Must come before the move below, which empties r.id. run() looks the sample up by this id.
    fixed_[r.id] = s;
    rows_.push_back(std::move(r));
}

// Each round goes through all chosen rows once in the order they were added, which interleaves
// them and keeps a row and its floor close in time. Results and the round count add up across
// calls and are not reset.
void Suite::run(const Options &opt)
{
    std::vector<std::string> wanted;
    // Splits the filter at commas and skips empty parts: "a,,b" gives a and b. An empty filter
    // gives no parts, which selects every row.
    for (size_t at = 0; at <= opt.filter.size();) {
        size_t comma = opt.filter.find(',', at);
        if (comma == std::string::npos)
            comma = opt.filter.size();
        if (comma > at)
            wanted.push_back(opt.filter.substr(at, comma - at));
        at = comma + 1;
    }
    std::set<std::string> chosen;
    for (const Row &r : rows_) {
        bool match = wanted.empty();
        for (const std::string &w : wanted)
            match = match || r.id.find(w) != std::string::npos;
        if (!match)
            continue;
        chosen.insert(r.id);
        // Floors run even when the filter does not match them, since the ratio columns need their
        // samples. Only the direct floors of a matching row are added, not the floors of those
        // floors.
        if (!r.floor.empty())
            chosen.insert(r.floor);
        if (!r.floor3.empty())
            chosen.insert(r.floor3);
    }
    // A row that hangs (a lost answer, a deadlock) ends the run with a
    // message, so that the command that runs the suite never waits for ever.
    std::atomic<int64_t> row_started{0};
    // Points into rows_, so no row may be added while the run is going on: the vector could move
    // its elements under the watchdog.
    std::atomic<const Row *> current{nullptr};
    std::atomic<bool> finished{false};
    // 60 s plus 30 times the measured time: 72 s for the default 0.4 s.
    const int64_t limit_ns = static_cast<int64_t>((60 + 30 * opt.seconds) * 1e9);
    std::thread watchdog([&] {
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Row *r = current.load();
            int64_t t = row_started.load();
            // A start time of 0 means that no row is running, so the gaps between rows are not
            // judged.
            if (r && t && now_ns() - t > limit_ns) {
                std::fprintf(stderr, "\nqxbench: row %s has not finished after %.0f s: it hangs; stopping\n",
                             r->id.c_str(), static_cast<double>(limit_ns) / 1e9);
                std::fflush(stderr);
                // _exit ends the process at once without running destructors or waiting for the
                // stuck thread, which a normal return would have to do.
                _exit(3);
            }
        }
    });
    const bool tty = isatty(2);
    for (int round = 0; round < opt.rounds; ++round) {
        int64_t t0 = now_ns();
        for (const Row &r : rows_) {
            if (!chosen.count(r.id))
                continue;
            if (tty) {
                std::fprintf(stderr, "\rround %d/%d: %-40s", round + 1, opt.rounds, r.id.c_str());
                std::fflush(stderr);
            }
            // Fixed rows are found first because their run may be empty, and calling an empty
            // std::function throws. The stored sample is repeated each round so that their lists
            // stay as long as the others.
            auto f = fixed_.find(r.id);
            current = &r;
            row_started = now_ns();
            results_[r.id].push_back(f != fixed_.end() ? f->second : r.run(opt));
            row_started = 0;
        }
        ++rounds_done_;
        std::fprintf(stderr, "%sround %d/%d done in %.1f s%-40s\n", tty ? "\r" : "", round + 1, opt.rounds,
                     static_cast<double>(now_ns() - t0) / 1e9, "");
    }
    finished = true;
    // The watchdog sees the flag after its current sleep, so this can take up to about 200 ms. It
    // has to be joined here because it uses locals of this function.
    watchdog.join();
}

const Row *Suite::row(const std::string &id) const
{
    for (const Row &r : rows_)
        if (r.id == id)
            return &r;
    return nullptr;
}

const std::vector<Sample> *Suite::samples(const std::string &id) const
{
    // find rather than operator[], so that asking for a row that did not run leaves no empty entry
    // behind; has() relies on an entry meaning that the row ran.
    auto it = results_.find(id);
    return it == results_.end() ? nullptr : &it->second;
}

bool Suite::has(const std::string &id) const
{
    return samples(id) != nullptr;
}

double Suite::median_p50(const std::string &id) const
{
    const auto *v = samples(id);
    if (!v)
        return NAN;
    std::vector<double> x;
    for (const Sample &s : *v)
        x.push_back(s.p50_ns);
    // Rounds without a p50 are NaN and are left out; the result is NaN when none has one.
    return stat_of(x).med;
}

double Suite::median_ops(const std::string &id) const
{
    const auto *v = samples(id);
    if (!v)
        return NAN;
    std::vector<double> x;
    for (const Sample &s : *v)
        x.push_back(s.ops);
    return stat_of(x).med;
}

double Suite::median_value(const std::string &id) const
{
    return has(id) ? stat_of(values(id)).med : NAN;
}

double Suite::paired(const std::string &a, const std::string &b, Ratio how) const
{
    // The ratio is taken inside each round before the median. With p50s of 30, 40, 90 against 10,
    // 20, 30 the ratios are 3, 2, 3 and the result is 3, while the ratio of the two medians would
    // be 2.
    return per_round([&](const auto &get) {
        const Sample *sa = get(a);
        const Sample *sb = get(b);
        return sa && sb ? ratio_of(*sa, *sb, how) : NAN;
    });
}

// Calls f once per completed round with a lookup bound to that round. The lookup returns null for
// a row that did not run, so f must check it; a NaN from f drops that round from the median.
double Suite::per_round(
    const std::function<double(const std::function<const Sample *(const std::string &)> &)> &f) const
{
    std::vector<double> x;
    for (int i = 0; i < rounds_done_; ++i) {
        auto get = [&](const std::string &id) -> const Sample * {
            const auto *v = samples(id);
            return v && static_cast<int>(v->size()) > i ? &(*v)[static_cast<size_t>(i)] : nullptr;
        };
        x.push_back(f(get));
    }
    return stat_of(x).med;
}

std::vector<std::string> Suite::notes(const std::string &id) const
{
    std::vector<std::string> out;
    if (const auto *v = samples(id))
        for (const Sample &s : *v)
            out.push_back(s.note);
    return out;
}

std::vector<double> Suite::values(const std::string &id) const
{
    std::vector<double> out;
    if (const auto *v = samples(id))
        for (const Sample &s : *v)
            out.push_back(s.value);
    return out;
}

std::vector<double> Suite::extras(const std::string &id, const std::string &key) const
{
    std::vector<double> out;
    if (const auto *v = samples(id))
        for (const Sample &s : *v) {
            auto it = s.extra.find(key);
            // A missing name still takes a place, so position i remains round i.
            out.push_back(it == s.extra.end() ? NAN : it->second);
        }
    return out;
}

void Suite::print_table(FILE *out) const
{
    const size_t wl = 54, wp = 24, w99 = 10, wo = 22, wr = 19;
    for (const Section &sec : sections_) {
        bool any = false;
        // A heading appears only if one of its rows has results, so a filtered run shows no empty
        // sections. Rows are matched by section id, and one whose section was never registered is
        // not printed.
        for (const Row &r : rows_)
            any = any || (r.section == sec.id && has(r.id));
        if (!any)
            continue;
        std::fprintf(out, "\n%s\n", sec.title.c_str());
        if (!sec.how.empty())
            std::fprintf(out, "  (%s)\n", sec.how.c_str());
        std::fprintf(out, "  %s%s%s%s%s%s%s\n", pad("row", wl).c_str(), pad("p50 [range]", wp).c_str(),
                     pad("p99", w99).c_str(), pad("ops/s [range]", wo).c_str(),
                     pad("x floor [range]", wr).c_str(), pad("x floor 3", wr).c_str(), "note");
        for (const Row &r : rows_) {
            if (r.section != sec.id)
                continue;
            const auto *v = samples(r.id);
            if (!v)
                continue;
            std::vector<double> p50, p99, ops, val, main, rat, rat3;
            for (size_t i = 0; i < v->size(); ++i) {
                const Sample &s = (*v)[i];
                p50.push_back(s.p50_ns);
                p99.push_back(s.p99_ns);
                ops.push_back(s.ops);
                val.push_back(s.value);
                main.push_back(main_figure(s, r));
                const auto *f = r.floor.empty() ? nullptr : samples(r.floor);
                const auto *f3 = r.floor3.empty() ? nullptr : samples(r.floor3);
                // Sample i is divided by the floor's sample i, both from the same round.
                rat.push_back(f && f->size() > i ? ratio_of(s, (*f)[i], r.ratio) : NAN);
                rat3.push_back(f3 && f3->size() > i ? ratio_of(s, (*f3)[i], r.ratio) : NAN);
            }
            // The note of the round whose main figure is the median.
            std::string note;
            {
                std::vector<std::pair<double, size_t>> order;
                // NaN is replaced by 0 to keep the pairs sortable; equal figures are then ordered
                // by round.
                for (size_t i = 0; i < main.size(); ++i)
                    order.push_back({std::isnan(main[i]) ? 0 : main[i], i});
                std::sort(order.begin(), order.end());
                if (!order.empty())
                    note = (*v)[order[(order.size() - 1) / 2].second].note;
            }
            std::string first, second;
            if (!r.unit.empty()) {
                first = fmt_value_stat(stat_of(val), r.unit);
                second = "";
            } else {
                first = fmt_time_stat(stat_of(p50), true);
                second = fmt_time_stat(stat_of(p99), false);
            }
            std::string opss = r.unit.empty() ? fmt_rate_stat(stat_of(ops)) : "";
            std::fprintf(out, "  %s%s%s%s%s%s%s\n", pad(r.label, wl).c_str(), pad(first, wp).c_str(),
                         pad(second, w99).c_str(), pad(opss, wo).c_str(),
                         pad(fmt_ratio_stat(stat_of(rat)), wr).c_str(),
                         pad(fmt_ratio_stat(stat_of(rat3)), wr).c_str(), note.c_str());
        }
    }
}

void Suite::write_json(const std::string &path, const std::map<std::string, std::string> &machine,
                       const std::vector<Verdict> &verdicts) const
{
    using nlohmann::ordered_json;
    // Gives null when no round has a number. Otherwise the summary skips NaN, but the rounds list
    // keeps a null in its place, since JSON has no NaN and the positions must still match the
    // rounds.
    auto stat_json = [](const std::vector<double> &x) {
        Stat s = stat_of(x);
        ordered_json j;
        if (s.n == 0)
            return ordered_json(nullptr);
        j["median"] = s.med;
        j["min"] = s.lo;
        j["max"] = s.hi;
        ordered_json rounds = ordered_json::array();
        for (double d : x)
            rounds.push_back(std::isnan(d) ? ordered_json(nullptr) : ordered_json(d));
        j["rounds"] = rounds;
        return j;
    };
    // ordered_json keeps the keys in the order they are set below, so the file reads in that
    // order.
    ordered_json doc;
    doc["machine"] = machine;
    doc["rounds"] = rounds_done_;
    ordered_json rows = ordered_json::array();
    for (const Row &r : rows_) {
        const auto *v = samples(r.id);
        if (!v)
            continue;
        std::vector<double> p50, p99, ops, val, rat, rat3;
        ordered_json notes = ordered_json::array();
        std::map<std::string, std::vector<double>> extra;
        for (size_t i = 0; i < v->size(); ++i) {
            const Sample &s = (*v)[i];
            p50.push_back(s.p50_ns);
            p99.push_back(s.p99_ns);
            ops.push_back(s.ops);
            val.push_back(s.value);
            const auto *f = r.floor.empty() ? nullptr : samples(r.floor);
            const auto *f3 = r.floor3.empty() ? nullptr : samples(r.floor3);
            rat.push_back(f && f->size() > i ? ratio_of(s, (*f)[i], r.ratio) : NAN);
            rat3.push_back(f3 && f3->size() > i ? ratio_of(s, (*f3)[i], r.ratio) : NAN);
            notes.push_back(s.note);
            // Only the rounds that reported a name contribute to its list.
            for (const auto &[k, x] : s.extra)
                extra[k].push_back(x);
        }
        ordered_json j;
        j["id"] = r.id;
        j["section"] = r.section;
        j["label"] = r.label;
        if (!r.unit.empty()) {
            j["unit"] = r.unit;
            j["value"] = stat_json(val);
        } else {
            j["p50_ns"] = stat_json(p50);
            j["p99_ns"] = stat_json(p99);
            j["ops_per_s"] = stat_json(ops);
        }
        const char *kind = r.ratio == Ratio::Time ? "p50" : r.ratio == Ratio::Rate ? "ops" : "value";
        if (!r.floor.empty())
            j["vs_floor"] = {{"floor", r.floor}, {"of", kind}, {"ratio", stat_json(rat)}};
        if (!r.floor3.empty())
            j["vs_floor3"] = {{"floor", r.floor3}, {"of", kind}, {"ratio", stat_json(rat3)}};
        j["notes"] = notes;
        // The counts key comes into being with the first entry, so rows without extras do not have
        // it.
        for (const auto &[k, x] : extra)
            j["counts"][k] = x;
        rows.push_back(j);
    }
    doc["rows"] = rows;
    ordered_json targets = ordered_json::array();
    for (const Verdict &v : verdicts)
        targets.push_back({{"id", v.id}, {"target", v.what}, {"measured", v.figure}, {"state", v.state}});
    doc["targets"] = targets;
    std::ofstream(path) << doc.dump(1) << "\n";
}

// Turns the relative wait into the absolute CLOCK_REALTIME deadline that sem_timedwait expects. ms
// must not be negative.
bool sem_wait_for(sem_t *s, int ms)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    // tv_nsec has to stay below one second or the wait is rejected. With 1500 ms added to .7 s the
    // sum is 1 s and 1200000000 ns, which becomes 2 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int rc;
    // A signal only interrupts the wait; the deadline is absolute, so retrying does not lengthen
    // it.
    while ((rc = sem_timedwait(s, &ts)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

} // namespace qxbench
