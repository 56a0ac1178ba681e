// SPDX-License-Identifier: MIT
// Transaction engine: one thread per connection that keeps the pending
// transactions keyed by (response type, correlator), ends each of them
// exactly once, and reads the connection whenever no other thread does.
//
// Registrations reach the engine through a list in memory under mtx, which
// costs a caller no system call and the engine no wake-up. The datagram pair
// carries what has to reach the engine in its wait: cancellations, the stop,
// and one wake-up for an engine that waits without limit. The engine takes
// the list before it matches an answer; since every registrant queues its
// transaction before it sends the request, the response finds it.
//
// The engine thread runs a loop of named steps (qxtrans_receive.cpp): wait
// for what is due (engine_wait), then take one queued event (take_event)
// before the answers (drain), or, when a wait ran out or the scan clock
// says so, expire (expire_due), which takes whatever the connection holds
// first. Whatever step meets the stop (an EXIT event, a lost connection)
// records it in the thread's own record, and the loop ends there;
// engine_shutdown then ends everything in order.
//
// An engine started with parameters shares the receive side with the
// threads that read the connection themselves (qxtrans_receive.cpp): it
// watches through an epoll set whose interest in the connection those
// threads turn off while one of them reads, so that an answer wakes one
// thread, and it still hears the connection's hang-up.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlib/sortedset.h"
#include "qxlog.h"
#include "qxpdu.h"
#include "qxthread.h"
#include "qxtrans.h"
#include "qxtrans_pending.h"
#include "qxtrans_receive.h"

namespace
{

using namespace qxtrans;

// The wait while anything is pending, and the longest time between expiry
// scans on a busy link, unless the owner chose another period.
constexpr uint32_t kPeriodMs = 500;
constexpr int kQueueFullWaitMs = 20; // bounded, so a waiting canceller sees the shutdown soon
constexpr uint32_t kMaxTmoMs = 0x7fffffffu;
constexpr uint32_t kPendingInitialSlots = 4;

enum wait_result { WAIT_FAILED, WAIT_TIMED_OUT, WAIT_READY };

// Declared under mtx before a wait without limit, so that the next
// registration rings the queue. False when one is queued already: it needs a
// bounded wait for its deadline.
bool go_idle(qxtransctx *ctxp)
{
    pthread_mutex_lock(&ctxp->mtx);
    bool empty = ctxp->reg_head == nullptr;
    if (empty)
        ctxp->idle = true;
    pthread_mutex_unlock(&ctxp->mtx);
    return empty;
}

void end_idle(qxtransctx *ctxp)
{
    pthread_mutex_lock(&ctxp->mtx);
    ctxp->idle = false;
    pthread_mutex_unlock(&ctxp->mtx);
}

// Waits for the queue or the connection: at most one period while anything
// is owed or the engine lingers, otherwise without limit, declared idle.
// Called and returns under the step lock, which the wait itself lets go.
// *queue and *connection tell what is ready.
wait_result engine_wait(engine *e, bool *queue, bool *connection)
{
    bool owed = anything_owed(e->ctx);
    int wait = static_cast<int>(e->period_ms);
    if (owed)
        e->linger = true;
    else if (!e->linger && go_idle(e->ctx))
        wait = -1;
    *queue = *connection = false;
    pthread_mutex_unlock(&e->p->step);
    int n;
    if (e->p->epfd >= 0) {
        epoll_event ev[2];
        n = epoll_wait(e->p->epfd, ev, 2, wait);
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.u32 == kQueueItem)
                *queue = true;
            else
                *connection = true;
        }
    } else {
        e->fds[0].revents = 0;
        e->fds[1].revents = 0;
        n = poll(e->fds, 2, wait);
        *queue = n > 0 && e->fds[0].revents != 0;
        *connection = n > 0 && e->fds[1].revents != 0;
    }
    int err = errno;
    pthread_mutex_lock(&e->p->step);
    adopt_stop(e);
    if (wait < 0)
        end_idle(e->ctx);
    if (n < 0) {
        if (err != EINTR) {
            errno = err;
            qx_log_perror("dbtrans_task select");
        }
        return WAIT_FAILED;
    }
    if (n > 0)
        return WAIT_READY;
    if (!owed)
        e->linger = false;
    return WAIT_TIMED_OUT;
}

