// SPDX-License-Identifier: MIT
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Built without the valgrind header, under_valgrind() is false even inside valgrind;
// slow_machine() can then still be turned on through QX_ROBUST_SLOW.
#define RUNNING_ON_VALGRIND 0
#endif

namespace qxtest
{

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the six X's in place.
    char tmpl[] = "/tmp/qxt-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string socket_path_of_length(const TempDir &dir, std::size_t length)
{
    std::string p = dir.path() + "/";
    // Pads up to the shared 107-byte prefix first, then adds the excess. With a 15-byte directory,
    // p holds 16 bytes, so 91 c's follow; a length of 108 then adds a single x.
    p.append(kMaxSocketPath - p.size(), 'c');
    p.append(length - kMaxSocketPath, 'x');
    return p;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    // Two digits, a space and the terminating null.
    char tmp[4];
    for (uint8_t c : bytes) {
        snprintf(tmp, sizeof tmp, "%02X ", c);
        s += tmp;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

bool under_valgrind()
{
    return RUNNING_ON_VALGRIND;
}

bool slow_machine()
{
    // Worked out on the first call and kept, so a later change to the environment has no effect.
    // QX_ROBUST_SLOW counts as soon as it is set, whatever its value.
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

static int count_entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

int count_fds()
{
    // opendir holds one descriptor of its own while counting.
    return count_entries("/proc/self/fd") - 1;
}

int count_threads()
{
    return count_entries("/proc/self/task");
}

namespace
{

// The threads of this process by id, with their names. A listing taken
// while another thread leaves can miss a third one, so only two listings
// in a row that agree are taken as the truth.
std::vector<std::pair<std::string, std::string>> list_threads_once()
{
    std::vector<std::pair<std::string, std::string>> out;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        // A thread that left between the listing and the read has no name.
        if (std::getline(comm, line))
            out.emplace_back(e->d_name, line);
    }
    closedir(d);
    // readdir promises no order; sorting lets list_threads() compare two listings with ==.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::string, std::string>> list_threads()
{
    auto last = list_threads_once();
    for (;;) {
        auto now = list_threads_once();
        if (now == last)
            return now;
        last = std::move(now);
    }
}

} // namespace

int count_library_threads(const char *name)
{
    const std::string wanted = name ? std::string("qx-") + name : std::string("qx-");
    int n = 0;
    // With a name the match is exact; without one, rfind from position 0 is a prefix test. Linux
    // keeps 15 bytes of a thread name, so at most 12 can follow "qx-" for an exact match.
    for (const auto &t : list_threads())
        if (name ? t.second == wanted : t.second.rfind(wanted, 0) == 0)
            ++n;
    return n;
}

bool library_threads_gone(std::chrono::milliseconds timeout)
{
    return wait_until([] { return count_library_threads() == 0; }, timeout);
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout, and it gets another test after the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

StderrCapture::StderrCapture()
{
    char tmpl[] = "/tmp/qxt-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    // Text buffered before the capture must go to the old stderr, so flush before descriptor 2 is
    // switched.
    fflush(stderr);
    saved_fd_ = dup(2);
    dup2(fd, 2);
    // Descriptor 2 now keeps the file open. saved_fd_ stays open as long as the capture lives, so
    // descriptor counts to be compared should both be taken inside it or both outside.
    close(fd);
}

StderrCapture::~StderrCapture()
{
    // Flush while descriptor 2 is still the file, or captured text would spill onto the restored
    // stderr.
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    unlink(path_.c_str());
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    // Opening by path gives the reader its own offset, so reading from the start does not move the
    // position stderr writes at.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RenameWatch::RenameWatch(const std::string &dir, const std::string &name) : name_(name)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
        close(fd_);
        fd_ = -1;
    }
}

RenameWatch::~RenameWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

int RenameWatch::count(std::chrono::milliseconds wait)
{
    const int before = count_;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        // Drains all queued events, even when wait is 0; the non-blocking descriptor ends the loop
        // once the queue is empty.
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if ((e->mask & IN_MOVED_TO) && e->len && name_ == e->name)
                    ++count_;
                // Events vary in size: len covers the name with its null padding.
                p += sizeof(inotify_event) + e->len;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (count_ > before || left.count() <= 0)
            return count_;
        pollfd p{fd_, POLLIN, 0};
        // The cast drops part of a millisecond, so one is added to sleep past the end: 1.7 ms left
        // becomes 1, and poll waits up to 2. Events for other names also wake it; the loop then
        // waits out the remainder.
        poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
}

} // namespace qxtest
