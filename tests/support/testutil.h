/* SPDX-License-Identifier: MIT */
// Small helpers shared by the test suites, the fuzz targets and the
// benchmarks: private socket directories, whole files, counts of the
// process's descriptors and threads, stderr capture. Free of GoogleTest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxtest
{

// A fresh directory under /tmp, removed with its contents on destruction.
// Paths stay short: a socket path must fit in 107 bytes.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The most a socket address holds of a path: a longer one is refused by
// the client, never cut.
constexpr std::size_t kMaxSocketPath = 107;

// A path in dir of exactly length bytes (at least kMaxSocketPath): every
// such path begins with the one of kMaxSocketPath bytes, the socket a
// client that cut the longer ones would reach.
std::string socket_path_of_length(const TempDir &dir, std::size_t length);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Hex dump ("0A 1B"), for readable failure messages.
std::string hex(const std::vector<uint8_t> &bytes);

// True when the binary runs under an emulator or valgrind (or
// QX_ROBUST_SLOW is set), where the same work takes many times longer.
bool slow_machine();

// True under valgrind, which runs one thread at a time: many threads there
// only queue behind each other.
bool under_valgrind();

// Open descriptors and threads of this process, read from /proc/self.
int count_fds();
int count_threads();

// Threads of the library, told by their names ("qx-" and, with name, exactly
// "qx-" + name), read from /proc/self/task. Unlike count_threads it needs no
// baseline: a sanitizer starts helper threads of its own, and a thread that
// was joined can still be listed for a moment (under qemu-user above all).
int count_library_threads(const char *name = nullptr);

// Waits until no thread of the library is left. The last thread of a handle,
// engine or dispatcher releases its descriptors and memory before it leaves,
// so once none is left, counts of descriptors and memory are steady: read a
// baseline after this, and compare with it after this again.
bool library_threads_gone(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Polls cond every few milliseconds until it holds or timeout passes;
// returns whether it held. For waiting on background threads, never for
// asserting speed.
bool wait_until(const std::function<bool()> &cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Renames onto one name in a directory, as each save of qxd's state file
// ends with one, counted through inotify so that none is missed however
// short. The kernel merges an event into the last one unread when they are
// alike, cookie or not; the creation of the next temporary comes between
// two renames and keeps them apart.
class RenameWatch
{
  public:
    RenameWatch(const std::string &dir, const std::string &name);
    ~RenameWatch();
    RenameWatch(const RenameWatch &) = delete;
    RenameWatch &operator=(const RenameWatch &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The renames seen so far, after waiting up to wait for one more.
    int count(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  private:
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
};

// Redirects standard error (descriptor 2) into a file while alive; text()
// returns what was written so far.
class StderrCapture
{
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text() const;

  private:
    int saved_fd_;
    std::string path_;
};

} // namespace qxtest
