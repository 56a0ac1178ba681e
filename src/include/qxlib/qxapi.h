/* SPDX-License-Identifier: MIT */
/*
 * libqxlib public API: typed access to the fields of a local data-store
 * daemon over a Unix-domain sequenced-packet socket.
 *
 * Every request call is synchronous: it sends one message, then waits for
 * the daemon's answer, for 10000 ms at most, or for the connection to end.
 * Any number of threads may call through one handle at once; qx_destroy
 * must not overlap any other call on the same handle.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXAPI_H
#define QXLIB_QXAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The daemon's socket when no other path is given. */
#define QX_DEFAULT_SOCKET_PATH "/tmp/qx/sock"

/* How long a request waits for its answer, in milliseconds. */
#define QX_REQUEST_TIMEOUT_MS 10000

/* Version of these headers; qx_version() gives the version of the library
 * loaded at run time. Within one major version the library keeps its ABI,
 * so a program may run with a later minor or patch version. */
#define QX_VERSION_MAJOR 1
#define QX_VERSION_MINOR 0
#define QX_VERSION_PATCH 0

/* Result of every public request. */
typedef enum qx_error {
    QX_OK = 0,
    QX_TIMEOUT = 1,       /* no answer within 10000 ms */
    QX_SHUTDOWN = 2,      /* the connection to the daemon has ended */
    QX_NOSUCH_ITEM = 3,   /* the daemon knows no such table, row or field */
    QX_TOO_LONG = 4,      /* a value does not fit (4096 bytes, or the caller's buffer) */
    QX_INVALID_INPUT = 5, /* a null argument or a bad handle */
    QX_WRONG_TYPE = 6,    /* the field holds another value type */
    QX_ENCODING = 7,      /* the daemon refused the value's text encoding */
    QX_ERROR = 8,         /* any other failure */
    QX_UNKNOWN_ERROR = 9  /* an answer this library does not know */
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
 *                     returns this at once
 *   QX_NOSUCH_ITEM, QX_WRONG_TYPE, QX_ENCODING, QX_UNKNOWN_ERROR
 *                     the daemon's verdict (QX_UNKNOWN_ERROR: a code this
 *                     library does not know)
 * Table and field names longer than 63 bytes are cut to their first 63. */

/* Opens a handle on the default socket "/tmp/qx/sock". Null on failure. */
QX_EXPORT void *qx_init(void);

/* Opens a handle on the daemon socket at sockname (null: the default):
 * connects and starts the handle's background thread. Returns the handle,
 * or null when the daemon cannot be reached or a resource is short;
 * nothing is left behind then. */
QX_EXPORT void *qx_init_ex(const char *sockname);

/* Closes the handle. Pending requests end with QX_SHUTDOWN; the error
 * callback is not called. Returns at once; the handle's memory goes when
 * its background threads have let go, so the handle must not be used
 * afterwards. Must not overlap any other call on the same handle. A null
 * or already destroyed handle is ignored. */
QX_EXPORT void qx_destroy(void *qxh);

/* Sets (or, with a null errcb, clears) the callback told, once, when the
 * connection to the daemon is lost; it runs on the handle's background
 * thread after every pending request has ended with QX_SHUTDOWN. QX_OK, or
 * QX_INVALID_INPUT for a bad handle. */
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

#endif
