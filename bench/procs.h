/* SPDX-License-Identifier: MIT */
// The bench's processes: its work directory, the figures of its own
// process, and (from tests/support) the daemons it starts as children on
// private sockets there, which end with the bench even when it dies.
#pragma once

#include <string>

#include "child_process.h"
#include "testutil.h"

namespace qxbench
{

using qxtest::ChildProcess;
using qxtest::connect_unix;
using qxtest::count_fds;
using qxtest::count_threads;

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

// Resident memory of this process, from /proc/self.
long rss_bytes();

} // namespace qxbench
