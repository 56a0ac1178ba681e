/* SPDX-License-Identifier: MIT */
// The build's own programs as child processes, for the tests and the
// benchmarks alike: qxd above all, started on a private socket and waited
// for until it takes connections. Under the ARM build every program runs
// under the cross emulator, as the tests themselves do. Free of GoogleTest:
// callers get the reason of a failure as text and report it their way.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qxtest
{

// A connected Unix-domain socket of the given type to path, or -1 with
// errno set.
int connect_unix(const std::string &path, int type = SOCK_SEQPACKET);

// prog's full path from PATH (prog itself when it holds a '/'); empty when
// no directory holds it.
std::string find_on_path(const std::string &prog);

class ChildProcess
{
  public:
    ChildProcess() = default;
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv: standard input on /dev/null, standard output and error
    // in out_path and err_path (one file when both are the same path; left
    // as they are when empty). The child dies with this process. A program
    // of this build runs under the cross emulator, if any; one of the host
    // (on_host) runs as it is. Returns an empty string, or why it could not
    // start.
    std::string start(const std::vector<std::string> &argv, const std::string &out_path,
                      const std::string &err_path, bool on_host = false);
    // Children of later starts lead process groups of their own. For a
    // child that the test stops: a stopped process in the test run's group
    // would take SIGHUP and SIGCONT with the whole group should the kernel
    // find the group orphaned, and a shell's job control continues a job's
    // group as one. In a group of its own, whose parent is this process,
    // neither reaches the child while this process lives.
    void own_group() { own_group_ = true; }
    bool running();
    void signal(int sig);
    // The exit status, 128 + the signal number for a killed process, or -1
    // when it had not ended within the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    pid_t pid() const { return pid_; }
    // What the kernel says of each thread of the child (its state, wait
    // channel and signals pending, blocked and caught), for the message of
    // a test that waited for it in vain.
    std::string describe() const;
    // For the message of a failure: "; its standard error:" and the end of
    // what the child wrote there so far; empty when it went elsewhere.
    std::string stderr_report() const;

  private:
    pid_t pid_ = -1;
    std::string err_path_;
    int status_ = -1;
    bool own_group_ = false;
};

// Each thread of process pid, as its directory under /proc; none once the
// process has gone.
std::vector<std::string> thread_dirs(pid_t pid);

// The words that run a program of this build from a program of the host
// (setpriv, say): the cross emulator's command line, if any, then argv.
std::vector<std::string> build_program_argv(const std::vector<std::string> &argv);

// Waits until the child takes a connection of the given type on
// socket_path. Returns an empty string, or why not (it ended first, or the
// timeout passed) with the end of the child's standard error.
std::string wait_listening(ChildProcess &child, const std::string &socket_path, int type = SOCK_SEQPACKET,
                           std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Starts a server (start, then wait_listening); on failure a child still
// running is killed. Returns an empty string, or why it is not serving.
std::string start_server(ChildProcess &child, const std::vector<std::string> &argv,
                         const std::string &out_path, const std::string &err_path,
                         const std::string &socket_path, int type = SOCK_SEQPACKET);

// qxd's command line.
struct QxdCommand {
    std::string binary; // the qxd to run
    std::string socket;
    std::string schema; // the schema file
    std::string state;  // the state file; empty: none
    std::vector<std::string> extra_args;
};

std::vector<std::string> qxd_argv(const QxdCommand &cmd);

// Starts qxd and waits until it takes connections on its socket, as
// start_server does.
std::string start_qxd(ChildProcess &child, const QxdCommand &cmd, const std::string &out_path,
                      const std::string &err_path);

} // namespace qxtest
