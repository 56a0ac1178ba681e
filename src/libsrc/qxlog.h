/* SPDX-License-Identifier: MIT */
/*
 * The library's messages: every diagnostic it writes goes through qx_log,
 * which hands the line, without its line end, to the process's log
 * function (qx_set_log_function in qxapi.h; by default standard error).
 * Hidden (QX_HIDDEN), reached only by the library's modules and by code
 * linked against the static archive.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXLOG_H
#define QXLIB_QXLOG_H

#include <stdbool.h>
#include <stdint.h>

#include "qxlib/qx_export.h"
#include "qxlib/qxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hidden. Formats one message and hands it on at level (a QX_LOG_ level). */
QX_HIDDEN void qx_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Hidden. What perror(msg) prints, for the error err: "msg: text of err". */
QX_HIDDEN void qx_log_errno(int level, const char *msg, int err);

/* Hidden. qx_log_errno(QX_LOG_ERR, msg, errno), keeping errno. */
QX_HIDDEN void qx_log_perror(const char *msg);

/* A thread's record of the message it repeats: while a thread has one,
 * a message equal to the last one it wrote is counted instead of written,
 * and written again with its count once QX_LOG_REPEAT_MS have passed since
 * it was last written. On the thread's stack. */
typedef struct qxlog_repeats {
    char last[256];
    int level;
    uint32_t suppressed;
    uint32_t written_at; /* qx_nowms reading */
    bool any;
} qxlog_repeats;

/* How often, at most, a repeated message is written again. */
#define QX_LOG_REPEAT_MS 5000

/* Hidden. From begin to end, the calling thread's messages go through r.
 * end writes the count of what is still counted, if anything. */
QX_HIDDEN void qxlog_repeats_begin(qxlog_repeats *r);
QX_HIDDEN void qxlog_repeats_end(qxlog_repeats *r);

#ifdef __cplusplus
}
#endif

#endif
