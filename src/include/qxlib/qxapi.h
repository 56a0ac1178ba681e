/* SPDX-License-Identifier: MIT */
/*
 * libqxlib public API: typed access to the fields of a local data-store
 * daemon over a Unix-domain sequenced-packet socket.
 *
 * Every request call below is synchronous: it sends one message, then
 * waits for the daemon's answer, for 10000 ms at most (or the handle's
 * time limit, see qx_options), or for the connection to end. The same
 * requests can also be started without waiting (qx_submit) or many at once
 * (qx_batch), and a handle opened in loop mode
 * runs their completions and its notifications on the program's own thread
 * (qx_open, qx_fd, qx_dispatch); see "Requests that do not wait" below.
 * Any number of threads may call through one handle at once; qx_destroy
 * must not overlap any other call on the same handle.
 *
 * Stack: every call of this header needs at most 8 KiB of its caller's
 * stack (the request's message and its encoding live in the request's heap
 * frame), besides what the program's own callbacks run by qx_dispatch,
 * qx_batch and qx_destroy use.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXAPI_H
#define QXLIB_QXAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's socket when no other path is given. */
#define QX_DEFAULT_SOCKET_PATH "/tmp/qx/sock"

/* How long a request waits for its answer, in milliseconds, unless the
 * handle was opened with another time limit (qx_options). */
#define QX_REQUEST_TIMEOUT_MS 10000

/* Loop mode: notifications that may wait in a handle's queue for
 * qx_dispatch; one more is lost (see qx_open). */
#define QX_LOOP_NOTIFICATION_LIMIT 4096

/* Version of these headers; qx_version() gives the version of the library
 * loaded at run time. Within one major version the library keeps its ABI,
 * so a program may run with a later minor or patch version. */
#define QX_VERSION_MAJOR 1
#define QX_VERSION_MINOR 0
#define QX_VERSION_PATCH 0

/* Result of every public request. */
typedef enum qx_error {
    QX_OK = 0,
    QX_TIMEOUT = 1,       /* no answer within the time limit (10000 ms unless the handle has another) */
    QX_SHUTDOWN = 2,      /* the connection to the daemon has ended */
    QX_NOSUCH_ITEM = 3,   /* the daemon knows no such table, row or field */
    QX_TOO_LONG = 4,      /* a value does not fit (4096 bytes, or the caller's buffer) */
    QX_INVALID_INPUT = 5, /* a null argument or a bad handle */
    QX_WRONG_TYPE = 6,    /* the field holds another value type */
    QX_ENCODING = 7,      /* the daemon refused the value's text encoding */
    QX_ERROR = 8,         /* any other failure */
    QX_UNKNOWN_ERROR = 9, /* an answer this library does not know */
    QX_QUEUE_FULL = 10    /* loop mode: qx_submit found the handle's output queue full (see qx_submit) */
} qx_error;

/* Value type of a field, as carried on the wire. Signed integers share the
 * unsigned types. */
typedef enum qx_types {
    QX_bool_TYPE = 0,
    QX_uint32_TYPE = 1,
    QX_uint64_TYPE = 2,
    QX_asciistring_TYPE = 3,
    QX_string_TYPE = 4,
    QX_enum_TYPE = 5,
    QX_mac_TYPE = 6,
    QX_float_TYPE = 7,
    QX_ipv4_TYPE = 8,
    QX_ipv6_TYPE = 9
} qx_types;

/* Addresses as byte arrays, the leftmost part of the text form first. */
typedef struct qx_ipv4 {
    uint8_t ip[4];
} qx_ipv4;

typedef struct qx_ipv6 {
    uint8_t ip[16];
} qx_ipv6;

typedef struct qx_mac {
    uint8_t mac[6];
} qx_mac;

/* Notification callback: the table, row index and field that changed. Runs
 * on one of up to three notification threads; the texts are valid only
 * during the call. */
typedef void (*qx_ntf_callback)(const char *table, int index, const char *field, void *up);

/* Error callback: the connection to the daemon was lost. Runs once, on the
 * handle's background thread. */
typedef void (*qx_err_callback)(void *up);

/* ---- Handle ----------------------------------------------------------- */
/* Results common to every request call below (get, set, field information,
 * subscribe, lock):
 *   QX_OK             the daemon accepted the request
 *   QX_INVALID_INPUT  a null argument, an empty field name where a getter or
 *                     qx_get_fieldinfo needs one, or a handle that is null,
 *                     never opened or destroyed; nothing was sent
 *   QX_TOO_LONG       a value over 4096 bytes (nothing sent), a value too
 *                     long for the caller's buffer, or the daemon's verdict
 *   QX_ERROR          no memory for the request (nothing sent), or the
 *                     daemon's verdict
 *   QX_TIMEOUT        no answer within 10000 ms, or the daemon took no
 *                     message for that long
 *   QX_SHUTDOWN       the connection has ended; from then on every request
 *                     returns this at once (with reconnect: until the
 *                     handle is connected again)
 *   QX_NOSUCH_ITEM, QX_WRONG_TYPE, QX_ENCODING, QX_UNKNOWN_ERROR
 *                     the daemon's verdict (QX_UNKNOWN_ERROR: a code this
 *                     library does not know)
 * Table and field names longer than 63 bytes are cut to their first 63. */

