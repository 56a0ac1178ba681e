// SPDX-License-Identifier: MIT
// Notification dispatcher: ordering of jobs through the one queue, the
// worker pool and its limit, a full queue, and the shutdown, including
// from inside a callback and racing with posters.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qxapi_internal.h"
#include "testutil.h"

using namespace std::chrono_literals;
using qxtest::count_fds;
using qxtest::count_library_threads;
using qxtest::StderrCapture;
using qxtest::wait_until;

namespace
{

constexpr auto kPatience = 20s;

// What the owner's release leaves behind; outlives the owner.
struct ReleaseLog {
    std::atomic<int> runs{0};
    pthread_t thread{};
};

// Stands in for the client context: embeds the dispatcher and its counter
// and is freed by its own release, so a worker that touched the context
// after dropping its reference would be caught by AddressSanitizer.
struct Owner {
    qx_refcnt refc;
    qxntfctx nctx;
    ReleaseLog *log;
};

void release_owner(void *up)
{
    Owner *o = static_cast<Owner *>(up);
    ReleaseLog *log = o->log;
    qxntf_finalize(&o->nctx);
    qx_refcnt_destroy(&o->refc);
    free(o);
    log->thread = pthread_self();
    log->runs.fetch_add(1);
}

// A one-way signal that counts how often it was raised.
class Flag
{
  public:
    // Notifies under the lock: a waiter may destroy the flag as soon as it
    // has seen the raise.
    void raise()
    {
        std::lock_guard<std::mutex> lk(m_);
        ++raised_;
        cv_.notify_all();
    }
    bool wait(int n = 1)
    {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kPatience, [&] { return raised_ >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lk(m_);
        return raised_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int raised_ = 0;
};

void raise_flag(void *up)
{
    static_cast<Flag *>(up)->raise();
}

struct Delivery {
    std::string table;
    int index;
    std::string field;
    int tag;
};

// Records every callback; while its gate is closed, callbacks stay inside.
class Sink
{
  public:
    void deliver(const char *table, int index, const char *field, int tag)
    {
        std::unique_lock<std::mutex> lk(m_);
        got_.push_back({table, index, field, tag});
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
    }
    void close_gate()
    {
        std::lock_guard<std::mutex> lk(m_);
        open_ = false;
    }
    void open_gate()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kPatience, [&] { return got_.size() >= n; });
    }
    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> lk(m_);
        return got_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivery> got_;
    bool open_ = true;
};

// The user pointer of a callback change: which change a delivery saw.
struct Tag {
    Sink *sink;
    int id;
};

void sink_cb(const char *table, int index, const char *field, void *up)
{
    Tag *tag = static_cast<Tag *>(up);
    tag->sink->deliver(table, index, field, tag->id);
}

// Lines written to standard error, without their newlines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string perror_line(const char *msg, int err)
{
    return std::string(msg) + ": " + strerror(err);
}

// Makes pthread_create fail (EAGAIN) while alive: the default stack size
// becomes larger than the address space.
class FailThreadCreation
{
  public:
    FailThreadCreation()
    {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        size_t huge = sizeof(void *) == 4 ? size_t{0xF0000000u} : size_t{1} << (sizeof(size_t) * 8 - 2);
        pthread_attr_setstacksize(&attr, huge);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~FailThreadCreation()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    FailThreadCreation(const FailThreadCreation &) = delete;
    FailThreadCreation &operator=(const FailThreadCreation &) = delete;

  private:
    pthread_attr_t saved_;
};

// The count of the library's threads once every worker of an earlier owner
// has left.
int settled_thread_count()
{
    EXPECT_TRUE(qxtest::library_threads_gone(kPatience));
    return count_library_threads();
}

Owner *new_owner(ReleaseLog *log)
{
    Owner *o = static_cast<Owner *>(calloc(1, sizeof(Owner)));
    o->log = log;
    qx_refcnt_init(&o->refc, release_owner, o);
    EXPECT_EQ(qxntf_init(&o->nctx, &o->refc), 0);
    return o;
}

class Dispatcher : public ::testing::Test
{
  protected:
    // Baselines are taken here, so a test that captures standard error
    // starts its capture first.
    void start()
    {
        base_threads_ = settled_thread_count();
        base_fds_ = count_fds();
        owner_ = new_owner(&log_);
        ctx_ = &owner_->nctx;
    }

