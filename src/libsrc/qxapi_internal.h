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

#include "qxlib/qx_export.h"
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

/* Results of the two socket set-ups below other than a descriptor. Each
 * set-up has its own list, and -3 names a different failure in each: the
 * client's connect, the server's listen. Compare a result only with the
 * names of its own set-up's list. Both lists: */
#define QX_SOCK_ERR_SOCKET (-1) /* the socket cannot be created */

/* The client's list. */
#define QX_SOCK_ERR_CONNECT (-3) /* connect failed */

/* Connects to the daemon socket at name (null: QX_DEFAULT_SOCKET_PATH).
 * The descriptor, or QX_SOCK_ERR_SOCKET or QX_SOCK_ERR_CONNECT (also, with
 * a message and ENAMETOOLONG, for a name longer than the 107 bytes that a
 * socket address holds: it is never cut and connected). The connect
 * waits at most QX_REQUEST_TIMEOUT_MS for a listener whose queue of
 * connections is full (a daemon that does not accept), and then fails as a
 * refused connect does, with the system's text for ETIMEDOUT. */
QX_EXPORT int qx_client_socket_init(const char *name);

/* The server's list. */
#define QX_SOCK_ERR_BIND (-2)      /* bind failed */
#define QX_SOCK_ERR_LISTEN (-3)    /* listen failed */
#define QX_SOCK_ERR_LOCK_FILE (-4) /* the lock file cannot be opened or created */
#define QX_SOCK_ERR_LOCK_HELD (-5) /* another server holds the lock */

/* Creates the daemon's listening socket at name (null:
 * QX_DEFAULT_SOCKET_PATH) under an exclusive lock on name + ".lock", which
 * stays held for the life of the process. The descriptor, or
 * QX_SOCK_ERR_SOCKET, _BIND, _LISTEN, _LOCK_FILE or _LOCK_HELD. */
QX_EXPORT int qx_server_socket_init(const char *name);

/* Encodes pdu and writes it as one packet. 0, or an errno value (EINVAL
 * when the record cannot be encoded; nothing is written then). */
QX_EXPORT int qx_send_pdu(int fd, const tolk_pdu *pdu);

/* Waits up to tmo ms (0: without limit) for one packet and parses it into
 * pdu. 1: a message was received; 0: none within the time, or the packet
 * did not parse; -1: the connection has ended or failed. */
QX_EXPORT int qx_rx_pdu(int fd, tolk_pdu *pdu, uint32_t tmo);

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

/* One pending exchange, owned by the registrant until its completion ran.
 * The registrant fills the first fields but deadline before it registers;
 * registration writes the rest under the engine's mtx. */
typedef struct qxtransaction {
    uint32_t trid;          /* correlator */
    tolk_pdu_type req_type; /* type of the expected response */
    uint32_t deadline;      /* qx_nowms reading, set at registration */
    qxtrans_completion trcb;
    void *up;
    struct qxtransaction *next; /* registration list link, under the engine's mtx */
    uint32_t cancel_mark;       /* cancellations queued before this registration */
} qxtransaction;

/* The engine context. Each field is marked with who may touch it; the
 * order of the fields is part of the ABI and stays as it is, so the marks,
 * not the order, group them:
 *   init    written by qxtrans_init (ntf and up: by the owner before it),
 *           then only read until qxtrans_finalize
 *   mtx     read and written under mtx, from any thread
 *   engine  the engine thread's alone while it runs */
typedef struct qxtransctx {
    int apiq[2];             /* init: the event queue (cancellations, stop, wake-ups); [0] read by the
                                engine thread only, [1] written by any thread */
    int sock;                /* mtx: the live connection, -1 once the engine has shut down; registration
                                and cancellation test it */
    pthread_t thr;           /* init */
    pthread_mutex_t mtx;     /* init: guards sock against the shutdown, the registration list and the
                                error-callback pair */
    void *pending;           /* engine: sortedSet of the pending qxtransaction * */
    qx_refcnt *refc;         /* init: the owner's count; the engine thread holds one reference */
    qx_ntf_callback ntf;     /* init: notification hook, run on the engine thread */
    void *up;                /* init: its argument */
    qx_err_callback errcb;   /* mtx: connection-lost callback, read with errup as one pair */
    void *errup;             /* mtx */
    int sock_to_close;       /* init: the connection's descriptor, which stays valid while sock turns -1:
                                the engine reads it, shuts it down when it stops, and qxtrans_finalize
                                closes it */
    uint32_t last_scan;      /* engine: qx_nowms reading of the last expiry scan */
    qxtransaction *reg_head; /* mtx: registrations not taken by the engine yet, oldest first (read
                                without the lock only as a hint, atomically) */
    qxtransaction *reg_tail; /* mtx */
    uint32_t cancels_queued; /* mtx: cancellations written to apiq so far */
    uint32_t cancels_read;   /* engine: cancellations read from apiq so far */
    bool idle;               /* mtx: the engine waits without limit, so a registration rings apiq */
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

/* The dispatcher context, marked like the engine's (the order stays too):
 *   init    written by qxntf_init, then only read until qxntf_finalize
 *   mtx     read and written under mtx, by the workers
 *   atomic  any thread, through atomic operations only */
typedef struct qxntfctx {
    bool done;            /* atomic: set once by qxntf_terminate */
    qx_ntf_callback ntf;  /* mtx: the user's callback, changed by MODIFY jobs */
    void *up;             /* mtx: its argument */
    pthread_mutex_t mtx;  /* init: held while a worker takes one job */
    int pipe[2];          /* init: the job queue, [0] read by the workers, [1] written by posters;
                             pipe[1] is the live write end, atomic: -1 after terminate */
    pthread_t nthr[3];    /* atomic: worker ids, used only to detach them */
    qx_atomic started;    /* atomic: workers started, 0 to 3 */
    qx_atomic available;  /* atomic: workers waiting for a job */
    qx_refcnt *refc;      /* init: the owner's count */
    int pipe_wr_to_close; /* init: the write end's descriptor, which stays valid while pipe[1] turns
                             -1; qxntf_finalize closes it */
} qxntfctx;

/* Sets up the queue; starts no thread. 0, or the errno of the failure. */
QX_EXPORT int qxntf_init(qxntfctx *nctxp, qx_refcnt *cnt);
/* Queues a notification without blocking; a full queue loses it with a line on stderr. */
QX_EXPORT void qxntf_int_ntf(const char *tbl, int index, const char *fld, qxntfctx *nctxp);
/* Queues a callback change. QX_OK once queued, QX_UNKNOWN_ERROR otherwise. */
QX_EXPORT qx_error qxntf_set_subscribe_cb(qxntfctx *nctxp, qx_ntf_callback ntf, void *up);
/* Queues sync(up) to run once every earlier job has been taken. Returns 0
 * (QX_OK) when the job was queued, otherwise the errno value of the failure
 * (EBADF once the dispatcher has stopped, say), which is no qx_error code:
 * the return type is qx_error only because the exported signature has
 * always been so. */
QX_EXPORT qx_error qxntf_sync(qxntfctx *nctxp, void (*sync)(void *up), void *up);
/* Stops the dispatcher and drops its reference. Always 0. */
QX_EXPORT int qxntf_terminate(qxntfctx *nctxp);
/* Releases the queue; run from the owner's final release. Always 0. */
QX_EXPORT int qxntf_finalize(qxntfctx *nctxp);

#ifdef __cplusplus
}
#endif

#endif
