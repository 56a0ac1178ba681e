/* SPDX-License-Identifier: MIT */
// Saves of the state file on a thread of their own, so that a save of a
// large store never holds up the poll loop: the loop hands over a snapshot
// (cheap, see store.h), goes on serving, and learns of the end of the save
// through a descriptor it polls.
//
// A thread rather than a forked child: a fork would need as much memory
// again to be committed (refused on devices without overcommit, and
// impossible without an MMU), would copy every page the loop writes during
// the save, and its end would come as a signal to reap. The thread shares
// the snapshot's chunks and nothing else.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "statefile.h"
#include "store.h"

namespace qxd
{

class Saver
{
  public:
    explicit Saver(const StateFile &file) : file_(file) {}
    // Waits for a save in progress and ends the thread.
    ~Saver();
    Saver(const Saver &) = delete;
    Saver &operator=(const Saver &) = delete;

    // Starts the thread; false with err.
    bool start(std::string &err);
    // Readable once a save has ended.
    int done_fd() const { return pipe_[0]; }
    bool busy() const { return snapshot_.has_value(); }

    // Starts a save of the snapshot. Only while not busy.
    void begin(Snapshot s);
    // After done_fd became readable, or with wait at any time: whether the
    // save that ran has ended; if so its result (ok, or false with err),
    // and the snapshot is released on this thread.
    bool finish(bool wait, bool &ok, std::string &err);

  private:
    void run();

    const StateFile &file_;
    std::thread thread_;
    int pipe_[2] = {-1, -1};
    std::optional<Snapshot> snapshot_; // set while busy; read by the thread

    std::mutex mtx_;
    std::condition_variable cv_;
    bool requested_ = false; // a save to run
    bool ended_ = false;     // the save ran
    bool quit_ = false;
    bool ok_ = false;
    std::string err_;
};

} // namespace qxd
