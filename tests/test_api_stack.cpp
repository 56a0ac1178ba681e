// SPDX-License-Identifier: MIT
// How much of its caller's stack a call needs: every kind of call, blocking
// and not, in both modes, on a thread with a 16 KiB stack (or the system's
// smallest, where that is larger), whose painted stack shows the deepest
// point the calls reached.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qxlib/qxapi.h"
#include "testdaemon.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace qxtest;
using StackBudget = DaemonTest;

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger, the runtimes' own
// interceptors run on the same stack, and ThreadSanitizer puts almost 1 MiB
// of its own into a thread's stack: a larger stack, and a bound that still
// tells the 32 KiB packet buffer a call once kept there.
constexpr size_t kStackBytes = 2 * 1024 * 1024;
constexpr size_t kBudgetBytes = 24 * 1024;
#else
constexpr size_t kStackBytes = 16 * 1024;
constexpr size_t kBudgetBytes = 8 * 1024; // the header's promise
#endif
constexpr unsigned char kPaint = 0xA7;

// A stack of at least kStackBytes below a guard page, painted, for one
// thread; after the thread has ended it tells how deep the thread went below
// a given address.
class PaintedStack
{
  public:
    PaintedStack()
    {
        long min = sysconf(_SC_THREAD_STACK_MIN);
        size_ = std::max(kStackBytes, min > 0 ? size_t(min) : size_t(0));
        page_ = size_t(sysconf(_SC_PAGESIZE));
        size_ = (size_ + page_ - 1) / page_ * page_;
        void *m = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        map_ = static_cast<unsigned char *>(m);
        // Going past the stack faults instead of writing over other memory.
        mprotect(map_, page_, PROT_NONE);
        memset(base(), kPaint, size_);
    }
    ~PaintedStack()
    {
        if (map_)
            munmap(map_, size_ + page_);
    }
    unsigned char *base() const { return map_ + page_; }
    size_t size() const { return size_; }
    bool ok() const { return map_ != nullptr; }

    // Bytes between from (an address on this stack) and the deepest byte
    // that was written.
    size_t depth_below(const void *from) const
    {
        const unsigned char *p = base();
        while (p < base() + size_ && *p == kPaint)
            ++p;
        return size_t(static_cast<const unsigned char *>(from) - p);
    }

  private:
    unsigned char *map_ = nullptr;
    size_t size_ = 0, page_ = 0;
};

struct Job {
    std::function<void()> body;
    const void *entry = nullptr;
};

void *run_thread(void *up)
{
    Job *run = static_cast<Job *>(up);
    volatile char here = 0;
    run->entry = const_cast<const char *>(&here);
    run->body();
    return nullptr;
}

// Runs body on a thread with the painted stack; false when the thread could
// not be started.
bool run_on(PaintedStack &stack, Job &run)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstack(&attr, stack.base(), stack.size()) != 0)
        return false;
    pthread_t t;
    int rc = pthread_create(&t, &attr, run_thread, &run);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    pthread_join(t, nullptr);
    return true;
}

// Waits for a completion; for loop mode, dispatches on this thread meanwhile.
struct Waiter {
    sem_t sem;
    Waiter() { sem_init(&sem, 0, 0); }
    ~Waiter() { sem_destroy(&sem); }
    static void done(qx_request *, void *up) { sem_post(&static_cast<Waiter *>(up)->sem); }
    void wait(void *h, bool loop)
    {
        if (!loop) {
            while (sem_wait(&sem) != 0) {
            }
            return;
        }
        while (sem_trywait(&sem) != 0) {
            pollfd p{qx_fd(h), POLLIN, 0};
            if (poll(&p, 1, 100) == 1)
                qx_dispatch(h);
        }
    }
};

} // namespace

