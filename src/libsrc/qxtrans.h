/* SPDX-License-Identifier: MIT */
/*
 * The engine as the client API runs it: its period, and the receive side
 * it shares with the threads that read the connection themselves. Hidden,
 * and not installed.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXTRANS_H
#define QXLIB_QXTRANS_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A thread that waits for the end of one transaction and reads the
 * connection for itself while nobody else does (qxtrans_await). On the
 * waiter's stack or in its request's frame; set up (no links, not queued,
 * not promoted) before its transaction is registered. */
typedef struct qxtrans_waiter {
    sem_t *sem;                  /* posted once by the end, and once for each promotion */
    const uint32_t *ended;       /* atomic: turns non-zero, under the step lock, once the end was posted */
    struct qxtrans_waiter *next; /* step: the followers' list */
    bool queued;                 /* step: in that list */
    bool promoted;               /* step: handed the receiver role, with a post */
} qxtrans_waiter;

/* An encoded request that waits in a connection's output queue for room on
 * the socket (loop mode: a submit never waits for it). In its request's
 * frame; linked while queued. */
typedef struct qxtrans_outmsg {
    struct qxtrans_outmsg *next, *prev; /* step */
    const uint8_t *bytes;
    uint32_t len;
    bool queued; /* step */
} qxtrans_outmsg;

/* How an engine started by qxtrans_init_params runs. Owned by the caller,
 * and must stay valid while the engine thread runs (hold it in the record
 * whose count the engine holds a reference on). */
typedef struct qxtrans_params {
    qxtransctx *ctx;
    /* The longest wait while anything is pending, and the most time between
     * two expiry scans on a busy connection: a transaction ends at most about
     * this long after its deadline. qxtrans_init's engine uses 500. */
    uint32_t period_ms;
    /* The owner's epoll set that watches the connection for the owner's own
     * take (qxtrans_step) while no waiter receives (loop mode's descriptor);
     * -1: none. */
    int owner_fd;
    /* The engine thread reads the connection whenever no waiter does
     * (something was submitted or subscribed); set before the start, or by
     * qxtrans_listen. Step (read atomically as a hint). */
    bool engine_listens;
    /* No engine thread (loop mode): the owner's thread and the waiters run
     * every step, the stop included. The engine then has no queue: its
     * apiq[0] is -1 and apiq[1] a timer descriptor (timer_fd below) that
     * is readable once a period while anything is owed, for the owner's set
     * to watch beside the connection. Set before the start. */
    bool driven;
    /* The rest is the engine's, set up by qxtrans_init_params and released
     * by qxtrans_params_destroy once the engine thread has ended. */
    /* Held by whichever thread runs one of the engine's steps: the engine
     * thread, except while it waits, a waiter that receives, or the owner in
     * qxtrans_step. It guards the pending set, the reading of the event
     * queue and of the connection, and what follows. */
    pthread_mutex_t step;
    int stop_seen; /* step: why a thread other than the engine's found it must stop (0: it need not) */
    bool stopped;  /* step: the engine has shut down; nothing more is received */
    void *rx_area; /* step: the receive buffer of the threads other than the engine's */
    int epfd;      /* init: the engine thread's epoll set of its queue and the connection */
    qxtrans_waiter *leader;                     /* step: the waiter that receives now; null: none */
    qxtrans_waiter *followers, *followers_tail; /* step: waiters asleep on their semaphores */
    uint32_t senders_waiting;            /* step: sends that wait for room; the engine reads meanwhile */
    uint32_t interest;                   /* step: what the engine's set watches the connection for */
    bool no_rx_area;                     /* step: no receive area could be had: only the engine reads */
    qxtrans_outmsg *out_head, *out_tail; /* step: the output queue, oldest first */
    uint32_t out_count;                  /* step (read atomically as a hint): messages queued */
    uint32_t owner_events;               /* step: what the owner's set watches the connection for */
} qxtrans_params;

