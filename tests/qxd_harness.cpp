// SPDX-License-Identifier: MIT
#include "qxd_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "brumoidefs.h"

extern char **environ;

namespace qxtest
{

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

namespace
{

// The emulator command line, its words separated by '|'; empty natively.
std::vector<std::string> emulator()
{
    std::vector<std::string> words;
    std::string s = QX_EMULATOR;
    size_t start = 0;
    while (start < s.size()) {
        size_t bar = s.find('|', start);
        if (bar == std::string::npos)
            bar = s.size();
        if (bar > start)
            words.push_back(s.substr(start, bar - start));
        start = bar + 1;
    }
    return words;
}

} // namespace

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Process::~Process()
{
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path)
{
    std::vector<std::string> words = emulator();
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> cargv;
    for (std::string &w : words)
        cargv.push_back(w.data());
    cargv.push_back(nullptr);

    // Everything the child needs is made before the fork: in a threaded
    // process only async-signal-safe calls may come between fork and exec.
    std::string prog = words[0];
    if (prog.find('/') == std::string::npos) {
        std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        for (std::string dir; std::getline(path, dir, ':');)
            if (access((dir + "/" + words[0]).c_str(), X_OK) == 0) {
                prog = dir + "/" + words[0];
                break;
            }
    }
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0) << std::strerror(errno);
    status_ = -1;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // A test that dies on the way must not leave its daemon running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(prog.c_str(), cargv.data(), environ);
        _exit(127);
    }
    int fork_errno = errno;
    close(in);
    close(out);
    close(err);
    ASSERT_GT(pid_, 0) << "cannot start " << prog << ": " << std::strerror(fork_errno);
}

bool Process::running()
{
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    status_ = r < 0 ? 255 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

void Process::signal(int sig)
{
    if (running())
        ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout)
{
    if (!wait_until([&] { return !running(); }, timeout))
        return -1;
    return status_;
}

RunResult run_tool(const TempDir &dir, const std::string &binary, const std::vector<std::string> &args)
{
    static std::atomic<int> seq{0};
    std::string base = dir.file("run" + std::to_string(++seq));
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    p.start(argv, base + ".out", base + ".err");
    int st = p.wait();
    return {st, read_file(base + ".out"), read_file(base + ".err")};
}

RunResult run_qxctl(const TempDir &dir, const std::string &socket, const std::vector<std::string> &args)
{
    std::vector<std::string> a{"--socket", socket};
    a.insert(a.end(), args.begin(), args.end());
    return run_tool(dir, qxctl_path, a);
}

Daemon::Daemon(const TempDir &dir, const std::string &schema, bool with_state) : dir_(dir)
{
    schema_path_ = dir.file("schema.json");
    write_file(schema_path_, schema);
    socket_ = dir.file("run/sock");
    if (with_state)
        state_ = dir.file("state.json");
}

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

void Daemon::start(const std::vector<std::string> &extra_args)
{
    std::vector<std::string> argv{qxd_path, "--socket", socket_, "--schema", schema_path_};
    if (!state_.empty()) {
        argv.push_back("--state");
        argv.push_back(state_);
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    log_ = dir_.file("qxd" + std::to_string(++starts_) + ".log");
    proc_.start(argv, dir_.file("qxd.out"), log_);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    bool up = wait_until(
        [&] {
            if (!proc_.running())
                return true;
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            ::close(fd);
            return ok;
        },
        std::chrono::seconds(120));
    up_ = up && proc_.running();
    ASSERT_TRUE(up_) << "qxd did not come up; its log:\n" << log();
}

int Daemon::stop()
{
    up_ = false;
    proc_.signal(SIGTERM);
    return proc_.wait();
}

void Daemon::kill9()
{
    up_ = false;
    proc_.signal(SIGKILL);
    proc_.wait();
}

RawClient::RawClient(const std::string &socket)
{
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawClient::~RawClient()
{
    ::close(fd_);
}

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

bool RawClient::closed(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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
