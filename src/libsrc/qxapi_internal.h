/* SPDX-License-Identifier: MIT */
/*
 * Building blocks shared by the client library and the daemon side:
 * atomics, reference counts and the millisecond clock; the transport; the
 * transaction engine; the notification dispatcher. Exported.
 *
 * Valid C99 and C++: fields shared between threads are plain integers,
 * accessed only through the compiler's atomic builtins.
 */
#ifndef QXLIB_QXAPI_INTERNAL_H
#define QXLIB_QXAPI_INTERNAL_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Atomics, reference counts, clock ---------------------------------- */

/* A 32-bit counter; every operation is fully ordered. */
typedef struct qx_atomic {
    int32_t v;
} qx_atomic;

/* A reference count that calls release(up) when its last reference goes. */
typedef struct qx_refcnt {
    qx_atomic cnt;
    void (*release)(void *up);
    void *up;
} qx_refcnt;

/* Plain store; the record must not be shared yet. */
QX_EXPORT void qx_atomic_init(qx_atomic *ap, int val);
QX_EXPORT void qx_atomic_destroy(qx_atomic *ap);
/* Adds adj (wrapping) and returns the value before; adj 0 is an atomic read. */
QX_EXPORT int qx_atomic_adj(qx_atomic *ap, int adj);
/* Strong compare-and-swap: sets nv if the value is ov; returns the value found. */
QX_EXPORT int qx_atomic_cmpxchg(qx_atomic *ap, int nv, int ov);

/* Count 1, the creator's reference. */
QX_EXPORT void qx_refcnt_init(qx_refcnt *cnt, void (*finalize)(void *up), void *up);
QX_EXPORT void qx_refcnt_destroy(qx_refcnt *cnt);
QX_EXPORT void qx_refcnt_inc(qx_refcnt *cnt);
/* Runs the release function, as its last action, when the last reference goes. */
QX_EXPORT void qx_refcnt_dec(qx_refcnt *cnt);

/* Milliseconds of the monotonic clock, wrapping modulo 2^32. Compare two
 * readings only through their signed 32-bit difference. */
QX_EXPORT uint32_t qx_nowms(void);

/* ---- Transport ---------------------------------------------------------- */

/* Connects to the daemon socket at name (null: "/tmp/qx/sock"). The
 * descriptor, or -1 (no socket) or -3 (connect failed). */
QX_EXPORT int qx_client_socket_init(const char *name);

/* Creates the daemon's listening socket at name (null: "/tmp/qx/sock")
 * under an exclusive lock on name + ".lock", which stays held for the life
 * of the process. The descriptor, or -1 (no socket), -2 (bind), -3
 * (listen), -4 (lock file), -5 (another server holds the lock). */
QX_EXPORT int qx_server_socket_init(const char *name);

/* Encodes pdu and writes it as one packet. 0, or an errno value (EINVAL
 * when the record cannot be encoded; nothing is written then). */
QX_EXPORT int qx_send_pdu(int fd, const tolk_pdu *pdu);

/* Waits up to tmo ms (0: without limit) for one packet and parses it into
 * pdu. 1: a message was received; 0: none within the time, or the packet
 * did not parse; -1: the connection has ended or failed. */
QX_EXPORT int qx_rx_pdu(int fd, tolk_pdu *pdu, uint32_t tmo);

/* Not exported: the client's request send. Waits until fd can take the
 * message, but not past deadline (a qx_nowms reading), and never raises
 * SIGPIPE. 0, ETIMEDOUT when the deadline passed first, or an errno value. */
int qx_send_pdu_until(int fd, const tolk_pdu *pdu, uint32_t deadline);

/* Not exported: the engine's receive, which drains a burst of packets with
 * one wait of its own. Takes one packet that is already waiting, without
 * waiting, and parses it into pdu. Results as for qx_rx_pdu, and
 * QX_RX_EMPTY when no packet is waiting. */
int qx_rx_pdu_nowait(int fd, tolk_pdu *pdu);
#define QX_RX_EMPTY 2

/* ---- Transaction engine -------------------------------------------------- */

typedef enum transaction_end_reason {
    PDU_RX = 0,   /* the response arrived */
    TIMEOUT = 1,  /* the deadline passed */
    SHUTDOWN = 2, /* the engine stopped */
    CANCEL = 3    /* the registrant cancelled it */
} transaction_end_reason;

/* Completion of a transaction, called once on the engine thread. pdu is
 * the engine's record, valid only during the call; null unless PDU_RX. */
typedef void (*qxtrans_completion)(transaction_end_reason r, tolk_pdu *pdu, void *up);

