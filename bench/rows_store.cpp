// SPDX-License-Identifier: MIT
// qxd as a device's store: its memory per value and the time of a save on
// a store of 65,536 rows x 20 fixed-size fields, a get while such saves
// run against one without, and the state file's writes under a set every
// millisecond.

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "clients.h"
#include "procs.h"
#include "rows.h"

namespace qxbench
{

namespace
{

constexpr uint32_t kBigRows = 65536;
constexpr int kBigFields = 20;

// Twenty fixed-size fields of every kind, 101 bytes a row.
std::string big_schema()
{
    const char *types[kBigFields] = {"uint32", "uint32", "uint32", "uint32", "uint64", "uint64", "int32",
                                     "int32",  "int32",  "int64",  "int64",  "float",  "float",  "bool",
                                     "bool",   "bool",   "ipv4",   "ipv4",   "mac",    "ipv6"};
    std::string fields;
    for (int i = 0; i < kBigFields; ++i)
        fields += std::string(i ? ", " : "") + "{\"name\": \"f" + std::to_string(i) + "\", \"type\": \"" +
                  types[i] + "\"}";
    return R"({"tables": [{"name": "ctl", "fields": [{"name": "n", "type": "uint32"}]},
        {"name": "big", "rows": )" +
           std::to_string(kBigRows) + ", \"fields\": [" + fields + "]}]}";
}

const char *const small_schema =
    R"({"tables": [{"name": "ctl", "fields": [{"name": "n", "type": "uint32"}]}]})";

double steady_s()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The saves of one state file, each with the time it was seen.
class SaveWatch
{
  public:
    SaveWatch(const std::string &dir, const std::string &name) : renames_(dir, name) {}
    bool ok() const { return renames_.ok(); }
    // Waits up to timeout seconds for the next save not yet taken; the
    // time it was seen, or NaN.
    double next(double timeout)
    {
        if (renames_.count() == taken_ &&
            renames_.count(std::chrono::milliseconds(static_cast<long>(timeout * 1000))) == taken_)
            return NAN;
        ++taken_;
        return steady_s();
    }

  private:
    qxtest::RenameWatch renames_;
    int taken_ = 0;
};

// A qxd with a state file in a directory of its own.
struct StoreDaemon {
    ChildProcess proc;
    std::string socket, dir, log;

