/* SPDX-License-Identifier: MIT */
/*
 * Test seams of the support library (qxutils, sortedset). Not exported:
 * the names have hidden visibility and are reached only by code linked
 * against the static archive.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXUTILS_SEAMS_H
#define QXLIB_QXUTILS_SEAMS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The conversion behind qx_nowms: sec * 1000 + nsec / 1000000 modulo 2^32,
 * for a clock_gettime reading. The offset below is not applied. */
QX_HIDDEN uint32_t qx_nowms_from_timespec(time_t sec, long nsec);

/* Adds off (wrapping) to every later qx_nowms reading, so that tests can
 * move the clock next to the 2^32 wrap. 0 by default. Returns the previous
 * offset. To make qx_nowms read about T now:
 *     qx_nowms_set_offset(0); qx_nowms_set_offset(T - qx_nowms());
 */
QX_HIDDEN uint32_t qx_nowms_set_offset(uint32_t off);

/* Number of slots allocated for the set ssh. */
QX_HIDDEN uint32_t sortedSet_capacity(void *ssh);

/* Allocator of the sets' records and slot arrays, with realloc's contract
 * (p null: a new block). The blocks are released with free, so fn must
 * hand out blocks of malloc. Null restores realloc. Process-wide: set it
 * only while no other thread uses a set. */
typedef void *(*sortedSet_alloc_fn)(void *p, size_t n);
QX_HIDDEN void sortedSet_set_alloc(sortedSet_alloc_fn fn);

#ifdef __cplusplus
}
#endif

#endif
