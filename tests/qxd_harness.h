/* SPDX-License-Identifier: MIT */
// Runs the real qxd and qxctl binaries for the end-to-end tests: each test
// starts its own daemon on a socket in a private directory and stops it
// again. Under the ARM build the binaries run under the cross emulator,
// as the tests themselves do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "qxlib/qx_pdu.h"
#include "testutil.h"

namespace qxtest
{

// A schema with every value type in table "t" (3 rows) and a second table
// "other", for tests that need to tell tables apart.
extern const char *const test_schema;

// A child process with its output in files (see ChildProcess); a start
// that fails fails the test.
class Process : public ChildProcess
{
  public:
    void start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path);
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs qxctl with --socket and args to its end.
RunResult run_qxctl(const TempDir &dir, const std::string &socket, const std::vector<std::string> &args);
// Runs a binary of this build with args (no --socket added) to its end.
RunResult run_tool(const TempDir &dir, const std::string &binary, const std::vector<std::string> &args);
// Runs a program of the host (never under the emulator) to its end.
RunResult run_host_tool(const TempDir &dir, const std::vector<std::string> &argv);

// A user of its own for a test, made with useradd and removed with
// userdel: the other user of tests about files that others put in qxd's
// way. Needs root; skip() says why there is none. The build's programs it
// runs are copies in a directory of its own that every user can reach,
// for the build may lie in a directory private to root (a home, say).
class TestUser
{
  public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;
    bool made() const { return skip_.empty(); }
    const std::string &skip() const { return skip_; }
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // argv of a host program (a shell, say) run as this user with setpriv.
    std::vector<std::string> host(const std::vector<std::string> &argv) const;
    // The same for a program of this build (argv[0] its path): a copy of
    // it and of the library, run from that directory.
    std::vector<std::string> build(const std::vector<std::string> &argv) const;

  private:
    // Copies program and the library into programs_ once; the copy's path.
    std::string reachable_copy(const std::string &program) const;

    std::string name_;
    TempDir programs_;
    std::string skip_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

extern const char *const qxd_path;
extern const char *const qxctl_path;

// qxd on dir/run/sock with the given schema text, state file optional.
class Daemon
{
  public:
    explicit Daemon(const TempDir &dir, const std::string &schema = test_schema, bool with_state = false);
    ~Daemon();

    // Starts qxd and waits until it accepts connections.
    void start(const std::vector<std::string> &extra_args = {});
    // SIGTERM, then the exit status.
    int stop();
    // SIGKILL: no chance to save.
    void kill9();
    void signal(int sig) { proc_.signal(sig); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }
    // Another schema for the next start.
    void set_schema(const std::string &schema);
    const std::string &schema_path() const { return schema_path_; }

    const std::string &socket() const { return socket_; }
    const std::string &state_path() const { return state_; }
    std::string log() const { return read_file(log_); }

  private:
    const TempDir &dir_;
    std::string schema_path_;
    std::string socket_;
    std::string state_;
    std::string log_;
    ChildProcess proc_;
    int starts_ = 0;
    bool up_ = false; // started and not yet stopped or killed by the test
};

// A library handle on the socket, destroyed with the object.
struct Handle {
    explicit Handle(const std::string &socket);
    ~Handle();
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    void *h;
};

// A raw protocol client on a non-blocking socket, for what the library
// would never send.
class RawClient
{
  public:
    explicit RawClient(const std::string &socket);
    // Takes a connected socket (connect_as) as its own.
    explicit RawClient(int connected_fd);
    ~RawClient();
    int fd() const { return fd_; }
    // Encodes and sends one message; false when the socket would block.
    bool send_pdu(const tolk_pdu &pdu);
    bool send_bytes(const void *p, size_t n);
    // Waits up to the timeout for one message; false on timeout or when the
    // connection has ended (see closed()).
    bool recv_pdu(tolk_pdu &pdu, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Whether the daemon has closed this connection; waits up to timeout,
    // throwing away whatever it reads meanwhile.
    bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    int fd_ = -1;
};

// A connection to socket made by a child process running as uid and gid
// (and supplementary groups), so that the daemon sees that user at the
// other end, handed back to this process; -1 when that cannot be done
// (it needs root). The child is gone when this returns.
int connect_as(const std::string &socket, uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {});

// The name the daemon reads for a program of this build run by the tests
// (/proc/PID/comm): the program's own, or the emulator's under one.
std::string program_name(const std::string &binary);

// A request record for a raw client.
tolk_pdu request(tolk_pdu_type type, const char *table, int index, const char *field, uint32_t corr);

// Sends one request and returns every message up to and including its
// answer: the daemon writes in order, so a notification sent to this
// connection before the answer is among them.
std::vector<tolk_pdu> exchange(RawClient &c, const tolk_pdu &req);

} // namespace qxtest