/* Opens a handle on the default socket "/tmp/qx/sock". Null on failure. */
QX_EXPORT void *qx_init(void);

/* Opens a handle on the daemon socket at sockname (null: the default):
 * connects and starts the handle's background thread. Returns the handle,
 * or null when the daemon cannot be reached (a refused connect, or one
 * still waiting after QX_REQUEST_TIMEOUT_MS for a daemon that does not
 * accept), when sockname is 108 bytes or longer (more than a socket
 * address holds: refused with a message rather than cut, which would reach
 * another socket), or when a resource is short; nothing is left behind
 * then. Every option of qx_open at its default. */
QX_EXPORT void *qx_init_ex(const char *sockname);

/* Closes the handle. Pending requests end with QX_SHUTDOWN; the error
 * callback is not called. Returns at once when no request submitted with
 * qx_submit is in flight; otherwise it first waits until the handle's
 * background thread has ended every one of them (which takes no request
 * time limit), runs on the calling thread the completions still queued, in
 * order, and waits for completions running on other threads to return (not
 * for the one it is called from). Queued notifications are dropped, in
 * loop mode too. The handle's memory goes when its background threads have
 * let go, so the handle must not be used afterwards. Must not overlap any
 * other call on the same handle; it may be called from a completion or a
 * callback of the handle itself. A null or already destroyed handle is
 * ignored. */
QX_EXPORT void qx_destroy(void *qxh);

/* Sets (or, with a null errcb, clears) the callback told, once, when the
 * connection to the daemon is lost (a handle that reconnects: at each
 * loss; in loop mode, one report for losses before it is dispatched); it
 * runs on the handle's background thread after every pending request has
 * ended with QX_SHUTDOWN (the
 * completions of submitted requests may still be queued or running then).
 * In loop mode it runs instead from qx_dispatch, after the completions of
 * the requests that the loss ended. QX_OK, or QX_INVALID_INPUT for a bad
 * handle. */
QX_EXPORT qx_error qx_error_cb(void *qxh, qx_err_callback errcb, void *errup);

/* Constant text of a result code; never to be freed. A value outside
 * qx_error stops the process through an assertion (with NDEBUG: "Unknown
 * Error"). */
QX_EXPORT const char *qx_error_string(qx_error err);

/* The loaded library's version as constant text, "MAJOR.MINOR.PATCH"
 * ("1.0.0"); never to be freed. */
QX_EXPORT const char *qx_version(void);

/* ---- Typed values ----------------------------------------------------- */
/* Each call addresses one field of one row (index) of a table.
 *
 * Setters send the value's memory image in host byte order (texts without
 * their terminator; at most 4096 bytes) with the value type of the call
 * (signed integers as QX_uint32_TYPE / QX_uint64_TYPE) and return the
 * daemon's verdict. An empty text is a value of length 0. A null text or
 * value pointer is QX_INVALID_INPUT.
 *
 * Getters fill the buffer with the value followed by zeros to its end; a
 * text that fills the buffer exactly has no terminator. A null buffer or a
 * buflen of 0 is QX_INVALID_INPUT, whatever the handle. QX_TOO_LONG: the
 * value does not fit, and the buffer is untouched. QX_WRONG_TYPE: the field
 * holds another type; the buffer holds the value when it fitted. Any other
 * result leaves the buffer untouched. qx_get_bool stores only true or
 * false (any non-zero byte is true). */

QX_EXPORT qx_error qx_set_enum(void *qxh, const char *table, unsigned int index, const char *field,
                               const char *value);
QX_EXPORT qx_error qx_set_string(void *qxh, const char *table, unsigned int index, const char *field,
                                 const char *value);
QX_EXPORT qx_error qx_set_ascii(void *qxh, const char *table, unsigned int index, const char *field,
                                const char *value);
QX_EXPORT qx_error qx_set_bool(void *qxh, const char *table, unsigned int index, const char *field,
                               bool value);
QX_EXPORT qx_error qx_set_mac(void *qxh, const char *table, unsigned int index, const char *field,
                              const qx_mac *value);
QX_EXPORT qx_error qx_set_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                               const qx_ipv4 *value);
QX_EXPORT qx_error qx_set_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                               const qx_ipv6 *value);
QX_EXPORT qx_error qx_set_uint(void *qxh, const char *table, unsigned int index, const char *field,
                               uint32_t value);
