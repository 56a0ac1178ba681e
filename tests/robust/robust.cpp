// SPDX-License-Identifier: MIT
#include "robust.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without the header, slow_machine() relies on QX_ROBUST_SLOW and QX_UNDER_EMULATOR alone.
#define RUNNING_ON_VALGRIND 0
#endif

namespace qxrobust
{

namespace
{
// ThreadSanitizer starts a helper thread of its own with the process's first
// thread; starting one here puts it into every count a test takes.
const bool helper_threads_started = [] {
    std::thread([] {}).join();
    return true;
}();
} // namespace

void report(const std::string &tried, const std::string &checked)
{
    // Null while no test is running, which gives the name "?".
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t ? std::string(t->test_suite_name()) + "." + t->name() : "?";
    // One write, so lines of tests that share the log never interleave.
    std::string line = "ROBUST|" + name + "|" + tried + "|" + checked + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

bool slow_machine()
{
    // Evaluated once, on the first call; later changes to the environment have no effect.
    static const bool slow = [] {
        if (RUNNING_ON_VALGRIND || getenv("QX_ROBUST_SLOW"))
            return true;
#if defined(QX_UNDER_EMULATOR)
        return true;
#else
        return false;
#endif
    }();
    return slow;
}

int scaled(int n, int slow_divisor)
{
    if (!slow_machine())
        return n;
    // On a slow machine scaled(600, 4) gives 150, while 3 / 8 truncates to 0 and is raised to 1.
    int s = n / slow_divisor;
    return s < 1 ? 1 : s;
}

NtfCounter::~NtfCounter()
{
    while (inside.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void NtfCounter::cb(const char *table, int index, const char *field, void *up)
{
    NtfCounter *c = static_cast<NtfCounter *>(up);
    // Raised before anything else in c is touched and lowered as the last access, since the
    // destructor may finish as soon as it reads 0.
    c->inside.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(c->mu);
        ++c->seen[std::make_tuple(std::string(table), index, std::string(field))];
    }
    // Follows the map update, so a thread that sees the new total also finds the entry in seen.
    c->total.fetch_add(1);
    c->inside.fetch_sub(1);
}

int NtfCounter::count(const std::string &table, int index, const std::string &field)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = seen.find(std::make_tuple(table, index, field));
    return it == seen.end() ? 0 : it->second;
}

Gate::~Gate()
{
    // Callbacks held at the gate raise calls only once it opens, so waiting first would never end.
    release();
    while (calls.load() != entered.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The last callback's unlock comes before this lock.
    std::lock_guard<std::mutex> l(mu);
}

void Gate::cb(const char *, int, const char *, void *up)
{
    Gate *g = static_cast<Gate *>(up);
    g->entered.fetch_add(1);
    std::unique_lock<std::mutex> l(g->mu);
    // The predicate absorbs spurious wakeups and lets callbacks that arrive after release()
    // straight through.
    g->cv.wait(l, [&] { return g->open; });
    g->calls.fetch_add(1);
}

void Gate::release()
{
    {
        std::lock_guard<std::mutex> l(mu);
        // Set under mu so that a callback between testing open and going to sleep cannot miss the
        // notification.
        open = true;
    }
    cv.notify_all();
}

int count_lines(const std::string &text, const std::string &needle)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // A line with several matches counts once.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

} // namespace qxrobust
