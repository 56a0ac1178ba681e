// SPDX-License-Identifier: MIT
// The sorted pointer set: order, duplicates, growth and shrink points,
// visiting, and allocation failures.

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "qxlib/sortedset.h"
#include "qxutils_seams.h"

namespace
{

int by_value(const void *const *a, const void *const *b)
{
    int x = *static_cast<const int *>(*a), y = *static_cast<const int *>(*b);
    return x < y ? -1 : x > y;
}

// Items of the sets: addresses of stable ints.
struct Items {
    explicit Items(int n) : v(n)
    {
        for (int i = 0; i < n; i++)
            v[i] = i;
    }
    const int *operator[](int i) const { return &v[i]; }
    std::vector<int> v;
};

struct Visit {
    const int *item;
    uint32_t pos;
};

void record_visit(const void *item, uint32_t pos, void *up)
{
    static_cast<std::vector<Visit> *>(up)->push_back({static_cast<const int *>(item), pos});
}

std::vector<Visit> visits(void *s)
{
    std::vector<Visit> out;
    sortedSet_foreach(s, record_visit, &out);
    return out;
}

// The stored values in visiting order, after checking that positions count
// up from 0 and agree with len and first.
std::vector<int> contents(void *s)
{
    std::vector<int> vals;
    std::vector<Visit> vs = visits(s);
    for (size_t i = 0; i < vs.size(); i++) {
        EXPECT_EQ(vs[i].pos, i);
        vals.push_back(*vs[i].item);
    }
    EXPECT_EQ(sortedSet_len(s), static_cast<int>(vs.size()));
    EXPECT_EQ(sortedSet_first(s), vs.empty() ? nullptr : vs[0].item);
    return vals;
}

std::vector<int> sorted(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// 0..n-1 in a fixed scrambled order.
std::vector<int> scrambled(int n)
{
    std::vector<int> order(n);
    for (int i = 0; i < n; i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    return order;
}

struct Set {
    explicit Set(uint32_t initsize) : h(sortedSet_init(initsize, by_value)) {}
    ~Set() { sortedSet_destroy(h); }
    void *h;
};

TEST(SortedSet, InitRaisesCapacityToFourAndStartsEmpty)
{
    const uint32_t sizes[][2] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 5}, {100, 100}};
    Items it(1);
    for (const auto &row : sizes) {
        Set s(row[0]);
        ASSERT_NE(s.h, nullptr);
        EXPECT_EQ(sortedSet_capacity(s.h), row[1]) << row[0];
        EXPECT_EQ(sortedSet_len(s.h), 0);
        EXPECT_EQ(sortedSet_first(s.h), nullptr);
        EXPECT_EQ(sortedSet_find(s.h, it[0]), nullptr);
        EXPECT_TRUE(visits(s.h).empty());
        EXPECT_EQ(sortedSet_rem(s.h, it[0]), 0);
    }
    sortedSet_destroy(nullptr);
}

TEST(SortedSet, GrowsByHalfAndStaysSortedAfterEveryAdd)
{
    // Capacity after the n-th add to a set created with 4 slots.
    const uint32_t cap[] = {4, 4, 4, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 19, 19, 19, 19, 19, 19, 28, 28};
    const int n = sizeof cap / sizeof cap[0];
    Items it(n);
    Set s(4);
    std::vector<int> added;
    for (int x : scrambled(n)) {
        ASSERT_EQ(sortedSet_add(s.h, it[x]), 0);
        added.push_back(x);
        EXPECT_EQ(sortedSet_capacity(s.h), cap[added.size() - 1]) << added.size() << " items";
        EXPECT_EQ(contents(s.h), sorted(added));
    }
    for (int x = 0; x < n; x++)
        EXPECT_EQ(sortedSet_find(s.h, it[x]), it[x]);
}

TEST(SortedSet, ShrinksToAQuarterPlusOneNeverBelowFour)
{
    // A set of `initsize` slots holding `fill` items (grown there if more
    // than fit); the capacity after each removal down to empty.
    struct Case {
        uint32_t initsize;
        int fill;
        std::vector<uint32_t> cap;
    } cases[] = {
        {4, 5, {6, 6, 6, 4, 4}},                                    // grown to 6, back to 4 at one item
        {6, 6, {6, 6, 6, 6, 4, 4}},                                 // 6/4 = 1
        {9, 9, {9, 9, 9, 9, 9, 9, 4, 4, 4}},                        // 9/4 = 2
        {13, 13, {13, 13, 13, 13, 13, 13, 13, 13, 13, 4, 4, 4, 4}}, // 13/4 = 3
        {28, 9, {28, 8, 8, 8, 8, 8, 4, 4, 4}},                      // 28 -> 8 at 7 items, 8 -> 4 at 2
        {42, 11, {11, 11, 11, 11, 11, 11, 11, 11, 4, 4, 4}},        // 42 -> 11 at 10, 11 -> 4 at 2
    };
    for (const Case &c : cases) {
        Items it(c.fill);
        Set s(c.initsize);
        std::vector<int> left;
        for (int x = 0; x < c.fill; x++) {
            ASSERT_EQ(sortedSet_add(s.h, it[x]), 0);
            left.push_back(x);
        }
        // Remove from the middle, the ends and in between.
        for (size_t step = 0; step < c.cap.size(); step++) {
            int x = left[(step * 5 + 2) % left.size()];
            ASSERT_EQ(sortedSet_rem(s.h, it[x]), 0);
            left.erase(std::find(left.begin(), left.end(), x));
            EXPECT_EQ(sortedSet_capacity(s.h), c.cap[step])
                << c.initsize << " slots, " << c.fill << " items, " << left.size() << " left";
            EXPECT_EQ(contents(s.h), left);
            EXPECT_EQ(sortedSet_find(s.h, it[x]), nullptr);
        }
        EXPECT_EQ(sortedSet_len(s.h), 0);
        EXPECT_EQ(sortedSet_first(s.h), nullptr);
    }
}

TEST(SortedSet, EqualItemsCountAsOne)
{
    int first = 7, twin = 7, other = 3;
    Set s(4);
    ASSERT_EQ(sortedSet_add(s.h, &first), 0);
    ASSERT_EQ(sortedSet_add(s.h, &other), 0);
    EXPECT_EQ(sortedSet_add(s.h, &twin), 0);
    EXPECT_EQ(sortedSet_len(s.h), 2);
    // Lookups by a key that is not stored find the stored equal item.
    int key = 7;
    EXPECT_EQ(sortedSet_find(s.h, &key), &first);
    EXPECT_EQ(sortedSet_find(s.h, &twin), &first);
    // Removing by an equal key removes the stored one.
    EXPECT_EQ(sortedSet_rem(s.h, &key), 0);
    EXPECT_EQ(sortedSet_find(s.h, &first), nullptr);
    EXPECT_EQ(contents(s.h), std::vector<int>{3});
    // Removing what is not stored changes nothing.
    int absent = 5;
    EXPECT_EQ(sortedSet_rem(s.h, &absent), 0);
    EXPECT_EQ(contents(s.h), std::vector<int>{3});
    EXPECT_EQ(sortedSet_capacity(s.h), 4u);
}

// Records every visit and then removes the visited item, or adds the item
// 10 above it (for items below 10).
struct Mutator {
    void *set;
    Items *items;
    bool remove_visited;
    std::vector<std::pair<int, uint32_t>> seen;
};

void mutate(const void *item, uint32_t pos, void *up)
{
    Mutator *m = static_cast<Mutator *>(up);
    int v = *static_cast<const int *>(item);
    m->seen.push_back({v, pos});
    if (m->remove_visited)
        sortedSet_rem(m->set, item);
    else if (v < 10)
        sortedSet_add(m->set, (*m->items)[v + 10]);
}

// foreach reads the count and the array again before every call, so a
// visitor may change the set, even make it move its array.
TEST(SortedSet, ForeachFollowsChangesMadeByTheVisitor)
{
    Items it(20);
    struct Case {
        bool remove_visited;
        int fill; // items 1..fill
        std::vector<std::pair<int, uint32_t>> seen;
        std::vector<int> after;
    } cases[] = {
        // Each removal shifts the next item into the visited slot.
        {true, 6, {{1, 0}, {3, 1}, {5, 2}}, {2, 4, 6}},
        // Adds past the end are visited; the set grows 4 -> 6 -> 9 meanwhile.
        {false,
         4,
         {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {11, 4}, {12, 5}, {13, 6}, {14, 7}},
         {1, 2, 3, 4, 11, 12, 13, 14}},
    };
    for (const Case &c : cases) {
        Set s(4);
        for (int x = 1; x <= c.fill; x++)
            ASSERT_EQ(sortedSet_add(s.h, it[x]), 0);
        Mutator m{s.h, &it, c.remove_visited, {}};
        sortedSet_foreach(s.h, mutate, &m);
        EXPECT_EQ(m.seen, c.seen);
        EXPECT_EQ(contents(s.h), c.after);
    }
}

// ---- Allocation failures -------------------------------------------------------

int alloc_calls;
int alloc_fail_at;  // the call number that fails; 0: none
size_t alloc_limit; // requests above it fail; 0: no limit

void *test_alloc(void *p, size_t n)
{
    alloc_calls++;
    if (alloc_calls == alloc_fail_at || (alloc_limit && n > alloc_limit))
        return nullptr;
    return realloc(p, n);
}

class SortedSetAlloc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        alloc_calls = 0;
        alloc_fail_at = 0;
        alloc_limit = 0;
        sortedSet_set_alloc(test_alloc);
    }
    void TearDown() override { sortedSet_set_alloc(nullptr); }
    // Makes the next allocation fail.
    void fail_next() { alloc_fail_at = alloc_calls + 1; }
};

