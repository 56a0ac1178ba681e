/* SPDX-License-Identifier: MIT */
/*
 * The engine as the client API runs it: its period, the owner's thread
 * taking the answers itself, and the threads that wait on the engine. Hidden, and not installed.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXTRANS_H
#define QXLIB_QXTRANS_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How an engine started by qxtrans_init_params runs. Owned
 * by the caller, and must stay valid while the engine thread runs (hold it
 * in the record whose count the engine holds a reference on). */
typedef struct qxtrans_params {
    qxtransctx *ctx;
    /* The longest wait while anything is pending, and the most time between
     * two expiry scans on a busy connection: a transaction ends at most about
     * this long after its deadline. qxtrans_init's engine uses 500. */
    uint32_t period_ms;
    /* The owner's thread takes the answers (qxtrans_take_ready) whenever
     * the connection has any, woken by its own wait on it: the owner is a
     * receiver (qxtrans_receiver_begin) for the engine's whole life. */
    bool shared;
    /* The rest is the engine's, set up by qxtrans_init_params and released
     * by qxtrans_params_destroy once the engine thread has ended. */
    /* Held by whichever thread runs one of the engine's steps: the engine
     * thread, except while it waits, or a receiver in qxtrans_take_ready.
     * It guards the pending set, the reading of the event queue and what
     * follows. */
    pthread_mutex_t step;
    int stop_seen;      /* Step: why qxtrans_take_ready found the engine must stop (0: it need not) */
    bool stopped;       /* Step: the engine has shut down; nothing more is received */
    void *rx_area;      /* Step: qxtrans_take_ready's receive buffer (shared: from the start; else at
                           its first use) */
    uint32_t receivers; /* Atomic: threads that take the answers themselves */
    uint32_t waiters;   /* Atomic: threads that wait for the engine to receive */
    uint32_t unwatched; /* Atomic: the engine waits without the connection */
} qxtrans_params;

/* qxtrans_init, with the connection-lost callback (errcb,
 * errup) in place before the thread starts, so that no loss goes untold,
 * and the engine's period from p (p->ctx is ctxp). */
QX_HIDDEN void *qxtrans_init_params(qxtransctx *ctxp, int sock, qx_refcnt *cnt, qx_err_callback errcb,
                                    void *errup, qxtrans_params *p);
/* Takes, on the calling thread and without waiting, what
 * has arrived for the engine started with p, as the engine would: answers
 * end their transactions, notifications go to the hook, each in the order
 * received. Waits while the engine thread runs a step of its own. The
 * messages taken, or -1 when nothing more is to be taken here: the engine
 * has shut down, the connection was found lost (the engine is told and
 * stops), or no receive buffer could be allocated. */
QX_HIDDEN int qxtrans_take_ready(qxtrans_params *p);
/* While receivers take the answers themselves (through
 * qxtrans_take_ready, woken by their own wait on the connection) and
 * transactions are pending, the engine thread leaves the connection to
 * them, unless a thread waits for the engine to receive: from before such
 * a wait (on an end, or for room to send) until after it. The engine also
 * takes what a whole period has left there, so nothing is lost to a
 * receiver that stopped looking. */
QX_HIDDEN void qxtrans_receiver_begin(qxtrans_params *p);
QX_HIDDEN void qxtrans_receiver_end(qxtrans_params *p);
QX_HIDDEN void qxtrans_waiter_begin(qxtrans_params *p);
QX_HIDDEN void qxtrans_waiter_end(qxtrans_params *p);
/* Releases what qxtrans_init_params set up in p, after the
 * engine thread has ended (from the owner's final release). */
QX_HIDDEN void qxtrans_params_destroy(qxtrans_params *p);

#ifdef __cplusplus
}
#endif

#endif
