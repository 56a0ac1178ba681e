// SPDX-License-Identifier: MIT
#include "daemon_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace qxtest
{

// Passes functions from other threads to one daemon thread through a queue under a mutex, with a
// non-blocking pipe that ends the daemon thread's poll. run() queues its function, takes the next
// number from posted_ and sleeps until done_ reaches it; run_pending() empties the pipe, takes the
// whole queue, runs it and raises done_.
DaemonCommands::DaemonCommands()
{
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("test daemon: pipe2 failed");
}

DaemonCommands::~DaemonCommands()
{
    close(wake_[0]);
    close(wake_[1]);
}

void DaemonCommands::set_daemon_thread()
{
    std::lock_guard<std::mutex> g(m_);
    daemon_thread_ = std::this_thread::get_id();
}

void DaemonCommands::run(const std::function<void()> &fn)
{
    std::unique_lock<std::mutex> g(m_);
    if (std::this_thread::get_id() == daemon_thread_) {
        g.unlock();
        fn();
        return;
    }
    cmds_.push_back(fn);
    uint64_t id = ++posted_;
    wake();
    cv_.wait(g, [&] { return done_ >= id; });
}

void DaemonCommands::wake()
{
    char c = 'c';
    (void)!write(wake_[1], &c, 1);
}

void DaemonCommands::run_pending()
{
    char buf[64];
    // Emptied before the queue is taken: a command posted after this leaves a fresh byte, so the
    // next poll wakes for it.
    while (read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::vector<std::function<void()>> cmds;
    {
        std::lock_guard<std::mutex> g(m_);
        cmds.swap(cmds_);
    }
    // Run without m_ held, so that other threads can go on posting meanwhile.
    for (auto &c : cmds)
        c();
    {
        std::lock_guard<std::mutex> g(m_);
        done_ += cmds.size();
    }
    cv_.notify_all();
}

} // namespace qxtest
