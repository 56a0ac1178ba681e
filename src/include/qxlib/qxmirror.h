/* SPDX-License-Identifier: MIT */
/*
 * Mirrors: fields of the daemon kept current in the program's own memory.
 * Included by qxapi.h; valid C99 and C++.
 *
 * A program names the fields it wants kept (qx_mirror_add), each with its
 * own storage: the value's type and buffer, as a GET's qx_request names
 * them. The library subscribes their tables, reads every field once, reads
 * a field again after each of its notifications, and reads every field of
 * a table again after its notifications were lost and every field after
 * the daemon came back (a handle opened with reconnect). A program needs
 * no code of its own for losses, restarts or lost notifications.
 *
 * Reads are submitted requests (qx_submit), never blocking calls, so a
 * mirror works in every mode: in loop mode every read, every update of the
 * storage and every callback of the mirror runs inside qx_dispatch; outside
 * it they run on the handle's notification threads. A mirror adds no
 * thread. One request is in flight per field at most: a notification that
 * comes while the field's read is in flight marks it, and the field is
 * read again once that read has ended. Memory is taken once per field when
 * it is added (its request record, a buffer the read fills, its place in
 * the mirror) and once per table; none while the mirror runs.
 *
 * The handle's own requests and notification callback are the program's
 * as before: the mirror takes its notifications where the library takes
 * them off the connection, before the queue of the notification callback,
 * so the callback of qx_subscribe_cb still gets every notification, and a
 * notification that queue loses still reaches the mirror. The handle's
 * state and lost-notification callbacks still run as well.
 *
 * Consistency: the library writes a field's storage only under the
 * mirror's lock. The program reads a whole value with qx_mirror_read, which
 * copies it under that lock, or reads the storage itself between
 * qx_mirror_lock and qx_mirror_unlock. In loop mode the storage is
 * written only inside qx_dispatch, so the thread that dispatches may also
 * read it directly.
 *
 * Subscriptions: adding the first field of a table subscribes it, unless
 * the program has it subscribed already; removing the last field of a
 * table unsubscribes it, unless the program subscribed it itself: the
 * library notes the program's own accepted subscriptions from the
 * handle's first qx_mirror_new on, and a handle opened with reconnect
 * also knows those made before it (a handle without reconnect takes a
 * table the program subscribed before its first mirror as the mirror's).
 * The program must not unsubscribe a table whose fields a mirror keeps.
 */
#ifndef QXLIB_QXMIRROR_H
#define QXLIB_QXMIRROR_H

#include <stdint.h>

#include "qxlib/qx_export.h"
#include "qxlib/qxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_mirror qx_mirror;
typedef struct qx_mirror_item qx_mirror_item;

/* What a mirror holds as a whole. */
typedef enum qx_mirror_state {
    /* Some field has not been read since it was added. */
    QX_MIRROR_FILLING = 0,
    /* Every field has been read since it was added and since the last
     * loss; a field may still be due for a re-read after a notification. */
    QX_MIRROR_COMPLETE = 1,
    /* The connection is lost, or notifications were lost: values may be
     * out of date until the fields concerned have been read again (with
     * reconnect, after the daemon is back; without, for good). */
    QX_MIRROR_STALE = 2
} qx_mirror_state;

/* The mirror's state changed to state. In the handle's callback context
 * (outside loop mode a notification thread, in loop mode qx_dispatch). */
typedef void (*qx_mirror_state_fn)(qx_mirror *m, qx_mirror_state state, void *up);

/* A field's value or result changed (its storage holds the new value when
 * result is QX_OK). In the handle's callback context, without the mirror's
 * lock: it may read the mirror, add and remove fields (this one too). */
typedef void (*qx_mirror_changed_fn)(qx_mirror *m, qx_mirror_item *item, qx_error result, void *up);

/* One field to keep, as qx_mirror_add reads it (during the call only,
 * texts included, except buf). */
