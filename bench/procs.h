/* SPDX-License-Identifier: MIT */
// The daemons the bench talks to: started as children on private sockets
// in a directory of the bench's own, stopped when the bench ends (or dies:
// each child asks the kernel to end it with its parent).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qxbench
{

// A fresh directory under /tmp (socket paths must stay short), removed
// with its contents on destruction.
class WorkDir
{
  public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class Child
{
  public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv[0] with its output in log; waits until socket_path takes
    // a sequenced-packet connection (stream when stream is set). False with
    // the reason on stderr.
    bool start(const std::vector<std::string> &argv, const std::string &log, const std::string &socket_path,
               bool stream = false);
    void stop();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// A connected sequenced-packet socket to path, or -1.
int connect_seqpacket(const std::string &path);

// Figures of this process from /proc/self.
int count_fds();
int count_threads();
long rss_bytes();

// Whether a program is on PATH.
bool on_path(const std::string &prog);

} // namespace qxbench