// Under AddressSanitizer a failed creation that kept a block is a leak.
TEST_F(SortedSetAlloc, CreationFailsWholeWhenEitherAllocationFails)
{
    for (int which = 1; which <= 2; which++) {
        alloc_calls = 0;
        alloc_fail_at = which;
        EXPECT_EQ(sortedSet_init(8, by_value), nullptr) << "allocation " << which;
    }
    alloc_fail_at = 0;
    void *s = sortedSet_init(8, by_value);
    EXPECT_NE(s, nullptr);
    sortedSet_destroy(s);
}

// Slot counts whose byte size does not fit a size_t on 32-bit targets (and
// is refused by the allocator elsewhere) give no set, never a short array.
TEST_F(SortedSetAlloc, CreationRefusesSlotCountsBeyondAddressSpace)
{
    alloc_limit = 1 << 20;
    for (uint32_t n : {0x20000001u, 0x40000000u, 0x40000001u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(sortedSet_init(n, by_value), nullptr) << n;
}

TEST_F(SortedSetAlloc, RefusedGrowthReturnsMinusOneAndKeepsTheSet)
{
    Items it(6);
    Set s(4);
    for (int x = 0; x < 4; x++)
        ASSERT_EQ(sortedSet_add(s.h, it[x + 1]), 0);
    fail_next();
    EXPECT_EQ(sortedSet_add(s.h, it[0]), -1);
    EXPECT_EQ(sortedSet_capacity(s.h), 4u);
    EXPECT_EQ(contents(s.h), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(sortedSet_find(s.h, it[0]), nullptr);
    // An equal item is found before any growth is tried.
    int twin = 3;
    fail_next();
    EXPECT_EQ(sortedSet_add(s.h, &twin), 0);
    EXPECT_EQ(sortedSet_len(s.h), 4);
    // With memory back, the same add succeeds.
    alloc_fail_at = 0;
    EXPECT_EQ(sortedSet_add(s.h, it[0]), 0);
    EXPECT_EQ(sortedSet_capacity(s.h), 6u);
    EXPECT_EQ(contents(s.h), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SortedSetAlloc, RefusedShrinkKeepsTheLargerArray)
{
    Items it(5);
    Set s(4);
    for (int x = 0; x < 5; x++)
        ASSERT_EQ(sortedSet_add(s.h, it[x]), 0);
    ASSERT_EQ(sortedSet_capacity(s.h), 6u);
    for (int x = 0; x < 3; x++)
        ASSERT_EQ(sortedSet_rem(s.h, it[x]), 0);
    fail_next();
    EXPECT_EQ(sortedSet_rem(s.h, it[3]), 0);
    EXPECT_EQ(sortedSet_capacity(s.h), 6u);
    EXPECT_EQ(contents(s.h), std::vector<int>{4});
    // The next removal that meets the rule shrinks it.
    EXPECT_EQ(sortedSet_rem(s.h, it[4]), 0);
    EXPECT_EQ(sortedSet_capacity(s.h), 4u);
    EXPECT_EQ(sortedSet_len(s.h), 0);
}

} // namespace