QX_EXPORT qx_error qx_set_int(void *qxh, const char *table, unsigned int index, const char *field,
                              int32_t value);
QX_EXPORT qx_error qx_set_int64(void *qxh, const char *table, unsigned int index, const char *field,
                                int64_t value);
QX_EXPORT qx_error qx_set_float(void *qxh, const char *table, unsigned int index, const char *field,
                                float value);

QX_EXPORT qx_error qx_get_enum(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                               uint32_t buflen);
QX_EXPORT qx_error qx_get_string(void *qxh, const char *table, unsigned int index, const char *field,
                                 char *buf, uint32_t buflen);
QX_EXPORT qx_error qx_get_ascii(void *qxh, const char *table, unsigned int index, const char *field,
                                char *buf, uint32_t buflen);
QX_EXPORT qx_error qx_get_bool(void *qxh, const char *table, unsigned int index, const char *field,
                               bool *buf);
QX_EXPORT qx_error qx_get_mac(void *qxh, const char *table, unsigned int index, const char *field,
                              qx_mac *buf);
QX_EXPORT qx_error qx_get_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                               qx_ipv4 *buf);
QX_EXPORT qx_error qx_get_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                               qx_ipv6 *buf);
QX_EXPORT qx_error qx_get_uint(void *qxh, const char *table, unsigned int index, const char *field,
                               uint32_t *buf);
/* The same as qx_get_uint. */
QX_EXPORT qx_error qx_get_int(void *qxh, const char *table, unsigned int index, const char *field,
                              int32_t *buf);
QX_EXPORT qx_error qx_get_int64(void *qxh, const char *table, unsigned int index, const char *field,
                                int64_t *buf);
QX_EXPORT qx_error qx_get_float(void *qxh, const char *table, unsigned int index, const char *field,
                                float *buf);

/* ---- Field information, notifications, locks -------------------------- */

/* Describes one field: *type gets its value type (a qx_types code), *maxlen
 * its maximum length, and xtra, when not null, the extra bytes of an enum
 * field followed by zeros, only when the maximum length is smaller than
 * xtralen (otherwise xtra is untouched; no error). A null field asks for
 * field number 0; an empty one is QX_INVALID_INPUT. type and maxlen are
 * mandatory (QX_INVALID_INPUT, whatever the handle). When the daemon
 * answers with an error code, *type and *maxlen are still written from its
 * answer (0 where it carries nothing). */
QX_EXPORT qx_error qx_get_fieldinfo(void *qxh, const char *table, unsigned int index, const char *field,
                                    int *type, uint32_t *maxlen, char *xtra, uint32_t xtralen);

/* The same, naming the field by number (only its low 8 bits travel: 300
 * asks for 44) and returning its name in fieldname, when not null, cut to
 * namelen - 1 bytes and terminated (namelen 0: untouched). */
QX_EXPORT qx_error qx_get_fieldinfo_byindex(void *qxh, const char *table, unsigned int index, int field_index,
                                            int *type, uint32_t *maxlen, char *fieldname, uint32_t namelen,
                                            char *xtra, uint32_t xtralen);

/* Turns the change notifications of a table on (onoff true) or off. An
 * accepted unsubscribe returns only once every notification received
 * before its answer has been taken for delivery (a callback may still be
 * running on another notification thread). */
QX_EXPORT qx_error qx_subscribe(void *qxh, const char *table, bool onoff);

/* Sets the notification callback of the handle and its user pointer (null
 * ntf: notifications are dropped). Returns once the new pair is in force
 * for every notification taken from then on: QX_OK; QX_INVALID_INPUT for a
 * bad handle; QX_UNKNOWN_ERROR when the change could not be queued. May be
 * called from inside a notification callback, though not from callbacks
 * running on all three notification threads at once. */
QX_EXPORT qx_error qx_subscribe_cb(void *qxh, qx_ntf_callback ntf, void *up);

/* Asks the daemon to lock or unlock a table; returns its verdict. */
QX_EXPORT qx_error qx_lock_table(void *qxh, const char *table);
QX_EXPORT qx_error qx_unlock_table(void *qxh, const char *table);

