// SPDX-License-Identifier: MIT
// Transaction engine: one thread per connection that owns the receive side
// of the socket (or shares it with its owner's thread, below), keeps the
// pending transactions keyed by (response type, correlator), and ends each
// of them exactly once.
//
// Registrations reach the engine through a list in memory under mtx, which
// costs a caller no system call and the engine no wake-up. The datagram pair
// carries what has to reach the engine in its wait: cancellations, the stop,
// and one wake-up for an engine that waits without limit. The engine takes
// the list before it matches an answer; since every registrant queues its
// transaction before it sends the request, the response finds it.
//
// The engine thread runs a loop of named steps: wait for what is due
// (engine_wait), then take one queued event (take_event) before
// the answers (take_answers), or, when a wait ran out or the scan
// clock says so, expire (expire_due). Whatever step meets the stop (an
// EXIT event, a lost connection) records it in the thread's own record, and
// the loop ends there; engine_shutdown then ends everything in order.
//
// An engine started with parameters may have its answers taken by its
// owner's thread as well (qxtrans_take_ready): a program's event loop that
// receives them itself is woken once per round of answers, not twice. Every
// step then runs under the parameters' step lock, which the engine thread
// lets go only while it waits, so each transaction still ends exactly once,
// in the order its messages came. A stop met by the owner's thread is left
// in the parameters for the engine thread, which the step wakes. While such
// receivers are there (qxtrans_receiver_begin: a loop-mode owner for the
// engine's whole life, a batch while it runs) and transactions are pending,
// the engine waits on its queue alone, or two threads would wake for every
// answer. It watches the connection again for threads that wait on it
// (qxtrans_waiter_begin), and after a whole period without an event takes
// what the receivers left.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlib/sortedset.h"
#include "qxlog.h"
#include "qxpdu.h"
#include "qxthread.h"
#include "qxtrans.h"
#include "qxtrans_pending.h"

