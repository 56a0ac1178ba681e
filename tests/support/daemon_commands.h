/* SPDX-License-Identifier: MIT */
// Work handed to a test daemon's thread, so that only that thread ever
// touches the daemon's sockets: another thread posts a function and waits
// until the daemon thread has run it. The daemon thread polls fd() among
// its sockets and calls run_pending() when it is readable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qxtest
{

class DaemonCommands
{
  public:
    DaemonCommands(); // throws std::runtime_error when it gets no pipe
    ~DaemonCommands();
    DaemonCommands(const DaemonCommands &) = delete;
    DaemonCommands &operator=(const DaemonCommands &) = delete;

    int fd() const { return wake_[0]; }

    // The daemon thread names itself before its first poll.
    void set_daemon_thread();
    // Runs fn on the daemon thread (at once when called there); returns once
    // it has run.
    void run(const std::function<void()> &fn);
    // Ends the daemon thread's poll without a command (say, to make it quit).
    void wake();
    // On the daemon thread: runs what was posted.
    void run_pending();

  private:
    int wake_[2] = {-1, -1};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id daemon_thread_;
    std::vector<std::function<void()>> cmds_;
    uint64_t posted_ = 0, done_ = 0;
};

// A poll timeout in milliseconds until the earliest `due` of items (-1 when
// there is none), rounded up so that the poll does not end just before it.
template <typename Items> int ms_until_first_due(const Items &items)
{
    int tmo = -1;
    auto now = std::chrono::steady_clock::now();
    for (const auto &item : items) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(item.due - now).count();
        int t = ms < 0 ? 0 : int(ms) + 1;
        if (tmo < 0 || t < tmo)
            tmo = t;
    }
    return tmo;
}

} // namespace qxtest
