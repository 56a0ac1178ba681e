// SPDX-License-Identifier: MIT
#include "qxd_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "brumoidefs.h"
#include "qxlib/qxapi.h"

namespace qxtest
{

// Runs the qxd daemon and command-line tools as child processes for tests, and talks to the daemon
// either through a library handle or as raw PDUs on a socket. A Daemon is constructed first, which
// only writes its schema and settles its paths, then started; its destructor stops it and fails
// the test if it ended badly. Tools run to completion with their output captured in files of a
// temporary directory. Other identities come from a temporary system user for whole programs, or
// from a forked child that hands back one connected socket.
const char *const qxd_path = QXD_PATH;
const char *const qxctl_path = QXCTL_PATH;

const char *const test_schema = R"({
  "tables": [
    { "name": "t", "rows": 3, "fields": [
        { "name": "b",   "type": "bool" },
        { "name": "u32", "type": "uint32", "default": 7 },
        { "name": "u64", "type": "uint64" },
        { "name": "a",   "type": "ascii",  "max": 8, "default": "hi" },
        { "name": "s",   "type": "string", "max": 16 },
        { "name": "e",   "type": "enum",   "values": ["red", "green", "blue"] },
        { "name": "m",   "type": "mac" },
        { "name": "f",   "type": "float" },
        { "name": "v4",  "type": "ipv4" },
        { "name": "v6",  "type": "ipv6" } ] },
    { "name": "other", "fields": [ { "name": "x", "type": "uint32" } ] }
  ]
})";

// ASSERT_TRUE returns from this function alone, so a caller carries on after a failed start unless
// it checks for a fatal failure itself.
void Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path)
{
    std::string why = ChildProcess::start(argv, out_path, err_path);
    ASSERT_TRUE(why.empty()) << why;
}

RunResult run_tool(const TempDir &dir, const std::string &binary, const std::vector<std::string> &args)
{
    // The counter gives every run its own pair of files, run1.out and run1.err, then run2.out and
    // so on, so results in one directory never overwrite each other.
    static std::atomic<int> seq{0};
    std::string base = dir.file("run" + std::to_string(++seq));
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    p.start(argv, base + ".out", base + ".err");
    int st = p.wait();
    return {st, read_file(base + ".out"), read_file(base + ".err")};
}

// Reports a program that could not be started as status -1, without waiting for it. The "host"
// prefix keeps its files apart from those of run_tool, which counts separately.
RunResult run_host_tool(const TempDir &dir, const std::vector<std::string> &argv)
{
    static std::atomic<int> seq{0};
    std::string base = dir.file("host" + std::to_string(++seq));
    ChildProcess p;
    std::string why = p.start(argv, base + ".out", base + ".err", true);
    EXPECT_TRUE(why.empty()) << why;
    int st = why.empty() ? p.wait() : -1;
    return {st, read_file(base + ".out"), read_file(base + ".err")};
}

