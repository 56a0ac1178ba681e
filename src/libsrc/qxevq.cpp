// SPDX-License-Identifier: MIT
// The handle's event queue (qxevq.h): ended requests, and in loop mode
// notifications and the loss of the daemon, in the order the engine handed
// them over, on their way to the thread that runs them.
//
// Outside loop mode every ended request owes the dispatcher one marker job,
// and each marker pops one event. The engine thread posts markers without
// blocking; one that finds the dispatcher's queue full stays owed and is
// posted by the next attempt: after each marker run, before the next
// notification (which is lost, as on a full queue, while any marker is
// still owed, so that it never overtakes one), from a short timer
// registered with the engine while any is owed, and at the loss of the
// daemon, where the engine thread waits for room until all are posted.

#include "qxevq.h"
#include "qxlog.h"
#include "qxntf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{

// The engine looks at deadlines every 500 ms at least, so the timer fires
// within about that.
constexpr uint32_t kRetryMs = 50;
// At the loss of the daemon: how long one wait for room in the
// dispatcher's queue lasts before the next attempt.
constexpr int kRoomWaitMs = 50;
// Odd: the requests of a handle carry even ids, so no answer is meant for it.
constexpr uint32_t kRetryId = 1;

struct ntf_event {
    qxevq_event ev; // first: the queue links the event
    int32_t index;
    char table[TOLK_NAME_SIZE];
    char field[TOLK_NAME_SIZE];
};

// One event taken from the FIFO, with the callback pair in force when it
// was taken.
struct taken {
    qxevq_event *ev;
    qx_ntf_callback ntf;
    void *ntf_up;
    qx_err_callback errcb;
    void *errup;
};

void lock(qxevqctx *q)
{
    pthread_mutex_lock(&q->mtx);
}

void unlock(qxevqctx *q)
{
    pthread_mutex_unlock(&q->mtx);
}

// Under mtx: the descriptor is readable exactly while the FIFO holds an
// event (its counter is 1 or 0).
void mark_readable(qxevqctx *q, bool readable)
{
    uint64_t v = 1;
    ssize_t n;
    do {
        n = readable ? write(q->efd, &v, sizeof v) : read(q->efd, &v, sizeof v);
    } while (n < 0 && errno == EINTR);
}

// Under mtx.
void append(qxevqctx *q, qxevq_event *ev)
{
    ev->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = ev;
    else
        q->head = ev;
    q->tail = ev;
    if (q->queued++ == 0 && q->loop)
        mark_readable(q, true);
}

// Under mtx.
bool take(qxevqctx *q, taken *t)
{
    qxevq_event *ev = q->head;
    if (ev == nullptr)
        return false;
    q->head = ev->next;
    if (q->head == nullptr)
        q->tail = nullptr;
    ev->next = nullptr;
    if (--q->queued == 0 && q->loop)
        mark_readable(q, false);
    if (ev->kind == QXEVQ_NOTIFICATION)
        --q->notifications;
    if (ev == &q->lost)
        q->lost_queued = false;
    t->ev = ev;
    t->ntf = q->ntf;
    t->ntf_up = q->ntf_up;
    t->errcb = q->errcb;
    t->errup = q->errup;
    return true;
}

// Outside mtx.
void run(qxevqctx *q, const taken &t)
{
    switch (t.ev->kind) {
    case QXEVQ_COMPLETION:
        q->complete(t.ev);
        break;
    case QXEVQ_NOTIFICATION: {
        ntf_event *n = reinterpret_cast<ntf_event *>(t.ev);
        if (t.ntf != nullptr)
            t.ntf(n->table, n->index, n->field, t.ntf_up);
        free(n);
        break;
    }
    case QXEVQ_LOST:
        if (t.errcb != nullptr)
            t.errcb(t.errup);
        break;
    case QXEVQ_CALL: {
        qxevq_call *c = reinterpret_cast<qxevq_call *>(t.ev);
        c->fn(c->up, true);
        break;
    }
    }
}

// Under mtx.
void enter(qxevqctx *q, qxevq_runner *r)
{
    r->thread = pthread_self();
    r->next = q->runners;
    q->runners = r;
}

