/* SPDX-License-Identifier: MIT */
// Waiting, for the commands that wait (watch, lock): for SIGINT or SIGTERM,
// a notification, the loss or the return of the daemon, or a deadline. The
// library's threads hand their events over through a queue and a wake-up
// pipe; the signals come through a signalfd.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxctl
{

// Sets up the wake-up pipe and blocks SIGINT and SIGTERM, which then end a
// wait instead of the process. Called before the library starts a thread.
// false on failure, its reason printed.
bool setup_waiting();

// What the library's threads hand over, in the order they did.
struct Event {
    enum Kind { notification, daemon_lost, daemon_back };
    Kind kind = notification;
    // notification: what changed.
    std::string table;
    unsigned row = 0;
    std::string field;
    // daemon_back: the tables subscribed again and those the daemon refused.
    std::vector<std::string> resubscribed;
    std::vector<std::string> refused;
    // daemon_back: the first connection of a watch started before qxd.
    bool first = false;
};

// Notifications that may wait to be shown; one that finds the queue full
// is dropped and counted (take_dropped), so that a daemon sending faster
// than qxctl can read the values costs no more than this.
constexpr std::size_t max_queued_notifications = 1000;

// For the client's callables, on the library's threads: queue a
// notification or another event, or tell of the daemon's loss for good (a
// client that does not reconnect), and wake the waiting thread.
void post_notification(std::string_view table, unsigned row, std::string_view field);
void post_event(Event e);
void post_lost();
// n notifications that the library dropped before they reached the queue.
void post_dropped(unsigned long n);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// seconds from now; no deadline for a negative number.
Deadline deadline_after(double seconds);
// Whether the deadline (if any) has passed.
bool passed(const Deadline &deadline);

enum class Woke { signal, timeout, event, lost };

// Waits until a signal, an event or the loss of the daemon, or until the
// deadline (if any) passes. A signal and then the deadline come first,
// however many events wait: a flood of notifications delays neither.
Woke wait_for(const Deadline &deadline);

// The oldest queued event; wait_for has said there is one.
Event take_event();

// Notifications dropped since the last call, for a full queue (this one or
// the library's).
unsigned long take_dropped();

} // namespace qxctl