// One pass of the loop: the queue before the connection, so that a
// cancellation or the stop is never held up behind answers. The connection
// is ready also when only its hang-up was reported (the engine did not
// listen): the take then finds what came before the end, then the end.
void engine_pass(engine *e, rx_area *a)
{
    bool queue, connection;
    switch (engine_wait(e, &queue, &connection)) {
    case WAIT_FAILED:
        // A failed wait still reads the queue, which finds an event or none.
        take_event(e);
        break;
    case WAIT_TIMED_OUT:
        expire_due(e, a);
        return;
    case WAIT_READY:
        if (queue)
            take_event(e);
        if (engine_running(e) && connection)
            drain(e, a, DRAIN_ONE_PASS, nullptr, nullptr);
        break;
    }
    if (engine_running(e) && scan_due(e))
        expire_due(e, a);
}

void qxtrans_set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        qx_log_perror("Couldn't set non-block");
}

void engine_start(engine *e, qxtrans_params *p)
{
    qxtransctx *ctxp = p->ctx;
    e->ctx = ctxp;
    e->p = p;
    e->period_ms = p->period_ms;
    // Every receive passes MSG_DONTWAIT, so the thread carries on in either
    // mode if this fails.
    qxtrans_set_nonblock(ctxp->apiq[0]);
    e->sock = ctxp->sock_to_close;
    e->linger = false;
    e->state = ENGINE_RUNNING;
    memset(e->fds, 0, sizeof e->fds);
    e->fds[0].fd = ctxp->apiq[0];
    e->fds[0].events = POLLIN;
    e->fds[1].fd = e->sock;
    e->fds[1].events = POLLIN;
}

// In this order: close the gate, take in what was queued before it closed,
// end what is still pending, report a lost daemon, let go of the context.
// Called under the step lock, which it lets go once nothing is left to take.
void engine_shutdown(engine *e)
{
    qxtransctx *ctxp = e->ctx;
    // Shut down, not closed: a caller may be sending on the descriptor right
    // now, and its number must not be reused before qxtrans_finalize.
    pthread_mutex_lock(&ctxp->mtx);
    shutdown(e->sock, SHUT_RDWR);
    ctxp->sock = -1;
    pthread_mutex_unlock(&ctxp->mtx);

    // Every registration and event queued before sock went -1 is handled
    // here, in the order they were queued (a driven engine has no queue).
    take_all_registrations(e);
    while (ctxp->apiq[0] >= 0 && take_event(e)) {
    }

    while (qxtransaction *tr = static_cast<qxtransaction *>(sortedSet_first(ctxp->pending)))
        qxtrans_finish_transaction(ctxp, tr, SHUTDOWN, nullptr);
    e->p->stopped = true;
    pthread_mutex_unlock(&e->p->step);

    pthread_mutex_lock(&ctxp->mtx);
    qx_err_callback errcb = ctxp->errcb;
    void *errup = ctxp->errup;
    pthread_mutex_unlock(&ctxp->mtx);
    if (e->state == ENGINE_CONNECTION_LOST && errcb != nullptr)
        errcb(errup);

    // The release may free the context: nothing of it is touched afterwards.
    qx_refcnt_dec(ctxp->refc);
}

void engine_run(qxtrans_params *p)
{
    engine e;
    rx_area a;
    engine_start(&e, p);
    pthread_mutex_lock(&p->step);
    while (engine_running(&e))
        engine_pass(&e, &a);
    engine_shutdown(&e);
}

// The engine's part of p, and with others the receive area of the threads
// that take what arrives themselves.
bool params_setup(qxtrans_params *p, bool others)
{
    pthread_mutex_init(&p->step, nullptr);
    p->stop_seen = 0;
    p->stopped = false;
    p->epfd = -1;
    p->leader = nullptr;
    p->followers = p->followers_tail = nullptr;
    p->senders_waiting = 0;
    p->interest = 0;
    // As the owner's set first watches it (qxevq_watch).
    p->owner_events = EPOLLIN;
    // An owner that takes what arrives for the engine's whole life has the
    // area from the start, since the engine does not read for it.
    p->rx_area = others && p->owner_fd >= 0 ? malloc(sizeof(rx_area)) : nullptr;
    if (!others || p->owner_fd < 0 || p->rx_area != nullptr)
        return true;
    qx_log_perror("receive area.");
    pthread_mutex_destroy(&p->step);
    return false;
}

