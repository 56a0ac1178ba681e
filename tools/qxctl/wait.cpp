// SPDX-License-Identifier: MIT
#include "wait.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace qxctl
{

namespace
{

int wake_pipe[2] = {-1, -1};

// SIGINT and SIGTERM, blocked on every thread, come through here (see
// setup_waiting).
int signal_fd = -1;
// Sticky once one came: read by the waiting thread only.
bool got_signal = false;

// The client's callables write here only while the client is open, and it
// is closed before main returns.
struct Events {
    std::mutex mtx;
    std::deque<Event> queue;
    std::size_t notifications = 0; // of queue
    unsigned long dropped = 0;
    bool lost = false;
} events;

void wake()
{
    char b = 1;
    ssize_t r = write(wake_pipe[1], &b, 1);
    (void)r; // a full pipe already holds a wake-up
}

// Empties the pipe once poll has seen it readable.
void drain_wakeups()
{
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

std::optional<Woke> pending(const Deadline &deadline)
{
    signalfd_siginfo si;
    if (!got_signal && read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        got_signal = true;
    if (got_signal)
        return Woke::signal;
    if (passed(deadline))
        return Woke::timeout;
    std::lock_guard<std::mutex> g(events.mtx);
    if (!events.queue.empty())
        return Woke::event;
    if (events.lost)
        return Woke::lost;
    return std::nullopt;
}

} // namespace

// The signals are blocked, before the library starts any thread so that
// every one inherits the mask, and read from a signalfd: no handler runs on
// whichever thread the kernel picks, and no runtime that defers handlers
// stands in between (ThreadSanitizer's was seen to lose one that way).
bool setup_waiting()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 ||
        (signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
        std::perror("qxctl: cannot set up signal handling");
        return false;
    }
    return true;
}

void post_notification(std::string_view table, unsigned row, std::string_view field)
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        if (events.notifications >= max_queued_notifications) {
            ++events.dropped;
            return; // the waiting thread is awake already: the queue is full
        }
        Event e;
        e.table = table;
        e.row = row;
        e.field = field;
        events.queue.push_back(std::move(e));
        ++events.notifications;
    }
    wake();
}

void post_event(Event e)
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        if (e.kind == Event::notification)
            ++events.notifications;
        events.queue.push_back(std::move(e));
    }
    wake();
}

void post_lost()
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        events.lost = true;
    }
    wake();
}

void post_dropped(unsigned long n)
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        events.dropped += n;
    }
    wake();
}

Deadline deadline_after(double seconds)
{
    if (seconds < 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(seconds));
}

bool passed(const Deadline &deadline)
{
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

Woke wait_for(const Deadline &deadline)
{
    for (;;) {
        if (std::optional<Woke> why = pending(deadline))
            return *why;
        int tmo = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
            if (left < 0)
                left = 0;
            tmo = left > 60000 ? 60000 : static_cast<int>(left) + 1;
        }
        pollfd p[2] = {{wake_pipe[0], POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (poll(p, 2, tmo) > 0 && p[0].revents != 0)
            drain_wakeups();
    }
}

Event take_event()
{
    std::lock_guard<std::mutex> g(events.mtx);
    Event e = std::move(events.queue.front());
    events.queue.pop_front();
    if (e.kind == Event::notification)
        --events.notifications;
    return e;
}

unsigned long take_dropped()
{
    std::lock_guard<std::mutex> g(events.mtx);
    unsigned long n = events.dropped;
    events.dropped = 0;
    return n;
}

} // namespace qxctl