/* qxtrans_init, with the connection-lost callback (errcb, errup) in place
 * before the thread starts, so that no loss goes untold, and the engine's
 * period from p (p->ctx is ctxp). */
QX_HIDDEN void *qxtrans_init_params(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb,
                                    void *errup, qxtrans_params *p);
/* Takes, on the calling thread and without waiting, what has arrived for
 * the engine started with p, as the engine would (answers end their
 * transactions, notifications go to the hook, each in the order received),
 * and expires what is due once nothing is left to take. Waits while
 * another thread runs a step. The messages taken, or -1 when nothing more
 * is to be taken here: the engine has shut down, or the connection was
 * found lost (the engine is told and stops). */
QX_HIDDEN int qxtrans_step(qxtrans_params *p);
/* The receiver role. One thread at a time reads the connection while it
 * sleeps: a waiter inside qxtrans_await, or else the engine thread (when it
 * listens) or the owner's descriptor. qxtrans_lead takes the role for w if
 * nobody has it, before w's request is sent, so that its answer wakes
 * nobody else. qxtrans_await returns once *w->ended: meanwhile w reads the
 * connection while it has the role, ending the others' transactions as
 * their answers come, or sleeps as a follower until its end or until the
 * role is handed to it. */
QX_HIDDEN void qxtrans_lead(qxtrans_params *p, qxtrans_waiter *w);
QX_HIDDEN void qxtrans_await(qxtrans_params *p, qxtrans_waiter *w);
/* From now on the engine thread reads the connection whenever no waiter
 * does (ends that nobody waits for, notifications). */
QX_HIDDEN void qxtrans_listen(qxtrans_params *p);
/* A send that waits for room. The peer may not read while its answers
 * cannot go, so meanwhile the engine reads them; w (null: none) gives up
 * the receiver role if it has it. */
QX_HIDDEN void qxtrans_send_wait_begin(qxtrans_params *p, qxtrans_waiter *w);
QX_HIDDEN void qxtrans_send_wait_end(qxtrans_params *p);
/* The output queue. qxtrans_send_or_queue sends m's bytes at once when
 * nothing waits before them and the socket takes them, otherwise queues
 * them behind the others: whoever takes a step sends what the socket then
 * takes (the owner's descriptor watches for room meanwhile). 0, or the
 * errno value of a failed send (logged). qxtrans_unqueue, under the step
 * lock (from the request's end), takes an unsent message out: it is never
 * sent. qxtrans_queued: how many wait, as a hint. m is set up (not queued,
 * no links) before its transaction is registered, since its end may look
 * at it on another thread as soon as it is sent. */
QX_HIDDEN int qxtrans_send_or_queue(qxtrans_params *p, qxtrans_outmsg *m);
QX_HIDDEN void qxtrans_unqueue(qxtrans_params *p, qxtrans_outmsg *m);
QX_HIDDEN uint32_t qxtrans_queued(qxtrans_params *p);
/* A driven engine's timer descriptor, for the owner's set. */
QX_HIDDEN int qxtrans_timer_fd(const qxtrans_params *p);
/* After a registration on a driven engine: its timer runs from now on,
 * once a period, until nothing is owed. */
QX_HIDDEN void qxtrans_arm(qxtrans_params *p);
/* The stop of a driven engine, on the calling thread (qxtrans_terminate for
 * one with a thread): pending transactions end with SHUTDOWN, no error
 * callback runs. */
QX_HIDDEN void qxtrans_stop_driven(qxtrans_params *p);
/* qxtrans_cancel_transaction for a driven engine: ends tr with CANCEL at
 * once if it is still pending. */
QX_HIDDEN void qxtrans_cancel_driven(qxtrans_params *p, qxtransaction *tr);
/* Releases what qxtrans_init_params set up in p, after the engine thread
 * has ended (from the owner's final release). */
QX_HIDDEN void qxtrans_params_destroy(qxtrans_params *p);

#ifdef __cplusplus
}
#endif

#endif
