// SPDX-License-Identifier: MIT
// The process around the library under pressure: SIGPIPE left at its
// default while the daemon goes away under the senders, more than 1024
// descriptors in use, and a storm of signals with handlers installed, so
// that every blocking call in every thread is interrupted again and again.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"
#include "robust.h"
#include "testutil.h"

using namespace qxtest;
using namespace qxrobust;
using namespace std::chrono_literals;

namespace
{

// A listening socket of our own in the child, without the library's lock.
int listen_at(const std::string &path)
{
    // Gives back the listening descriptor, which the caller then owns, or -1, which sigpipe_child
    // turns into status 10.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Each step runs only if the one before it worked. The backlog is needed because the child
    // calls qx_init_ex and accept4 on one thread: connecting to a Unix socket completes while the
    // connection still waits in the backlog, so the accept may come later.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// The child's whole run; its exit status says what went wrong.
int sigpipe_child(const std::string &path)
{
    // Both the disposition and the signal mask are inherited through fork. With SIGPIPE ignored or
    // blocked, a send that raises it would not end the child, and the test would prove nothing.
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    int lfd = listen_at(path);
    if (lfd < 0)
        return 10;

    // The daemon takes no more messages: every request's send meets a
    // peer that has shut its reading side.
    void *h = qx_init_ex(path.c_str());
    int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (!h || peer < 0)
        return 11;
    // Only the reading side goes: the library's sends now fail with EPIPE, while its own reads see
    // no end of the connection, as they would after a close.
    shutdown(peer, SHUT_RD);
    uint32_t u;
    // Two calls a round make 40 requests; the first wrong result ends the child with status 12.
    for (int i = 0; i < 20; ++i)
        if (qx_get_uint(h, "t", 0, "f", &u) != QX_SHUTDOWN || qx_set_uint(h, "t", 0, "f", 1) != QX_SHUTDOWN)
            return 12;
    // Now it goes altogether.
    close(peer);
    // The same handle is used on, now with its peer closed. It must keep answering QX_SHUTDOWN,
    // not only on the first call after the close.
    for (int i = 0; i < 20; ++i)
        if (qx_lock_table(h, "t") != QX_SHUTDOWN)
            return 13;
    qx_destroy(h);

    // The daemon goes while eight threads are sending.
    void *h2 = qx_init_ex(path.c_str());
    // The listening socket has stayed open, so a second handle can connect to the same path and
    // start with a fresh connection.
    int peer2 = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (!h2 || peer2 < 0)
        return 14;
    std::atomic<int> bad{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                qx_error e = qx_set_string(h2, "t", 0, "f", "value");
                // Nobody reads or answers on peer2, so a request sent before the close may also
                // end in QX_TIMEOUT. That is allowed, and the thread goes on; QX_SHUTDOWN ends its
                // loop, and anything else counts as bad.
                if (e != QX_SHUTDOWN && e != QX_TIMEOUT)
                    ++bad;
                if (e == QX_SHUTDOWN)
                    break;
            }
        });
    // Gives the threads time to get into their calls, so that the close falls among sends under
    // way.
    std::this_thread::sleep_for(20ms);
    close(peer2);
    // The threads use h2 and bad, so they are joined before the handle is destroyed and the count
    // is read.
    for (auto &s : senders)
        s.join();
    qx_destroy(h2);
    close(lfd);
    return bad.load() == 0 ? 0 : 15;
}

} // namespace

// Run first: the child is forked while this process has no other thread.
TEST(RobustEnv, SigpipeLeftAtItsDefaultNeverFires)
{
    TempDir dir;
    std::string path = dir.file("sock");
    // Empties the stdio buffers before fork copies them, so that output pending here cannot come
    // out of the child as well.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Quiet: the failed sends print their lines.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // _exit neither unwinds nor runs exit handlers: the child does not go on into the other
        // tests, and its copy of dir is not destroyed while the parent still uses the directory.
        _exit(sigpipe_child(path));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Checked before the exit status, since WEXITSTATUS means something only for a child that
    // exited by itself.
    ASSERT_FALSE(WIFSIGNALED(st)) << "the child died of signal " << WTERMSIG(st) << " ("
                                  << strsignal(WTERMSIG(st)) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "see sigpipe_child for what this status means";
    report(
        "SIGPIPE at SIG_DFL: 40 requests to a peer that shut its reading side, 20 after it closed, 8 threads "
        "sending while the peer closes",
        "no SIGPIPE, every call QX_SHUTDOWN");
}

