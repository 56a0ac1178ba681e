/* SPDX-License-Identifier: MIT */
// Helpers shared by the robustness suites: elapsed times, a line per test
// for docs/robustness.md, notification counting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "testutil.h"

namespace qxrobust
{

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Prints one line that scripts/robustness-report collects from the test
// log: what the test tried (with its counts) and what it checked. The test's
// name, result and duration come from the log itself.
void report(const std::string &tried, const std::string &checked);

// Runs under an emulator or valgrind use smaller counts.
using qxtest::slow_machine;

// Scales a count for slow machines, never below 1.
int scaled(int n, int slow_divisor = 8);

// Counts notifications by (table, index, field) as a callback, and how many
// callbacks are running right now.
struct NtfCounter {
    std::mutex mu;
    std::map<std::tuple<std::string, int, std::string>, int> seen;
    std::atomic<int> total{0};
    std::atomic<int> inside{0};

    // Waits for the callbacks still running; reading their last write is
    // also what orders them before the memory goes (detached threads give
    // no other order that ThreadSanitizer could see).
    ~NtfCounter();
    static void cb(const char *table, int index, const char *field, void *up);
    int count(const std::string &table, int index, const std::string &field);
};

// A notification callback that holds its thread until opened.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    std::atomic<int> calls{0};

    // Opens the gate and waits for the callbacks inside it (see NtfCounter).
    ~Gate();
    static void cb(const char *table, int index, const char *field, void *up);
    void release();
};

// Lines of text that contain needle.
int count_lines(const std::string &text, const std::string &needle);

} // namespace qxrobust
