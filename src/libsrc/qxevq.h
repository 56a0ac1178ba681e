/* SPDX-License-Identifier: MIT */
/*
 * The handle's event queue: how the ends of requests that nobody waits for,
 * and in loop mode the notifications and the loss of the daemon, reach the
 * thread that runs them. Hidden, used by the client API only.
 *
 * One FIFO of events under one mutex, in the order the engine handed them
 * over. In loop mode the program's thread takes them through
 * qxevq_dispatch, told by a descriptor that is readable while the FIFO is
 * not empty or the connection it watches (qxevq_watch) has a message. Otherwise every ended request is
 * announced to the notification dispatcher by one marker job, which pops one event on a notification thread;
 * a marker that finds the dispatcher's queue full is owed and posted later (see qxevq.cpp), and a
 * notification never overtakes an owed marker.
 *
 * Events are intrusive: the one of a request lives in its frame, the loss
 * report in this record, an owner's call in the owner's record; only a
 * notification (loop mode) is allocated here.
 *
 * A module of its own rather than part of the API's sources: six of them
 * queue or run its events (the request path, the typed calls, opening,
 * loop mode, the reconnect reports, the lost-notification reports), and it
 * is tested on its own (tests/test_api_event_queue.cpp).
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXEVQ_H
#define QXLIB_QXEVQ_H

#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stdint.h>

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"
#include "qxlib/qxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qxevq_kind {
    QXEVQ_COMPLETION = 0,   /* a request ended: run its completion */
    QXEVQ_NOTIFICATION = 1, /* loop mode: a change notification */
    QXEVQ_LOST = 2,         /* loop mode: the daemon was lost */
    QXEVQ_CALL = 3          /* loop mode: one of the owner's calls (qxevq_call) */
} qxevq_kind;

typedef struct qxevq_event {
    struct qxevq_event *next;
    qxevq_kind kind;
} qxevq_event;

/* The owner's call, queued in loop mode to run from qxevq_dispatch: fn(up,
 * true) there, or fn(up, false) when qxevq_close drops it. The owner keeps
 * the record until fn has run. */
typedef struct qxevq_call {
    qxevq_event ev; /* first */
    void (*fn)(void *up, bool run);
    void *up;
} qxevq_call;

/* Runs the completion of an ended request; the owner's, set at init. */
typedef void (*qxevq_complete_fn)(qxevq_event *ev);

/* A thread running an event, linked from the queue for as long as it runs,
 * so that closing can wait for the others. On the runner's stack. */
typedef struct qxevq_runner {
    pthread_t thread;
    struct qxevq_runner *next;
} qxevq_runner;

/* Marked like the engine's context:
 *   init    written by qxevq_init, then only read until qxevq_finalize
 *   mtx     under mtx
 *   engine  the engine thread's */
typedef struct qxevqctx {
    bool loop;                  /* init: loop mode */
    qxtransctx *engine;         /* mtx: for the retry timer; the owner's current engine */
    qxntfctx *dispatcher;       /* init: the markers' queue (not in loop mode) */
    qxevq_complete_fn complete; /* init */
    int efd;                    /* init: loop mode, readable while the FIFO holds an event; else -1 */
    int loop_fd;                /* init: loop mode, the program's descriptor: an epoll set of efd and
                                   the watched connection; else -1 */
    pthread_mutex_t mtx;        /* init */
    pthread_cond_t changed;     /* init: outstanding or runners went down */
    qxevq_event *head;          /* mtx */
    qxevq_event *tail;          /* mtx */
    uint32_t queued;            /* mtx: events in the FIFO */
    uint32_t notifications;     /* mtx: notifications among them */
    uint32_t outstanding;       /* mtx: requests started for the queue and not ended yet */
    uint32_t owed;              /* mtx, read atomically by the engine: markers not posted yet */
    bool retry_armed;           /* mtx: the retry timer is registered */
    bool closing;               /* mtx: qxevq_close has taken the FIFO over */
    qxevq_runner *runners;      /* mtx */
    qxtransaction retry;        /* mtx while armed: the retry timer, registered with the engine */
    qx_ntf_callback ntf;        /* mtx: loop mode, the notification callback */
    void *ntf_up;               /* mtx */
    qx_err_callback errcb;      /* mtx: the error callback, read with errup as one pair */
    void *errup;                /* mtx */
    qxevq_event lost;           /* mtx: the loss report, queued at most once */
    bool lost_queued;           /* mtx: lost is in the FIFO */
} qxevqctx;