// An engine without its owner's parameters has its own: it is the only
// reader of the connection, and watches it with poll.
void *qxtrans_task(void *in)
{
    qxtrans_params p = {};
    p.ctx = static_cast<qxtransctx *>(in);
    p.period_ms = kPeriodMs;
    p.owner_fd = -1;
    params_setup(&p, false);
    p.engine_listens = true;
    engine_run(&p);
    qxtrans_params_destroy(&p);
    return nullptr;
}

} // namespace

namespace qxtrans
{

void shutdown_here(qxtrans_params *p, engine_state why)
{
    engine e = {};
    e.ctx = p->ctx;
    e.p = p;
    e.sock = p->ctx->sock_to_close;
    e.period_ms = p->period_ms;
    e.state = why;
    engine_shutdown(&e);
}

} // namespace qxtrans

namespace
{

// The params outlive the thread (the owner keeps them in the record whose
// count the engine holds), so they are read here, not copied by the starter.
void *task_params(void *in)
{
    engine_run(static_cast<qxtrans_params *>(in));
    return nullptr;
}

// The engine's epoll set: the queue, and the connection with the interest
// of the start (the engine listens only once something needs it).
bool make_epoll(qxtrans_params *p, int sock)
{
    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (p->epfd < 0) {
        qx_log_perror("epoll_create");
        return false;
    }
    epoll_event q = {};
    q.events = EPOLLIN;
    q.data.u32 = kQueueItem;
    // Nobody else reads yet: the engine does if anything needs it.
    p->interest = p->engine_listens ? static_cast<uint32_t>(EPOLLIN) : 0u;
    epoll_event c = {};
    c.events = p->interest;
    c.data.u32 = kConnectionItem;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->ctx->apiq[0], &q) == 0 &&
        epoll_ctl(p->epfd, EPOLL_CTL_ADD, sock, &c) == 0)
        return true;
    qx_log_perror("epoll_ctl");
    close(p->epfd);
    p->epfd = -1;
    return false;
}

// ---- Outside the engine thread ---------------------------------------------

void destroy_store(qxtransctx *ctxp)
{
    sortedSet_destroy(ctxp->pending);
    ctxp->pending = nullptr;
    pthread_mutex_destroy(&ctxp->mtx);
}

void close_queue(qxtransctx *ctxp)
{
    close(ctxp->apiq[1]);
    close(ctxp->apiq[0]);
    ctxp->apiq[0] = ctxp->apiq[1] = -1;
}

// Under mtx, with the engine running: tr was appended to the list, the only
// registration in it, since the engine went idle only with the list empty.
// Waiting without limit, the engine would not see tr before its deadline:
// one ring per wait.
qx_error ring(qxtransctx *ctxp)
{
    // A driven engine's timer is armed by its owner (qxtrans_arm), which
    // knows the period; idle stays set for it to see.
    if (ctxp->apiq[0] < 0)
        return QX_OK;
    ctxp->idle = false;
    dbtranstask_request bell;
    fill_event(&bell, NOOP, nullptr);
    int rc = dbtrans_send_event(&bell, ctxp->apiq[1], MSG_DONTWAIT);
    // A full queue wakes the engine as well.
    if (rc == 0 || rc == EAGAIN)
        return QX_OK;
    // Unrung, the engine would not see tr in time: it comes off the list.
    __atomic_store_n(&ctxp->reg_head, static_cast<qxtransaction *>(nullptr), __ATOMIC_RELEASE);
    ctxp->reg_tail = nullptr;
    ctxp->idle = true;
    return QX_UNKNOWN_ERROR;
}

// Under mtx, with the engine running.
qx_error enqueue(qxtransctx *ctxp, qxtransaction *tr, uint32_t deadline)
{
    // Written before the engine can take tr, which it does under mtx.
    tr->deadline = deadline;
    // Registered twice while still queued: it still ends once.
    if (is_queued(ctxp, tr))
        return QX_OK;
    tr->next = nullptr;
    tr->cancel_mark = ctxp->cancels_queued;
    if (ctxp->reg_tail != nullptr)
        ctxp->reg_tail->next = tr;
    else
        __atomic_store_n(&ctxp->reg_head, tr, __ATOMIC_RELEASE);
    ctxp->reg_tail = tr;
    return ctxp->idle ? ring(ctxp) : QX_OK;
}

} // namespace

