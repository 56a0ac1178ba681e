/* SPDX-License-Identifier: MIT */
/*
 * The dispatcher's posts that do not block, for the client API. Hidden, and not installed.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXNTF_H
#define QXLIB_QXNTF_H

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* qxntf_int_ntf without the line: 0 when queued, EAGAIN when
 * the queue is full (the caller tells of the loss), or another errno value
 * (printed). */
QX_HIDDEN int qxntf_post_notification(const char *tbl, int index, const char *fld, qxntfctx *nctxp);
/* Queues fn(up) like qxntf_sync, but without blocking. 0,
 * EAGAIN when the queue is full, or another errno value (printed). */
QX_HIDDEN int qxntf_post_call(qxntfctx *nctxp, void (*fn)(void *up), void *up);
/* Waits up to ms milliseconds for room in the queue. */
QX_HIDDEN void qxntf_wait_room(qxntfctx *nctxp, int ms);
/* The line of a notification that was lost, through the log
 * function. */
QX_HIDDEN void qxntf_report_lost(const char *tbl, int index, const char *fld);

#ifdef __cplusplus
}
#endif

#endif
