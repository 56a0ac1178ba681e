// SPDX-License-Identifier: MIT
// Notification dispatcher: one datagram queue of fixed-size jobs and a
// lazily started pool of at most three workers that run the user's
// notification callback, ordered with callback changes and sync points.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlog.h"
#include "qxntf.h"
#include "qxthread.h"

namespace
{

enum ntf_thread_action : int32_t {
    NOOP = 0,
    NOTIFY = 1,
    MODIFY = 2,
    SYNC = 3,
};

struct ntf_notify {
    char table[64];
    int32_t index;
    char field[64];
};

struct ntf_modify {
    qx_ntf_callback ntf;
    void *up;
};

struct ntf_sync {
    void (*sync)(void *up);
    void *up;
};

// One job, sent as exactly one datagram and copied by value on both sides.
struct ntf_thread_request {
    ntf_thread_action action;
    union {
        ntf_notify notify;
        ntf_modify modify;
        ntf_sync sync;
    };
};

static_assert(sizeof(ntf_thread_action) == 4, "the action is a 32-bit field");
static_assert(sizeof(void *) != 4 || sizeof(ntf_thread_request) == 136,
              "a job is 136 bytes where pointers are 4 bytes");
static_assert(sizeof(void *) != 4 || offsetof(ntf_thread_request, notify) == 4,
              "the union starts right after the action");

constexpr int kMaxWorkers = sizeof(qxntfctx::nthr) / sizeof(pthread_t);
static_assert(kMaxWorkers == 3, "the pool's limit is the length of nthr");

bool is_done(const qxntfctx *nctxp)
{
    return __atomic_load_n(&nctxp->done, __ATOMIC_SEQ_CST);
}

void *qxntf_thread(void *arg)
{
    qxntfctx *nctxp = static_cast<qxntfctx *>(arg);

    // done is tested before counting as available: a worker created after
    // qxntf_terminate read `started` has no closing job of its own, and sees
    // done here, so it leaves without waiting for one.
    while (!is_done(nctxp)) {
        ntf_thread_request job;

        qx_atomic_adj(&nctxp->available, 1);
        pthread_mutex_lock(&nctxp->mtx);
        // MSG_TRUNC makes recv report the datagram's real length, so an
        // oversized one is refused instead of silently cut to a job.
        ssize_t n = recv(nctxp->pipe[0], &job, sizeof job, MSG_TRUNC);
        if (n != static_cast<ssize_t>(sizeof job)) {
            // A read end that qxntf_terminate shut down reads as 0 bytes:
            // that is the way out, not an error.
            if (n != 0 || !is_done(nctxp)) {
                if (n >= 0)
                    errno = EMSGSIZE;
                qx_log_perror("Ntf pipe read error");
            }
            job.action = NOOP;
        } else if (job.action == MODIFY) {
            nctxp->ntf = job.modify.ntf;
            nctxp->up = job.modify.up;
        }
        qx_ntf_callback ntf = nctxp->ntf;
        void *up = nctxp->up;
        pthread_mutex_unlock(&nctxp->mtx);
        qx_atomic_adj(&nctxp->available, -1);

        if (job.action == NOTIFY && ntf)
            ntf(job.notify.table, job.notify.index, job.notify.field, up);
        else if (job.action == SYNC && job.sync.sync)
            job.sync.sync(job.sync.up);
    }

    // May run the owner's release, which frees the memory holding *nctxp.
    qx_refcnt_dec(nctxp->refc);
    return nullptr;
}

// Starts at most one worker, and only when none is waiting for a job.
// 0, or the error of the failed thread creation.
int qxntf_start_thread_pool(qxntfctx *nctxp)
{
    if (qx_atomic_adj(&nctxp->available, 0) != 0)
        return 0;

    int ix = qx_atomic_adj(&nctxp->started, 0);
    for (;;) {
        if (ix >= kMaxWorkers || is_done(nctxp))
            return 0;
        int found = qx_atomic_cmpxchg(&nctxp->started, ix + 1, ix);
        if (found == ix)
            break;
        ix = found;
    }

    // The poster holds a reference of its own on the owner (engine thread,
    // handle), so the count cannot be at 0 here.
    qx_refcnt_inc(nctxp->refc);
    pthread_t tid;
    int rc = qx_thread_start(&tid, qxntf_thread, nctxp, QX_THREAD_NAME_PREFIX "notify");
    if (rc != 0) {
        errno = rc;
        qx_log_perror("Failed to spawn notification thread");
        qx_atomic_adj(&nctxp->started, -1);
        qx_refcnt_dec(nctxp->refc);
        return rc;
    }
    // After a failed creation a slot can be handed out twice; the store is
    // atomic so two posters writing the same slot do not race.
    __atomic_store_n(&nctxp->nthr[ix], tid, __ATOMIC_RELAXED);
    return 0;
}

// A post after qxntf_terminate: the engine can still be taking a flood of
// notifications off the connection while the handle goes, and those have
// nobody left to reach. Dropped without a word; only a post to a queue
// that is not shut is a fault worth a line.
int fail_closed(const qxntfctx *nctxp)
{
    if (!is_done(nctxp)) {
        errno = EBADF;
        qx_log_perror("Ntf pipe write error");
    }
    return EBADF;
}

// Posts one job; wait selects a blocking send. 0, or an errno value.
int to_ntf_thread(qxntfctx *nctxp, const ntf_thread_request *job, bool wait)
{
    // The write end is read once: qxntf_terminate stores -1 and shuts the
    // socket down, but the descriptor stays open until qxntf_finalize, so
    // a poster that read it just before fails with EPIPE and never writes
    // to a reused descriptor number.
    int fd = __atomic_load_n(&nctxp->pipe[1], __ATOMIC_SEQ_CST);
    if (fd < 0)
        return fail_closed(nctxp);

    int spawn_err = 0;
    if (!is_done(nctxp))
        spawn_err = qxntf_start_thread_pool(nctxp);

    // The poster of a waiting job usually waits until a worker has handled
    // it; with no worker and none to come that would be for ever.
    // `started` is never lowered by a worker that ran, so 0 means no
    // worker was ever created.
    if (wait && qx_atomic_adj(&nctxp->started, 0) == 0) {
        if (spawn_err != 0)
            return spawn_err;
        if (is_done(nctxp))
            return fail_closed(nctxp);
    }

    int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    ssize_t n = send(fd, job, sizeof *job, flags);
    if (n == static_cast<ssize_t>(sizeof *job))
        return 0;
    int err = n < 0 ? errno : EMSGSIZE;
    // EPIPE once qxntf_terminate has shut the write end: as above.
    if (err == EPIPE && is_done(nctxp))
        return err;
    if (err != EAGAIN) {
        errno = err;
        qx_log_perror("Ntf pipe write error");
    }
    return err;
}

void fill_modify(ntf_thread_request *job, qx_ntf_callback ntf, void *up)
{
    memset(job, 0, sizeof *job);
    job->action = MODIFY;
    job->modify.ntf = ntf;
    job->modify.up = up;
}

// A SYNC job: fn(up) on a worker once every earlier job has been taken.
int post_sync(qxntfctx *nctxp, void (*fn)(void *up), void *up, bool wait)
{
    ntf_thread_request job;
    memset(&job, 0, sizeof job);
    job.action = SYNC;
    job.sync.sync = fn;
    job.sync.up = up;
    return to_ntf_thread(nctxp, &job, wait);
}

} // namespace

