/* SPDX-License-Identifier: MIT */
// Waiting, for the commands that wait (watch, lock): for SIGINT or SIGTERM,
// a notification, the loss of the daemon, or a deadline. The library's
// threads hand notifications and the loss over through a queue and a
// wake-up pipe, which the signal handler also writes to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qxctl
{

// Sets up the wake-up pipe and the handlers of SIGINT and SIGTERM, which
// then end a wait instead of the process. false on failure, its reason
// printed.
bool setup_waiting();

struct Notification {
    std::string table;
    unsigned row;
    std::string field;
};

// For the client's callables, on the library's threads: queue a
// notification, or tell of the lost daemon, and wake the waiting thread.
void post_notification(std::string_view table, unsigned row, std::string_view field);
void post_lost();

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// seconds from now; no deadline for a negative number.
Deadline deadline_after(double seconds);

enum class Woke { signal, event, lost, timeout };

// Waits until a signal, a notification or the loss of the daemon, or until
// the deadline (if any) passes.
Woke wait_for(const Deadline &deadline);

// The oldest queued notification; wait_for has said there is one.
Notification take_notification();

} // namespace qxctl
