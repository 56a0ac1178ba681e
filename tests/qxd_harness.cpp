// SPDX-License-Identifier: MIT
#include "qxd_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "brumoidefs.h"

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

void Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path)
{
    std::string why = ChildProcess::start(argv, out_path, err_path);
    ASSERT_TRUE(why.empty()) << why;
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
    log_ = dir_.file("qxd" + std::to_string(++starts_) + ".log");
    std::string why =
        start_qxd(proc_, {qxd_path, socket_, schema_path_, state_, extra_args}, dir_.file("qxd.out"), log_);
    up_ = why.empty();
    ASSERT_TRUE(up_) << "qxd did not come up: " << why << "; its log:\n" << log();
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
    fd_ = connect_unix(socket);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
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