int qxntf_init(qxntfctx *nctxp, qx_refcnt *cnt)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        int err = errno;
        qx_log_perror("socketpair creation failed");
        return err;
    }
    nctxp->pipe[0] = sv[0];
    nctxp->pipe[1] = sv[1];
    nctxp->pipe_wr_to_close = sv[1];

    __atomic_store_n(&nctxp->done, false, __ATOMIC_SEQ_CST);
    qx_atomic_init(&nctxp->started, 0);
    qx_atomic_init(&nctxp->available, 0);
    pthread_mutex_init(&nctxp->mtx, nullptr);

    nctxp->ntf = nullptr;
    nctxp->up = nullptr;
    nctxp->refc = cnt;
    qx_refcnt_inc(cnt);
    return 0;
}

int qxntf_post_notification(const char *tbl, int index, const char *fld, qxntfctx *nctxp)
{
    if (!tbl)
        tbl = "";
    if (!fld)
        fld = "";

    ntf_thread_request job;
    memset(&job, 0, sizeof job);
    job.action = NOTIFY;
    job.notify.index = index;
    snprintf(job.notify.table, sizeof job.notify.table, "%s", tbl);
    snprintf(job.notify.field, sizeof job.notify.field, "%s", fld);

    // Called on the engine thread, which must never block here.
    return to_ntf_thread(nctxp, &job, false);
}