namespace
{

using namespace qxtrans;

// The wait while anything is pending, and the longest time between expiry
// scans on a busy link, unless the owner chose another period.
constexpr uint32_t kPeriodMs = 500;
// Then the wait again, where the queue (the stop above all) and the scan
// clock get their turn even while answers keep coming.
constexpr int kPacketsPerPass = 64;
constexpr int kQueueFullWaitMs = 20; // bounded, so a waiting canceller sees the shutdown soon
constexpr uint32_t kMaxTmoMs = 0x7fffffffu;
constexpr uint32_t kPendingInitialSlots = 4;

// Why the loop ends. The first reason counts: the error callback runs only
// when the daemon was lost, never after qxtrans_terminate.
enum engine_state { ENGINE_RUNNING, ENGINE_STOP_ASKED, ENGINE_CONNECTION_LOST };

// The engine thread's own record, on its stack: no other thread sees it.
struct engine {
    qxtransctx *ctx;
    qxtrans_params *p; // the owner's, or the thread's own when it has none
    int sock;          // the connection; ctx->sock is the gate registrants test under mtx
    pollfd fds[2];     // the queue, then the connection
    bool watched;      // the last wait included the connection
    // Bounded waits go on for one quiet period after the last transaction,
    // so a caller that issues requests back to back never has to ring.
    bool linger;
    engine_state state;
    uint32_t period_ms; // the bounded wait, and the spacing of expiry scans
};

enum wait_result { WAIT_FAILED, WAIT_TIMED_OUT, WAIT_READY };

void stop_for(engine *e, engine_state why)
{
    if (e->state == ENGINE_RUNNING)
        e->state = why;
}

bool engine_running(const engine *e)
{
    return e->state == ENGINE_RUNNING;
}

// Under the step lock: a stop that a receiver met.
void adopt_stop(engine *e)
{
    if (e->p->stop_seen != 0)
        stop_for(e, static_cast<engine_state>(e->p->stop_seen));
}

// One message and the buffer it is received into.
struct rx_area {
    tolk_pdu pdu; // the parser writes all of it
    uint8_t buf[TOLK_MAX_PACKET];
};

// ---- Engine steps -----------------------------------------------------------

// A cancellation acts on what was registered before it: those registrations
// become pending first; the ones queued after it stay in the list until it
// has been counted as read.
void cancel_pending(qxtransctx *ctxp, qxtransaction *tr)
{
    take_registrations(ctxp, false);
    ++ctxp->cancels_read;
    if (tr != nullptr && is_pending(ctxp, tr))
        qxtrans_finish_transaction(ctxp, tr, CANCEL, nullptr);
}

// Reads one event from the queue and acts on it. False when none could be
// read: the queue is empty, or reading failed (the event is lost, as a
// NOOP), so that no loop over the queue spins on a broken one.
bool take_event(engine *e)
{
    dbtranstask_request ev = {NOOP, nullptr};
    int rc = dbtrans_receive_event(&ev, e->ctx->apiq[0]);
    if (rc == EAGAIN)
        return false;
    if (rc != 0) {
        errno = rc;
        qx_log_perror("dbtrans pipe read error.");
        return false;
    }
    switch (ev.type) {
    case CANCEL_TRANSACTION:
        cancel_pending(e->ctx, ev.tr);
        break;
    case EXIT:
        stop_for(e, ENGINE_STOP_ASKED);
        break;
    case NOOP: // the wake-up has done its work
        break;
    }
    return true;
}

// Every registration made so far becomes pending. Those queued behind a
// cancellation that is still in the queue wait for it, so events are read
// until none is left waiting; a stop read on the way is recorded and acted
// on by the loop. When the queue has nothing more to give, the rest come in
// all the same: better pending than unseen.
void take_all_registrations(engine *e)
{
    while (take_registrations(e->ctx, false)) {
        if (!take_event(e)) {
            take_registrations(e->ctx, true);
            return;
        }
    }
}

// Hands one received message on. False when nothing more is owed: the
// answer to a registration still queued is rarely here yet, and going back
// to the wait (which returns at once if it is) costs less than an EAGAIN.
bool take_message(engine *e, tolk_pdu *pdu)
{
    qxtransctx *ctxp = e->ctx;
    if (pdu->req == TOLK_NTF) {
        if (ctxp->ntf != nullptr)
            ctxp->ntf(pdu->tblname, pdu->index, pdu->fldname, ctxp->up);
        return true;
    }
    take_all_registrations(e);
    qxtransaction *tr = qxtrans_find(ctxp, pdu->req, pdu->correlator);
    if (tr == nullptr)
        return true; // late, cancelled or stray
    qxtrans_finish_transaction(ctxp, tr, PDU_RX, pdu);
    return sortedSet_len(ctxp->pending) > 0;
}

// Receives what the connection holds without waiting, up to
// kPacketsPerPass messages, so that a burst of answers costs one wait. The
// messages received.
int take_answers(engine *e, rx_area *a)
{
    int taken = 0;
    for (int i = 0; i < kPacketsPerPass && engine_running(e); ++i) {
        int r = qx_rx_pdu_nowait(e->sock, &a->pdu, a->buf, sizeof a->buf);
        if (r == QX_RX_EMPTY)
            break;
        if (r < 0) {
            stop_for(e, ENGINE_CONNECTION_LOST);
            break;
        }
        ++taken;
        if (r == 0)
            continue; // did not parse: consumed and ignored
        if (!take_message(e, &a->pdu))
            break;
    }
    return taken;
}

// The engine thread's receive, into a buffer on its own stack.
void take_answers_here(engine *e)
{
    rx_area a;
    take_answers(e, &a);
}

void qxtrans_checkexpiry(const void *item, uint32_t trindex, void *up)
{
    (void)trindex;
    qxtransaction **expired = static_cast<qxtransaction **>(up);
    if (*expired != nullptr)
        return;
    qxtransaction *tr = static_cast<qxtransaction *>(const_cast<void *>(item));
    int32_t rem = static_cast<int32_t>(tr->deadline - qx_nowms());
    if (rem < 0)
        *expired = tr;
}

void qxtrans_timeout(qxtransctx *ctxp)
{
    for (;;) {
        qxtransaction *expired = nullptr;
        sortedSet_foreach(ctxp->pending, qxtrans_checkexpiry, &expired);
        if (expired == nullptr)
            return;
        qxtrans_finish_transaction(ctxp, expired, TIMEOUT, nullptr);
    }
}

// The expiry scan, over the queued registrations too; a stop read while
// they are taken comes first.
void expire_due(engine *e)
{
    take_all_registrations(e);
    if (!engine_running(e))
        return;
    qxtrans_timeout(e->ctx);
    e->ctx->last_scan = qx_nowms();
}

// Steady traffic never lets a wait run out, so deadlines are also checked
// by the clock.
bool scan_due(engine *e)
{
    return anything_owed(e->ctx) && qx_nowms() - e->ctx->last_scan >= e->period_ms;
}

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

// With anything owed the engine leaves the connection to the receivers
// unless someone waits on the engine. Either a new waiter (or the last
// receiver leaving) sees the engine unwatched and rings it, or the engine
// sees the waiter (or no receiver).
bool watch_connection(engine *e, bool owed)
{
    if (!owed)
        return true;
    __atomic_store_n(&e->p->unwatched, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->p->waiters, __ATOMIC_SEQ_CST) == 0 &&
        __atomic_load_n(&e->p->receivers, __ATOMIC_SEQ_CST) > 0)
        return false;
    __atomic_store_n(&e->p->unwatched, 0, __ATOMIC_SEQ_CST);
    return true;
}