/* Sets the queue up (loop mode: its descriptor). 0, or an errno
 * value with nothing left behind. */
QX_HIDDEN int qxevq_init(qxevqctx *q, bool loop, qxtransctx *engine, qxntfctx *dispatcher,
                         qxevq_complete_fn complete);
/* Releases the queue; nothing may use it any more. */
QX_HIDDEN void qxevq_finalize(qxevqctx *q);

/* A request whose end comes through the queue is about to be
 * registered (qxevq_started), was refused (qxevq_refused: it will not end),
 * or has ended (qxevq_ended, on the engine thread, with its event). */
QX_HIDDEN void qxevq_started(qxevqctx *q);
QX_HIDDEN void qxevq_refused(qxevqctx *q);
QX_HIDDEN void qxevq_ended(qxevqctx *q, qxevq_event *ev);

/* On the engine thread: a notification, and the loss of the
 * daemon (after every pending request has ended). qxevq_notification
 * returns false when the notification was lost (a full queue, no memory),
 * which the caller tells; in loop mode the error callback's report is
 * queued once for however many losses before it runs. */
QX_HIDDEN bool qxevq_notification(qxevqctx *q, const char *table, int index, const char *field);
QX_HIDDEN void qxevq_connection_lost(qxevqctx *q);

/* Loop mode. The connection sock makes loop_fd readable from now
 * on, until qxevq_unwatch. The owner keeps sock open meanwhile: a number
 * closed and reused would be watched by mistake. 0 or an errno value. */
QX_HIDDEN int qxevq_watch(qxevqctx *q, int sock);
QX_HIDDEN void qxevq_unwatch(qxevqctx *q, int sock);

/* The engine the retry timer is registered with from now on (the
 * owner's new connection). */
QX_HIDDEN void qxevq_set_engine(qxevqctx *q, qxtransctx *engine);

/* Loop mode. Queues c (not queued yet) unless the queue is closing:
 * false then, and c is not run. */
QX_HIDDEN bool qxevq_post_call(qxevqctx *q, qxevq_call *c);

/* The callbacks as one pair each; the notification callback only
 * in loop mode. */
QX_HIDDEN void qxevq_set_notification_cb(qxevqctx *q, qx_ntf_callback ntf, void *up);
QX_HIDDEN void qxevq_set_error_cb(qxevqctx *q, qx_err_callback errcb, void *up);

/* Loop mode. Runs on the calling thread at most the events queued
 * when called, in order; stops early once qxevq_close has run. */
QX_HIDDEN void qxevq_dispatch(qxevqctx *q);

/* A semaphore that its waiter may destroy as soon as its wait
 * returns: the poster posts it under the queue's lock and then sets
 * *posted; the waiter, after its wait, finds *posted set or else takes and
 * releases that lock, and either way the poster is done with both. */
QX_HIDDEN void qxevq_post_under_lock(qxevqctx *q, sem_t *s, uint32_t *posted);
QX_HIDDEN void qxevq_await_poster(qxevqctx *q, const uint32_t *posted);

/* From qx_destroy, after the engine was told to stop: waits until
 * every started request has ended, then runs on the calling thread the
 * completions still queued (notifications and a loss report are dropped),
 * then waits until completions running on other threads have returned. */
QX_HIDDEN void qxevq_close(qxevqctx *q);

#ifdef __cplusplus
}
#endif

#endif