typedef struct qx_mirror_field {
    const char *table;
    unsigned int index;
    const char *field;
    qx_types type; /* the field's value type; signed numbers use the unsigned types */
    /* The program's storage, written under the mirror's lock: buflen bytes
     * for the text types (enum, string, ascii), otherwise the type's size
     * as for a GET (bool: a bool). Stays valid until the item is removed. */
    void *buf;
    uint32_t buflen;
    qx_mirror_changed_fn changed; /* or null */
    void *up;
} qx_mirror_field;

/* What qx_mirror_read tells besides the value. */
typedef struct qx_mirror_status {
    /* QX_OK: the value is the last one read. QX_MIRROR_UNREAD (not a
     * qx_error): no read has ended yet. Otherwise the result of the last
     * read, whose value was not taken (QX_NOSUCH_ITEM, QX_WRONG_TYPE,
     * QX_TIMEOUT, QX_SHUTDOWN, ...); the storage keeps the last good value.
     * A field is not read again for a failed read until its next
     * notification or the daemon's return. */
    int result;
    bool stale;          /* due for a re-read after a loss */
    uint64_t updates;    /* reads whose value was taken, since the field was added */
    uint64_t updated_ns; /* when the last of them ended: CLOCK_MONOTONIC, in nanoseconds */
} qx_mirror_status;

#define QX_MIRROR_UNREAD (-1)

/* A mirror on the handle qxh, with state_fn (or null) told of each change
 * of its state. Null for a bad handle or without memory. A handle may have
 * any number of mirrors. */
QX_EXPORT qx_mirror *qx_mirror_new(void *qxh, qx_mirror_state_fn state_fn, void *up);

/* Ends the mirror: no callback of it runs once this has returned (unless
 * from such a callback, which may call this), its storage is no longer
 * written, and tables subscribed for it alone are unsubscribed. Reads in
 * flight end in the background; their records go then, or at qx_destroy.
 * May be called before or after qx_destroy of its handle. Null is
 * ignored. */
QX_EXPORT void qx_mirror_destroy(qx_mirror *m);

/* Adds a field and starts its first read; *item gets its record. QX_OK;
 * QX_INVALID_INPUT for a null argument, an empty table or field name, a
 * type outside qx_types or a buffer of the wrong size (see
 * qx_mirror_field); QX_ERROR without memory; QX_SHUTDOWN for a dead handle
 * (a handle that reconnects takes fields during a loss: they are read when
 * it is back). The same field may be added more than once. */
QX_EXPORT qx_error qx_mirror_add(qx_mirror *m, const qx_mirror_field *f, qx_mirror_item **item);

/* Removes a field: its storage is no longer written and its changed
 * callback does not run once this has returned (this waits for the
 * mirror's callbacks running on other threads, so two callbacks of one
 * mirror on two threads must not both remove); a read in flight ends in
 * the background. QX_OK, or QX_INVALID_INPUT for a null argument or an
 * item not in the mirror (removed already, say). */
QX_EXPORT qx_error qx_mirror_remove(qx_mirror *m, qx_mirror_item *item);

/* Copies the item's value, as the library holds it, into buf (buflen bytes
 * at least its storage's size) under the mirror's lock, and its status into
 * *st when st is not null. Returns the status's result as a qx_error when
 * it is one (QX_OK: buf holds the value; otherwise buf holds the last
 * good value, if any); QX_ERROR while no read has ended yet (buf
 * untouched); QX_INVALID_INPUT for a null argument, an item of another
 * mirror or a short buffer. */
QX_EXPORT qx_error qx_mirror_read(qx_mirror *m, const qx_mirror_item *item, void *buf, uint32_t buflen,
                                  qx_mirror_status *st);

/* The mirror's state now. */
QX_EXPORT qx_mirror_state qx_mirror_get_state(qx_mirror *m);

/* Holds the mirror's lock: between the two the library writes no storage
 * of this mirror, so the program may read it directly. Short holds only:
 * the reads' completions wait meanwhile. Not from the mirror's callbacks. */
QX_EXPORT void qx_mirror_lock(qx_mirror *m);
QX_EXPORT void qx_mirror_unlock(qx_mirror *m);

#ifdef __cplusplus
}
#endif

#endif
