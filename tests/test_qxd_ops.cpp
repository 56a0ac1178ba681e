// SPDX-License-Identifier: MIT
// qxd as a service: the directories on its socket's path, a directory
// swapped under it, the socket's group and mode, readiness for the
// service manager, its log (timestamps, syslog, rate limits) and its
// descriptor limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// A datagram socket of the test's own, bound at path (or, after '@', to
// an abstract name), as a service manager's or syslog's.
class DatagramSink
{
  public:
    explicit DatagramSink(const std::string &where)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, where.data(), where.size());
        if (where[0] == '@')
            addr.sun_path[0] = 0;
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), len), 0) << std::strerror(errno);
    }
    ~DatagramSink() { close(fd_); }
    // The next datagram; empty after the timeout, or once sender, when
    // given, has ended without one, so that a qxd that dies at start fails
    // the test at once.
    std::string next(std::chrono::milliseconds timeout = 60s, ChildProcess *sender = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            bool ended = sender && !sender->running();
            pollfd p{fd_, POLLIN, 0};
            // What a sender sent before it ended is read all the same.
            if (poll(&p, 1, ended ? 0 : 100) > 0) {
                char buf[4096];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
            }
            if (ended || std::chrono::steady_clock::now() >= deadline)
                return "";
        }
    }

  private:
    int fd_ = -1;
};

class ScopedEnv
{
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

  private:
    const char *name_;
};

class QxdOps : public testing::Test
{
  protected:
    RunResult qxd(const std::string &socket, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"--socket", socket, "--schema", dir.file("schema.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(dir, qxd_path, args);
    }
    void SetUp() override { write_file(dir.file("schema.json"), test_schema); }
    TempDir dir;
};

// Found: another user owning a parent directory swapped the socket's
// directory under a running qxd and served the path with a daemon of its
// own.
TEST_F(QxdOps, EveryDirectoryOnTheSocketsPathMustBeSafe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give directories to another user";
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    const struct {
        const char *what;
        std::function<void(const std::string &)> make; // makes base, under which run/sock is asked for
        const char *report;                            // empty: qxd serves
    } cases[] = {
        {"a parent of another user's",
         [](const std::string &p) {
             mkdir(p.c_str(), 0755);
             chown(p.c_str(), 65534, 65534);
         },
         "above the socket belongs to uid 65534, not to root or this user"},
        {"a parent anyone may write, not sticky",
         [](const std::string &p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0777);
         },
         "can be written by others (mode 0777) and is not sticky"},
        {"a sticky parent anyone may write, like /tmp",
         [](const std::string &p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 01777);
         },
         ""},
        {"a link of root's in a private directory",
         [&](const std::string &p) { symlink(real.c_str(), p.c_str()); }, ""},
        {"a link of another user's in a sticky directory",
         [&](const std::string &p) {
             std::string shared = p + ".shared";
             mkdir(shared.c_str(), 0700);
             chmod(shared.c_str(), 01777);
             std::string link = shared + "/link";
             symlink(real.c_str(), link.c_str());
             lchown(link.c_str(), 65534, 65534);
             symlink(link.c_str(), p.c_str());
         },
         "belongs to uid 65534 and lies in"},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string base = dir.file("b" + std::to_string(n++));
        k.make(base);
        const std::string socket = base + "/run/sock";
        if (*k.report == 0) {
            ChildProcess p;
            ASSERT_EQ(start_qxd(p, {qxd_path, socket, dir.file("schema.json"), "", {}}, dir.file("o"),
                                dir.file("e")),
                      "")
                << read_file(dir.file("e"));
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait(), 0);
            unlink((base + "/run/sock.lock").c_str());
            rmdir((base + "/run").c_str());
            continue;
        }
        RunResult r = qxd(socket);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(k.report), std::string::npos) << r.err;
        EXPECT_FALSE(exists(base + "/run")) << "nothing made below a refused directory";
    }
}