    int started() { return qx_atomic_adj(&ctx_->started, 0); }
    int available() { return qx_atomic_adj(&ctx_->available, 0); }
    int refs() { return qx_atomic_adj(&owner_->refc.cnt, 0); }

    // Posts a synchronisation point and waits until a worker has run it.
    bool sync_and_wait()
    {
        int before = synced_.count();
        return qxntf_sync(ctx_, raise_flag, &synced_) == 0 && synced_.wait(before + 1);
    }

    // Drops the creator's reference, as qx_destroy does after terminating.
    void release_handle()
    {
        Owner *o = owner_;
        owner_ = nullptr;
        ctx_ = nullptr;
        qx_refcnt_dec(&o->refc);
    }

    void expect_released_once()
    {
        EXPECT_TRUE(wait_until([&] { return log_.runs.load() >= 1; }, kPatience));
        EXPECT_TRUE(wait_until([&] { return count_library_threads() == base_threads_; }, kPatience));
        EXPECT_EQ(log_.runs.load(), 1);
        EXPECT_EQ(count_fds(), base_fds_);
    }

    void shut_down()
    {
        EXPECT_EQ(qxntf_terminate(ctx_), 0);
        release_handle();
        expect_released_once();
    }

    // Three workers, each held inside a callback of sink.
    void hold_three_workers(Sink &sink, Tag &tag)
    {
        sink.close_gate();
        ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, &tag), QX_OK);
        for (int i = 0; i < 3; ++i) {
            qxntf_int_ntf("t", i, "f", ctx_);
            ASSERT_TRUE(sink.wait_count(i + 1));
        }
        EXPECT_EQ(started(), 3);
        EXPECT_EQ(count_library_threads(), base_threads_ + 3);
    }

    // Posts notifications until the queue is full and one is lost; returns
    // how many were queued. Workers must all be held.
    int fill_queue(const StderrCapture &cap, const std::string &table, const std::string &field,
                   std::string *lost_line)
    {
        for (int i = 0; i < 100000; ++i) {
            qxntf_int_ntf(table.c_str(), 1000 + i, field.c_str(), ctx_);
            std::string text = cap.text();
            if (!text.empty()) {
                *lost_line = text;
                return i;
            }
        }
        ADD_FAILURE() << "the queue never filled";
        return -1;
    }

    ReleaseLog log_;
    Owner *owner_ = nullptr;
    qxntfctx *ctx_ = nullptr;
    int base_threads_ = 0;
    int base_fds_ = 0;
    Flag synced_;
};

// Many callback changes interleaved with notifications: each notification
// reaches the callback of the change posted last before it, whichever of
// the workers runs it; with no callback it is discarded.
TEST_F(Dispatcher, NotificationsUseTheCallbackChangePostedBeforeThem)
{
    constexpr int kRounds = 40;
    Sink sink;
    std::vector<Tag> tags(kRounds);
    start();

    qxntf_int_ntf("t", -1, "before any callback", ctx_);
    for (int k = 0; k < kRounds; ++k) {
        tags[k] = {&sink, k};
        ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, &tags[k]), QX_OK);
        qxntf_int_ntf("t", k, "f", ctx_);
        qxntf_int_ntf("t", k, "f", ctx_);
    }
    ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, nullptr, nullptr), QX_OK);
    qxntf_int_ntf("t", -2, "after the callback was removed", ctx_);
    ASSERT_TRUE(sync_and_wait());
    EXPECT_LE(started(), 3);

    // Only once every worker has left has every callback returned.
    shut_down();
    std::vector<Delivery> got = sink.deliveries();
    ASSERT_EQ(got.size(), size_t{2 * kRounds});
    std::vector<int> per_round(kRounds, 0);
    for (const Delivery &d : got) {
        ASSERT_GE(d.index, 0);
        ASSERT_LT(d.index, kRounds);
        EXPECT_EQ(d.tag, d.index) << "notification " << d.index << " used a stale callback change";
        ++per_round[d.index];
    }
    for (int k = 0; k < kRounds; ++k)
        EXPECT_EQ(per_round[k], 2) << "round " << k;
}

