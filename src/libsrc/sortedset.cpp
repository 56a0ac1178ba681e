// SPDX-License-Identifier: MIT
// A set of pointers kept sorted by the caller's ordering.
//
// The set holds no two equal items and is sorted before every operation, so
// adding inserts at the binary-searched position (shifting the tail up) and
// removing shifts the tail down over the removed slot. Both leave exactly
// the order that appending or moving the last item and re-sorting with qsort
// would give, at O(log n) comparisons and one memmove instead of O(n log n)
// comparisons: the engine adds and removes one item per request.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qxlib/sortedset.h"
#include "qxutils_seams.h"

namespace
{

constexpr uint32_t kMinSlots = 4;

struct sortedSet {
    uint32_t allocd;
    uint32_t cnt;
    const void **set;
    sortedSet_compare_fn compare;
};

sortedSet_alloc_fn alloc_hook;

void *set_alloc(void *p, size_t n)
{
    sortedSet_alloc_fn fn = __atomic_load_n(&alloc_hook, __ATOMIC_RELAXED);
    return fn ? fn(p, n) : realloc(p, n);
}

// Resizes the slot array; on failure (or a byte count beyond size_t, which
// on 32-bit targets starts at 2^30 slots) the set keeps its array.
bool resize(sortedSet *s, uint32_t slots)
{
    size_t bytes;
    if (__builtin_mul_overflow(slots, sizeof(void *), &bytes))
        return false;
    void *p = set_alloc(s->set, bytes);
    if (!p)
        return false;
    s->set = static_cast<const void **>(p);
    s->allocd = slots;
    return true;
}

int compare_key(const sortedSet *s, const void *key, uint32_t slot)
{
    // The ordering gets the addresses of two slots; the key's "slot" is a
    // local variable, as in bsearch.
    return s->compare(&key, &s->set[slot]);
}

// The first slot whose item does not order before key; *equal tells
// whether that item equals key. Serves every lookup in place of bsearch,
// whose comparator type differs from sortedSet_compare_fn: calling the
// caller's ordering through a cast pointer would be undefined behaviour.
// Same O(log n) comparisons, and the key goes first, as with bsearch.
uint32_t lower_bound(const sortedSet *s, const void *key, bool *equal)
{
    uint32_t lo = 0, hi = s->cnt;
    *equal = false;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = compare_key(s, key, mid);
        if (c > 0) {
            lo = mid + 1;
        } else {
            hi = mid;
            *equal = c == 0;
        }
    }
    return lo;
}

// The slot holding an item equal to key, or null.
const void **lookup(const sortedSet *s, const void *key)
{
    bool equal;
    uint32_t pos = lower_bound(s, key, &equal);
    return equal ? &s->set[pos] : nullptr;
}

} // namespace

void *sortedSet_init(uint32_t initsize, sortedSet_compare_fn compare)
{
    if (!compare)
        return nullptr;
    uint32_t slots = initsize < kMinSlots ? kMinSlots : initsize;
    size_t bytes;
    if (__builtin_mul_overflow(slots, sizeof(void *), &bytes))
        return nullptr;
    sortedSet *s = static_cast<sortedSet *>(set_alloc(nullptr, sizeof(sortedSet)));
    void *array = set_alloc(nullptr, bytes);
    if (!s || !array) {
        free(s);
        free(array);
        return nullptr;
    }
    s->allocd = slots;
    s->cnt = 0;
    s->set = static_cast<const void **>(array);
    s->compare = compare;
    return s;
}

void sortedSet_destroy(void *ssh)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s)
        return;
    free(s->set);
    free(s);
}

int sortedSet_add(void *ssh, const void *item)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s)
        return -1;
    bool equal;
    uint32_t pos = lower_bound(s, item, &equal);
    if (equal)
        return 0;
    if (s->cnt >= s->allocd) {
        // x3/2 in 32 bits; a product that wrapped to no more slots counts as
        // a refused allocation rather than cutting the array.
        uint32_t grown = s->allocd * 3u / 2u;
        if (grown > s->allocd)
            resize(s, grown);
        if (s->cnt >= s->allocd)
            return -1;
    }
    memmove(&s->set[pos + 1], &s->set[pos], (s->cnt - pos) * sizeof(void *));
    s->set[pos] = item;
    s->cnt++;
    return 0;
}

int sortedSet_rem(void *ssh, const void *item)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s)
        return 0;
    const void **slot = lookup(s, item);
    if (!slot)
        return 0;
    s->cnt--;
    uint32_t pos = static_cast<uint32_t>(slot - s->set);
    memmove(&s->set[pos], &s->set[pos + 1], (s->cnt - pos) * sizeof(void *));
    if (s->allocd > kMinSlots && s->cnt <= s->allocd / 4) {
        uint32_t slots = s->allocd / 4 + 1;
        // A refused shrink leaves the larger array in place.
        resize(s, slots < kMinSlots ? kMinSlots : slots);
    }
    return 0;
}

void *sortedSet_find(void *ssh, const void *key)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s)
        return nullptr;
    const void **slot = lookup(s, key);
    return slot ? const_cast<void *>(*slot) : nullptr;
}

void *sortedSet_first(void *ssh)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s || s->cnt == 0)
        return nullptr;
    return const_cast<void *>(s->set[0]);
}

int sortedSet_len(void *ssh)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    return s ? static_cast<int>(s->cnt) : 0;
}

void sortedSet_foreach(void *ssh, sortedSet_visit_fn foo, void *up)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    if (!s || !foo)
        return;
    // The visitor may add or remove items: the count and the array (which a
    // resize may have moved) are read again for every position.
    for (uint32_t i = 0; i < s->cnt; i++)
        foo(s->set[i], i, up);
}

uint32_t sortedSet_capacity(void *ssh)
{
    sortedSet *s = static_cast<sortedSet *>(ssh);
    return s ? s->allocd : 0;
}

void sortedSet_set_alloc(sortedSet_alloc_fn fn)
{
    __atomic_store_n(&alloc_hook, fn, __ATOMIC_RELAXED);
}
