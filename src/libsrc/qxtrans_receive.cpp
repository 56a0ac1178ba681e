// SPDX-License-Identifier: MIT
// The receive side of an engine started with parameters, shared by every
// thread that reads the connection, and its steps.
//
// Every step runs under the parameters' step lock, so each transaction
// ends exactly once, in the order its messages came, whichever thread
// received them. One thread at a time sleeps on the connection (the
// receiver role): a caller that waits for its own answer reads it itself
// (qxtrans_await), and the others' as they come, then hands the role to the
// next caller that waits, or to nobody; while nobody has it, the engine
// thread reads (once something needs it: a submitted request, a
// subscription), or in loop mode the program's descriptor watches for
// qx_dispatch (qxtrans_step). Every thread that does not read still hears
// the connection's hang-up, and before any expiry whatever the connection
// holds is taken, so an answer that came in time never loses to the time
// limit.

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlib/sortedset.h"
#include "qxlog.h"
#include "qxpdu.h"
#include "qxtrans.h"
#include "qxtrans_pending.h"
#include "qxtrans_receive.h"

namespace qxtrans
{

// Before an expiry scan: the connection holds fewer packets than this
// (its receive buffer), unless the peer floods it.
constexpr int kPacketsBeforeExpiry = 4096;

void stop_for(engine *e, engine_state why)
{
    if (e->state == ENGINE_RUNNING)
        e->state = why;
}

bool engine_running(const engine *e)
{
    return e->state == ENGINE_RUNNING;
}

void adopt_stop(engine *e)
{
    if (e->p->stop_seen != 0)
        stop_for(e, static_cast<engine_state>(e->p->stop_seen));
}

namespace
{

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

} // namespace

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

// Those queued behind a cancellation that is still in the queue wait for
// it, so events are read until none is left waiting; a stop read on the
// way is recorded and acted on by the loop. When the queue has nothing more
// to give, the rest come in all the same: better pending than unseen.
void take_all_registrations(engine *e)
{
    while (take_registrations(e->ctx, false)) {
        if (!take_event(e)) {
            take_registrations(e->ctx, true);
            return;
        }
    }
}

namespace
{

bool has_ended(const qxtrans_waiter *w)
{
    return __atomic_load_n(w->ended, __ATOMIC_ACQUIRE) != 0;
}

// Hands one received message on. False once the message ended the
// transaction that w (null: none) waits for, or when nothing more is owed:
// the answer to a registration still queued is rarely here yet, and going
// back to the wait (which returns at once if it is) costs less than an
// EAGAIN.
bool take_message(engine *e, tolk_pdu *pdu, const qxtrans_waiter *w)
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
    if (w != nullptr && has_ended(w))
        return false;
    return sortedSet_len(ctxp->pending) > 0;
}

// One expiry scan: the first transaction whose deadline, plus the grace,
// has passed.
struct expiry_scan {
    qxtransaction *expired;
    uint32_t now;
    uint32_t grace_ms;
};

} // namespace

drain_result drain(engine *e, rx_area *a, drain_reach reach, const qxtrans_waiter *w, int *taken)
{
    const int limit = reach == DRAIN_ALL ? kPacketsBeforeExpiry : kPacketsPerPass;
    for (int i = 0; i < limit && engine_running(e); ++i) {
        int r = qx_rx_pdu_nowait(e->sock, &a->pdu, a->buf, sizeof a->buf);
        if (r == QX_RX_EMPTY)
            return DRAIN_EMPTY;
        if (r < 0) {
            stop_for(e, ENGINE_CONNECTION_LOST);
            return DRAIN_EMPTY;
        }
        if (taken != nullptr)
            ++*taken;
        if (r == 0)
            continue; // did not parse: consumed and ignored
        if (!take_message(e, &a->pdu, w) && reach == DRAIN_ONE_PASS)
            return DRAIN_MORE;
    }
    return engine_running(e) ? DRAIN_MORE : DRAIN_EMPTY;
}