/* ---- Requests that do not wait ---------------------------------------- */
/* Any request above can be described by one qx_request record and started
 * with qx_submit, which returns at once; its completion runs later, exactly
 * once. qx_batch runs a list of them pipelined and waits for them all. One
 * record type serves both, the caller's storage is the record, and a new
 * kind of request adds an enumerator rather than a family of functions.
 *
 * Fields by kind (everything not named for a kind must be zero, which
 * designated initialisers give):
 *   GET        type, table, index, field, buf; buflen for the text types
 *              (enum, string, ascii); for every other type buf has the
 *              type's size (bool: a bool; uint32, int32, float, ipv4: 4;
 *              uint64, int64: 8; mac: 6; ipv6: 16) and buflen is ignored.
 *              Signed numbers use the unsigned types, as the typed calls.
 *   SET        type, table, index, field, value: a NUL-terminated text for
 *              the text types, otherwise the value's memory of the type's
 *              size (bool: a bool). Read during qx_submit only.
 *   FIELDINFO  table, index, field (null: field number 0), info_type,
 *              info_maxlen, and buf/buflen as the extra bytes (xtra,
 *              xtralen) of qx_get_fieldinfo.
 *   FIELDINFO_BYINDEX
 *              as FIELDINFO with field_index instead of field, and
 *              info_name/info_namelen as the fieldname/namelen of
 *              qx_get_fieldinfo_byindex.
 *   SUBSCRIBE, UNSUBSCRIBE, LOCK, UNLOCK
 *              table.
 * The outputs (buf, info_*) are written exactly as the blocking call of the
 * kind writes them, before the completion runs, and result receives the
 * qx_error that the blocking call would return (the type check of a get,
 * QX_TOO_LONG for a short buffer, true or false only into a bool, ...). */
typedef enum qx_request_kind {
    QX_REQUEST_GET = 0,
    QX_REQUEST_SET = 1,
    QX_REQUEST_FIELDINFO = 2,
    QX_REQUEST_FIELDINFO_BYINDEX = 3,
    QX_REQUEST_SUBSCRIBE = 4,
    QX_REQUEST_UNSUBSCRIBE = 5,
    QX_REQUEST_LOCK = 6,
    QX_REQUEST_UNLOCK = 7
} qx_request_kind;

typedef struct qx_request qx_request;

/* Completion of a submitted request: req is the record, whose result and
 * outputs are final; up is req->up. From its start the record belongs to
 * the program again: the completion may free it or submit it again. */
typedef void (*qx_request_done)(qx_request *req, void *up);

struct qx_request {
    qx_request_kind kind;
    qx_types type;         /* GET, SET: the value type */
    const char *table;     /* every kind */
    unsigned int index;    /* GET, SET, FIELDINFO*: the row */
    const char *field;     /* GET, SET, FIELDINFO */
    int field_index;       /* FIELDINFO_BYINDEX */
    const void *value;     /* SET */
    void *buf;             /* GET: the value; FIELDINFO*: the extra bytes, or null */
    uint32_t buflen;       /* GET of a text type; FIELDINFO*: size of buf */
    int *info_type;        /* FIELDINFO*: mandatory */
    uint32_t *info_maxlen; /* FIELDINFO*: mandatory */
    char *info_name;       /* FIELDINFO_BYINDEX: the field's name, or null */
    uint32_t info_namelen;
    qx_request_done done; /* qx_submit: mandatory; qx_batch: optional */
    void *up;
    qx_error result; /* written by the library when the request has ended */
    /* Zero. Room for later fields, so that the record keeps its size: each
     * word can take a name of its own. */
    void *reserved0;
    void *reserved1;
    void *reserved2;
    void *reserved3;
};

/* Starts the request req without waiting for its answer: checks it as the
 * blocking call of its kind checks its arguments (same codes, same order;
 * first, a null req, a null done or a non-zero reserved word is
 * QX_INVALID_INPUT), takes its frame, registers it and sends it. Outside
 * loop mode it waits only while the connection cannot take the message (a
 * daemon that does not read), at most the request time limit, as every
 * call does. In loop mode it never waits: a message the connection cannot
 * take now waits in the handle's output queue and goes out as the
 * connection takes it (qx_fd is then readable for room too, and qx_dispatch
 * sends), within the request's time limit: one still unsent at its
 * deadline ends with QX_TIMEOUT and is never sent. With QX_SEND_QUEUE_LIMIT
 * requests waiting there, qx_submit refuses the next with QX_QUEUE_FULL
 * (result also in req->result, no completion).
 *
 * Returns QX_OK when the completion will run: exactly once, with
 * req->result set to what the blocking call would have returned (QX_TIMEOUT
 * after 10000 ms without an answer, QX_SHUTDOWN when the send failed or the
 * connection ended). Any other result means the request was refused before
 * anything was registered: the result is also in req->result, and the
 * completion does not run.
 *
 * From QX_OK until its completion starts, req, its table and field texts
 * and its output storage belong to the library and must stay valid and
 * unchanged (value is read during this call only).
 *
 * Where the completion runs:
 *   - outside loop mode, on one of the handle's up to three notification
 *     threads, never on its background thread and never inside qx_submit,
 *     handed over in the order the requests ended, in line with the
 *     notifications: one that ended before a notification arrived is taken
 *     before that notification; as with notifications, up to three run at
 *     once. None is lost when the notification queue is full (the
 *     notifications are, as always), though a completion may then wait for
 *     room, up to about half a second after the queue has room again.
 *   - in loop mode, on the thread that calls qx_dispatch.
 *   - at qx_destroy, those still queued on the thread that calls it.
 * A completion may call the library: submit further requests (the same
 * record too), make blocking calls, destroy the handle; while it runs it
 * holds up its thread, as a notification callback does. The completion of
 * an accepted unsubscribe comes after every notification that arrived
 * before its answer. Ended by the daemon's loss or by qx_destroy, a request
 * completes with QX_SHUTDOWN; a record submitted from a completion that
 * qx_destroy runs is refused with QX_INVALID_INPUT. Any number of requests
 * may be in flight; each holds about 4.5 KB of heap (up to 8.6 KB for a set
 * of a 4096-byte value) until its completion starts. */