void qxntf_int_ntf(const char *tbl, int index, const char *fld, qxntfctx *nctxp)
{
    if (qxntf_post_notification(tbl, index, fld, nctxp) == EAGAIN)
        qxntf_report_lost(tbl, index, fld);
}

void qxntf_report_lost(const char *tbl, int index, const char *fld)
{
    qx_log(QX_LOG_WARNING, "QXAPI - Lost notification %s[%d].%s", tbl ? tbl : "", index, fld ? fld : "");
}

int qxntf_post_call(qxntfctx *nctxp, void (*fn)(void *up), void *up)
{
    return post_sync(nctxp, fn, up, false);
}

void qxntf_wait_room(qxntfctx *nctxp, int ms)
{
    // A write end already closed is ignored by poll, which then just waits.
    pollfd p = {};
    p.fd = __atomic_load_n(&nctxp->pipe[1], __ATOMIC_SEQ_CST);
    p.events = POLLOUT;
    (void)poll(&p, 1, ms);
}

qx_error qxntf_set_subscribe_cb(qxntfctx *nctxp, qx_ntf_callback ntf, void *up)
{
    ntf_thread_request job;
    fill_modify(&job, ntf, up);
    return to_ntf_thread(nctxp, &job, true) == 0 ? QX_OK : QX_UNKNOWN_ERROR;
}

qx_error qxntf_sync(qxntfctx *nctxp, void (*sync)(void *up), void *up)
{
    return static_cast<qx_error>(post_sync(nctxp, sync, up, true));
}

int qxntf_terminate(qxntfctx *nctxp)
{
    __atomic_store_n(&nctxp->done, true, __ATOMIC_SEQ_CST);

    // Every worker counted here either waits for a job or is inside a call
    // and leaves after it; one counted later saw done before it could wait.
    // The closing jobs are posted without blocking (this may run inside a
    // callback): a full queue already holds a job for every waiting worker.
    int n = qx_atomic_adj(&nctxp->started, 0);
    ntf_thread_request job;
    fill_modify(&job, nullptr, nullptr);
    bool refused = false;
    for (int i = 0; i < n; ++i) {
        int err = to_ntf_thread(nctxp, &job, false);
        if (err != 0 && err != EAGAIN)
            refused = true;
    }
    // A closing job that could not be posted (not for a full queue) would
    // leave a worker blocked in its read for ever: shutting the read end
    // down ends every such read with 0 bytes.
    if (refused)
        shutdown(nctxp->pipe[0], SHUT_RD);

    // The descriptor is closed by qxntf_finalize, once no poster can hold it.
    int fd = __atomic_exchange_n(&nctxp->pipe[1], -1, __ATOMIC_SEQ_CST);
    if (fd >= 0)
        shutdown(fd, SHUT_WR);

    // Last action: this may release the owner and the memory of *nctxp.
    qx_refcnt_dec(nctxp->refc);
    return 0;
}

int qxntf_finalize(qxntfctx *nctxp)
{
    close(nctxp->pipe[0]);
    nctxp->pipe[0] = -1;
    if (nctxp->pipe_wr_to_close >= 0)
        close(nctxp->pipe_wr_to_close);
    nctxp->pipe_wr_to_close = -1;
    __atomic_store_n(&nctxp->pipe[1], -1, __ATOMIC_SEQ_CST);
    qx_atomic_destroy(&nctxp->available);
    qx_atomic_destroy(&nctxp->started);
    pthread_mutex_destroy(&nctxp->mtx);
    return 0;
}
