// SPDX-License-Identifier: MIT
// The targets of the suite, judged from the table of one run: every ratio
// is the median over the rounds of the ratio within each round.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rows.h"

namespace qxbench
{

namespace
{

// Text for one figure: two decimals below 10 in magnitude, one from there on, so 1.153 reads
// "1.15" and 48.26 reads "48.3".
std::string num(double x)
{
    // NaN stands for "no measurement" all through this code; a dash keeps printf's "nan" out of
    // the table.
    if (std::isnan(x))
        return "-";
    char b[32];
    std::snprintf(b, sizeof b, std::fabs(x) < 10 ? "%.2f" : "%.1f", x);
    return b;
}

// Collects the verdicts in the order they are pushed. Some callers extend the newest one through
// out.back(), so such an addition has to follow its own check() directly, before anything else is
// pushed.
struct Judge {
    std::vector<Verdict> out;

    // x must be at most (below) or at least (!below) limit.
    void check(const std::string &id, const std::string &what, const std::string &figure, double x,
               bool below, double limit)
    {
        // NaN has to be tested first: every ordered comparison with it is false, so an absent
        // measurement would come out as "missed". The limit itself counts as met, in both
        // directions. The comparison uses the unrounded x, so 1.153 against 1.15 is missed
        // although the figure prints as 1.15.
        std::string state = std::isnan(x)                       ? "not measured"
                            : (below ? x <= limit : x >= limit) ? "met"
                                                                : "missed";
        out.push_back({id, what, std::isnan(x) ? figure + " -" : figure + " " + num(x), state});
    }
};

} // namespace

// Goes through the targets group by group and turns each into a verdict by way of Judge::check, or
// by a direct push where there is no limit to hold a number against. A row that was not measured
// is carried as NaN instead of ending the run.
std::vector<Verdict> judge(const Suite &s)
{
    Judge j;
    // get() may yield a null pointer for a row that a round lacks. As NaN the gap passes through
    // the sums and quotients below without a test in each formula.
    auto p50 = [](const Sample *x) { return x ? x->p50_ns : NAN; };

    j.check("1a", "one thread: qx_get_uint p50 at most 1.15x floor 2 (the plain client on the same qxd)",
            "p50 / floor 2 p50 =", s.paired("rt.get_uint.lib", "rt.get_uint.plain", Ratio::Time), true, 1.15);
    // The same ratio as 1a against a looser limit: 1.3 would miss 1a and still meet this one.
    j.check("1b", "one thread: qx_get_uint p50 at most 1.6x floor 2",
            "p50 / floor 2 p50 =", s.paired("rt.get_uint.lib", "rt.get_uint.plain", Ratio::Time), true, 1.6);
    j.check("1c", "the registration hop under a fifth of the unavoidable wake-up",
            "(library - floor 3) / (floor 3 - floor 2), p50 =", s.per_round([&](const auto &get) {
                // Each round supplies its own three medians, so a round that ran slow as a whole
                // shifts all of them together and not the library's alone.
                double lib = p50(get("rt.get_uint.lib")), rx = p50(get("rt.get_uint.rx"));
                double plain = p50(get("rt.get_uint.plain"));
                // What the library adds on top of floor 3, as a share of what floor 3 adds on top
                // of floor 2. With lib 26, rx 25 and plain 15 us it is 1 / 10 = 0.1, which is
                // within the limit.
                return (lib - rx) / (rx - plain);
            }),
            true, 0.2);

    // From here on rates are compared, where more is better, hence false for "at least": 100,000
    // calls/s against 120,000 gives 0.83 and misses 0.9.
    j.check("2a", "8 threads on one handle: calls/s at least 0.9x floor 3 (8 callers, 1 socket)",
            "ratio =", s.paired("mt8.lib", "mt8.rx", Ratio::Rate), false, 0.9);
    j.check("2b", "32 threads on one handle: calls/s at least 0.9x floor 3 (32 callers, 1 socket)",
            "ratio =", s.paired("mt32.lib", "mt32.rx", Ratio::Rate), false, 0.9);
    j.check("2c", "8 handles, 1 thread each: calls/s at least 0.85x floor 3 (8 sockets)",
            "ratio =", s.paired("mh8.lib", "mh8.rx", Ratio::Rate), false, 0.85);

    // Encode + parse against a floor row, per round.
    auto codec = [&](const std::string &m, const char *floor) {
        // The two medians are added, which is not the same as the median of an encode and parse
        // timed together. The floor argument only picks the divisor's row, so "floor" and "memcpy"
        // share one numerator.
        return s.per_round([&](const auto &get) {
            return (p50(get("codec." + m + ".encode")) + p50(get("codec." + m + ".parse"))) /
                   p50(get("codec." + m + "." + floor));
        });
    };
    // The earlier floor, memcpy alone, beside the new one.
    auto codec_check = [&](const char *id, const std::string &m, const std::string &what,
                           const std::string &earlier, double old) {
        j.check(id, "codec: encode + parse of " + what + " within 2x a memset of the record + memcpy",
                "(encode + parse) / (memset + memcpy) =", codec(m, "floor"), true, 2);
        // Works on the verdict that check() has just pushed. The old ratio is appended for
        // comparison only and has no effect on the state.
        j.out.back().figure +=
            " (against memcpy alone, the earlier floor: " + earlier + " = " + num(old) + ")";
    };
    codec_check("3a", "getreq", "a get request", "(encode + parse) / memcpy", codec("getreq", "memcpy"));
    codec_check("3b", "resp4", "a small get response", "(encode + parse) / memcpy", codec("resp4", "memcpy"));
    // Here the earlier ratio counts the parse alone, unlike 3a and 3b, so it comes from a plain
    // pair of rows and not from codec().
    codec_check("3c", "resp4096", "a 4096-byte get response", "parse / memcpy",
                s.paired("codec.resp4096.parse", "codec.resp4096.memcpy", Ratio::Time));

    j.check("4a", "notifications: p50 from the set's return to the callback at most 2x floor 2",
            "p50 / floor 2 get p50 =", s.paired("ntf.latency", "rt.get_uint.plain", Ratio::Time), true, 2);
    {
        // Starting from NaN and not 0 keeps "no round reported a count" apart from "nothing was
        // lost"; 0 would pass as met.
        double lost = NAN;
        for (const char *id : {"ntf.latency", "ntf.rate"})
            for (double x : s.extras(id, "lost"))
                if (!std::isnan(x))
                    lost = std::isnan(lost) ? x : std::max(lost, x);
        // The worst round of both rows decides, and the limit is 0: counts of 0, 0 and 2 give 2, a
        // miss.
        j.check("4b", "notifications: none lost while the queue has room",
                "most lost in one round, paced and "
                "back to back =",
                lost, true, 0);
    }

    j.check("5a", "footprint: at most 48 KiB resident per open handle before any notification thread",
            "KiB per handle =", s.median_value("foot.rss"), true, 48);
    {
        // arch serves twice, as the suffix of the verdict's id and of the measured row: "arm"
        // gives 5b.arm and size.arm. name is only for the reader.
        struct Size {
            const char *arch, *name;
            int kib;
        };
        for (const Size &z : {Size{"arm", "32-bit ARM", 32}, Size{"mips", "big-endian MIPS", 48},
                              Size{"aarch64", "64-bit ARM", 48}, Size{"x86_64", "x86-64", 48}})
            j.check(std::string("5b.") + z.arch,
                    "footprint: stripped libqxlib.so at most " + std::to_string(z.kib) + " KiB for " +
                        z.name + ", MinSizeRel",
                    "KiB =", s.median_value(std::string("size.") + z.arch), true, z.kib);
    }

    j.check("6a", "qxd at 8 connections: at least 0.8x the fixed-bytes responder",
            "ratio =", s.paired("qxd.8.qxd", "qxd.8.resp", Ratio::Rate), false, 0.8);
    j.check("6b", "qxd at 32 connections: at least 0.8x the fixed-bytes responder",
            "ratio =", s.paired("qxd.32.qxd", "qxd.32.resp", Ratio::Rate), false, 0.8);

    {
        Verdict v{"7", "reference row: hiredis against a private redis-server", "", "not measured"};
        // ref.get1 alone decides whether the reference counts as measured; if one of the other
        // ratios is NaN, it prints as a dash in the same line.
        if (s.has("ref.get1")) {
            v.state = "measured";
            // The first ratio is of times and the others are of rates, so above 1 means slower
            // than floor 2 in the first and faster in the rest.
            v.figure = "GET p50 / floor 2 = " + num(s.paired("ref.get1", "rt.get_uint.plain", Ratio::Time)) +
                       "; 4, 8, 32 threads, calls/s / floor 2 = " +
                       num(s.paired("ref.get4", "mt4.plain", Ratio::Rate)) + ", " +
                       num(s.paired("ref.get8", "mt8.plain", Ratio::Rate)) + ", " +
                       num(s.paired("ref.get32", "mt32.plain", Ratio::Rate));
        } else {
            v.figure = "needs redis-server and libhiredis-dev (bench/run --with-reference)";
        }
        // Pushed in both cases, so the table has a row 7 even without the reference run.
        j.out.push_back(v);
    }
    j.check("8a", "one thread, batches of 64 gets: calls/s at least 0.9x the pipelined floor (64 in flight)",
            "ratio =", s.paired("batch64.lib", "pipe64.plain", Ratio::Rate), false, 0.9);
    j.check("8b",
            "loop mode on a poll loop, 16 gets in flight: calls/s at least 0.9x the pipelined floor (16)",
            "ratio =", s.paired("loop16.lib", "pipe16.plain", Ratio::Rate), false, 0.9);
    // The slower side is on top, so the ratio is a speed-up and must be at least the limit: 800 us
    // blocking against 100 us for the batch is 8, just met.
    j.check("8c", "100 fields in one batch at least 8x faster than 100 blocking qx_get_uint in a row",
            "blocking p50 / batch p50 =", s.paired("read100.blocking", "read100.batch", Ratio::Time), false,
            8);
    // The two times in the text are medians taken separately, while the state rests on the paired
    // ratio, so dividing the printed times need not give the printed ratio.
    if (s.has("dump.before"))
        j.check("8d", "qxctl dump of 10,000 fields at least 8x faster than before requests could wait",
                "before p50 " + fmt_time(s.median_p50("dump.before")) + ", now " +
                    fmt_time(s.median_p50("dump.qxctl")) + "; before / now =",
                s.paired("dump.before", "dump.qxctl", Ratio::Time), false, 8);
    else
        j.out.push_back({"8d",
                         "qxctl dump of 10,000 fields at least 8x faster than before requests could wait",
                         "now " + fmt_time(s.median_p50("dump.qxctl")) +
                             "; the earlier qxctl is timed with bench/run --dump-before REV",
                         "not measured"});
    {
        auto median_extra = [&](const std::string &id, const char *key) {
            std::vector<double> v = s.extras(id, key);
            // NaN has no place in an order, so such rounds are dropped before the percentile is
            // taken; if none is left the result is NaN.
            v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
            return v.empty() ? NAN : percentile(v, 50);
        };
        auto pair = [&](const char *name, const std::string &row, const std::string &floor) {
            return std::string(name) + " " + num(median_extra(row, "cpu_us")) + " us, " +
                   num(median_extra(row, "csw")) + " switches (floor " + num(median_extra(floor, "cpu_us")) +
                   " us, " + num(median_extra(floor, "csw")) + ")";
        };
        // The blocking case is a target: one caller reads its own answer as the
        // plain client does, with no hand-over between two threads.
        auto extra = [](const Sample *x, const char *key) -> double {
            if (!x)
                return NAN;
            // find() and not operator[], which would insert a missing key and does not compile on
            // a const map.
            auto it = x->extra.find(key);
            return it == x->extra.end() ? NAN : it->second;
        };
        j.check("8e.cpu", "one thread: qx_get_uint's process CPU time per call at most 1.3x floor 2's",
                "CPU / floor 2 CPU =", s.per_round([&](const auto &get) {
                    return extra(get("rt.get_uint.lib"), "cpu_us") /
                           extra(get("rt.get_uint.plain"), "cpu_us");
                }),
                true, 1.3);
        // These are medians across the rounds, shown beside a ratio formed within each round; the
        // two need not divide out exactly.
        j.out.back().figure += " (" + num(median_extra("rt.get_uint.lib", "cpu_us")) + " us against " +
                               num(median_extra("rt.get_uint.plain", "cpu_us")) + " us)";
        // An absolute count, not a ratio: floor 2's own count is only added to the text for
        // comparison.
        j.check("8e.csw", "one thread: qx_get_uint at most 1.1 context switches per call, whole process",
                "switches per call =", median_extra("rt.get_uint.lib", "csw"), true, 1.1);
        j.out.back().figure += " (floor 2: " + num(median_extra("rt.get_uint.plain", "csw")) + ")";
        j.out.push_back({"8e.info",
                         "advisory: process CPU time (user + system) and context switches per call",
                         pair("batch of 64", "batch64.lib", "pipe64.plain") + "; " +
                             pair("loop mode, 16", "loop16.lib", "pipe16.plain"),
                         "info"});
    }

    // Bounds: the worst round counts.
    auto most = [&](const std::string &id) {
        // One bad round is enough to miss: longest calls of 0.3, 0.4 and 5 ms give 5, where a
        // median of 0.4 would have met the 1 ms limit. std::max would keep a NaN given as its
        // first argument, so the first real value replaces it.
        double m = NAN;
        for (double x : s.values(id))
            if (!std::isnan(x))
                m = std::isnan(m) ? x : std::max(m, x);
        return m;
    };
    j.check(
        "8f",
        "loop mode, qxd stopped 3 s under 2,000 submissions/s: no qx_submit or qx_dispatch longer than 1 ms",
        "longest call in any round, ms =", most("stall.loop"), true, 1);
    j.check("8g", "a loop-mode handle with reconnect starts no library thread, across a restart of qxd",
            "most qx-* threads in any round =", most("loopfoot.threads"), true, 0);
    j.check("8g.fds",
            "a loop-mode handle with reconnect holds at most 4 descriptors, across a restart of qxd",
            "most descriptors in any round =", most("loopfoot.fds"), true, 4);

    // 65,536 x 20 is 1,310,720 fields, so the limit amounts to 80 MiB for the whole store.
    j.check("9a", "qxd store: at most 64 B of RSS per fixed-size field, 65,536 rows x 20 fields",
            "B per field =", s.median_value("store.rss"), true, 64);
    {
        std::vector<double> saves = s.extras("store.rss", "save_s");
        std::sort(saves.begin(), saves.end());
        saves.erase(std::remove_if(saves.begin(), saves.end(), [](double x) { return std::isnan(x); }),
                    saves.end());
        j.check("9a.save", "qxd store: the save of those 1.3 M values within 2 s on one CPU",
                "slowest of the rounds, s =", saves.empty() ? NAN : saves.back(), true, 2);
    }
    j.check("9b", "qxd store: get p99 during saves of that store at most 1.25x p99 without",
            "p99 / p99 without saves =", s.per_round([](const auto &get) {
                // The row without saves is the divisor, so it must be present and above zero;
                // otherwise the round gives NaN. 250 us against 200 us is 1.25, just met.
                const Sample *a = get("store.get.saving"), *b = get("store.get.idle");
                return a && b && b->p99_ns > 0 ? a->p99_ns / b->p99_ns : NAN;
            }),
            true, 1.25);
    // A set every ms is 60,000 a minute, so meeting this takes on average at least 1,000 sets to
    // each write.
    j.check("9c", "qxd store: a set every ms costs at most 60 state file writes a minute (--save-interval 1)",
            "writes per minute =", s.median_value("store.writes"), true, 60);
    j.check("9d",
            "qxd: under 32 MiB of RSS while 250 connections of one user, each subscribed with 200 "
            "pipelined 4 KB gets, never read",
            "most RSS seen, MiB =", s.median_value("abuse.deaf"), true, 32);
    j.check("9e",
            "qxd: another user's open + get p99 within 50 ms while 12 processes of one user churn "
            "connections",
            "p99 ms =", s.per_round([](const auto &get) {
                const Sample *a = get("abuse.churn");
                // Nanoseconds to milliseconds, the unit of the limit: 48,000,000 ns is 48.
                return a ? a->p99_ns / 1e6 : NAN;
            }),
            true, 50);
    {
        // Again the worst round, with NaN kept for "no count reported"; a single failed call in
        // one round is a miss.
        std::vector<double> failed = s.extras("abuse.churn", "failed");
        double most = NAN;
        for (double f : failed)
            if (!std::isnan(f))
                most = std::isnan(most) ? f : std::max(most, f);
        j.check("9e.fail", "qxd: none of those calls failed or took over 1 s, in any round",
                "most failed in a round =", most, true, 0);
    }

    j.check("10a", "a mirror of 1,000 fields complete within 2x the time of one batch reading them",
            "p50 / batch p50 =", s.paired("mirror.fill", "mirror.batch", Ratio::Time), true, 2);
    {
        auto extra = [](const Sample *x, const char *key) -> double {
            if (!x)
                return NAN;
            auto it = x->extra.find(key);
            return it == x->extra.end() ? NAN : it->second;
        };
        j.check("10a.cpu",
                "a field kept current by a mirror: process CPU per notification at most 1.5x a program's "
                "own get after it",
                "CPU / own get's CPU =", s.per_round([&](const auto &get) {
                    return extra(get("mirror.keep"), "cpu_us") / extra(get("mirror.own_get"), "cpu_us");
                }),
                true, 1.5);
    }

    {
        // Floor 3 over floor 2, the same two rows that form the divisor in 1c. At 1.34 that
        // divisor is 0.34 of floor 2, so 1c allows the library up to 1.34 + 0.2 x 0.34 = 1.408
        // times floor 2. It has no limit and is reported as "info", to show how this machine
        // compares with the one behind the limits.
        double r = s.paired("rt.get_uint.rx", "rt.get_uint.plain", Ratio::Time);
        j.out.push_back({"cal",
                         "calibration: floor 3 / floor 2 per call from one thread (1.34 where the targets "
                         "were set)",
                         "p50 ratio = " + (std::isnan(r) ? std::string("-") : num(r)), "info"});
    }
    return j.out;
}

} // namespace qxbench