struct InForce {
    qxntfctx *ctx;
    qx_ntf_callback ntf;
    void *up;
    Flag ran;
};

void record_in_force(void *p)
{
    // Not under mtx: another worker holds it while it waits for a job. The
    // change was applied under mtx before this job was taken under it, and
    // the test posts no other change meanwhile.
    InForce *f = static_cast<InForce *>(p);
    f->ntf = f->ctx->ntf;
    f->up = f->ctx->up;
    f->ran.raise();
}

// A sync point posted after a callback change runs only once the change
// is in force; a sync point without a function is taken and does nothing.
TEST_F(Dispatcher, SyncPointRunsOnceEarlierChangesAreInForce)
{
    Sink sink;
    Tag tag{&sink, 7};
    start();

    struct Row {
        qx_ntf_callback ntf;
        void *up;
    } rows[] = {{sink_cb, &tag}, {nullptr, nullptr}, {sink_cb, &tag}};
    for (const Row &row : rows) {
        InForce f{ctx_, nullptr, nullptr, {}};
        ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, row.ntf, row.up), QX_OK);
        ASSERT_EQ(qxntf_sync(ctx_, nullptr, nullptr), QX_OK);
        ASSERT_EQ(qxntf_sync(ctx_, record_in_force, &f), QX_OK);
        ASSERT_TRUE(f.ran.wait());
        EXPECT_EQ(f.ntf, row.ntf);
        EXPECT_EQ(f.up, row.up);
    }
    qxntf_int_ntf("t", 1, "f", ctx_);
    ASSERT_TRUE(sink.wait_count(1));
    shut_down();
}

// With one worker waiting for a job, posts start no other: the pool grows
// only when no worker is free.
TEST_F(Dispatcher, FirstPostStartsOneWorkerAndAWaitingWorkerIsReused)
{
    start();
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(count_library_threads(), base_threads_);

    for (int i = 0; i < 5; ++i) {
        int before = synced_.count();
        ASSERT_EQ(qxntf_sync(ctx_, raise_flag, &synced_), QX_OK);
        EXPECT_EQ(started(), 1) << "post " << i;
        ASSERT_TRUE(synced_.wait(before + 1));
        // Nothing is queued, so a worker counted here waits for the next job.
        ASSERT_TRUE(wait_until([&] { return available() == 1; }, kPatience));
    }
    EXPECT_EQ(count_library_threads(), base_threads_ + 1);
    shut_down();
}

// Three workers inside callbacks: a fourth job starts no fourth worker and
// waits in the queue until one of them is free. Then, with all three
// waiting for a job, the shutdown makes each take one and leave.
TEST_F(Dispatcher, PoolStopsAtThreeAndWaitingWorkersLeaveAtTermination)
{
    Sink sink;
    Tag tag{&sink, 0};
    start();
    ASSERT_NO_FATAL_FAILURE(hold_three_workers(sink, tag));

    qxntf_int_ntf("t", 3, "f", ctx_);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.deliveries().size(), 3u);
    EXPECT_EQ(started(), 3);
    EXPECT_EQ(count_library_threads(), base_threads_ + 3);

    sink.open_gate();
    ASSERT_TRUE(sink.wait_count(4));
    ASSERT_TRUE(wait_until([&] { return available() == 3; }, kPatience));
    EXPECT_EQ(started(), 3);
    EXPECT_EQ(count_library_threads(), base_threads_ + 3);
    shut_down();
}