namespace
{

// useradd and userdel take the password file's lock; tests running beside
// each other wait their turn. Exit status 10 (or 1) is a lock held by
// another.
int run_user_tool(const std::vector<std::string> &argv, std::string &err)
{
    TempDir scratch;
    for (int attempt = 0;; ++attempt) {
        RunResult r = run_host_tool(scratch, argv);
        err = r.err;
        // Any status other than 1 or 10 ends the loop at once. A lock that stays held gives up at
        // attempt 50: 51 runs with 50 pauses of 100 ms, about 5 s of waiting, and the last status
        // is returned.
        if (r.status == 0 || (r.status != 10 && r.status != 1) || attempt == 50)
            return r.status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

// Never fails the test: each obstacle leaves its reason in skip_ and returns early. A non-empty
// name_ means that a user exists and has to be deleted by the destructor.
TestUser::TestUser()
{
    static std::atomic<int> seq{0};
    if (geteuid() != 0) {
        skip_ = "needs root, to make a user of its own";
        return;
    }
    // The /usr/sbin fallback matters because that directory is often absent from PATH.
    for (const char *tool : {"useradd", "userdel", "setpriv"})
        if (find_on_path(tool).empty() && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
            skip_ = std::string("needs ") + tool;
            return;
        }
    // The other user needs read and search permission here to run the copies that reachable_copy()
    // puts in this directory.
    if (chmod(programs_.path().c_str(), 0755) != 0) {
        skip_ = "cannot open " + programs_.path() + " to other users: " + std::strerror(errno);
        return;
    }
    // The process id separates test processes running side by side, and the counter separates
    // users within one: process 4321 names its second user qxt4321_2.
    name_ = "qxt" + std::to_string(getpid()) + "_" + std::to_string(++seq);
    std::string err;
    int st = run_user_tool({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                            "/usr/sbin/nologin", name_},
                           err);
    if (st != 0) {
        skip_ = "useradd " + name_ + " failed (status " + std::to_string(st) + "): " + err;
        // No user was made, so the destructor must not run userdel. The lookup failure further
        // down keeps the name, since there the user was made.
        name_.clear();
        return;
    }
    struct passwd *pw = getpwnam(name_.c_str());
    if (!pw) {
        skip_ = "user " + name_ + " made but not found";
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

TestUser::~TestUser()
{
    if (name_.empty())
        return;
    std::string err;
    EXPECT_EQ(run_user_tool({"/usr/sbin/userdel", name_}, err), 0) << err;
}

// Clearing the supplementary groups matters because the command would otherwise keep root's. The
// "--" stops setpriv from reading the options of argv as its own.
std::vector<std::string> TestUser::host(const std::vector<std::string> &argv) const
{
    std::vector<std::string> a{
        "setpriv", "--reuid", std::to_string(uid_), "--regid", std::to_string(gid_), "--clear-groups", "--"};
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
}

std::string TestUser::reachable_copy(const std::string &program) const
{
    namespace fs = std::filesystem;
    // A copy is made once: writing over a program that runs fails.
    auto copy = [&](const std::string &from, const std::string &name) {
        const std::string to = programs_.file(name);
        std::error_code ec;
        if (!fs::exists(to, ec)) {
            fs::copy_file(from, to, ec);
            EXPECT_FALSE(ec) << "copying " << from << " to " << to << ": " << ec.message();
            EXPECT_EQ(chmod(to.c_str(), 0755), 0) << to << ": " << std::strerror(errno);
        }
        return to;
    };
    // The library is stored under its soname, the name the loader searches for when the copied
    // program starts.
    copy(QX_LIBRARY_FILE, QX_LIBRARY_SONAME);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
    // Copies are keyed by that name alone: a second program with the same file name gets the first
    // one's copy.
    return copy(program, program.substr(program.rfind('/') + 1));
}

// The result reads setpriv, its options, env with the library path, then the program. argv must
// hold at least the program, as its first element is replaced by the copy.
std::vector<std::string> TestUser::build(const std::vector<std::string> &argv) const
{
    // The loader looks in LD_LIBRARY_PATH before the build's own run path,
    // which the other user may not reach. Under an emulator the variable
    // reaches the emulated program's loader alone: the emulator needs no
    // library of that name.
    std::vector<std::string> a{"env", "LD_LIBRARY_PATH=" + programs_.path()};
    std::vector<std::string> copied = argv;
    copied[0] = reachable_copy(argv[0]);
    std::vector<std::string> run = build_program_argv(copied);
    a.insert(a.end(), run.begin(), run.end());
    return host(a);
}

RunResult run_qxctl(const TempDir &dir, const std::string &socket, const std::vector<std::string> &args)
{
    std::vector<std::string> a{"--socket", socket};
    a.insert(a.end(), args.begin(), args.end());
    return run_tool(dir, qxctl_path, a);
}

// Starts nothing, so a test can still change the schema before start(). Without with_state, state_
// stays empty and is handed to start_qxd that way.
Daemon::Daemon(const TempDir &dir, const std::string &schema, bool with_state) : dir_(dir)
{
    schema_path_ = dir.file("schema.json");
    write_file(schema_path_, schema);
    socket_ = dir.file("run/sock");
    if (with_state)
        state_ = dir.file("state.json");
}

// up_ is false after stop(), kill9() or a failed start, so only a daemon still expected to be
// running is judged here. running() has to be asked before stop(), which ends the process in
// either case.
Daemon::~Daemon()
{
    if (!up_)
        return;
    // A daemon that died by itself (a sanitizer's abort among others), or
    // that fails its own clean stop, fails the test that used it.
    bool was_running = proc_.running();
    int st = stop();
    EXPECT_TRUE(was_running && st == 0)
        << "qxd " << (was_running ? "stopped with status " : "had already ended, status ") << st
        << "; its log:\n"
        << log();
}

void Daemon::set_schema(const std::string &schema)
{
    write_file(schema_path_, schema);
}

// Each start logs to a new file, qxd1.log then qxd2.log, so a restart keeps the earlier log. up_
// is set before the assertion because a failing assertion returns at once.
void Daemon::start(const std::vector<std::string> &extra_args)
{
    log_ = dir_.file("qxd" + std::to_string(++starts_) + ".log");
    std::string why =
        start_qxd(proc_, {qxd_path, socket_, schema_path_, state_, extra_args}, dir_.file("qxd.out"), log_);
    up_ = why.empty();
    ASSERT_TRUE(up_) << "qxd did not come up: " << why;
}

// Clearing up_ first keeps the destructor from stopping the daemon a second time. A status of -1
// is treated as a daemon that outlived the wait, and its state and log are printed for diagnosis.
int Daemon::stop()
{
    up_ = false;
    proc_.signal(SIGTERM);
    int st = proc_.wait();
    if (st == -1)
        std::fprintf(stderr, "qxd did not end after SIGTERM; the kernel's view of it:\n%sits log:\n%s\n",
                     proc_.describe().c_str(), log().c_str());
    return st;
}

// SIGKILL cannot be caught, so the daemon gets no chance to clean up. The exit status is ignored,
// as a killed process cannot end with success.
void Daemon::kill9()
{
    up_ = false;
    proc_.signal(SIGKILL);
    proc_.wait();
}

Handle::Handle(const std::string &socket) : h(qx_init_ex(socket.c_str())) {}

Handle::~Handle()
{
    if (h)
        qx_destroy(h);
}

// Fields not set here are zero. Names too long for their arrays are cut to fit and still
// terminated.
tolk_pdu request(tolk_pdu_type type, const char *table, int index, const char *field, uint32_t corr)
{
    tolk_pdu p{};
    p.req = type;
    std::snprintf(p.tblname, sizeof p.tblname, "%s", table);
    std::snprintf(p.fldname, sizeof p.fldname, "%s", field);
    p.index = index;
    p.correlator = corr;
    return p;
}

// Gathers everything that arrives up to and including the answer, recognised by the request's type
// plus one and the same correlator. On success the answer is therefore the last element, after any
// other PDUs that came first. The receive time-out applies to each PDU, not to the whole exchange.
std::vector<tolk_pdu> exchange(RawClient &c, const tolk_pdu &req)
{
    std::vector<tolk_pdu> got;
    EXPECT_TRUE(c.send_pdu(req));
    tolk_pdu p;
    while (c.recv_pdu(p)) {
        got.push_back(p);
        if (p.req == static_cast<tolk_pdu_type>(req.req + 1) && p.correlator == req.correlator)
            return got;
    }
    ADD_FAILURE() << "no answer to a request of type " << req.req;
    return got;
}

RawClient::RawClient(const std::string &socket)
{
    fd_ = connect_unix(socket);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// Takes over the descriptor, for instance one from connect_as(), and closes it in the destructor.
RawClient::RawClient(int connected_fd) : fd_(connected_fd)
{
    EXPECT_GE(fd_, 0);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// The kernel records a Unix socket peer's credentials at connect time, so the connection keeps the
// child's identity after it is passed back. Using a child leaves the test process root. Returns -1
// if not run as root or if a step fails.
int connect_as(const std::string &socket, uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    if (geteuid() != 0)
        return -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    // Filled in before the fork, because snprintf is not async-signal-safe.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and _exit.
        close(pair[0]);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(1);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(2);
        // One byte of real data travels with the descriptor, so the parent can tell a message (1)
        // from the end of the connection (0).
        char byte = 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        _exit(sendmsg(pair[1], &msg, 0) == 1 ? 0 : 3);
    }
    // Unless the parent drops its copy of the child's end, recvmsg would block forever when the
    // child exits without sending.
    close(pair[1]);
    int fd = -1;
    if (pid > 0) {
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            if (cm && cm->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        }
        int st;
        // Reaps the child. The received descriptor is the parent's own reference, so the
        // connection outlives it.
        waitpid(pid, &st, 0);
    }
    close(pair[0]);
    return fd;
}

// Under an emulator the first element is the emulator, and that is the name the kernel shows for
// the process.
std::string program_name(const std::string &binary)
{
    std::string prog = build_program_argv({binary})[0];
    std::string base = prog.substr(prog.rfind('/') + 1);
    // The kernel keeps 15 bytes of it.
    return base.substr(0, 15);
}

RawClient::~RawClient()
{
    ::close(fd_);
}

// A closed peer gives false instead of a SIGPIPE that would end the test process, and a full
// socket buffer gives false instead of blocking.
bool RawClient::send_bytes(const void *p, size_t n)
{
    return ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

bool RawClient::send_pdu(const tolk_pdu &pdu)
{
    uint8_t buf[TOLK_MAX_PACKET];
    int n = brumo_encode_pdu(buf, sizeof buf, &pdu);
    EXPECT_GT(n, 0);
    return n > 0 && send_bytes(buf, static_cast<size_t>(n));
}

// One recv is taken as one whole PDU. False covers a time-out, a closed connection and bytes that
// do not parse alike; closed() tells the second apart.
bool RawClient::recv_pdu(tolk_pdu &pdu, std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    uint8_t buf[TOLK_MAX_PACKET];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    return brumo_parse_pdu(buf, static_cast<uint32_t>(n), &pdu) == 0;
}

// Reads and discards whatever is still queued until the end of the connection shows, so PDUs not
// yet received are lost. Errors other than EAGAIN and EINTR, such as a reset, count as closed.
bool RawClient::closed(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The deadline is fixed once, so arriving data cannot extend it. Leaving here also keeps a
        // negative time-out from poll, which would wait without limit.
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buf[TOLK_MAX_PACKET];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

} // namespace qxtest
