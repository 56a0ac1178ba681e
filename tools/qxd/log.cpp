// SPDX-License-Identifier: MIT
#include "log.h"

#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qxd
{

namespace
{

using Clock = std::chrono::steady_clock;

LogOptions options;

// A topic's budget: a bucket of capacity lines, refilled at per_second.
struct Budget {
    const char *name; // for the count of lines held back
    double capacity;
    double per_second;
    double tokens;
    Clock::time_point filled{};
    unsigned long held = 0; // since the last count was written
    Clock::time_point held_since{};
    Level held_level = Level::info; // the most severe of them
};

// A burst of 64 lines passes (a test, an operator's script), then one a
// second; a refused connection is told once a second at most.
Budget budgets[] = {
    {"connection opened", 64, 1, 64}, {"connection closed", 64, 1, 64}, {"refused request", 64, 1, 64},
    {"access refused", 64, 1, 64},    {"connection refused", 1, 1, 1},
};
constexpr auto kReportEvery = std::chrono::seconds(1);

int syslog_priority(Level level)
{
    return level == Level::error ? LOG_ERR : level == Level::warning ? LOG_WARNING : LOG_INFO;
}

// "2026-05-01T12:34:56.789+02:00", the local time as RFC 3339 writes it.
void timestamp(char *out, size_t n)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    // Minutes east of UTC, within a day.
    int off = static_cast<int>(t.tm_gmtoff / 60 % 1440);
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(out, n, "%.20s.%03d%c%02d:%02d ", date, static_cast<int>(ts.tv_nsec / 1000000) % 1000, sign,
                  off / 60, off % 60);
}

void write_line(Level level, const char *text)
{
    if (options.syslog) {
        syslog(syslog_priority(level), "%s", text);
        return;
    }
    char stamp[48] = "";
    if (options.timestamps)
        timestamp(stamp, sizeof stamp);
    // One fprintf per line, so lines stay whole when stderr is shared.
    std::fprintf(stderr, "%sqxd: %s\n", stamp, text);
}

void vline(Level level, const char *fmt, va_list ap)
{
    if (options.quiet && level == Level::info)
        return;
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    write_line(level, buf);
}

bool take_token(Budget &b, Clock::time_point now)
{
    double secs = std::chrono::duration<double>(now - b.filled).count();
    b.filled = now;
    b.tokens = std::min(b.capacity, b.tokens + secs * b.per_second);
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

} // namespace

void configure_log(const LogOptions &opt)
{
    options = opt;
    if (opt.syslog)
        openlog("qxd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    Clock::time_point now = Clock::now();
    for (Budget &b : budgets)
        b.filled = now;
}

void error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline(Level::error, fmt, ap);
    va_end(ap);
}

void warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline(Level::warning, fmt, ap);
    va_end(ap);
}

void info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline(Level::info, fmt, ap);
    va_end(ap);
}

void limited(Topic topic, Level level, const char *fmt, ...)
{
    if (options.quiet && level == Level::info)
        return;
    Budget &b = budgets[static_cast<int>(topic)];
    Clock::time_point now = Clock::now();
    if (!take_token(b, now)) {
        if (b.held++ == 0)
            b.held_since = now;
        if (level < b.held_level)
            b.held_level = level;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vline(level, fmt, ap);
    va_end(ap);
}

Clock::time_point log_report_due()
{
    Clock::time_point due = Clock::time_point::max();
    for (const Budget &b : budgets)
        if (b.held > 0 && b.held_since + kReportEvery < due)
            due = b.held_since + kReportEvery;
    return due;
}

void report_held_back()
{
    Clock::time_point now = Clock::now();
    for (Budget &b : budgets) {
        if (b.held == 0 || now < b.held_since + kReportEvery)
            continue;
        char text[160];
        std::snprintf(text, sizeof text, "%lu more \"%s\" lines held back in the last %.0f s (rate limit)",
                      b.held, b.name, std::chrono::duration<double>(now - b.held_since).count());
        write_line(b.held_level, text);
        b.held = 0;
        b.held_level = Level::info;
    }
}

} // namespace qxd