// Terminated while all three workers are inside callbacks and the handle
// is already gone: nothing is released until the last callback returns, the
// queued job is never taken, and the release runs once, on a worker.
TEST_F(Dispatcher, WorkersInsideCallbacksLeaveAfterThemAndTheLastReleases)
{
    Sink sink;
    Tag tag{&sink, 0};
    start();
    ASSERT_NO_FATAL_FAILURE(hold_three_workers(sink, tag));
    qxntf_int_ntf("t", 3, "f", ctx_);

    EXPECT_EQ(qxntf_terminate(ctx_), 0);
    release_handle();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log_.runs.load(), 0) << "released while workers were still inside callbacks";

    pthread_t me = pthread_self();
    sink.open_gate();
    expect_released_once();
    EXPECT_FALSE(pthread_equal(log_.thread, me));
    EXPECT_EQ(sink.deliveries().size(), 3u);
}

// With every worker held, notifications fill the queue and are then lost,
// each with one line naming it in full; a sync point posted meanwhile waits
// instead, and runs after everything queued before it.
TEST_F(Dispatcher, FullQueueLosesNotificationsButWaitingPostsWait)
{
    const std::string table(70, 'T');
    const std::string field(80, 'F');
    Sink sink;
    Tag tag{&sink, 0};
    std::string lost;
    StderrCapture cap;
    start();
    ASSERT_NO_FATAL_FAILURE(hold_three_workers(sink, tag));
    int queued = fill_queue(cap, table, field, &lost);
    ASSERT_GT(queued, 3);
    EXPECT_EQ(lost, "QXAPI - Lost notification " + table + "[" + std::to_string(1000 + queued) + "]." +
                        field + "\n");

    std::atomic<bool> returned{false};
    std::atomic<int> rc{-1};
    Flag ran;
    std::thread poster([&] {
        rc = qxntf_sync(ctx_, raise_flag, &ran);
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "a waiting post returned while the queue was full";

    sink.open_gate();
    poster.join();
    EXPECT_EQ(rc.load(), 0);
    ASSERT_TRUE(ran.wait());
    // Everything queued before the sync point has been taken by now.
    ASSERT_TRUE(sink.wait_count(3 + queued));
    shut_down();
    std::vector<Delivery> got = sink.deliveries();
    EXPECT_EQ(got.size(), size_t(3 + queued));
    for (const Delivery &d : got)
        EXPECT_NE(d.index, 1000 + queued) << "the lost notification was delivered";
    EXPECT_EQ(cap.text(), lost);
}

// Names reach the callback cut to their first 63 bytes.
TEST_F(Dispatcher, NamesAreCutTo63Bytes)
{
    struct Row {
        size_t table_len, field_len;
    } rows[] = {{0, 0}, {1, 62}, {63, 63}, {64, 65}, {200, 1}, {4096, 64}};
    Sink sink;
    Tag tag{&sink, 0};
    start();
    ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, &tag), QX_OK);
    int n = 0;
    for (const Row &row : rows) {
        qxntf_int_ntf(std::string(row.table_len, 'a').c_str(), n++, std::string(row.field_len, 'b').c_str(),
                      ctx_);
    }
    ASSERT_TRUE(sink.wait_count(n));
    std::vector<Delivery> got = sink.deliveries();
    for (const Delivery &d : got) {
        ASSERT_GE(d.index, 0);
        ASSERT_LT(d.index, n);
        const Row &row = rows[d.index];
        EXPECT_EQ(d.table, std::string(std::min<size_t>(row.table_len, 63), 'a')) << "row " << d.index;
        EXPECT_EQ(d.field, std::string(std::min<size_t>(row.field_len, 63), 'b')) << "row " << d.index;
    }
    shut_down();
}