// Under mtx.
void leave(qxevqctx *q, qxevq_runner *r)
{
    for (qxevq_runner **p = &q->runners; *p != nullptr; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    pthread_cond_broadcast(&q->changed);
}

// Under mtx.
bool others_running(const qxevqctx *q)
{
    for (const qxevq_runner *r = q->runners; r != nullptr; r = r->next)
        if (!pthread_equal(r->thread, pthread_self()))
            return true;
    return false;
}

// Under mtx; owed is read without it by the engine thread, the only one that
// raises it.
void set_owed(qxevqctx *q, uint32_t n)
{
    __atomic_store_n(&q->owed, n, __ATOMIC_RELEASE);
}

void marker(void *up);

// Under mtx: posts the owed markers that the dispatcher's queue takes now,
// and keeps the retry timer registered while any is left (which fails
// harmlessly once the engine has stopped).
void post_owed(qxevqctx *q)
{
    while (q->owed > 0 && !q->closing) {
        if (qxntf_post_call(q->dispatcher, marker, q) != 0)
            break;
        set_owed(q, q->owed - 1);
    }
    if (q->owed > 0 && !q->closing && !q->retry_armed)
        q->retry_armed = qxtrans_add_transaction(q->engine, &q->retry, kRetryMs) == QX_OK;
}

// On a notification thread, which holds a reference on the owner, so the
// queue outlives the call.
void marker(void *up)
{
    qxevqctx *q = static_cast<qxevqctx *>(up);
    qxevq_runner self;
    taken t;
    lock(q);
    // Found empty only after qxevq_close took the FIFO over.
    bool got = take(q, &t);
    if (got)
        enter(q, &self);
    unlock(q);
    if (got)
        run(q, t);
    lock(q);
    if (got)
        leave(q, &self);
    post_owed(q);
    unlock(q);
}

// The retry timer ended (its deadline passed, or the engine stopped), on
// the engine thread.
void retry_end(transaction_end_reason, tolk_pdu *, void *up)
{
    qxevqctx *q = static_cast<qxevqctx *>(up);
    lock(q);
    q->retry_armed = false;
    post_owed(q);
    unlock(q);
}

} // namespace

int qxevq_init(qxevqctx *q, bool loop, qxtransctx *engine, qxntfctx *dispatcher, qxevq_complete_fn complete)
{
    memset(q, 0, sizeof *q);
    q->loop = loop;
    q->engine = engine;
    q->dispatcher = dispatcher;
    q->complete = complete;
    q->efd = -1;
    q->loop_fd = -1;
    if (loop) {
        q->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (q->efd < 0) {
            int err = errno;
            qx_log_perror("eventfd creation failed");
            return err;
        }
        q->loop_fd = epoll_create1(EPOLL_CLOEXEC);
        int err = q->loop_fd < 0 ? errno : qxevq_watch(q, q->efd);
        if (err != 0) {
            errno = err;
            qx_log_perror("the loop descriptor cannot be set up");
            if (q->loop_fd >= 0)
                close(q->loop_fd);
            close(q->efd);
            return err;
        }
    }
    pthread_mutex_init(&q->mtx, nullptr);
    pthread_cond_init(&q->changed, nullptr);
    q->retry.trid = kRetryId;
    q->retry.req_type = TOLK_INFO_RESP;
    q->retry.trcb = retry_end;
    q->retry.up = q;
    q->lost.kind = QXEVQ_LOST;
    return 0;
}

void qxevq_finalize(qxevqctx *q)
{
    // Only notifications can be left: every request has ended and its
    // completion has run by now.
    for (qxevq_event *ev = q->head; ev != nullptr;) {
        qxevq_event *next = ev->next;
        if (ev->kind == QXEVQ_NOTIFICATION)
            free(ev);
        ev = next;
    }
    q->head = q->tail = nullptr;
    if (q->loop_fd >= 0)
        close(q->loop_fd);
    if (q->efd >= 0)
        close(q->efd);
    q->efd = q->loop_fd = -1;
    pthread_cond_destroy(&q->changed);
    pthread_mutex_destroy(&q->mtx);
}

void qxevq_started(qxevqctx *q)
{
    lock(q);
    ++q->outstanding;
    unlock(q);
}

void qxevq_refused(qxevqctx *q)
{
    lock(q);
    --q->outstanding;
    pthread_cond_broadcast(&q->changed);
    unlock(q);
}

void qxevq_ended(qxevqctx *q, qxevq_event *ev)
{
    lock(q);
    append(q, ev);
    --q->outstanding;
    pthread_cond_broadcast(&q->changed);
    if (!q->loop) {
        set_owed(q, q->owed + 1);
        post_owed(q);
    }
    unlock(q);
}

bool qxevq_notification(qxevqctx *q, const char *table, int index, const char *field)
{
    if (!table)
        table = "";
    if (!field)
        field = "";
    if (!q->loop) {
        // Behind an owed marker a notification would overtake the request
        // that ended before it arrived.
        if (__atomic_load_n(&q->owed, __ATOMIC_ACQUIRE) > 0) {
            lock(q);
            post_owed(q);
            bool behind = q->owed > 0;
            unlock(q);
            if (behind)
                return false;
        }
        return qxntf_post_notification(table, index, field, q->dispatcher) != EAGAIN;
    }

    ntf_event *n = static_cast<ntf_event *>(malloc(sizeof *n));
    if (n == nullptr)
        return false;
    n->ev.kind = QXEVQ_NOTIFICATION;
    n->index = index;
    snprintf(n->table, sizeof n->table, "%s", table);
    snprintf(n->field, sizeof n->field, "%s", field);
    lock(q);
    // Closing drops what is still queued; a late one goes the same way.
    bool keep = !q->closing && q->notifications < QX_LOOP_NOTIFICATION_LIMIT;
    if (keep) {
        ++q->notifications;
        append(q, &n->ev);
    }
    bool lost = !keep && !q->closing;
    unlock(q);
    if (!keep)
        free(n);
    return !lost;
}