// Waits for the queue or the connection: at most one period while anything
// is owed or the engine lingers, otherwise without limit, declared idle.
// Called and returns under the step lock, which the wait itself lets go.
wait_result engine_wait(engine *e)
{
    bool owed = anything_owed(e->ctx);
    e->watched = watch_connection(e, owed);
    int wait = static_cast<int>(e->period_ms);
    if (owed)
        e->linger = true;
    else if (!e->linger && go_idle(e->ctx))
        wait = -1;
    e->fds[0].revents = 0;
    e->fds[1].revents = 0;
    pthread_mutex_unlock(&e->p->step);
    int n = poll(e->fds, e->watched ? 2 : 1, wait);
    int err = errno;
    pthread_mutex_lock(&e->p->step);
    if (!e->watched)
        __atomic_store_n(&e->p->unwatched, 0, __ATOMIC_SEQ_CST);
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
// cancellation or the stop is never held up behind answers.
void engine_pass(engine *e)
{
    switch (engine_wait(e)) {
    case WAIT_FAILED:
        // A failed wait still reads the queue, which finds an event or none.
        take_event(e);
        break;
    case WAIT_TIMED_OUT:
        // What the owner's thread left there for a whole period is taken
        // before anything expires: it may not be looking.
        if (!e->watched)
            take_answers_here(e);
        if (engine_running(e))
            expire_due(e);
        return;
    case WAIT_READY:
        if (e->fds[0].revents != 0)
            take_event(e);
        if (engine_running(e) && e->fds[1].revents != 0)
            take_answers_here(e);
        break;
    }
    if (engine_running(e) && scan_due(e))
        expire_due(e);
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
    e->watched = true;
    e->state = ENGINE_RUNNING;
    ctxp->last_scan = qx_nowms();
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
    // here, in the order they were queued.
    take_all_registrations(e);
    while (take_event(e)) {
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
    engine_start(&e, p);
    pthread_mutex_lock(&p->step);
    while (engine_running(&e))
        engine_pass(&e);
    engine_shutdown(&e);
}

// The engine's part of p, and the receive area of an owner that receives.
bool params_setup(qxtrans_params *p)
{
    pthread_mutex_init(&p->step, nullptr);
    p->stop_seen = 0;
    p->stopped = false;
    p->waiters = 0;
    p->unwatched = 0;
    p->receivers = p->shared ? 1 : 0;
    // A receiver for the engine's whole life has its buffer from the start,
    // so that it never has to leave the answers to the engine.
    p->rx_area = p->shared ? malloc(sizeof(rx_area)) : nullptr;
    if (!p->shared || p->rx_area != nullptr)
        return true;
    qx_log_perror("receive area.");
    pthread_mutex_destroy(&p->step);
    return false;
}

// An engine without its owner's parameters has its own: no other thread
// takes its answers.
void *qxtrans_task(void *in)
{
    qxtrans_params p = {};
    p.ctx = static_cast<qxtransctx *>(in);
    p.period_ms = kPeriodMs;
    params_setup(&p);
    engine_run(&p);
    qxtrans_params_destroy(&p);
    return nullptr;
}

// The params outlive the thread (the owner keeps them in the record whose
// count the engine holds), so they are read here, not copied by the starter.
void *task_params(void *in)
{
    engine_run(static_cast<qxtrans_params *>(in));
    return nullptr;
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

// Makes the engine look again at what it waits for; a full queue wakes it
// as well.
void wake(qxtransctx *ctxp)
{
    dbtranstask_request bell;
    fill_event(&bell, NOOP, nullptr);
    dbtrans_send_event(&bell, ctxp->apiq[1], MSG_DONTWAIT);
}

// After a change of receivers or waiters that the engine must see: rings it
// if it waits without the connection.
void wake_unwatched(qxtrans_params *p)
{
    if (__atomic_load_n(&p->unwatched, __ATOMIC_SEQ_CST) != 0)
        wake(p->ctx);
}

// Under mtx, with the engine running: tr was appended to the list, the only
// registration in it, since the engine went idle only with the list empty.
// Waiting without limit, the engine would not see tr before its deadline:
// one ring per wait.
qx_error ring(qxtransctx *ctxp)
{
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

namespace
{

// qxtrans_init and qxtrans_init_params: the thread runs fn(arg).
void *start_thread(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb, void *errup,
                   void *(*fn)(void *), void *arg)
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

    ctxp->pending = sortedSet_init(kPendingInitialSlots, dbtrans_compare);
    if (ctxp->pending == nullptr) {
        qx_log_perror("transaction store.");
        return nullptr;
    }
    pthread_mutex_init(&ctxp->mtx, nullptr);

    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ctxp->apiq) != 0) {
        qx_log_perror("pipe2 failure");
        destroy_store(ctxp);
        return nullptr;
    }

    qx_refcnt_inc(cnt);
    int rc = qx_thread_start(&ctxp->thr, fn, arg, QX_THREAD_NAME_PREFIX "engine");
    if (rc == 0)
        return ctxp;
    errno = rc;
    qx_log_perror("thread creation failure");
    close_queue(ctxp);
    qx_refcnt_dec(cnt);
    destroy_store(ctxp);
    return nullptr;
}

} // namespace

void *qxtrans_init(qxtransctx *ctxp, int sock, qx_refcnt *cnt)
{
    return start_thread(ctxp, sock, cnt, nullptr, nullptr, qxtrans_task, ctxp);
}

void *qxtrans_init_params(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb, void *errup,
                          qxtrans_params *p)
{
    if (p == nullptr || p->ctx != ctxp || p->period_ms == 0)
        return nullptr;
    if (!params_setup(p))
        return nullptr;
    void *r = start_thread(ctxp, sock, cnt, errcb, errup, task_params, p);
    if (r == nullptr)
        qxtrans_params_destroy(p);
    return r;
}

int qxtrans_take_ready(qxtrans_params *p)
{
    pthread_mutex_lock(&p->step);
    if (p->stopped || p->stop_seen != 0) {
        pthread_mutex_unlock(&p->step);
        return -1;
    }
    if (p->rx_area == nullptr)
        p->rx_area = malloc(sizeof(rx_area));
    if (p->rx_area == nullptr) {
        pthread_mutex_unlock(&p->step);
        return -1;
    }
    engine e = {};
    e.ctx = p->ctx;
    e.p = p;
    e.sock = p->ctx->sock_to_close;
    e.state = ENGINE_RUNNING;
    e.period_ms = p->period_ms;
    int taken = take_answers(&e, static_cast<rx_area *>(p->rx_area));
    bool stop = !engine_running(&e);
    if (stop)
        p->stop_seen = e.state;
    pthread_mutex_unlock(&p->step);
    if (!stop)
        return taken;
    // The engine may wait without limit, and the stop it would have read
    // may have been this thread's: it looks again once woken.
    wake(p->ctx);
    return -1;
}

void qxtrans_receiver_begin(qxtrans_params *p)
{
    // The engine sees it at its next wait; until then both may receive.
    __atomic_fetch_add(&p->receivers, 1, __ATOMIC_SEQ_CST);
}

void qxtrans_receiver_end(qxtrans_params *p)
{
    if (__atomic_fetch_sub(&p->receivers, 1, __ATOMIC_SEQ_CST) == 1)
        wake_unwatched(p);
}

void qxtrans_waiter_begin(qxtrans_params *p)
{
    if (__atomic_fetch_add(&p->waiters, 1, __ATOMIC_SEQ_CST) == 0)
        wake_unwatched(p);
}

void qxtrans_waiter_end(qxtrans_params *p)
{
    __atomic_fetch_sub(&p->waiters, 1, __ATOMIC_SEQ_CST);
}

void qxtrans_params_destroy(qxtrans_params *p)
{
    free(p->rx_area);
    p->rx_area = nullptr;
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
