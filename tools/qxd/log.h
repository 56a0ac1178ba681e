/* SPDX-License-Identifier: MIT */
// qxd's log: one line per event, on standard error prefixed "qxd: " and a
// timestamp (unless turned off), or to syslog with the line's level.
// error() and warning() are always written; info() is silenced by --quiet.
//
// Lines that a client can cause at will (connections, refusals) are
// written through limited(), one budget per topic: a burst passes, then one
// line a second, and the lines held back are counted in one line each
// second, so that a client churning connections cannot fill the disk.
#pragma once

#include <chrono>

namespace qxd
{

struct LogOptions {
    bool quiet = false;     // info() lines are dropped
    bool syslog = false;    // to syslog (ident "qxd", facility daemon) instead of standard error
    bool timestamps = true; // standard error only: each line starts with the local time
};

void configure_log(const LogOptions &opt);

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

enum class Level { error, warning, info };

// The kinds of line that clients can repeat, each with its own budget.
enum class Topic { opened, closed, refused, access, cap };

void limited(Topic topic, Level level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// When the count of lines held back is due to be written (time_point::max()
// when none are held back); the server's loop wakes for it.
std::chrono::steady_clock::time_point log_report_due();
// Writes the counts that are due.
void report_held_back();

} // namespace qxd