    std::string start(const Env &env, const std::string &name, const std::string &schema,
                      const std::vector<std::string> &args)
    {
        dir = env.work + "/" + name;
        socket = env.work + "/" + name + ".sock";
        log = env.work + "/" + name + ".log";
        mkdir(dir.c_str(), 0700);
        std::string schema_path = env.work + "/" + name + ".json";
        std::ofstream(schema_path) << schema;
        return qxtest::start_qxd(proc, {env.qxd_binary, socket, schema_path, dir + "/state.json", args}, log,
                                 log);
    }
    long rss() const
    {
        std::ifstream in("/proc/" + std::to_string(proc.pid()) + "/statm");
        long size = 0, resident = 0;
        in >> size >> resident;
        return resident * sysconf(_SC_PAGESIZE);
    }
    // The most it was ever resident, in bytes.
    long peak() const
    {
        std::ifstream in("/proc/" + std::to_string(proc.pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::atol(line.c_str() + 6) * 1024;
        return 0;
    }
    // Every thread of the daemon on the one CPU.
    void pin(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        std::error_code ec;
        for (const auto &t :
             std::filesystem::directory_iterator("/proc/" + std::to_string(proc.pid()) + "/task", ec))
            sched_setaffinity(std::atoi(t.path().filename().c_str()), sizeof set, &set);
    }
};

// The daemons of this section, started when a row first needs them.
struct Rig {
    StoreDaemon empty, big, paced;
    std::string failed; // why the rig is not there
    std::once_flag once;
};

Rig the_rig;

Rig &rig(const Env &env)
{
    Rig &r = the_rig;
    std::call_once(r.once, [&] {
        std::string why = r.empty.start(env, "store-empty", small_schema, {"--quiet"});
        if (why.empty())
            why = r.big.start(env, "store-big", big_schema(), {"--quiet", "--save-interval", "0"});
        if (why.empty())
            why = r.paced.start(env, "store-paced", small_schema, {"--quiet", "--save-interval", "1"});
        r.failed = why;
        if (!why.empty())
            return;
        // The big store on one CPU: the save of the target, and a get
        // that must share the CPU with a save under way.
        cpu_set_t mine;
        int cpu = 0;
        if (sched_getaffinity(0, sizeof mine, &mine) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine))
                    cpu = c;
        r.big.pin(cpu);
    });
    return r;
}

// A kept value changed: the next save has something to write.
bool change(const std::string &socket)
{
    static std::atomic<uint32_t> n{0};
    PlainClient c(socket);
    Request r = set_uint_request("ctl", 0, "n", ++n);
    return c.ok() && c.call(r);
}

// Seconds from SIGHUP after a change to the save's rename; NaN on failure.
double timed_save(StoreDaemon &d)
{
    SaveWatch w(d.dir, "state.json");
    if (!w.ok() || !change(d.socket))
        return NAN;
    double t0 = steady_s();
    d.proc.signal(SIGHUP);
    return w.next(60) - t0;
}

Sample memory_and_save(const Env &env)
{
    Sample s;
    Rig &r = rig(env);
    if (!r.failed.empty()) {
        s.note = r.failed;
        return s;
    }
    // Both after a save of their own, so that each holds what a save takes.
    double empty_save = timed_save(r.empty);
    double save = timed_save(r.big);
    long grown = r.big.rss() - r.empty.rss();
    s.value = static_cast<double>(grown) / (static_cast<double>(kBigRows) * kBigFields);
    s.extra["save_s"] = save;
    char b[200];
    std::snprintf(
        b, sizeof b,
        "RSS %.1f MiB over %.1f MiB, peak %.1f MiB; a save %.0f ms on one CPU (%.1f ms for one row)",
        grown / 1048576.0, r.empty.rss() / 1048576.0, r.big.peak() / 1048576.0, save * 1e3, empty_save * 1e3);
    s.note = b;
    return s;
}

// Gets of random rows of the big table; with saving, a second client keeps
// one save after another running meanwhile, and changes rows of the table
// as it goes, so that the store copies the chunks a save still holds.
Sample gets(const Env &env, const Options &o, bool saving)
{
    Rig &r = rig(env);
    if (!r.failed.empty()) {
        Sample s;
        s.note = r.failed;
        return s;
    }
    Options longer = o;
    longer.seconds = o.quick ? o.seconds * 10 : std::max(2.0, o.seconds * 5);
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread writer, counter;
    SaveWatch w(r.big.dir, "state.json");
    if (saving) {
        writer = std::thread([&] {
            PlainClient c(r.big.socket);
            std::mt19937 rng(1);
            for (uint32_t i = 0; !stop && c.ok(); ++i) {
                Request ctl = set_uint_request("ctl", 0, "n", i);
                Request row = set_uint_request("big", static_cast<int>(rng() % kBigRows), "f0", i);
                c.call(ctl);
                c.call(row);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        counter = std::thread([&] {
            while (!stop)
                if (!std::isnan(w.next(0.2)))
                    ++saves;
        });
    }
    PlainClient c(r.big.socket);
    std::mt19937 rng(2);
    Sample s = timed_calls(1, longer, [&](int) {
        Request g = get_request("big", static_cast<int>(rng() % kBigRows), "f5");
        uint64_t v;
        return c.ok() && c.call(g, &v, sizeof v);
    });
    stop = true;
    if (saving) {
        writer.join();
        counter.join();
        s.note = std::to_string(saves.load()) + " saves ended in the window";
        s.extra["saves"] = saves.load();
        // The rows after this one begin with no save under way.
        while (!std::isnan(w.next(2.0))) {
        }
    }
    return s;
}

// A set every millisecond against --save-interval 1: how many saves a
// minute that makes, from the spacing of the saves seen.
Sample paced_writes(const Env &env, const Options &o)
{
    Sample s;
    Rig &r = rig(env);
    if (!r.failed.empty()) {
        s.note = r.failed;
        return s;
    }
    const double window = o.quick ? 2.5 : 10;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sets{0};
    std::thread setter([&] {
        PlainClient c(r.paced.socket);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (uint32_t i = 0; !stop && c.ok(); ++i) {
            Request set = set_uint_request("ctl", 0, "n", i);
            if (c.call(set))
                ++sets;
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });
    SaveWatch w(r.paced.dir, "state.json");
    std::vector<double> at;
    double end = steady_s() + window;
    while (w.ok()) {
        double t = w.next(end - steady_s());
        if (std::isnan(t))
            break;
        at.push_back(t);
    }
    stop = true;
    setter.join();
    if (at.size() >= 2)
        s.value = 60.0 * static_cast<double>(at.size() - 1) / (at.back() - at.front());
    char b[128];
    std::snprintf(b, sizeof b, "%zu saves in %.1f s, %llu sets", at.size(), window,
                  static_cast<unsigned long long>(sets.load()));
    s.note = b;
    return s;
}

} // namespace

void add_store_rows(Suite &s, Env &env)
{
    s.section({"store", "9. qxd as a store: 65,536 rows x 20 fixed-size fields, --state",
               "memory: resident growth over a qxd with a one-field schema, per field; the save and the gets "
               "with the daemon on one CPU"});
    s.add({"store.rss", "store", "memory per fixed-size field (and a save's time)", Ratio::None, "", "", "B",
           [&env](const Options &) { return memory_and_save(env); }});
    s.add({"store.get.idle", "store", "get of a random row, no save running", Ratio::None, "", "", "",
           [&env](const Options &o) { return gets(env, o, false); }});
    s.add({"store.get.saving", "store", "get of a random row, saves back to back", Ratio::Time,
           "store.get.idle", "", "", [&env](const Options &o) { return gets(env, o, true); }});
    s.add({"store.writes", "store", "state file writes, a set every ms, --save-interval 1", Ratio::None, "",
           "", "/min", [&env](const Options &o) { return paced_writes(env, o); }});
    env.cleanup.push_back([] {
        for (StoreDaemon *d : {&the_rig.empty, &the_rig.big, &the_rig.paced}) {
            if (!d->proc.running())
                continue;
            d->proc.signal(SIGTERM);
            d->proc.wait();
        }
    });
}

} // namespace qxbench
