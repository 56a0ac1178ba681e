/* SPDX-License-Identifier: MIT */
// Fault injection for the library's system and allocator calls, by
// link-time wrapping: a test binary linked with this archive and with
// -Wl,--wrap=NAME for every NAME below (see QX_FAULTINJECT_WRAP in
// tests/CMakeLists.txt) routes each of those calls through a wrapper that
// counts it and, when the test has asked for it, fails it instead of calling
// the real function.
//
// Only calls made on counted threads are counted or failed: every thread the
// library starts (its pthread_create goes through the wrapper, which marks
// the new thread) and every thread that calls count_this_thread(). So an
// in-process test daemon, which runs on a std::thread and calls the same
// functions, is never disturbed.
//
// Blocks handed out by the allocator wrappers are also tracked until they
// are freed, on every thread, so a test can see that the library gave back
// all the memory it took, in every build (not only under a sanitizer).
#pragma once

#include <cstddef>
#include <vector>

namespace qxfi
{

// alloc stands for malloc, calloc and realloc together: the compiler may
// turn one into another (realloc of a null pointer into malloc).
enum class Call {
    malloc,
    calloc,
    realloc,
    alloc,
    socketpair,
    socket,
    connect,
    pthread_create,
    sem_init,
    send,
    send_on, // sends on one descriptor only: see fail_send_on
    count_
};

const char *name(Call c);

// Fails the nth counted call of c from now on (1 = the next one), and the
// times - 1 after it (times 0: every call from the nth on), with err: errno
// for the functions that report through it, the result of pthread_create.
// Counters of c start again at 0.
void fail(Call c, int nth, int err, int times = 1);

// Fails the nth send on descriptor fd from now on, and the times - 1 after
// it, with err; up to four descriptors at once. calls(Call::send_on) and
// failed(Call::send_on) add up all of them. With then_fd, the first failure
// also makes every later send on then_fd fail with then_err: a fault that
// follows from another, such as a cancellation refused after its request
// could not be sent.
void fail_send_on(int fd, int nth, int err, int times = 1, int then_fd = -1, int then_err = 0);

// Descriptors returned on counted threads since the process started, in
// order: socket() gives one, socketpair() its two ends. Lets a test find
// the library's own sockets (its connection, its internal queues).
std::vector<int> created_fds(Call c);

// Disarms every plan and zeroes every counter.
void reset();

// Counted calls of c and how many of them were failed, since the last
// reset() or fail() of c.
int calls(Call c);
int failed(Call c);

// Marks the calling thread: its calls are counted from now on.
void count_this_thread();

// Blocks from the wrapped allocators not yet freed.
long live_blocks();

// Disarms everything when it goes out of scope.
struct Scope {
    Scope() { reset(); }
    ~Scope() { reset(); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

} // namespace qxfi