// Terminating a dispatcher that never started a worker starts none and
// drops one reference; every later post fails with a bad descriptor and no
// notification is reported lost. Descriptors opened after the termination
// (which may reuse numbers) are neither written nor closed by it.
// A post after the end is no fault of the caller's: the engine still takes
// notifications off the connection while the handle goes. It fails, with
// no line: "Ntf pipe write error" is kept for a queue that is not shut.
TEST_F(Dispatcher, PostAfterTerminateFailsWithBadDescriptorWithoutALine)
{
    StderrCapture cap;
    start();
    int before = refs();
    EXPECT_EQ(qxntf_terminate(ctx_), 0);
    EXPECT_EQ(refs(), before - 1);

    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, other), 0);
    qxntf_int_ntf("t", 1, "f", ctx_);
    EXPECT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, nullptr), QX_UNKNOWN_ERROR);
    EXPECT_EQ(int(qxntf_sync(ctx_, raise_flag, &synced_)), EBADF);
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(count_library_threads(), base_threads_);
    EXPECT_EQ(log_.runs.load(), 0);
    EXPECT_EQ(cap.text(), "");

    release_handle();
    ASSERT_TRUE(wait_until([&] { return log_.runs.load() >= 1; }, kPatience));
    for (int fd : other) {
        char byte;
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the dispatcher";
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
        close(fd);
    }
    expect_released_once();
    EXPECT_EQ(synced_.count(), 0);
}

struct Terminator {
    Owner *owner;
    std::atomic<int> entered{0};
    Flag go;
    Flag hold;
    std::atomic<bool> returned{false};
};

// Notification 0 stops the dispatcher and drops the handle, as qx_destroy
// from inside a callback does; the others just stay inside until released.
void terminating_cb(const char *, int index, const char *, void *up)
{
    Terminator *t = static_cast<Terminator *>(up);
    t->entered.fetch_add(1);
    if (index == 0) {
        t->go.wait();
        qxntf_terminate(&t->owner->nctx);
        qx_refcnt_dec(&t->owner->refc);
        t->returned = true;
    } else {
        t->hold.wait();
    }
}

// The termination is called from a callback while the queue is full and
// the other workers are busy: it returns, and all workers still leave.
TEST_F(Dispatcher, TerminateFromInsideACallbackDoesNotHang)
{
    Terminator term;
    std::string lost;
    {
        StderrCapture cap;
        start();
        term.owner = owner_;
        ASSERT_EQ(qxntf_set_subscribe_cb(ctx_, terminating_cb, &term), QX_OK);
        for (int i = 0; i < 3; ++i) {
            qxntf_int_ntf("t", i, "f", ctx_);
            ASSERT_TRUE(wait_until([&] { return term.entered.load() == i + 1; }, kPatience));
        }
        ASSERT_GT(fill_queue(cap, "t", "f", &lost), 3);

        // The callback takes over the handle's reference.
        owner_ = nullptr;
        ctx_ = nullptr;
        pthread_t me = pthread_self();
        term.go.raise();
        EXPECT_TRUE(wait_until([&] { return term.returned.load(); }, kPatience))
            << "qxntf_terminate blocked inside a callback";
        term.hold.raise();
        expect_released_once();
        EXPECT_FALSE(pthread_equal(log_.thread, me));
        EXPECT_EQ(term.entered.load(), 3);
    }
}

struct Blocker {
    Flag entered;
    Flag release;
};

void block_in_sync(void *up)
{
    Blocker *b = static_cast<Blocker *>(up);
    b->entered.raise();
    b->release.wait();
}

// A thread that cannot be created leaves the count and the reference as
// they were; the jobs are still queued, a callback change included, and
// taken by the worker that exists once it is free.
TEST_F(Dispatcher, FailedThreadCreationKeepsTheJobsForAnExistingWorker)
{
    Sink sink;
    Tag tag{&sink, 5};
    Blocker blocker;
    StderrCapture cap;
    start();
    // One post, so exactly one worker; it stays busy inside the sync point.
    ASSERT_EQ(qxntf_sync(ctx_, block_in_sync, &blocker), QX_OK);
    ASSERT_TRUE(blocker.entered.wait());
    int before = refs();
    {
        FailThreadCreation fail;
        EXPECT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, &tag), QX_OK);
        qxntf_int_ntf("t", 1, "f", ctx_);
    }
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(refs(), before);
    std::string spawn = perror_line("Failed to spawn notification thread", EAGAIN);
    EXPECT_EQ(lines_of(cap.text()), std::vector<std::string>({spawn, spawn}));

    blocker.release.raise();
    ASSERT_TRUE(sink.wait_count(1));
    EXPECT_EQ(sink.deliveries()[0].index, 1);
    EXPECT_EQ(sink.deliveries()[0].tag, 5);
    EXPECT_EQ(count_library_threads(), base_threads_ + 1);
    shut_down();
}