QX_EXPORT qx_error qx_submit(void *qxh, qx_request *req);

/* Runs the n requests of reqs, which may be of mixed kinds, pipelined: sends
 * them back to back (at most 128 in flight; later ones go as earlier ones
 * end) and waits until every one has ended. Each member is checked and
 * answered as the blocking call of its kind (as qx_submit, but done may be
 * null), its result in reqs[i].result; one that fails does not stop the
 * others. On the calling thread, in list order, once each member has
 * ended, its done (when not null) runs; such a completion must not change the
 * list nor destroy the handle. Returns the first result in list order that
 * is not QX_OK (QX_OK when there is none, and for n 0; QX_INVALID_INPUT for
 * a null reqs). Usable in every mode and from completions and callbacks:
 * its members' ends do not go through the handle's queue. */
QX_EXPORT qx_error qx_batch(void *qxh, qx_request *reqs, size_t n);

/* ---- Opening with options, loop mode ------------------------------------ */

/* Reconnect: the first wait after a loss, and the longest; each failed
 * attempt doubles the wait up to the longest. */
#define QX_RECONNECT_FIRST_MS 100
#define QX_RECONNECT_MAX_MS 5000

/* What a state report tells. */
typedef enum qx_state {
    QX_STATE_LOST = 0, /* the connection has ended; the handle tries again in the background */
    QX_STATE_BACK = 1  /* connected again, notification callback and subscriptions in place (the
                          first notifications of the new connection may come just before it); with no
                          LOST before it: the first connection of a handle that waited for its daemon */
} qx_state;

/* A state report: valid only during the callback, texts included. Later
 * versions may append fields. */
typedef struct qx_state_report {
    qx_state state;
    /* BACK: the tables subscribed again, in the order first subscribed. LOST:
     * the tables that will be subscribed again. */
    const char *const *tables;
    size_t ntables;
    /* BACK: tables the daemon refused to subscribe again (say, the new daemon
     * knows no such table), in refused_result its verdict for each; they
     * are no longer subscribed. LOST: none. */
    const char *const *refused;
    const qx_error *refused_result;
    size_t nrefused;
    /* Both: the tables whose locks this handle held when the connection
     * ended; they are gone, and not taken again. */
    const char *const *locks_lost;
    size_t nlocks_lost;
    /* BACK: connection attempts it took since the loss (1: the first); the first
     * connection of a handle that waited: since qx_open, its attempt included.
     * LOST: 0. */
    uint32_t attempts;
} qx_state_report;

/* State callback of a handle opened with reconnect. Runs in the handle's
 * callback context: outside loop mode on the handle's reconnect thread (a
 * library thread, "qx-reconnect"), in loop mode from qx_dispatch, in order
 * with the completions and notifications there. Reports come one at a
 * time, each LOST before its BACK. It may call the library with this
 * handle, qx_destroy included. */
typedef void (*qx_state_callback)(const qx_state_report *report, void *up);

/* A report of lost notifications: valid only during the callback. Later
 * versions may append fields. */
typedef struct qx_lost_report {
    uint32_t count; /* notifications lost since the previous report (at least 1) */
    /* count 1: the lost notification's table, row and field. More: table is
     * tables[0], index -1 and field null. */
    const char *table;
    int index;
    const char *field;
    /* The distinct tables of those lost, in the order first lost, at most
     * QX_LOST_TABLES_KEPT; tables_incomplete: others were lost as well, so
     * every subscribed table may have changed. */
    const char *const *tables;
    size_t ntables;
    bool tables_incomplete;
} qx_lost_report;

#define QX_LOST_TABLES_KEPT 16

/* Loop mode: requests that may wait in a handle's output queue for room on
 * the connection, as many as queued notifications may (each in its own
 * frame of about 4.5 KB, which a request in flight has anyway); qx_submit
 * refuses more with QX_QUEUE_FULL. */
