/* SPDX-License-Identifier: MIT */
// One user's abuse of a daemon's socket, for the tests and the benchmarks
// that check the other users are still served: processes that connect and
// close without end, and connections that send requests and never read.
// The processes are forked children that take the given user (when this
// process is root) and make only system calls, as a child of a threaded
// process must; they end with the object, or with this process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest
{

// The user the abusers run as: uid and gid when this process is root,
// else this process's own (and then there is no other user to serve).
struct Abuser {
    uid_t uid;
    gid_t gid;
};

class Churners
{
  public:
    Churners() = default;
    ~Churners() { stop(); }
    Churners(const Churners &) = delete;
    Churners &operator=(const Churners &) = delete;
    // n processes, each connecting to socket and closing at once, in a
    // loop. Empty, or why they could not start.
    std::string start(const std::string &socket, int n, Abuser who);
    // Kills and reaps them.
    void stop();

  private:
    std::vector<pid_t> pids_;
};

class DeafConnections
{
  public:
    DeafConnections() = default;
    ~DeafConnections() { stop(); }
    DeafConnections(const DeafConnections &) = delete;
    DeafConnections &operator=(const DeafConnections &) = delete;
    // One process holding conns connections to socket; on each it sends
    // packets (encoded messages, in order) without waiting, then reads
    // nothing. Returns once every packet that the socket took is sent:
    // empty, or why not.
    std::string start(const std::string &socket, int conns, const std::vector<std::vector<uint8_t>> &packets,
                      Abuser who);
    // Kills the process: its connections close with it.
    void stop();
    // Connections it made, and packets the sockets took, at start.
    int connected() const { return connected_; }
    long sent() const { return sent_; }

  private:
    pid_t pid_ = -1;
    int connected_ = 0;
    long sent_ = 0;
};

// The resident memory of process pid now, and the most it ever had, in
// bytes (0 when it cannot be read).
long resident_bytes(pid_t pid);
long peak_resident_bytes(pid_t pid);

} // namespace qxtest