namespace
{

void qxtrans_checkexpiry(const void *item, uint32_t trindex, void *up)
{
    (void)trindex;
    expiry_scan *s = static_cast<expiry_scan *>(up);
    if (s->expired != nullptr)
        return;
    qxtransaction *tr = static_cast<qxtransaction *>(const_cast<void *>(item));
    int32_t rem = static_cast<int32_t>(tr->deadline + s->grace_ms - s->now);
    if (rem < 0)
        s->expired = tr;
}

void qxtrans_timeout(qxtransctx *ctxp, uint32_t grace_ms)
{
    for (;;) {
        expiry_scan s = {nullptr, qx_nowms(), grace_ms};
        sortedSet_foreach(ctxp->pending, qxtrans_checkexpiry, &s);
        if (s.expired == nullptr)
            return;
        qxtrans_finish_transaction(ctxp, s.expired, TIMEOUT, nullptr);
    }
}

} // namespace

// Should a peer keep the connection full past the bound, what is overdue by
// a whole period more expires all the same: no flood holds a request for
// ever.
void expire_due(engine *e, rx_area *a)
{
    drain_result d = drain(e, a, DRAIN_ALL, nullptr, nullptr);
    take_all_registrations(e);
    if (!engine_running(e))
        return;
    qxtrans_timeout(e->ctx, d == DRAIN_EMPTY ? 0 : e->period_ms);
    e->ctx->last_scan = qx_nowms();
}

bool scan_due(engine *e)
{
    return anything_owed(e->ctx) && qx_nowms() - e->ctx->last_scan >= e->period_ms;
}

// ---- The receiver role (under the step lock) ---------------------------------
//
// One thread at a time sleeps on the connection: a waiter that has the
// role, or else the engine thread (while it listens) or the owner's
// descriptor. The others hear only its hang-up: an epoll set reports that
// whatever it watches for, so a loss is never left unseen. The interests
// change with epoll_ctl, which wakes no one.

namespace
{

void set_interest(int epfd, int sock, uint32_t events, epoll_data_t data)
{
    epoll_event ev = {};
    ev.events = events;
    ev.data = data;
    // The owner's set no longer holds a connection found ended: no harm.
    epoll_ctl(epfd, EPOLL_CTL_MOD, sock, &ev);
}

} // namespace

