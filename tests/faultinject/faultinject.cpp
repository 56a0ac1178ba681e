// SPDX-License-Identifier: MIT
#include "faultinject.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_set>

extern "C" {
// Stands between the library and its system and allocator calls. Each __wrap_ function asks
// should_fail or send_should_fail for a verdict, then either reports the planned error or passes
// the call to its __real_ counterpart. The verdicts come from plans that fail() and fail_send_on()
// arm and reset() clears, all under plan_mtx. Only threads with the thread-local counted flag
// reach the plans, and __wrap_pthread_create sets it in new threads by way of counted_start. Live
// heap blocks are kept apart, in a set with its own mutex, whichever thread allocates or frees
// them.
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
void __real_free(void *p);
int __real_socketpair(int domain, int type, int protocol, int sv[2]);
int __real_socket(int domain, int type, int protocol);
int __real_connect(int fd, const struct sockaddr *addr, socklen_t len);
int __real_pthread_create(pthread_t *thr, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
int __real_sem_init(sem_t *sem, int pshared, unsigned int value);
ssize_t __real_send(int fd, const void *buf, size_t n, int flags);
}

namespace qxfi
{
namespace
{

// count_ must stay the last enumerator: its value is the number of kinds before it and sizes the
// arrays indexed by Call.
constexpr int kCalls = static_cast<int>(Call::count_);

// One fault with its counters. A disarmed plan still counts the calls it is given, which is how
// calls() works without a fault.
struct Plan {
    int fd = -1;      // send_on: the descriptor
    int then_fd = -1; // send_on: armed for good once this plan fails
    int then_err = 0;
    int nth = 0; // 0: disarmed
    int times = 1;
    int err = 0;
    int calls = 0;
    int failed = 0;
};

// Plain arrays and a mutex with a constant initialiser: the allocator
// wrappers may run before any constructor of this file has.
Plan plans[kCalls];
pthread_mutex_t plan_mtx = PTHREAD_MUTEX_INITIALIZER;
// Every thread starts with its own false, so an unmarked thread passes straight through to the
// real functions.
thread_local bool counted = false;

// Counts one call against p; true when it must fail, with *err set.
bool step(Plan &p, int *err)
{
    int n = ++p.calls;
    // With nth 3 and times 2, calls 3 and 4 fail and call 5 goes through again. With times 0 there
    // is no upper end.
    bool fail = p.nth > 0 && n >= p.nth && (p.times == 0 || n < p.nth + p.times);
    if (fail) {
        ++p.failed;
        *err = p.err;
    }
    return fail;
}

// Decides one call: true when it must fail, with *err set.
bool should_fail(Call c, int *err)
{
    if (!counted)
        return false;
    pthread_mutex_lock(&plan_mtx);
    bool fail = step(plans[static_cast<int>(c)], err);
    // An allocation counts against its own plan and against the shared alloc plan. step() stands
    // left of the || so that the second plan counts the call even if the first has already failed
    // it. If both fail, the error of the alloc plan wins.
    if (c == Call::malloc || c == Call::calloc || c == Call::realloc)
        fail = step(plans[static_cast<int>(Call::alloc)], err) || fail;
    pthread_mutex_unlock(&plan_mtx);
    return fail;
}

// Live blocks. The set allocates through operator new, which lives in the
// shared C++ runtime and so calls the real malloc, never these wrappers.
std::mutex &live_mtx()
{
    // Never deleted, so a free that runs while static objects are being destroyed at exit still
    // finds a usable mutex. The set below is kept for the same reason.
    static std::mutex *m = new std::mutex;
    return *m;
}
std::unordered_set<void *> &live()
{
    static auto *s = new std::unordered_set<void *>;
    return *s;
}

void track(void *p)
{
    if (!p)
        return;
    std::lock_guard<std::mutex> g(live_mtx());
    live().insert(p);
}

void untrack(void *p)
{
    if (!p)
        return;
    std::lock_guard<std::mutex> g(live_mtx());
    // Erasing an unknown pointer does nothing, so a block that was allocated past the wrappers can
    // still be freed through them.
    live().erase(p);
}

// Descriptors handed out, under plan_mtx.
std::vector<int> &created_sockets()
{
    // Entries are only appended. The system reuses descriptor numbers after a close, so one number
    // can appear more than once.
    static auto *v = new std::vector<int>;
    return *v;
}
std::vector<int> &created_pairs()
{
    static auto *v = new std::vector<int>;
    return *v;
}

// Takes the accessor and not the vector, so that the list is first built and then changed only
// under the lock.
void record(std::vector<int> &(*list)(), const int *fds, int n)
{
    if (!counted)
        return;
    pthread_mutex_lock(&plan_mtx);
    // The insert may allocate while plan_mtx is held. That must not come back through
    // __wrap_malloc, which would lock the same non-recursive mutex on a counted thread.
    list().insert(list().end(), fds, fds + n);
    pthread_mutex_unlock(&plan_mtx);
}

// Plans of fail_send_on, by descriptor; under plan_mtx.
constexpr int kFdPlans = 4;
Plan fd_plans[kFdPlans];

// Decides one send: the plan for every send, then the one for fd.
bool send_should_fail(int fd, int *err)
{
    if (!counted)
        return false;
    pthread_mutex_lock(&plan_mtx);
    bool fail = step(plans[static_cast<int>(Call::send)], err);
    int then_fd = -1, then_err = 0;
    for (Plan &on : fd_plans)
        if (on.nth > 0 && on.fd == fd) {
            bool f = step(on, err);
            // The totals over all descriptors are kept in the send_on entry, because each slot
            // counts only its own sends and loses its counters when it is armed anew.
            plans[static_cast<int>(Call::send_on)].calls++;
            if (f) {
                plans[static_cast<int>(Call::send_on)].failed++;
                // Only noted here and armed after the loop, so the new plan does not count the
                // send being decided.
                then_fd = on.then_fd;
                then_err = on.then_err;
            }
            fail = f || fail;
        }
    if (then_fd >= 0)
        for (Plan &p : fd_plans)
            if (p.nth == 0) {
                p = Plan{};
                p.fd = then_fd;
                // nth 1 with times 0 makes step() fail every call from the first on.
                p.nth = 1;
                p.times = 0;
                p.err = then_err;
                break;
            }
    pthread_mutex_unlock(&plan_mtx);
    return fail;
}

struct Start {
    void *(*fn)(void *);
    void *arg;
};

void *counted_start(void *in)
{
    // Copied to the stack first, because the block is freed before the thread function runs; that
    // function may end the thread without returning here.
    Start s = *static_cast<Start *>(in);
    __real_free(in);
    // Set before the thread function starts, so its very first call is already counted.
    counted = true;
    return s.fn(s.arg);
}

} // namespace

const char *name(Call c)
{
    // The order must follow enum Call, since the enumerator's value is the index.
    static const char *const names[kCalls] = {
        "malloc",  "calloc",         "realloc",  "allocation", "socketpair",          "socket",
        "connect", "pthread_create", "sem_init", "send",       "send on a descriptor"};
    return names[static_cast<int>(c)];
}

void fail(Call c, int nth, int err, int times)
{
    pthread_mutex_lock(&plan_mtx);
    Plan &p = plans[static_cast<int>(c)];
    p = Plan{};
    p.nth = nth;
    p.times = times;
    p.err = err;
    pthread_mutex_unlock(&plan_mtx);
}

void fail_send_on(int fd, int nth, int err, int times, int then_fd, int then_err)
{
    pthread_mutex_lock(&plan_mtx);
    Plan *slot = nullptr;
    // A slot that already holds fd wins over a free one, even if the free one comes first: with
    // slot 0 free and slot 1 holding fd 7, a new plan for 7 replaces slot 1.
    for (Plan &p : fd_plans)
        if (p.fd == fd || (!slot && p.nth == 0))
            slot = &p;
    if (!slot)
        abort(); // more descriptors than any test needs
    Plan &p = *slot;
    p = Plan{};
    p.fd = fd;
    p.nth = nth;
    p.times = times;
    p.err = err;
    p.then_fd = then_fd;
    p.then_err = then_err;
    pthread_mutex_unlock(&plan_mtx);
}

std::vector<int> created_fds(Call c)
{
    pthread_mutex_lock(&plan_mtx);
    // The result is a copy made under the lock, so threads may go on adding descriptors while the
    // caller reads it. Kinds that create no descriptors give an empty list.
    std::vector<int> v = c == Call::socket       ? created_sockets()
                         : c == Call::socketpair ? created_pairs()
                                                 : std::vector<int>{};
    pthread_mutex_unlock(&plan_mtx);
    return v;
}

void reset()
{
    pthread_mutex_lock(&plan_mtx);
    // Plans and counters only: the descriptor lists, the live blocks and the counted marks of
    // threads survive a reset.
    for (Plan &p : plans)
        p = Plan{};
    for (Plan &p : fd_plans)
        p = Plan{};
    pthread_mutex_unlock(&plan_mtx);
}

int calls(Call c)
{
    pthread_mutex_lock(&plan_mtx);
    int n = plans[static_cast<int>(c)].calls;
    pthread_mutex_unlock(&plan_mtx);
    return n;
}

int failed(Call c)
{
    pthread_mutex_lock(&plan_mtx);
    int n = plans[static_cast<int>(c)].failed;
    pthread_mutex_unlock(&plan_mtx);
    return n;
}

void count_this_thread()
{
    // Nothing clears the flag again, so it holds until the thread ends.
    counted = true;
}

long live_blocks()
{
    std::lock_guard<std::mutex> g(live_mtx());
    return static_cast<long>(live().size());
}

} // namespace qxfi

using qxfi::Call;

extern "C" {

void *__wrap_malloc(size_t n)
{
    int err = 0;
    if (qxfi::should_fail(Call::malloc, &err)) {
        errno = err;
        return nullptr;
    }
    void *p = __real_malloc(n);
    qxfi::track(p);
    return p;
}

void *__wrap_calloc(size_t n, size_t size)
{
    int err = 0;
    if (qxfi::should_fail(Call::calloc, &err)) {
        errno = err;
        return nullptr;
    }
    void *p = __real_calloc(n, size);
    qxfi::track(p);
    return p;
}

void *__wrap_realloc(void *old, size_t n)
{
    int err = 0;
    if (qxfi::should_fail(Call::realloc, &err)) {
        errno = err;
        return nullptr;
    }
    void *p = __real_realloc(old, n);
    // When a realloc fails for lack of memory, the old block stays allocated and must stay
    // tracked, so the entries are swapped only once there is a new block. A null old is ignored by
    // untrack.
    if (p) {
        qxfi::untrack(old);
        qxfi::track(p);
    }
    return p;
}

void __wrap_free(void *p)
{
    // Must come before the real free: once released, the address can be handed to another thread
    // and tracked there, and a late erase would remove that new entry.
    qxfi::untrack(p);
    __real_free(p);
}

int __wrap_socketpair(int domain, int type, int protocol, int sv[2])
{
    int err = 0;
    if (qxfi::should_fail(Call::socketpair, &err)) {
        errno = err;
        return -1;
    }
    int rc = __real_socketpair(domain, type, protocol, sv);
    // sv holds valid descriptors only after success.
    if (rc == 0)
        qxfi::record(qxfi::created_pairs, sv, 2);
    return rc;
}

int __wrap_socket(int domain, int type, int protocol)
{
    int err = 0;
    if (qxfi::should_fail(Call::socket, &err)) {
        errno = err;
        return -1;
    }
    int fd = __real_socket(domain, type, protocol);
    if (fd >= 0)
        qxfi::record(qxfi::created_sockets, &fd, 1);
    return fd;
}

int __wrap_connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    int err = 0;
    if (qxfi::should_fail(Call::connect, &err)) {
        errno = err;
        return -1;
    }
    return __real_connect(fd, addr, len);
}

int __wrap_pthread_create(pthread_t *thr, const pthread_attr_t *attr, void *(*fn)(void *), void *arg)
{
    int err = 0;
    // pthread_create reports its error as the return value and not through errno, so the planned
    // error is returned directly.
    if (qxfi::should_fail(Call::pthread_create, &err))
        return err;
    // Taken from the real malloc, so the wrapper's own block neither uses up a planned malloc
    // failure nor shows up in live_blocks().
    auto *s = static_cast<qxfi::Start *>(__real_malloc(sizeof(qxfi::Start)));
    if (!s)
        return EAGAIN;
    s->fn = fn;
    s->arg = arg;
    int rc = __real_pthread_create(thr, attr, qxfi::counted_start, s);
    // The new thread owns s and frees it in counted_start. If no thread was started, it has to be
    // freed here; after success it must not be touched.
    if (rc != 0)
        __real_free(s);
    return rc;
}

int __wrap_sem_init(sem_t *sem, int pshared, unsigned int value)
{
    int err = 0;
    if (qxfi::should_fail(Call::sem_init, &err)) {
        errno = err;
        return -1;
    }
    return __real_sem_init(sem, pshared, value);
}

ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags)
{
    int err = 0;
    // The verdict falls before the real send, so a failed send puts nothing on the socket.
    if (qxfi::send_should_fail(fd, &err)) {
        errno = err;
        return -1;
    }
    return __real_send(fd, buf, n, flags);
}

} // extern "C"