// With no worker and none to be had, a callback change or a sync point
// fails at once and is not queued, instead of waiting for ever; a
// notification is still queued. The next post that can start a worker does.
TEST_F(Dispatcher, WaitingPostFailsWhenNoWorkerCanBeStarted)
{
    Sink sink;
    Tag tag{&sink, 0};
    Flag never;
    std::string text;
    {
        StderrCapture cap;
        start();
        int before = refs();
        {
            FailThreadCreation fail;
            EXPECT_EQ(qxntf_set_subscribe_cb(ctx_, sink_cb, &tag), QX_UNKNOWN_ERROR);
            EXPECT_EQ(int(qxntf_sync(ctx_, raise_flag, &never)), EAGAIN);
            qxntf_int_ntf("t", 1, "f", ctx_);
        }
        EXPECT_EQ(started(), 0);
        EXPECT_EQ(refs(), before);
        EXPECT_EQ(count_library_threads(), base_threads_);
        text = cap.text();

        ASSERT_TRUE(sync_and_wait());
        EXPECT_EQ(started(), 1);
        shut_down();
    }
    std::string spawn = perror_line("Failed to spawn notification thread", EAGAIN);
    EXPECT_EQ(lines_of(text), std::vector<std::string>({spawn, spawn, spawn}));
    EXPECT_EQ(never.count(), 0);
    // The refused callback change never took effect.
    EXPECT_TRUE(sink.deliveries().empty());
}

void count_cb(const char *, int, const char *, void *up)
{
    static_cast<std::atomic<int> *>(up)->fetch_add(1);
}

// A poster (holding its own reference, as the engine thread does) keeps
// posting while the dispatcher is terminated at varying moments: its post
// fails cleanly with a closed descriptor or a broken pipe, every worker,
// including one it starts during the termination, leaves, and the owner
// is released once.
TEST_F(Dispatcher, PostsRacingTerminationFailCleanly)
{
    constexpr int kRounds = 100;
    std::atomic<int> calls{0};
    std::string text;
    {
        StderrCapture cap;
        int threads = settled_thread_count();
        int fds = count_fds();
        for (int round = 0; round < kRounds; ++round) {
            ReleaseLog log;
            Owner *o = new_owner(&log);
            qxntfctx *ctx = &o->nctx;
            if (round % 2 == 0) {
                ASSERT_EQ(qxntf_set_subscribe_cb(ctx, count_cb, &calls), QX_OK);
            }

            std::atomic<int> posts{0};
            std::atomic<int> rc{0};
            qx_refcnt_inc(&o->refc);
            std::thread poster([&] {
                for (int i = 0;; ++i) {
                    qxntf_int_ntf("t", i, "f", ctx);
                    int r = qxntf_sync(ctx, nullptr, nullptr);
                    posts.fetch_add(1);
                    if (r != 0) {
                        rc = r;
                        break;
                    }
                }
                qx_refcnt_dec(&o->refc);
            });
            ASSERT_TRUE(wait_until([&] { return posts.load() >= round % 4; }, kPatience));
            EXPECT_EQ(qxntf_terminate(ctx), 0);
            qx_refcnt_dec(&o->refc);
            poster.join();

            EXPECT_TRUE(rc.load() == EBADF || rc.load() == EPIPE) << "round " << round << ": " << rc.load();
            ASSERT_TRUE(wait_until([&] { return log.runs.load() >= 1; }, kPatience)) << "round " << round;
            ASSERT_TRUE(wait_until([&] { return count_library_threads() == threads; }, kPatience))
                << "round " << round;
            EXPECT_EQ(log.runs.load(), 1);
        }
        EXPECT_EQ(count_fds(), fds);
        text = cap.text();
    }
    for (const std::string &line : lines_of(text)) {
        // Posts that lose the race with the end fail without a line.
        bool known = line.rfind("QXAPI - Lost notification t[", 0) == 0;
        EXPECT_TRUE(known) << line;
    }
}

} // namespace