TEST(RobustEnv, HandleOpenedAboveDescriptor1024Works)
{
    // Past 1024, the usual FD_SETSIZE, where a descriptor no longer fits the fd_set that select
    // uses.
    constexpr int kAbove = 1100;
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    // The 100 numbers on top leave room for what is opened after the fillers. With a soft limit of
    // 1024 and a hard one of 4096, the soft limit becomes 1200 and descriptors up to 1199 are
    // possible; a hard limit below 1200 skips the test.
    if (lim.rlim_cur < rlim_t(kAbove + 100)) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t(kAbove + 100))
            GTEST_SKIP() << "the descriptor limit is " << lim.rlim_max;
        lim.rlim_cur = kAbove + 100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    TempDir dir;
    Daemon qxd(dir);
    qxd.start({"--quiet"});
    // open() takes the lowest free number: once it hands out kAbove, every
    // descriptor the handles open lies above it.
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= kAbove)
            break;
    }
    // Threads left from earlier handles could still close descriptors, so they must be gone before
    // the count is taken. The count includes the fillers, which therefore stay open until it has
    // been compared again below.
    ASSERT_TRUE(library_threads_gone());
    const int fds = count_fds();

    void *h = qx_init_ex(qxd.socket().c_str());
    void *other = qx_init_ex(qxd.socket().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(other, nullptr);
    NtfCounter ntf;
    // The callback is in place before the subscription and before the other handle's set, so the
    // one notification expected below cannot arrive without a receiver.
    EXPECT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    EXPECT_EQ(qx_subscribe(h, "t", true), QX_OK);
    EXPECT_EQ(qx_set_uint(other, "t", 1, "u32", 1234), QX_OK);
    uint32_t u = 0;
    EXPECT_EQ(qx_get_uint(h, "t", 1, "u32", &u), QX_OK);
    EXPECT_EQ(u, 1234u);
    int type = -1;
    uint32_t maxlen = 0;
    EXPECT_EQ(qx_get_fieldinfo(h, "t", 0, "s", &type, &maxlen, nullptr, 0), QX_OK);
    EXPECT_EQ(type, QX_string_TYPE);
    EXPECT_EQ(qx_lock_table(h, "other"), QX_OK);
    EXPECT_EQ(qx_unlock_table(h, "other"), QX_OK);
    // The notification comes independently of the answers to h's requests, so it is waited for
    // instead of being expected at once.
    EXPECT_TRUE(wait_until([&] { return ntf.count("t", 1, "u32") == 1; }));
    EXPECT_EQ(qx_subscribe(h, "t", false), QX_OK);
    qx_destroy(h);
    qx_destroy(other);
    EXPECT_TRUE(library_threads_gone()) << count_library_threads() << " threads of the library left";
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }))
        << count_fds() << " descriptors (expected " << fds << ")";
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    report(std::to_string(fillers.size()) + " descriptors open (up to " + std::to_string(kAbove) +
               "), then two handles with every request kind and a notification",
           "all requests answered, notification delivered, descriptors and threads back after destroy");
}

namespace
{

std::atomic<long> signals_seen{0};
// Runs at any point in any thread, so it does no more than an atomic addition: no lock, no
// allocation, no output.
void on_signal(int)
{
    signals_seen.fetch_add(1);
}

// A snapshot of the process's threads, one directory entry each, skipping the dot entries. A
// thread may end before it is signalled; tgkill then just fails, and the storm ignores that.
std::vector<pid_t> tids()
{
    std::vector<pid_t> v;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            v.push_back(pid_t(atoi(e->d_name)));
    closedir(d);
    return v;
}

} // namespace