#define QX_SEND_QUEUE_LIMIT 4096

/* Lost-notification callback. Runs in the handle's callback context soon
 * after the loss: outside loop mode on the handle's reconnect thread
 * ("qx-reconnect", started for it even without reconnect), in loop mode
 * from qx_dispatch; the losses until it runs are summed into one report.
 * With it set, the "Lost notification" line is not written. */
typedef void (*qx_lost_callback)(const qx_lost_report *report, void *up);

/* Options of qx_open. Zero is every field's default, so a record filled by
 * qx_options_init and then only partly set asks for nothing else. Later
 * versions append fields at the end (the record has no tail padding, so
 * each addition grows it); size tells the library how much of the record
 * the program knows: fields past it take their defaults, and a library
 * older than the program refuses a non-zero field it does not know. */
typedef struct qx_options {
    size_t size;             /* sizeof(qx_options) as the program was built: qx_options_init */
    bool loop;               /* loop mode: no notification thread; completions, notifications and the error
                                callback wait for qx_dispatch */
    const char *socket_path; /* null: QX_DEFAULT_SOCKET_PATH */
    /* Added after the first version: a program built with the first header
     * gets their defaults. See "Reconnect, time limit, daemon's user". */
    bool reconnect;              /* the handle survives the daemon's loss: see "Reconnect"; false: the handle
                                    is dead after a loss, as with qx_init_ex */
    bool check_daemon_uid;       /* refuse a daemon that does not run as daemon_uid; false: any peer */
    uint32_t daemon_uid;         /* with check_daemon_uid: the user id the daemon must run as (0: root) */
    uint32_t reconnect_first_ms; /* wait before the first attempt after a loss; 0: QX_RECONNECT_FIRST_MS */
    uint32_t reconnect_max_ms;   /* longest wait between attempts; 0: QX_RECONNECT_MAX_MS */
    uint32_t request_timeout_ms; /* the handle's time limit; 0: QX_REQUEST_TIMEOUT_MS */
    qx_state_callback state_cb;  /* reconnect: told of each loss and return; null: not told */
    void *state_up;              /* its user pointer */
    qx_lost_callback lost_cb;    /* told of notifications lost; null: the "Lost notification" line */
    void *lost_up;               /* its user pointer */
    /* Added in 1.1.0. */
    bool wait_for_daemon; /* reconnect: a daemon that is not there yet is waited for, see qx_open;
                             false: qx_open needs it. Without reconnect qx_open refuses true */
    unsigned char reserved[sizeof(void *) - 1]; /* zero; fills the record to its end */
} qx_options;

/* Fills *opts with the defaults (every byte zero, padding included) and
 * its size. Inline, so that the size is the program's own. A record set up
 * otherwise must be zeroed in the same way before its size is set. */
static inline void qx_options_init(qx_options *opts)
{
    memset(opts, 0, sizeof *opts);
    opts->size = sizeof *opts;
}

/* Opens a handle as qx_init_ex(opts->socket_path) does, with the options of
 * opts (null: all defaults). Returns null also when opts->size is smaller
 * than the first version's record (size, loop and socket_path), when a
 * field beyond this version's record is not zero (an option this library
 * does not know), when reconnect_first_ms is larger than a non-zero
 * reconnect_max_ms, when reserved is not zero, or when wait_for_daemon is
 * set without reconnect (with a line saying so). Without wait_for_daemon,
 * the first connect must succeed, reconnect or not: a daemon that is not
 * there at opening, or that is refused (check_daemon_uid), gives null.
 *
 * Waiting for the daemon (reconnect and wait_for_daemon): when the first
 * connect fails (no daemon, a refused one, or none that accepts within the
 * time limit), qx_open returns a live handle all the same, in a gap as
 * after a loss: every request returns QX_SHUTDOWN at once, while the
 * handle connects in the background as it does after a loss (first
 * attempt reconnect_first_ms after qx_open, the wait doubling up to
 * reconnect_max_ms). Tables subscribed meanwhile are refused with
 * QX_SHUTDOWN like any request, so none is subscribed at the first
 * connect. The first connection is reported as a return: a QX_STATE_BACK,
 * with no QX_STATE_LOST before it, its attempts counting qx_open's own
 * (so at least 2), and the error callback is not told of the gap. A BACK
 * that follows a LOST is always a later connection. When the daemon is
 * there at opening, the handle is as one opened without wait_for_daemon,
 * and no BACK comes for its first connection.
 *
 * Loop mode: the handle starts no engine thread and no notification
 * thread (with reconnect, its reconnect thread still runs), and holds four
 * descriptors: qx_fd's epoll set, its eventfd, the connection and the
 * connection's timer. The program's loop drives it: the ends of submitted
 * requests, the notifications and the loss of the daemon are queued in the
 * order their messages came (notifications in their arrival order, in line
 * with the completions), qx_fd is readable while anything is queued, has
 * arrived or is due, and qx_dispatch takes what has arrived, sends what
 * waits for room, expires what is due and runs it all on its own thread.
 * Nothing is read, sent or expired while the program does not call
 * qx_dispatch (or a blocking call, which reads for itself meanwhile), and
 * before any expiry every answer already on the connection is taken, so
 * an answer that came in time is never lost to the time limit however long
 * the program stalled; the loss of the daemon is seen at the first
 * qx_dispatch after it, with every answer that came before it. Neither
 * qx_submit nor qx_dispatch waits for the daemon. The queue holds
 * every ended request (their entries are never allocated, so none is lost)
 * and up to QX_LOOP_NOTIFICATION_LIMIT notifications; a notification
 * beyond that, or one without memory, is lost with the line "QXAPI - Lost
 * notification table[index].field" on standard error (or told to the
 * lost-notification callback), as a full notification queue loses one
 * outside loop mode. Blocking calls and
 * qx_batch work as in any handle (they do not wait for qx_dispatch); an
 * accepted unsubscribe returns once the notifications received before its
 * answer are in the queue; qx_subscribe_cb returns at once, and its pair
 * is in force for every notification that qx_dispatch runs from then on. */