namespace qxtrans
{

// Makes the engine look again at what it waits for; a full queue wakes it
// as well.
void wake(qxtransctx *ctxp)
{
    dbtranstask_request bell;
    fill_event(&bell, NOOP, nullptr);
    dbtrans_send_event(&bell, ctxp->apiq[1], MSG_DONTWAIT);
}

} // namespace qxtrans

namespace
{

// A driven engine: its timer instead of a queue, and the reference a
// thread would hold, dropped by the stop on whichever thread meets it.
void *start_driven(qxtransctx *ctxp, qx_refcnt *cnt)
{
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        qx_log_perror("timerfd_create");
        destroy_store(ctxp);
        return nullptr;
    }
    ctxp->apiq[0] = -1;
    ctxp->apiq[1] = timer;
    // Nothing owed yet: the first registration arms the timer.
    ctxp->idle = true;
    qx_refcnt_inc(cnt);
    return ctxp;
}

// qxtrans_init and qxtrans_init_params: the thread runs fn(arg). With p,
// the engine watches through an epoll set of its own, whose interest in the
// connection other threads change as they take the receiver role.
void *start_thread(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb, void *errup,
                   void *(*fn)(void *), void *arg, qxtrans_params *p)
{
    if (ctxp == nullptr || cnt == nullptr || sock < 0)
        return nullptr;
    ctxp->sock = sock;
    ctxp->sock_to_close = sock;
    ctxp->refc = cnt;
    ctxp->errcb = errcb;
    ctxp->errup = errup;
    ctxp->reg_head = ctxp->reg_tail = nullptr;
    ctxp->cancels_queued = ctxp->cancels_read = 0;
    ctxp->idle = false;
    // Before any thread can scan: other threads take steps too.
    ctxp->last_scan = qx_nowms();

    ctxp->pending = sortedSet_init(kPendingInitialSlots, dbtrans_compare);
    if (ctxp->pending == nullptr) {
        qx_log_perror("transaction store.");
        return nullptr;
    }
    pthread_mutex_init(&ctxp->mtx, nullptr);

    if (p != nullptr && p->driven)
        return start_driven(ctxp, cnt);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ctxp->apiq) != 0) {
        qx_log_perror("pipe2 failure");
        destroy_store(ctxp);
        return nullptr;
    }
    if (p != nullptr && !make_epoll(p, sock)) {
        close_queue(ctxp);
        destroy_store(ctxp);
        return nullptr;
    }

    qx_refcnt_inc(cnt);
    int rc = qx_thread_start(&ctxp->thr, fn, arg, QX_THREAD_NAME_PREFIX "engine");
    if (rc == 0)
        return ctxp;
    errno = rc;
    qx_log_perror("thread creation failure");
    if (p != nullptr) {
        close(p->epfd);
        p->epfd = -1;
    }
    close_queue(ctxp);
    qx_refcnt_dec(cnt);
    destroy_store(ctxp);
    return nullptr;
}

} // namespace

void *qxtrans_init(qxtransctx *ctxp, int sock, qx_refcnt *cnt)
{
    return start_thread(ctxp, sock, cnt, nullptr, nullptr, qxtrans_task, ctxp, nullptr);
}

void *qxtrans_init_params(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb, void *errup,
                          qxtrans_params *p)
{
    if (p == nullptr || p->ctx != ctxp || p->period_ms == 0)
        return nullptr;
    if (!params_setup(p, true))
        return nullptr;
    void *r = start_thread(ctxp, sock, cnt, errcb, errup, task_params, p, p);
    if (r == nullptr) {
        qxtrans_params_destroy(p);
        return nullptr;
    }
    if (p->rx_area != nullptr)
        return r;
    // Waiters that read for themselves need it; without it the engine reads
    // for them all, and the connection still works. No lock: no other
    // thread has p yet (the engine thread reads none of this), and the
    // caller may hold locks that steps take after the step lock.
    p->rx_area = malloc(sizeof(rx_area));
    if (p->rx_area == nullptr) {
        p->no_rx_area = true;
        __atomic_store_n(&p->engine_listens, true, __ATOMIC_RELEASE);
        update_interest(p);
    }
    return r;
}