namespace
{

// What one set watches the connection for: reading, room, or only its
// hang-up; changed only when it differs from what the set has.
void watch(int epfd, int sock, epoll_data_t d, bool read, bool room, uint32_t *has)
{
    uint32_t want =
        (read ? static_cast<uint32_t>(EPOLLIN) : 0u) | (room ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    if (want == *has)
        return;
    set_interest(epfd, sock, want, d);
    *has = want;
}

} // namespace

void update_interest(qxtrans_params *p)
{
    const int sock = p->ctx->sock_to_close;
    epoll_data_t d;
    if (p->epfd >= 0) {
        d.u32 = kConnectionItem;
        watch(p->epfd, sock, d, (p->leader == nullptr && p->engine_listens) || p->senders_waiting > 0, false,
              &p->interest);
    }
    // The owner looks for room too while requests wait for it.
    if (p->owner_fd >= 0) {
        d.fd = sock;
        watch(p->owner_fd, sock, d, p->leader == nullptr, p->out_head != nullptr, &p->owner_events);
    }
}

namespace
{

void out_unlink(qxtrans_params *p, qxtrans_outmsg *m)
{
    if (m->prev != nullptr)
        m->prev->next = m->next;
    else
        p->out_head = m->next;
    if (m->next != nullptr)
        m->next->prev = m->prev;
    else
        p->out_tail = m->prev;
    m->next = m->prev = nullptr;
    m->queued = false;
    __atomic_store_n(&p->out_count, p->out_count - 1, __ATOMIC_RELEASE);
}

// Under the step lock: sends what waits in the output queue, oldest first,
// while the socket takes it. A failed send drops that message: the
// connection has ended, and the stop ends its request.
void flush_queue(qxtrans_params *p)
{
    const bool had = p->out_head != nullptr;
    while (qxtrans_outmsg *m = p->out_head) {
        int rc = qx_send_bytes_nowait(p->ctx->sock_to_close, m->bytes, m->len);
        if (rc == EAGAIN)
            break;
        out_unlink(p, m);
    }
    if (had && p->out_head == nullptr)
        update_interest(p);
}

bool stopping(const qxtrans_params *p)
{
    return p->stopped || p->stop_seen != 0;
}

// Whether a waiter may read the connection now.
bool may_lead(const qxtrans_params *p)
{
    return !stopping(p) && !p->no_rx_area;
}

// w takes the receiver role if nobody has it and it may; true when it did.
bool take_role(qxtrans_params *p, qxtrans_waiter *w)
{
    if (p->leader != nullptr || !may_lead(p))
        return false;
    p->leader = w;
    update_interest(p);
    return true;
}

void follow(qxtrans_params *p, qxtrans_waiter *w)
{
    w->next = nullptr;
    w->queued = true;
    if (p->followers_tail != nullptr)
        p->followers_tail->next = w;
    else
        p->followers = w;
    p->followers_tail = w;
}

void unfollow(qxtrans_params *p, qxtrans_waiter *w)
{
    if (!w->queued)
        return;
    qxtrans_waiter **link = &p->followers;
    qxtrans_waiter *prev = nullptr;
    while (*link != w) {
        prev = *link;
        link = &(*link)->next;
    }
    *link = w->next;
    if (p->followers_tail == w)
        p->followers_tail = prev;
    w->queued = false;
}

// The leader leaves: the first follower still waiting takes the role over,
// or nobody has it and the engine or the owner reads again.
void hand_on(qxtrans_params *p)
{
    p->leader = nullptr;
    while (may_lead(p) && p->followers != nullptr) {
        qxtrans_waiter *f = p->followers;
        unfollow(p, f);
        if (has_ended(f))
            continue; // its end's post wakes it
        p->leader = f;
        f->promoted = true;
        sem_post(f->sem);
        return;
    }
    update_interest(p);
}

// A thread other than the engine's, under the step lock: the engine's
// receive on the receive area, and its expiry when due (not once w's own
// end has come: the scan can wait for the next step). taken (null: not
// wanted) counts the messages received. A stop met is recorded for the
// engine, which the caller rings. Without an area, the engine has to read
// for everyone.
enum step_result { STEP_TAKEN, STEP_STOPPED, STEP_NO_AREA };

// A driven engine's timer runs only while something is owed: stopped
// under mtx, where registrations are queued (and qxtrans_arm starts it),
// so a registration never finds it stopped for good.
void settle_timer(qxtrans_params *p)
{
    qxtransctx *ctxp = p->ctx;
    if (!p->driven || sortedSet_len(ctxp->pending) > 0)
        return;
    pthread_mutex_lock(&ctxp->mtx);
    if (ctxp->reg_head == nullptr && !ctxp->idle) {
        ctxp->idle = true;
        itimerspec off = {};
        timerfd_settime(ctxp->apiq[1], 0, &off, nullptr);
    }
    pthread_mutex_unlock(&ctxp->mtx);
}

// tick: a period has passed (the driven engine's timer): expire what is
// due now, whatever the scan clock says.
// reach: how far the receive goes (a hung-up connection's messages are
// taken whole, so that its end is seen now).
step_result step_here(qxtrans_params *p, const qxtrans_waiter *w, int *taken, bool tick = false,
                      drain_reach reach = DRAIN_ONE_PASS)
{
    if (p->rx_area == nullptr)
        return STEP_NO_AREA;
    engine e = {};
    e.ctx = p->ctx;
    e.p = p;
    e.sock = p->ctx->sock_to_close;
    e.state = ENGINE_RUNNING;
    e.period_ms = p->period_ms;
    rx_area *a = static_cast<rx_area *>(p->rx_area);
    flush_queue(p);
    drain(&e, a, reach, w, taken);
    bool own_end = w != nullptr && has_ended(w);
    if (engine_running(&e) && !own_end && (scan_due(&e) || (tick && anything_owed(e.ctx))))
        expire_due(&e, a);
    if (engine_running(&e)) {
        settle_timer(p);
        return STEP_TAKEN;
    }
    p->stop_seen = e.state;
    return STEP_STOPPED;
}

// A signal must not end a wait whose post is still to come.
void wait_through_signals(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

} // namespace

} // namespace qxtrans

using namespace qxtrans;

int qxtrans_step(qxtrans_params *p)
{
    pthread_mutex_lock(&p->step);
    if (stopping(p)) {
        pthread_mutex_unlock(&p->step);
        return -1;
    }
    int taken = 0;
    bool tick = false;
    if (p->driven) {
        uint64_t ticks;
        tick = read(qxtrans_timer_fd(p), &ticks, sizeof ticks) == static_cast<ssize_t>(sizeof ticks);
    }
    // Without an engine thread nobody else hears a hang-up: asked here (the
    // program's loop was woken by it, or by the answers before it), so that
    // the loss is seen now rather than behind every answer still unread.
    drain_reach reach = DRAIN_ONE_PASS;
    if (p->driven) {
        pollfd hup = {p->ctx->sock_to_close, 0, 0};
        if (poll(&hup, 1, 0) > 0 && (hup.revents & (POLLHUP | POLLERR)) != 0)
            reach = DRAIN_ALL;
    }
    step_result r = step_here(p, nullptr, &taken, tick, reach);
    if (r == STEP_STOPPED && p->driven) {
        shutdown_here(p, static_cast<engine_state>(p->stop_seen));
        return -1;
    }
    pthread_mutex_unlock(&p->step);
    if (r == STEP_TAKEN)
        return taken;
    if (r == STEP_NO_AREA)
        return -1;
    // The engine may wait without the connection, and the stop it would
    // have read may have been this thread's: it looks again once rung.
    wake(p->ctx);
    return -1;
}

void qxtrans_lead(qxtrans_params *p, qxtrans_waiter *w)
{
    pthread_mutex_lock(&p->step);
    take_role(p, w);
    pthread_mutex_unlock(&p->step);
}

namespace
{

// The leader's turn: sleeps on the connection for at most one period (its
// deadline and the others' are checked at least that often), then takes
// what came. Called and returns under the step lock.
void lead_once(qxtrans_params *p, qxtrans_waiter *w)
{
    // Requests that wait for room go out as this thread gets it.
    short events = p->out_head != nullptr ? POLLIN | POLLOUT : POLLIN;
    pollfd pfd = {p->ctx->sock_to_close, events, 0};
    pthread_mutex_unlock(&p->step);
    poll(&pfd, 1, static_cast<int>(p->period_ms));
    pthread_mutex_lock(&p->step);
    if (stopping(p))
        return;
    switch (step_here(p, w, nullptr)) {
    case STEP_TAKEN:
        return;
    case STEP_STOPPED:
        if (p->driven) {
            // The stop is this thread's to make; the frame's reference
            // keeps p.
            shutdown_here(p, static_cast<engine_state>(p->stop_seen));
            pthread_mutex_lock(&p->step);
            return;
        }
        // The engine takes the lock only after its wait, which the ring
        // ends: ringing under it keeps nobody waiting.
        wake(p->ctx);
        return;
    case STEP_NO_AREA:
        // Nothing to receive into: the engine reads for this thread too.
        __atomic_store_n(&p->engine_listens, true, __ATOMIC_RELEASE);
        p->no_rx_area = true;
        hand_on(p);
        return;
    }
}

} // namespace

void qxtrans_await(qxtrans_params *p, qxtrans_waiter *w)
{
    // The end posts w->sem once; every promotion once more.
    uint32_t posts = 1;
    uint32_t taken = 0;
    pthread_mutex_lock(&p->step);
    take_role(p, w);
    while (!has_ended(w)) {
        if (p->leader == w && may_lead(p)) {
            lead_once(p, w);
            continue;
        }
        if (p->leader == w) {
            // The engine ends everything now; its ends need no reader.
            hand_on(p);
        } else if (take_role(p, w)) {
            continue;
        }
        if (!stopping(p))
            follow(p, w);
        pthread_mutex_unlock(&p->step);
        wait_through_signals(w->sem);
        ++taken;
        pthread_mutex_lock(&p->step);
        unfollow(p, w);
        if (w->promoted) {
            w->promoted = false;
            ++posts;
        }
    }
    if (p->leader == w)
        hand_on(p);
    pthread_mutex_unlock(&p->step);
    // The posts not taken yet are over: each was made under the step lock.
    while (taken < posts) {
        wait_through_signals(w->sem);
        ++taken;
    }
}

void qxtrans_listen(qxtrans_params *p)
{
    if (__atomic_load_n(&p->engine_listens, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&p->step);
    __atomic_store_n(&p->engine_listens, true, __ATOMIC_RELEASE);
    update_interest(p);
    pthread_mutex_unlock(&p->step);
}

void qxtrans_send_wait_begin(qxtrans_params *p, qxtrans_waiter *w)
{
    pthread_mutex_lock(&p->step);
    ++p->senders_waiting;
    if (w != nullptr && p->leader == w)
        hand_on(p);
    update_interest(p);
    pthread_mutex_unlock(&p->step);
}

void qxtrans_send_wait_end(qxtrans_params *p)
{
    pthread_mutex_lock(&p->step);
    --p->senders_waiting;
    update_interest(p);
    pthread_mutex_unlock(&p->step);
}

int qxtrans_send_or_queue(qxtrans_params *p, qxtrans_outmsg *m)
{
    // Nothing waits: the common case costs no lock.
    if (__atomic_load_n(&p->out_count, __ATOMIC_ACQUIRE) == 0) {
        int rc = qx_send_bytes_nowait(p->ctx->sock_to_close, m->bytes, m->len);
        if (rc != EAGAIN)
            return rc;
    }
    pthread_mutex_lock(&p->step);
    // What waits goes first; then, if the socket has room now, this too.
    flush_queue(p);
    int rc = p->out_head == nullptr ? qx_send_bytes_nowait(p->ctx->sock_to_close, m->bytes, m->len) : EAGAIN;
    if (rc == EAGAIN) {
        m->prev = p->out_tail;
        if (p->out_tail != nullptr)
            p->out_tail->next = m;
        else
            p->out_head = m;
        p->out_tail = m;
        m->queued = true;
        __atomic_store_n(&p->out_count, p->out_count + 1, __ATOMIC_RELEASE);
        update_interest(p);
        rc = 0;
    }
    pthread_mutex_unlock(&p->step);
    return rc;
}

void qxtrans_unqueue(qxtrans_params *p, qxtrans_outmsg *m)
{
    if (!m->queued)
        return;
    out_unlink(p, m);
    if (p->out_head == nullptr)
        update_interest(p);
}

uint32_t qxtrans_queued(qxtrans_params *p)
{
    return __atomic_load_n(&p->out_count, __ATOMIC_ACQUIRE);
}

int qxtrans_timer_fd(const qxtrans_params *p)
{
    return p->driven ? p->ctx->apiq[1] : -1;
}

void qxtrans_arm(qxtrans_params *p)
{
    qxtransctx *ctxp = p->ctx;
    pthread_mutex_lock(&ctxp->mtx);
    if (ctxp->idle && ctxp->sock >= 0) {
        ctxp->idle = false;
        itimerspec every = {};
        every.it_interval.tv_sec = p->period_ms / 1000;
        every.it_interval.tv_nsec = static_cast<long>(p->period_ms % 1000) * 1000000L;
        every.it_value = every.it_interval;
        timerfd_settime(ctxp->apiq[1], 0, &every, nullptr);
    }
    pthread_mutex_unlock(&ctxp->mtx);
}

void qxtrans_stop_driven(qxtrans_params *p)
{
    pthread_mutex_lock(&p->step);
    if (p->stopped) {
        pthread_mutex_unlock(&p->step);
        return;
    }
    shutdown_here(p, ENGINE_STOP_ASKED);
}

void qxtrans_cancel_driven(qxtrans_params *p, qxtransaction *tr)
{
    pthread_mutex_lock(&p->step);
    if (!p->stopped) {
        take_registrations(p->ctx, true);
        if (is_pending(p->ctx, tr))
            qxtrans_finish_transaction(p->ctx, tr, CANCEL, nullptr);
    }
    pthread_mutex_unlock(&p->step);
}
