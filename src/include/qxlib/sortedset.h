/* SPDX-License-Identifier: MIT */
/*
 * A set of untyped pointers kept sorted by a caller-supplied ordering, with
 * lookup by binary search. The set never looks at, copies or frees the
 * items, and takes no lock: use each set from one thread at a time.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_SORTEDSET_H
#define QXLIB_SORTEDSET_H

#include <stdint.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Orders two items, given the addresses of the slots that hold them (in a
 * lookup the first is the address of a variable holding the key):
 * negative, zero (the same item) or positive. */
typedef int (*sortedSet_compare_fn)(const void *const *a, const void *const *b);

/* Visitor of sortedSet_foreach: the item, its position and the user pointer. */
typedef void (*sortedSet_visit_fn)(const void *item, uint32_t pos, void *up);

/* A new set with room for initsize items (at least 4); null when memory is short. */
QX_EXPORT void *sortedSet_init(uint32_t initsize, sortedSet_compare_fn compare);

/* Frees the set (not the items); a null set is ignored. */
QX_EXPORT void sortedSet_destroy(void *ssh);

/* Stores item unless an equal one is stored already: 0 either way; -1 when
 * the set was full and could not grow. */
QX_EXPORT int sortedSet_add(void *ssh, const void *item);

/* Removes the stored item equal to item, if any. Always 0. */
QX_EXPORT int sortedSet_rem(void *ssh, const void *item);

/* The stored item equal to key, or null. */
QX_EXPORT void *sortedSet_find(void *ssh, const void *key);

/* The smallest stored item, or null when the set is empty. */
QX_EXPORT void *sortedSet_first(void *ssh);

/* The number of stored items. */
QX_EXPORT int sortedSet_len(void *ssh);

/* Calls foo for every item in ascending order, with its position. */
QX_EXPORT void sortedSet_foreach(void *ssh, sortedSet_visit_fn foo, void *up);

#ifdef __cplusplus
}
#endif

#endif