QX_EXPORT void *qx_open(const qx_options *opts);

/* Loop mode: the descriptor that is readable while the handle's queue
 * holds anything, a message has arrived on its connection, a period has
 * passed with requests in flight, or requests wait for room on the
 * connection (an epoll descriptor holding the queue's eventfd, the
 * connection and its timer). The program polls it for reading and must not
 * read, write or close it; it stays valid until qx_destroy. -1 for a
 * handle not in loop mode or not live. */
QX_EXPORT int qx_fd(void *qxh);

/* Loop mode: runs on the calling thread, in order, what the queue held
 * when it was called (completions, notifications through the callback of
 * qx_subscribe_cb, the error callback), then takes the messages that have
 * arrived (answers end their requests, notifications join the queue) and
 * runs what the queue then holds, and so again while anything arrived, at
 * most four times; what comes after waits for the next call, and qx_fd
 * stays readable for it. So what had arrived when it was called has run
 * when it returns, as far as four takes of up to 64 messages reach. A
 * completion or callback may call the library, qx_dispatch and qx_destroy
 * included; after a qx_destroy it returns as soon as that callback has.
 * Call it from one thread at a time: two dispatching threads would run the
 * queue out of order. QX_OK, or QX_INVALID_INPUT for a handle not in loop
 * mode or not live. */
QX_EXPORT qx_error qx_dispatch(void *qxh);

/* ---- Reconnect, time limit, daemon's user -------------------------------- */
/* Reconnect (qx_options.reconnect): when the connection ends, the requests
 * in flight end with QX_SHUTDOWN as always, the error callback is told (at
 * every loss), the state callback gets QX_STATE_LOST, and from then on
 * every request returns QX_SHUTDOWN at once, while the handle tries to
 * connect again in the background: the first attempt reconnect_first_ms
 * after the loss, each failed one doubling the wait up to
 * reconnect_max_ms, without end. Once connected, it subscribes again to
 * every table the program had subscribed (and not unsubscribed), the
 * notification callback of qx_subscribe_cb still in force, and only then
 * do requests go through again and the state callback gets QX_STATE_BACK.
 * Locks are not taken again: both reports list them as lost. The handle
 * stays valid throughout: any thread may call it during the gap or while
 * it reconnects, without a lock of the program's; qx_destroy (not
 * overlapping other calls, as always) returns at once and ends the
 * background work, at once during a wait (a connect in progress ends
 * first, within the time limit, and its thread then leaves; a
 * re-subscription ends at once). Submitted requests, batches and loop mode
 * work as before, on whichever connection is current when they start.
 * Without reconnect, a handle is dead after a loss, as one opened with
 * qx_init_ex.
 *
 * Time limit (qx_options.request_timeout_ms, default QX_REQUEST_TIMEOUT_MS):
 * the same for every request of the handle: how long it waits for its
 * answer (QX_TIMEOUT), and how long it waits for the connection to take its
 * message. It also bounds each connect, at opening and when reconnecting:
 * a daemon whose queue of connections is full (one that does not accept)
 * fails it after the limit, as a refused connect does. qx_init and
 * qx_init_ex use QX_REQUEST_TIMEOUT_MS.
 *
 * Security: the library trusts whoever serves the socket path. The default
 * path lies under "/tmp", where any local user who creates "/tmp/qx" first
 * can serve it, read every value set through it and answer every get. To
 * close that, either give a socket_path in a directory only the daemon's
 * user can write, or name the daemon's user: with check_daemon_uid, right
 * after each connect the library reads the peer's credentials
 * (SO_PEERCRED) and refuses a peer of any other user: no handle (qx_open
 * returns null, with the message "QXAPI - Refused the daemon at PATH: it
 * runs as uid N, not M"), and when reconnecting, the attempt counts as
 * failed. The default, without the check, trusts any peer as before. */