/* One pending exchange, owned by the registrant until its completion ran. */
typedef struct qxtransaction {
    uint32_t trid;          /* correlator */
    tolk_pdu_type req_type; /* type of the expected response */
    uint32_t deadline;      /* qx_nowms reading, set at registration */
    qxtrans_completion trcb;
    void *up;
    struct qxtransaction *next; /* registration queue link, under the engine's mtx */
    uint32_t cancel_mark;       /* cancellations queued before this registration */
} qxtransaction;

typedef struct qxtransctx {
    int apiq[2]; /* cancellations, stop and wake-ups: [0] read by the engine, [1] written by callers */
    int sock;    /* connection; -1 once the engine has shut down */
    pthread_t thr;
    pthread_mutex_t mtx; /* guards sock against the shutdown, and the registration queue */
    void *pending;       /* sortedSet of qxtransaction *, engine thread only */
    qx_refcnt *refc;     /* owner's count; the engine thread holds one reference */
    qx_ntf_callback ntf; /* notification hook, set by the owner before init */
    void *up;
    qx_err_callback errcb; /* connection-lost callback; pair guarded by mtx */
    void *errup;
    int sock_fd;             /* the connection's descriptor, closed by qxtrans_finalize */
    uint32_t last_scan;      /* engine thread only: time of the last expiry scan */
    qxtransaction *reg_head; /* registrations not yet taken by the engine, oldest first; under mtx */
    qxtransaction *reg_tail;
    uint32_t cancels_queued; /* cancellations written to apiq so far; under mtx */
    uint32_t cancels_read;   /* engine thread only: cancellations read from apiq so far */
    bool idle;               /* the engine waits without limit, so a registration rings apiq; under mtx */
} qxtransctx;

/* Starts the engine thread on the connected socket sock. Returns ctxp, or
 * null with nothing of the engine left behind and sock still open. */
QX_EXPORT void *qxtrans_init(qxtransctx *ctxp, int sock, qx_refcnt *cnt);
/* Registers tr with a deadline tmoms from now. QX_OK, QX_SHUTDOWN (engine
 * stopped: nothing queued), QX_UNKNOWN_ERROR (the engine could not be woken
 * for it: nothing queued). */
QX_EXPORT qx_error qxtrans_add_transaction(qxtransctx *ctxp, qxtransaction *tr, uint32_t tmoms);
/* Ends tr with CANCEL if it is still pending. Results as for registration. */
QX_EXPORT qx_error qxtrans_cancel_transaction(qxtransctx *ctxp, qxtransaction *tr);
/* Replaces the connection-lost callback and its argument as one pair. */
QX_EXPORT qx_error qxtrans_set_err_cb(qxtransctx *ctxp, qx_err_callback errcb, void *up);
/* Asks the engine thread to stop; pending transactions end with SHUTDOWN. */
QX_EXPORT void qxtrans_terminate(qxtransctx *ctxp);
/* Releases the engine's resources; run from the owner's final release. */
QX_EXPORT void qxtrans_finalize(qxtransctx *ctxp);

/* ---- Notification dispatcher --------------------------------------------- */

typedef struct qxntfctx {
    bool done;           /* set once by qxntf_terminate; atomic */
    qx_ntf_callback ntf; /* the user's callback, changed by MODIFY jobs under mtx */
    void *up;
    pthread_mutex_t mtx; /* held while a worker takes one job */
    int pipe[2];         /* job queue: [0] read by workers, [1] written by posters (-1 after terminate) */
    pthread_t nthr[3];   /* worker ids, used only to detach them */
    qx_atomic started;   /* workers started, 0 to 3 */
    qx_atomic available; /* workers waiting for a job */
    qx_refcnt *refc;     /* owner's count */
    int pipe_wr;         /* the write end's descriptor, closed by qxntf_finalize */
} qxntfctx;

/* Sets up the queue; starts no thread. 0, or the errno of the failure. */
QX_EXPORT int qxntf_init(qxntfctx *nctxp, qx_refcnt *cnt);
/* Queues a notification without blocking; a full queue loses it with a line on stderr. */
QX_EXPORT void qxntf_int_ntf(const char *tbl, int index, const char *fld, qxntfctx *nctxp);
/* Queues a callback change. QX_OK once queued, QX_UNKNOWN_ERROR otherwise. */
QX_EXPORT qx_error qxntf_set_subscribe_cb(qxntfctx *nctxp, qx_ntf_callback ntf, void *up);
/* Queues sync(up) to run once every earlier job has been taken. 0 once
 * queued, otherwise an errno value. */
QX_EXPORT qx_error qxntf_sync(qxntfctx *nctxp, void (*sync)(void *up), void *up);
/* Stops the dispatcher and drops its reference. Always 0. */
QX_EXPORT int qxntf_terminate(qxntfctx *nctxp);
/* Releases the queue; run from the owner's final release. Always 0. */
QX_EXPORT int qxntf_finalize(qxntfctx *nctxp);

#ifdef __cplusplus
}
#endif

#endif
