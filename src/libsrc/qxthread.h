/* SPDX-License-Identifier: MIT */
/*
 * Threads the library starts: detached, and named "qx-..." so that a
 * program's thread list (top -H, ps -T, a debugger) and the test suite can
 * tell them from the program's own. Hidden (QX_HIDDEN), reached only by
 * the library's modules and by code linked against the static archive.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXTHREAD_H
#define QXLIB_QXTHREAD_H

#include <pthread.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every library thread's name starts with this. */
#define QX_THREAD_NAME_PREFIX "qx-"

/* Hidden. Starts fn(arg) on a new detached thread named name (at most 15
 * bytes) and stores its id in *tid. 0, or the error of pthread_create. The
 * name is given before the thread is detached, so a thread that ends at once
 * is never named after its id was reused. */
QX_HIDDEN int qx_thread_start(pthread_t *tid, void *(*fn)(void *), void *arg, const char *name);

#ifdef __cplusplus
}
#endif

#endif
