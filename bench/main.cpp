// SPDX-License-Identifier: MIT
// qxbench: what each library call costs, side by side with the socket
// exchange underneath it, in one table. Starts its own daemons on private
// sockets; reports figures and never fails on a time.
//
// usage: qxbench [--quick] [--rounds N] [--seconds S] [--handles N]
//                [--only TEXT] [--json FILE] [--sizes FILE]
//                [--qxd PATH] [--responder PATH] [--schema FILE]
//                [--qxctl PATH] [--qxctl-before PATH]
//   --qxctl-before  an earlier qxctl whose dump is timed beside this one (8d)

#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "procs.h"
#include "rows.h"

using namespace qxbench;

namespace
{

// Sets up a benchmark run from start to finish: it reads the options, records the machine, starts
// the servers, registers the rows, runs them and prints the verdicts. The sequence in main
// matters: the descriptor limit is raised before any child starts, the servers must answer before
// rows are added, and judge reads the suite only after it has run. Env carries the paths and
// sockets to the functions that add rows. The small helpers in front gather machine facts from
// /proc and turn a file of library sizes into rows that need no measuring.
std::string first_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string loadavg()
{
    std::istringstream ss(first_line("/proc/loadavg"));
    std::string a, b, c;
    // Keeps the three load averages and drops the process counts and last pid that follow them on
    // the line.
    ss >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Descriptors for the footprint rows: each handle holds several, and qxd,
// a child, inherits the limit.
void raise_fd_limit()
{
    rlimit rl;
    // A process may raise its soft limit up to the hard one without privileges. If it cannot, the
    // run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Lines "ARCH TEXT DATA BSS FILE" in bytes, or "ARCH - REASON", written by bench/run.
void add_sizes(Suite &s, const std::string &path)
{
    // Without --sizes the section is simply absent.
    if (path.empty())
        return;
    std::ifstream in(path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        // The second field is read as text because it is either a byte count or the dash that
        // marks a library that was not built.
        std::string arch, text;
        ss >> arch >> text;
        if (arch.empty())
            continue;
        if (first) {
            s.section({"size", "5b. Stripped libqxlib.so, MinSizeRel",
                       "file size after strip; text, data and bss "
                       "as size(1) reports them"});
            first = false;
        }
        // The unit makes this a quantity row. It has no run function, which is fine only because
        // it goes in through Suite::fixed.
        Row r{"size." + arch, "size", "libqxlib.so, " + arch, Ratio::None, "", "", "KiB", nullptr};
        Sample smp;
        if (text == "-") {
            std::string why;
            // The rest of the line keeps its leading space, so the note needs none after the
            // colon: "ARCH - no compiler" gives "not built: no compiler". The value stays NaN and
            // the table shows a dash.
            std::getline(ss, why);
            smp.note = "not built:" + why;
        } else {
            double t = std::atof(text.c_str()), d = 0, b = 0, f = 0;
            ss >> d >> b >> f;
            // The figure is the stripped file's size, not the sum of the sections: 204800 bytes
            // give 200 KiB. The sections go into the note.
            smp.value = f / 1024;
            char note[128];
            std::snprintf(note, sizeof note, "text %.1f KiB, data %.1f KiB, bss %.1f KiB", t / 1024, d / 1024,
                          b / 1024);
            smp.note = note;
        }
        s.fixed(r, smp);
    }
}

// Whether a server came up; if not, why and its log on stderr.
bool serving(const char *what, const std::string &why, const std::string &log)
{
    // The start helpers report success as an empty reason.
    if (why.empty())
        return true;
    std::fprintf(stderr, "qxbench: %s: %s; its log:\n%s\n", what, why.c_str(),
                 qxtest::read_file(log).c_str());
    return false;
}

void usage()
{
    std::fputs("usage: qxbench [--quick] [--rounds N] [--seconds S] [--handles N] [--only TEXT]\n"
               "               [--json FILE] [--sizes FILE] [--qxd PATH] [--responder PATH] [--schema FILE]\n"
               "               [--qxctl PATH] [--qxctl-before PATH]\n",
               stderr);
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    std::string json, sizes, qxd = QXBENCH_QXD, responder = QXBENCH_RESPONDER, schema = QXBENCH_SCHEMA;
    std::string qxctl = QXBENCH_QXCTL, qxctl_before;
    // -1 means not given. The values are applied after the loop, so an explicit option wins over
    // --quick wherever it stands.
    int rounds = -1, handles = -1;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // An option at the end without its value prints the usage and exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick")
            opt.quick = true;
        else if (a == "--rounds")
            rounds = std::atoi(value().c_str());
        else if (a == "--seconds")
            seconds = std::atof(value().c_str());
        else if (a == "--handles")
            handles = std::atoi(value().c_str());
        else if (a == "--only")
            opt.filter = value();
        else if (a == "--json")
            json = value();
        else if (a == "--sizes")
            sizes = value();
        else if (a == "--qxd")
            qxd = value();
        else if (a == "--qxctl")
            qxctl = value();
        else if (a == "--qxctl-before")
            qxctl_before = value();
        else if (a == "--responder")
            responder = value();
        else if (a == "--schema")
            schema = value();
        else {
            usage();
            return 2;
        }
    }
    // "--rounds 7 --quick" gives 7 rounds, but 0.03 s per row and 200 handles.
    if (opt.quick) {
        opt.rounds = 2;
        opt.seconds = 0.03;
        opt.handles = 200;
    }
    // Zero, negative and non-numeric values fail this test, atoi giving 0 for text, and leave the
    // default or quick value in place.
    if (rounds > 0)
        opt.rounds = rounds;
    if (seconds > 0)
        opt.seconds = seconds;
    if (handles > 0)
        opt.handles = handles;

    // Writing to a socket whose peer has closed then fails with EPIPE instead of killing the whole
    // run.
    signal(SIGPIPE, SIG_IGN);
    // Has to come before the children are started, because a child gets the limit that is in force
    // at that moment.
    raise_fd_limit();
    std::map<std::string, std::string> machine;
    machine["cpu"] = cpu_model();
    machine["nproc"] = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    utsname u{};
    uname(&u);
    machine["kernel"] = std::string(u.sysname) + " " + u.release + " " + u.machine;
    machine["compiler"] = __VERSION__;
    machine["build"] = QXBENCH_BUILD_TYPE;
    machine["load_start"] = loadavg();
    {
        char b[64];
        time_t t = time(nullptr);
        strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", gmtime(&t));
        machine["date"] = b;
    }
    machine["mode"] = opt.quick ? "quick" : "full";

    // Declared before the child processes and so destroyed after them, since locals go in reverse
    // order; the sockets and logs they use lie in this directory.
    WorkDir dir;
    Env env;
    env.qxd_binary = qxd;
    env.qxctl = qxctl;
    env.qxctl_before = qxctl_before;
    env.schema = schema;
    env.work = dir.file("");
    env.work.pop_back();
    env.qxd = dir.file("qxd.sock");
    env.qxd_state = dir.file("qxd-state.sock");
    env.responder = dir.file("responder.sock");
    ChildProcess qxd_main, qxd_state, resp;
#ifdef QXBENCH_HIREDIS
    ChildProcess redis;
#endif
    const std::string qxd_log = dir.file("qxd.log"), state_log = dir.file("qxd-state.log"),
                      resp_log = dir.file("responder.log");
    // The servers start one after another and the chain stops at the first that fails, after
    // serving() has printed its log. The second qxd has its own socket and a state file, so its
    // rows do not share a store with the first.
    if (!serving("qxd",
                 qxtest::start_qxd(qxd_main, {qxd, env.qxd, schema, "", {"--quiet"}}, qxd_log, qxd_log),
                 qxd_log) ||
        !serving("qxd",
                 qxtest::start_qxd(qxd_state,
                                   {qxd, env.qxd_state, schema, dir.file("state.json"), {"--quiet"}},
                                   state_log, state_log),
                 state_log) ||
        !serving("the responder",
                 qxtest::start_server(resp, {responder, env.responder}, resp_log, resp_log, env.responder),
                 resp_log))
        return 1;
#ifdef QXBENCH_HIREDIS
    // Redis is optional: if it is not on the path or does not come up, env.redis stays unset and
    // the run continues. Port 0 turns its TCP listener off, which leaves the Unix socket.
    if (!qxtest::find_on_path("redis-server").empty()) {
        std::string rs = dir.file("redis.sock"), redis_log = dir.file("redis.log");
        if (serving(
                "redis-server",
                qxtest::start_server(redis,
                                     {"redis-server", "--port", "0", "--unixsocket", rs, "--unixsocketperm",
                                      "700", "--save", "", "--appendonly", "no", "--dir", dir.file("")},
                                     redis_log, redis_log, rs, SOCK_STREAM),
                redis_log))
            env.redis = rs;
    }
#endif
    // Runs before any row is added, and its failure ends the program while there is still nothing
    // to report.
    if (!prepare_store(env)) {
        std::fprintf(stderr, "qxbench: qxd does not answer on %s\n", env.qxd.c_str());
        return 1;
    }

    // The order of these calls is the order in which rows run within a round, and in which they
    // print within their section.
    Suite suite;
    add_codec_rows(suite);
    add_call_rows(suite, env);
    add_notify_rows(suite, env);
    add_lifecycle_rows(suite, env);
    add_sizes(suite, sizes);
    add_daemon_rows(suite, env);
    add_loop_rows(suite, env);
    add_loop_daemon_rows(suite, env);
    add_store_rows(suite, env);
    add_abuse_rows(suite, env);
    add_mirror_rows(suite, env);
    add_redis_rows(suite, env);

    int64_t t0 = now_ns();
    suite.run(opt);
    double took = static_cast<double>(now_ns() - t0) / 1e9;
    // Read straight after the last round, so that the cleanup and the report do not colour the
    // figure.
    machine["load_end"] = loadavg();
    // The servers are still held by locals of main here, so the cleanup runs before they are torn
    // down.
    for (auto &f : env.cleanup)
        f();

    // Judged once, so the printed list and the JSON file carry the same verdicts.
    std::vector<Verdict> verdicts = judge(suite);
    std::printf("qxbench, %s mode: %d rounds, rows interleaved, %.2f s per row and round; %.0f s in all\n",
                machine["mode"].c_str(), suite.rounds_done(), opt.seconds, took);
    std::printf("machine: %s, nproc %s, %s; load average %s at the start, %s at the end\n",
                machine["cpu"].c_str(), machine["nproc"].c_str(), machine["kernel"].c_str(),
                machine["load_start"].c_str(), machine["load_end"].c_str());
    std::printf("build: %s, %s. Figures: median of the rounds [lowest, highest]; ratios: median of the "
                "per-round ratios\n",
                machine["build"].c_str(), machine["compiler"].c_str());
    suite.print_table(stdout);
    std::printf("\nTargets (read from this table; a noisy machine shows in the ranges above)\n");
    for (const Verdict &v : verdicts)
        std::printf("  %-13s %-4s %s: %s\n", ("[" + v.state + "]").c_str(), v.id.c_str(), v.what.c_str(),
                    v.figure.c_str());
    if (!json.empty())
        suite.write_json(json, machine, verdicts);
    // A missed target does not change the exit status. A server that does not start or answer
    // gives 1, a usage error 2, and a hung row 3 from the watchdog.
    return 0;
}