// Found: through a symbolic link put in place of the swapped directory,
// qxd's clean stop deleted a file of root's elsewhere.
TEST_F(QxdOps, ASwapUnderARunningQxdNeverMakesItsStopRemoveAnotherFile)
{
    const struct {
        const char *what;
        // Done to dir/run while qxd serves dir/run/sock; returns the file
        // that must still be there after the stop.
        std::function<std::string(const std::string &run)> swap;
    } cases[] = {
        {"the directory renamed, a link to another in its place",
         [&](const std::string &run) {
             std::string victim_dir = dir.file("victim");
             mkdir(victim_dir.c_str(), 0700);
             write_file(victim_dir + "/sock", "root's file");
             rename(run.c_str(), (run + ".old").c_str());
             symlink(victim_dir.c_str(), run.c_str());
             return victim_dir + "/sock";
         }},
        {"the socket file replaced by another",
         [&](const std::string &run) {
             unlink((run + "/sock").c_str());
             write_file(run + "/sock", "another file");
             return run + "/sock";
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TempDir here;
        write_file(here.file("schema.json"), test_schema);
        Daemon d(here);
        ASSERT_NO_FATAL_FAILURE(d.start());
        const std::string run = here.file("run");
        const std::string kept = k.swap(run);
        EXPECT_EQ(d.stop(), 0);
        EXPECT_TRUE(exists(kept)) << "qxd removed " << kept;
        EXPECT_FALSE(exists(run + ".old/sock")) << "its own socket, where it went, is removed";
        unlink(dir.file("victim/sock").c_str());
        rmdir(dir.file("victim").c_str());
        unlink(kept.c_str());
    }
}

TEST_F(QxdOps, SocketGroupAndModeAreGivenToTheSocketAndTheDirectoryQxdMakes)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start({"--socket-group", "4321", "--socket-mode", "0666"}));
    struct stat st;
    ASSERT_EQ(lstat(d.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_gid, 4321u);
    ASSERT_EQ(lstat(dir.file("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "others may reach a socket they may use";
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(d.stop(), 0);

    for (const std::vector<std::string> &bad : {std::vector<std::string>{"--socket-mode", "0888"},
                                                {"--socket-mode", "1777"},
                                                {"--socket-group", "no-such-group-qx"},
                                                {"--max-clients", "0"},
                                                {"--max-clients-per-user", "x"}}) {
        RunResult r = qxd(dir.file("other/sock"), bad);
        EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1];
        EXPECT_NE(r.err.find(bad[0] + " takes"), std::string::npos) << r.err;
    }
}

// Readiness comes when connections are taken, not before.
TEST_F(QxdOps, ServiceManagerIsToldOnceTheSocketListensAndWhenItStops)
{
    for (const std::string &where : {dir.file("notify"), "@qxd-test-notify-" + std::to_string(getpid())}) {
        SCOPED_TRACE(where);
        DatagramSink manager(where);
        ScopedEnv env("NOTIFY_SOCKET", where);
        Process p;
        p.start({qxd_path, "--socket", dir.file("run/sock"), "--schema", dir.file("schema.json")},
                dir.file("o"), dir.file("e"));
        ASSERT_EQ(manager.next(60s, &p), "READY=1") << read_file(dir.file("e"));
        Handle h(dir.file("run/sock"));
        EXPECT_TRUE(h.h) << "ready, yet no connection taken";
        p.signal(SIGTERM);
        EXPECT_EQ(manager.next(60s, &p), "STOPPING=1");
        EXPECT_EQ(p.wait(), 0) << read_file(dir.file("e"));
    }
}

// Whether the line starts as "2026-05-01T12:34:56.789+02:00 qxd: ": in the
// pattern '9' stands for a digit and '+' for either sign. (Written out, as
// std::regex trips a false warning of GCC 12 in the sanitizer builds.)
bool stamped(const std::string &line)
{
    const std::string pattern = "9999-99-99T99:99:99.999+99:99 qxd: ";
    if (line.size() <= pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char p = pattern[i], c = line[i];
        bool ok = p == '9' ? c >= '0' && c <= '9' : p == '+' ? c == '+' || c == '-' : c == p;
        if (!ok)
            return false;
    }
    return true;
}

// The sum of N over the lines 'N more "connection opened" lines held back'.
uint64_t held_back_opened(const std::string &log)
{
    const std::string tail = " more \"connection opened\" lines held back";
    uint64_t sum = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        size_t start = at;
        while (start > 0 && log[start - 1] >= '0' && log[start - 1] <= '9')
            --start;
        if (start < at)
            sum += std::stoull(log.substr(start, at - start));
    }
    return sum;
}

TEST_F(QxdOps, LogLinesStartWithTheTimeUnlessToldNot)
{
    for (bool timestamps : {true, false}) {
        SCOPED_TRACE(timestamps ? "with timestamps" : "--no-timestamps");
        Daemon d(dir);
        ASSERT_NO_FATAL_FAILURE(
            d.start(timestamps ? std::vector<std::string>{} : std::vector<std::string>{"--no-timestamps"}));
        EXPECT_EQ(d.stop(), 0);
        std::vector<std::string> lines = lines_of(d.log());
        ASSERT_GE(lines.size(), 2u);
        for (const std::string &l : lines)
            EXPECT_EQ(stamped(l), timestamps) << l;
        EXPECT_NE(d.log().find("qxd: serving 2 tables from"), std::string::npos) << d.log();
    }
    Daemon one(dir, R"({"tables": [{"name": "t", "fields": [{"name": "x", "type": "bool"}]}]})");
    ASSERT_NO_FATAL_FAILURE(one.start());
    // The line is written once the socket listens: it is sure to be there
    // only when qxd has stopped.
    EXPECT_EQ(one.stop(), 0);
    EXPECT_NE(one.log().find("serving 1 table from"), std::string::npos) << one.log();
}

// Found: connection churn without --quiet wrote 540 MB of log in a minute.
TEST_F(QxdOps, RepeatedLinesAreHeldBackAndCounted)
{
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Fewer than one user's 256 connections, so that none is refused even
    // when the daemon learns of the closes late.
    const int churn = 200;
    for (int i = 0; i < churn; ++i) {
        int fd = connect_unix(d.socket());
        ASSERT_GE(fd, 0);
        close(fd);
    }
    Handle h(d.socket());
    ASSERT_TRUE(h.h);
    uint64_t total = 0;
    ASSERT_EQ(qx_get_int64(h.h, "qxd.stats", 0, "connections_total", reinterpret_cast<int64_t *>(&total)),
              QX_OK);
    // Every connection is told, in a line of its own or in a count.
    uint64_t told = 0;
    ASSERT_TRUE(wait_until([&] {
        std::string log = d.log();
        told = count_of(log, " opened (pid ") + held_back_opened(log);
        return told >= total;
    })) << told
        << " of " << total;
    EXPECT_EQ(told, total);
    EXPECT_LT(count_of(d.log(), " opened (pid "), static_cast<size_t>(churn))
        << "a burst passes, not all of it";
}

// syslog(3) writes to /dev/log: in a mount namespace of its own, qxd finds
// the test's socket there.
TEST_F(QxdOps, SyslogGetsEachLineWithItsLevel)
{
    if (geteuid() != 0 || find_on_path("unshare").empty())
        GTEST_SKIP() << "needs root and unshare, for a /dev/log of the test's own";
    RunResult probe = run_host_tool(dir, {"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /dev"});
    if (probe.status != 0)
        GTEST_SKIP() << "cannot mount in a mount namespace of its own: " << probe.err;
    DatagramSink log(dir.file("log"));
    // Nobody may read t: a refused get is a warning, the rest information.
    write_file(dir.file("closed.json"),
               R"({"tables": [{"name": "t", "read": [], "fields": [{"name": "x", "type": "bool"}]}]})");
    std::string cmd = "mount -t tmpfs tmpfs /dev && ln -s " + dir.file("log") + " /dev/log && exec";
    for (const std::string &w : build_program_argv(
             {qxd_path, "--syslog", "--socket", dir.file("run/sock"), "--schema", dir.file("closed.json")}))
        cmd += " '" + w + "'";
    ChildProcess p;
    ASSERT_EQ(p.start({"unshare", "-m", "sh", "-c", cmd}, dir.file("o"), dir.file("e"), true), "");
    ASSERT_EQ(wait_listening(p, dir.file("run/sock")), "") << read_file(dir.file("e"));
    {
        RawClient c(dir.file("run/sock"));
        std::vector<tolk_pdu> got = exchange(c, request(TOLK_GET, "t", 0, "x", 1));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().resp_code, BRUMO_RESP_CODE_ERROR);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << read_file(dir.file("e"));
    std::string all;
    for (std::string m; !(m = log.next(2s)).empty();)
        all += m + "\n";
    // The facility LOG_DAEMON (3 << 3) with LOG_INFO (6) or LOG_WARNING (4).
    EXPECT_NE(all.find("<30>"), std::string::npos) << all;
    EXPECT_NE(all.find("qxd["), std::string::npos) << all;
    EXPECT_NE(all.find("serving 1 table from"), std::string::npos) << all;
    const size_t refusal = all.find("get t[0].x refused (ERROR): access refused");
    ASSERT_NE(refusal, std::string::npos) << all;
    EXPECT_EQ(all.rfind("<28>", refusal), all.rfind('<', refusal)) << all;
    EXPECT_EQ(read_file(dir.file("e")), "") << "nothing on standard error";
}

// Found: one client opening connections until the 1024 descriptors of
// qxd's soft limit were used locked every other client out.
TEST_F(QxdOps, TheDescriptorLimitIsRaisedToTheHardOne)
{
    if (find_on_path("prlimit").empty())
        GTEST_SKIP() << "needs prlimit";
    std::vector<std::string> argv{"prlimit", "--nofile=64:4096", "--"};
    for (const std::string &w : build_program_argv(
             {qxd_path, "--socket", dir.file("run/sock"), "--schema", dir.file("schema.json")}))
        argv.push_back(w);
    ChildProcess p;
    ASSERT_EQ(p.start(argv, dir.file("o"), dir.file("e"), true), "");
    ASSERT_EQ(wait_listening(p, dir.file("run/sock")), "") << read_file(dir.file("e"));
    std::vector<std::unique_ptr<RawClient>> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(std::make_unique<RawClient>(dir.file("run/sock")));
    for (auto &c : many) {
        std::vector<tolk_pdu> got = exchange(*c, request(TOLK_GET, "other", 0, "x", 3));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().resp_code, BRUMO_RESP_CODE_OK);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << read_file(dir.file("e"));
}

} // namespace