TEST_F(StackBudget, EveryCallFitsInEightKiB)
{
    d().put("t", 1, "u", QX_uint32_TYPE, image(uint32_t(7)));
    d().put("t", 1, "s", QX_string_TYPE, text(std::string(4096, 's')));
    d().put("t", 1, "b", QX_bool_TYPE, {1});
    d().put("t", 1, "m", QX_enum_TYPE, text("a,b"), -1, 3);
    const std::string big(4096, 'x');
    int failures = 0;
    auto check = [&](qx_error e) {
        if (e != QX_OK)
            ++failures;
    };

    // The outputs are kept off the measured stack.
    uint32_t u;
    bool b;
    static char text[4100];
    int type;
    uint32_t maxlen;
    char name[16];
    Job run;
    run.body = [&] {
        // Blocking calls of every kind, the largest message among them.
        check(qx_get_uint(h, "t", 1, "u", &u));
        check(qx_get_bool(h, "t", 1, "b", &b));
        check(qx_get_string(h, "t", 1, "s", text, sizeof text));
        check(qx_set_string(h, "t", 1, "x", big.c_str()));
        check(qx_set_uint(h, "t", 1, "y", 3));
        check(qx_get_fieldinfo(h, "t", 1, "m", &type, &maxlen, text, sizeof text));
        check(qx_get_fieldinfo_byindex(h, "t", 1, 3, &type, &maxlen, name, sizeof name, text, sizeof text));
        check(qx_subscribe_cb(h, nullptr, nullptr));
        check(qx_subscribe(h, "t", true));
        check(qx_subscribe(h, "t", false));
        check(qx_lock_table(h, "t"));
        check(qx_unlock_table(h, "t"));
        check(qx_error_cb(h, nullptr, nullptr));

        // The same kinds without waiting, in both modes, then as one batch.
        for (bool loop : {false, true}) {
            qx_options o;
            qx_options_init(&o);
            o.socket_path = d().path().c_str();
            o.loop = loop;
            void *lh = qx_open(&o);
            if (!lh) {
                ++failures;
                continue;
            }
            Waiter w;
            std::vector<qx_request> reqs = {
                {.kind = QX_REQUEST_GET,
                 .type = QX_uint32_TYPE,
                 .table = "t",
                 .index = 1,
                 .field = "u",
                 .buf = &u},
                {.kind = QX_REQUEST_GET,
                 .type = QX_string_TYPE,
                 .table = "t",
                 .index = 1,
                 .field = "s",
                 .buf = text,
                 .buflen = sizeof text},
                {.kind = QX_REQUEST_SET,
                 .type = QX_string_TYPE,
                 .table = "t",
                 .index = 1,
                 .field = "x",
                 .value = big.c_str()},
                {.kind = QX_REQUEST_FIELDINFO,
                 .table = "t",
                 .index = 1,
                 .field = "m",
                 .info_type = &type,
                 .info_maxlen = &maxlen},
                {.kind = QX_REQUEST_FIELDINFO_BYINDEX,
                 .table = "t",
                 .index = 1,
                 .field_index = 3,
                 .info_type = &type,
                 .info_maxlen = &maxlen,
                 .info_name = name,
                 .info_namelen = sizeof name},
                {.kind = QX_REQUEST_SUBSCRIBE, .table = "t"},
                {.kind = QX_REQUEST_UNSUBSCRIBE, .table = "t"},
                {.kind = QX_REQUEST_LOCK, .table = "t"},
                {.kind = QX_REQUEST_UNLOCK, .table = "t"},
            };
            for (qx_request &r : reqs) {
                r.done = Waiter::done;
                r.up = &w;
                check(qx_submit(lh, &r));
                w.wait(lh, loop);
                check(r.result);
            }
            check(qx_batch(lh, reqs.data(), reqs.size()));
            for (size_t i = 0; i < reqs.size(); ++i)
                w.wait(lh, loop); // the batch ran their done too
            // Destroy with one in flight: it runs the completion here.
            d().set_handler([](const Received &) { return Reply::hold(); });
            check(qx_submit(lh, &reqs[0]));
            while (d().held_count() == 0)
                usleep(1000);
            qx_destroy(lh);
            w.wait(lh, false);
            d().set_handler(nullptr);
            d().release_held(false);
        }
    };

    PaintedStack stack;
    ASSERT_TRUE(stack.ok());
    ASSERT_TRUE(run_on(stack, run)) << "no thread with a stack of " << stack.size() << " bytes";
    EXPECT_EQ(failures, 0);
    size_t depth = stack.depth_below(run.entry);
    EXPECT_LE(depth, kBudgetBytes) << "stack " << stack.size() << " bytes";
    RecordProperty("stack_depth_bytes", int(depth));
    printf("deepest point: %zu bytes below the thread's entry, on a %zu-byte stack\n", depth, stack.size());
}