void qxtrans_params_destroy(qxtrans_params *p)
{
    free(p->rx_area);
    p->rx_area = nullptr;
    if (p->epfd >= 0)
        close(p->epfd);
    p->epfd = -1;
    pthread_mutex_destroy(&p->step);
}

qx_error qxtrans_add_transaction(qxtransctx *ctxp, qxtransaction *tr, uint32_t tmoms)
{
    if (ctxp == nullptr || tr == nullptr || tr->trcb == nullptr)
        return QX_INVALID_INPUT;
    // Above 2^31 the wrapping difference would read as already passed.
    if (tmoms > kMaxTmoMs)
        tmoms = kMaxTmoMs;
    // The limit counts from the registration.
    const uint32_t deadline = qx_nowms() + tmoms;

    pthread_mutex_lock(&ctxp->mtx);
    qx_error e = ctxp->sock < 0 ? QX_SHUTDOWN : enqueue(ctxp, tr, deadline);
    pthread_mutex_unlock(&ctxp->mtx);
    return e;
}

qx_error qxtrans_cancel_transaction(qxtransctx *ctxp, qxtransaction *tr)
{
    if (ctxp == nullptr || tr == nullptr)
        return QX_INVALID_INPUT;
    dbtranstask_request ev;
    fill_event(&ev, CANCEL_TRANSACTION, tr);
    // A full queue is waited out with mtx released, so the shutdown, which
    // takes mtx before it drains the queue, never waits on us.
    for (;;) {
        pthread_mutex_lock(&ctxp->mtx);
        if (ctxp->sock < 0) {
            pthread_mutex_unlock(&ctxp->mtx);
            return QX_SHUTDOWN;
        }
        int rc = dbtrans_send_event(&ev, ctxp->apiq[1], MSG_DONTWAIT);
        // Counted in the order of the queue: registrations are marked with it.
        if (rc == 0)
            ++ctxp->cancels_queued;
        pthread_mutex_unlock(&ctxp->mtx);
        if (rc == 0)
            return QX_OK;
        if (rc != EAGAIN)
            return QX_UNKNOWN_ERROR;
        pollfd p = {};
        p.fd = ctxp->apiq[1];
        p.events = POLLOUT;
        poll(&p, 1, kQueueFullWaitMs);
    }
}

qx_error qxtrans_set_err_cb(qxtransctx *ctxp, qx_err_callback errcb, void *up)
{
    if (ctxp == nullptr)
        return QX_INVALID_INPUT;
    // One pair under mtx: the engine never calls a new function with an old pointer.
    pthread_mutex_lock(&ctxp->mtx);
    ctxp->errcb = errcb;
    ctxp->errup = up;
    pthread_mutex_unlock(&ctxp->mtx);
    return QX_OK;
}

void qxtrans_terminate(qxtransctx *ctxp)
{
    if (ctxp == nullptr)
        return;
    // Blocking: the engine keeps reading while it runs, and once it has
    // stopped nothing but this event is written, so the queue has room.
    dbtranstask_request ev;
    fill_event(&ev, EXIT, nullptr);
    if (dbtrans_send_event(&ev, ctxp->apiq[1], 0) == 0)
        return;
    // The engine must stop all the same, or its thread, the connection and
    // the owner's context stay for ever: shutting the connection down ends
    // its next receive. This is no lost daemon, so the error callback goes.
    pthread_mutex_lock(&ctxp->mtx);
    ctxp->errcb = nullptr;
    ctxp->errup = nullptr;
    pthread_mutex_unlock(&ctxp->mtx);
    shutdown(ctxp->sock_to_close, SHUT_RDWR);
}

void qxtrans_finalize(qxtransctx *ctxp)
{
    if (ctxp == nullptr)
        return;
    close_queue(ctxp);
    if (ctxp->sock_to_close >= 0)
        close(ctxp->sock_to_close);
    ctxp->sock_to_close = -1;
    destroy_store(ctxp);
}
