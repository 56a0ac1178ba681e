/* SPDX-License-Identifier: MIT */
// The benchmark harness: rows measured interleaved over several rounds,
// each figure reported as the median of the rounds with their range, and
// each row's ratio to its floor taken within a round, so that a floor and
// the row it judges are always measured minutes apart at most, never runs
// apart.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace qxbench
{

using Clock = std::chrono::steady_clock;

inline int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Keeps the compiler from dropping work whose result is unused.
template <typename T> inline void keep(T const &v)
{
    asm volatile("" : : "r,m"(v) : "memory");
}
inline void clobber()
{
    asm volatile("" : : : "memory");
}

// What one row measured in one round. NaN marks a figure the row does not
// have.
struct Sample {
    double p50_ns = NAN;
    double p99_ns = NAN;
    double ops = NAN;                    // operations per second
    double value = NAN;                  // a quantity row's figure, in the row's unit
    std::string note;                    // what this round saw beyond the figures
    std::map<std::string, double> extra; // named counts the targets read (lost notifications...)
};

// How a row compares with its floor.
enum class Ratio {
    None,
    Time, // p50 / floor p50: above 1 is slower than the floor
    Rate, // ops / floor ops: below 1 is slower than the floor
    Value // value / floor value
};

struct Options {
    int rounds = 5;
    double seconds = 0.4; // measured time of one row in one round
    bool quick = false;
    int handles = 1000; // open at once for the footprint rows
    std::string filter; // run only rows whose id contains one of its comma-separated parts
};

struct Row {
    std::string id;      // stable key, used by --json and the targets
    std::string section; // rows are printed under their section's heading
    std::string label;
    Ratio ratio = Ratio::None;
    std::string floor;  // id of the row this one is judged against
    std::string floor3; // id of a second floor (the receiver-thread client)
    std::string unit;   // a quantity row's unit; empty for timed rows
    std::function<Sample(const Options &)> run;
};

struct Section {
    std::string id;
    std::string title;
    std::string how; // what the figures and the ratio columns mean here
};

// A target of the suite, judged from the table.
struct Verdict {
    std::string id;
    std::string what;   // the target in words
    std::string figure; // what the run measured, in words and numbers
    std::string state;  // "met", "missed" or "not measured"
};

class Suite
{
  public:
    void section(Section s) { sections_.push_back(std::move(s)); }
    void add(Row r) { rows_.push_back(std::move(r)); }
    // A figure measured outside the rounds (a file size): the same in every round.
    void fixed(Row r, Sample s);

    void run(const Options &opt);
    void print_table(FILE *out) const;
    void write_json(const std::string &path, const std::map<std::string, std::string> &machine,
                    const std::vector<Verdict> &verdicts) const;

    // Summaries over the rounds, for the targets. NaN when absent.
    double median_p50(const std::string &id) const;
    double median_ops(const std::string &id) const;
    double median_value(const std::string &id) const;
    // Median over the rounds of the per-round ratio of a figure of row a
    // to the same figure of row b: p50 for Time, ops for Rate.
    double paired(const std::string &a, const std::string &b, Ratio how) const;
    // The same for a per-round expression of several rows.
    double per_round(
        const std::function<double(const std::function<const Sample *(const std::string &)> &)> &f) const;
    std::vector<std::string> notes(const std::string &id) const;
    // The value of every round (a quantity row's figure).
    std::vector<double> values(const std::string &id) const;
    // A named count of every round, NaN where a round lacks it.
    std::vector<double> extras(const std::string &id, const std::string &key) const;
    bool has(const std::string &id) const;
    int rounds_done() const { return rounds_done_; }

  private:
    const Row *row(const std::string &id) const;
    const std::vector<Sample> *samples(const std::string &id) const;

    std::vector<Section> sections_;
    std::vector<Row> rows_;
    std::map<std::string, std::vector<Sample>> results_;
    std::map<std::string, Sample> fixed_;
    int rounds_done_ = 0;
};

// ---- Measuring helpers ----------------------------------------------------

// The process's CPU time (user + system) and context switches from start()
// to stop(): every thread of the bench counts, the library's own included.
class Usage
{
  public:
    void start();
    void stop();
    bool started() const { return started_; }
    bool stopped() const { return stopped_; }
    // Puts the figures per call into s.extra: "cpu_us" and "csw".
    void per_call(Sample &s, double calls) const;

  private:
    rusage a_{}, b_{};
    bool started_ = false, stopped_ = false;
};

// Percentile (0..100) of values, which it reorders.
double percentile(std::vector<double> &v, double pct);

// Runs call(i) in a loop on n threads for opt.seconds after a short warm-up,
// timing every call. call returns false for a failed call, which is counted
// and reported in the note. The figures cover all threads together: ops is
// the aggregate rate, the percentiles are of single calls, the extras
// (Usage) are per call.
Sample timed_calls(int n, const Options &opt, const std::function<bool(int)> &call);

// The figures of a measured window from t_a to t_b: done calls ended in it,
// lat the latencies of those started in it (reordered), failed calls.
Sample window_sample(std::vector<double> &lat, uint64_t done, uint64_t failed, int64_t t_a, int64_t t_b,
                     const Usage &usage);

// Times batches of iterations of body() on this thread; the percentiles
// are of the per-iteration time of each batch.
Sample timed_batches(const Options &opt, int batch, const std::function<void()> &body);

// The sample of a quantity row: its value, and what the round saw.
Sample quantity(double value, const std::string &note);

// Waits up to ms for s; false when it was not posted in time.
bool sem_wait_for(sem_t *s, int ms);

std::string fmt_time(double ns);
std::string fmt_rate(double ops);

} // namespace qxbench