TEST(RobustEnv, SignalStormInterruptsEverythingAndEveryResultStaysRight)
{
    const int iterations = scaled(400, 8);
    TempDir dir;
    Daemon qxd(dir);
    qxd.start({"--quiet"});

    // No SA_RESTART: every interruptible call fails with EINTR.
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old1, old2;
    // Installed before the storm starts, because the default action of both signals is to end the
    // process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old1), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old2), 0);

    void *h = qx_init_ex(qxd.socket().c_str());
    ASSERT_NE(h, nullptr);
    NtfCounter ntf;
    ASSERT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);

    std::atomic<bool> storming{true};
    const pid_t me = getpid();
    std::thread storm([&] {
        int sig = SIGUSR1;
        while (storming.load()) {
            for (pid_t tid : tids())
                syscall(SYS_tgkill, me, tid, sig);
            // A standard signal already pending is not queued a second time. Alternating the two
            // lets a round reach a thread that has not yet taken the signal of the round before.
            sig = sig == SIGUSR1 ? SIGUSR2 : SIGUSR1;
            std::this_thread::sleep_for(200us);
        }
    });

    std::string err;
    std::atomic<int> wrong{0}, sets{0};
    {
        StderrCapture cap;
        // Nine threads, each with a field of its own: a set, then a get
        // that must read it back, and now and then the other kinds.
        static const char *const fields[] = {"u32", "u64", "s"};
        std::vector<std::thread> callers;
        for (int t = 0; t < 9; ++t)
            callers.emplace_back([&, t] {
                // t % 3 gives the row and t / 3 the field, so the nine threads never share a cell:
                // t = 7 writes "s" in row 1. Only so can each expect to read back its own value.
                const unsigned row = unsigned(t % 3);
                const char *field = fields[t / 3];
                for (int i = 0; i < iterations; ++i) {
                    bool ok = false;
                    if (t / 3 == 0) {
                        uint32_t got = 0;
                        // The value carries thread and round, 2005 for t = 2 and i = 5, so an
                        // answer that belongs to another request shows up as a mismatch.
                        ok = qx_set_uint(h, "t", row, field, uint32_t(t * 1000 + i)) == QX_OK &&
                             qx_get_uint(h, "t", row, field, &got) == QX_OK && got == uint32_t(t * 1000 + i);
                    } else if (t / 3 == 1) {
                        int64_t got = 0;
                        // Negative and too large for 32 bits for each of t = 3 to 5: t = 3 and i =
                        // 5 give -3000000026, so a cut or unsigned value would not compare equal.
                        int64_t v = -int64_t(t) * 1000000007LL - i;
                        ok = qx_set_int64(h, "t", row, field, v) == QX_OK &&
                             qx_get_int64(h, "t", row, field, &got) == QX_OK && got == v;
                    } else {
                        // got is zeroed and one byte longer than the length passed on, so strcmp
                        // finds an end even if the whole length is filled.
                        char want[16], got[17] = {};
                        snprintf(want, sizeof want, "v%d.%d", t, i);
                        ok = qx_set_string(h, "t", row, field, want) == QX_OK &&
                             qx_get_string(h, "t", row, field, got, sizeof got - 1) == QX_OK &&
                             strcmp(got, want) == 0;
                    }
                    sets.fetch_add(1);
                    if (i % 10 == 0) {
                        int type;
                        uint32_t maxlen;
                        // A round that has already failed skips these calls and counts as wrong
                        // once. The callback set here is the one already in force, so the
                        // notification count is not disturbed.
                        ok = ok &&
                             qx_get_fieldinfo(h, "t", row, field, &type, &maxlen, nullptr, 0) == QX_OK &&
                             qx_lock_table(h, "other") == QX_OK && qx_unlock_table(h, "other") == QX_OK &&
                             qx_subscribe_cb(h, NtfCounter::cb, &ntf) == QX_OK;
                    }
                    if (!ok)
                        ++wrong;
                }
            });
        for (auto &c : callers)
            c.join();
        // Behind every notification: this answer, then the sync point.
        uint32_t u;
        EXPECT_EQ(qx_get_uint(h, "t", 0, "u32", &u), QX_OK);
        EXPECT_EQ(qx_subscribe_cb(h, NtfCounter::cb, &ntf), QX_OK);
        // Other callbacks may still be running; total is final only when none is inside.
        EXPECT_TRUE(wait_until([&] { return ntf.inside.load() == 0; }));
        storming = false;
        // Joined before the old handlers come back below: a late signal would otherwise meet the
        // restored action, which may end the process.
        storm.join();
        err = cap.text();
    }
    EXPECT_EQ(wrong.load(), 0);
    int lost = count_lines(err, "QXAPI - Lost notification");
    // Each set makes one notification, either delivered or reported lost: for 3600 sets with 5
    // lost lines, total must be 3595. A duplicate or a silent loss breaks the sum.
    EXPECT_EQ(ntf.total.load() + lost, sets.load());
    // Nothing else may be said than what an interrupted read says.
    std::istringstream lines(err);
    std::string line;
    int read_errors = 0;
    while (std::getline(lines, line)) {
        if (line == "Ntf pipe read error: Interrupted system call")
            ++read_errors;
        else if (line.find("QXAPI - Lost notification") != 0)
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(qx_subscribe(h, "t", false), QX_OK);
    qx_destroy(h);
    // The callbacks use ntf until the handle's threads are gone.
    EXPECT_TRUE(library_threads_gone());
    sigaction(SIGUSR1, &old1, nullptr);
    sigaction(SIGUSR2, &old2, nullptr);
    report(
        std::to_string(signals_seen.load()) + " signals (handlers without SA_RESTART) during " +
            std::to_string(sets.load()) +
            " set+get pairs by 9 threads, with info, lock, unlock and callback "
            "changes; " +
            std::to_string(read_errors) + " interrupted dispatcher reads",
        "every value read back as written, every notification delivered or reported lost, no line on stderr "
        "but the interrupted read's");
}