int qxevq_watch(qxevqctx *q, int sock)
{
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = sock;
    return epoll_ctl(q->loop_fd, EPOLL_CTL_ADD, sock, &ev) == 0 ? 0 : errno;
}

void qxevq_unwatch(qxevqctx *q, int sock)
{
    // Unwatched already (by another thread that saw the same end): no harm.
    epoll_ctl(q->loop_fd, EPOLL_CTL_DEL, sock, nullptr);
}

void qxevq_set_engine(qxevqctx *q, qxtransctx *engine)
{
    lock(q);
    q->engine = engine;
    unlock(q);
}

bool qxevq_post_call(qxevqctx *q, qxevq_call *c)
{
    c->ev.kind = QXEVQ_CALL;
    lock(q);
    bool queued = !q->closing;
    if (queued)
        append(q, &c->ev);
    unlock(q);
    return queued;
}

void qxevq_connection_lost(qxevqctx *q)
{
    lock(q);
    if (q->loop) {
        // A handle that reconnects may lose its daemon again before the
        // program has dispatched the first report: one report tells both.
        if (!q->closing && !q->lost_queued) {
            append(q, &q->lost);
            q->lost_queued = true;
        }
        unlock(q);
        return;
    }
    // The engine is about to leave and with it the retry timer: what is
    // owed is posted here, as soon as the dispatcher's queue has room (or
    // until qxevq_close takes the FIFO over).
    for (;;) {
        post_owed(q);
        if (q->owed == 0 || q->closing)
            break;
        unlock(q);
        qxntf_wait_room(q->dispatcher, kRoomWaitMs);
        lock(q);
    }
    qx_err_callback errcb = q->errcb;
    void *errup = q->errup;
    unlock(q);
    if (errcb != nullptr)
        errcb(errup);
}

void qxevq_set_notification_cb(qxevqctx *q, qx_ntf_callback ntf, void *up)
{
    lock(q);
    q->ntf = ntf;
    q->ntf_up = up;
    unlock(q);
}

void qxevq_set_error_cb(qxevqctx *q, qx_err_callback errcb, void *up)
{
    lock(q);
    q->errcb = errcb;
    q->errup = up;
    unlock(q);
}

void qxevq_dispatch(qxevqctx *q)
{
    lock(q);
    uint32_t n = q->queued;
    unlock(q);
    for (uint32_t i = 0; i < n; ++i) {
        qxevq_runner self;
        taken t;
        lock(q);
        bool got = !q->closing && take(q, &t);
        if (got)
            enter(q, &self);
        unlock(q);
        if (!got)
            return;
        run(q, t);
        lock(q);
        leave(q, &self);
        bool closed = q->closing;
        unlock(q);
        if (closed)
            return;
    }
}

void qxevq_post_under_lock(qxevqctx *q, sem_t *s, uint32_t *posted)
{
    lock(q);
    sem_post(s);
    __atomic_store_n(posted, 1, __ATOMIC_RELEASE);
    unlock(q);
}

void qxevq_await_poster(qxevqctx *q, const uint32_t *posted)
{
    // Mostly the post is over by the time the waiter runs.
    if (__atomic_load_n(posted, __ATOMIC_ACQUIRE) != 0)
        return;
    lock(q);
    unlock(q);
}

void qxevq_close(qxevqctx *q)
{
    lock(q);
    while (q->outstanding > 0)
        pthread_cond_wait(&q->changed, &q->mtx);
    q->closing = true;
    qxevq_event *ev = q->head;
    q->head = q->tail = nullptr;
    if (q->queued > 0 && q->loop)
        mark_readable(q, false);
    q->queued = q->notifications = 0;
    set_owed(q, 0);
    unlock(q);

    while (ev != nullptr) {
        qxevq_event *next = ev->next;
        ev->next = nullptr;
        if (ev->kind == QXEVQ_COMPLETION)
            q->complete(ev);
        else if (ev->kind == QXEVQ_NOTIFICATION)
            free(ev);
        else if (ev->kind == QXEVQ_CALL)
            reinterpret_cast<qxevq_call *>(ev)->fn(reinterpret_cast<qxevq_call *>(ev)->up, false);
        ev = next;
    }

    lock(q);
    while (others_running(q))
        pthread_cond_wait(&q->changed, &q->mtx);
    unlock(q);
}