/* Replaces the connection of a handle opened with reconnect, at once: one
 * connect attempt, then the tables subscribed again on the new connection
 * before anything else may use it, as after a loss (a table the daemon
 * refuses is dropped and reported; a connection that ends, gives no answer
 * in time or cannot take a subscription fails the attempt). Once the new
 * connection is current, the state callback gets QX_STATE_LOST and then
 * QX_STATE_BACK (attempts 1), both listing the locks of the old connection
 * as lost, and new requests go to the new connection. The old connection
 * takes no new request: those already in it end by their answer or their
 * time limit, not with QX_SHUTDOWN, and it closes once they have ended.
 * Blocks until the attempt is over; outside loop mode the reports have run
 * when it returns (in loop mode they wait for qx_dispatch). During a gap it
 * makes the handle's next attempt come now, and returns its outcome. One
 * call at a time per handle: a second waits for the first to finish.
 * QX_OK once the new connection is current; otherwise the old one is kept,
 * nothing is reported, and the result is the attempt's failure:
 * QX_SHUTDOWN when no daemon took the connect (or qx_destroy came), the
 * subscription's answer that failed it, QX_ERROR without memory.
 * QX_INVALID_INPUT for a bad handle, one opened without reconnect, or a
 * call from the handle's reconnect thread (its state or lost-notification
 * callback outside loop mode). */
QX_EXPORT qx_error qx_reconnect(void *qxh);

/* Notifications this handle has lost so far (a full notification queue, no
 * memory, the loop mode's limit), whether told through a lost-notification
 * callback or by the line on standard error; into *count. In loop mode
 * what has arrived on the connection is taken first (queued, not run), so
 * that the count covers it. QX_OK, or QX_INVALID_INPUT for a bad handle or
 * a null count. */
QX_EXPORT qx_error qx_lost_notifications(void *qxh, uint64_t *count);

/* ---- The library's messages --------------------------------------------- */

/* Levels of the library's messages: the numbers of syslog(3)'s LOG_ERR,
 * LOG_WARNING, LOG_NOTICE and LOG_INFO, so that a log function can pass
 * them on as they are. */
#define QX_LOG_ERR 3     /* a failure: a connect, a send, a resource; a refused daemon */
#define QX_LOG_WARNING 4 /* something lost (a notification), or a step skipped; the library goes on */
/* Not used by this version; a later one may give such messages. */
#define QX_LOG_NOTICE 5
#define QX_LOG_INFO 6

/* A log function: one message at level, without its line end; the text is
 * valid only during the call. It may run on any thread, several at once,
 * and must not call qx_set_log_function. */
typedef void (*qx_log_function)(int level, const char *message, void *up);

/* Sets the process's log function (null: the default), through which every
 * message of the library goes: the client's and the daemon side's. The
 * default writes each message to standard error as one line, exactly the
 * lines earlier versions wrote there. Once this returns, no message goes to
 * the function it replaced. A message repeated while a handle reconnects
 * (the connect's failure at every attempt) is given once, then at most
 * every 5 s again with " (repeated N times)" after it; repeats not told
 * yet are told the same way, once, when the connection is back. */
QX_EXPORT void qx_set_log_function(qx_log_function fn, void *up);

/* ---- Value checks and address parsers ---------------------------------- */

/* True when every one of the dl bytes is printable ASCII (0x20-0x7E). */
QX_EXPORT bool qx_verify_printable_ascii(const void *bp, size_t dl);

/* True when the dl bytes are a whole number of structurally well-formed
 * UTF-8 sequences (1 to 6 bytes; no check of over-long forms). */
QX_EXPORT bool qx_verify_utf8_encoding(const void *bp, size_t dl);

/* Parse dotted IPv4, IPv6 text or a MAC address (six hex octets separated
 * by runs of '-', ':' or ' '). 0 on success, 1 on failure (the record is
 * then untouched for IPv4 and MAC). */
QX_EXPORT int qx_string2ipv4(const char *str, qx_ipv4 *ip);
QX_EXPORT int qx_string2ipv6(const char *str, qx_ipv6 *ip);
QX_EXPORT int qx_string2mac(const char *str, qx_mac *mac);

#ifdef __cplusplus
}
#endif

/* Mirrors: fields kept current in the program's memory. */
#include "qxlib/qxmirror.h"

#endif
