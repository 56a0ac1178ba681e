// SPDX-License-Identifier: MIT
// Atomics, reference counts and the millisecond clock.

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qxapi_internal.h"
#include "qxutils_seams.h"
#include "testutil.h"

namespace
{

// ---- Atomics -----------------------------------------------------------------

TEST(Atomic, AdjReturnsOldValueAndWraps)
{
    // The sum wraps modulo 2^32 instead of saturating: INT32_MAX + 1 gives INT32_MIN, and
    // INT32_MIN + INT32_MIN is -2^32, which leaves 0.
    struct Case {
        int32_t v, adj, before, after;
    } cases[] = {
        {5, 0, 5, 5},
        {-7, 0, -7, -7},
        {10, 2, 10, 12},
        {0, -1, 0, -1},
        {-1, 1, -1, 0},
        {INT32_MAX, 1, INT32_MAX, INT32_MIN},
        {INT32_MIN, -1, INT32_MIN, INT32_MAX},
        {INT32_MIN, INT32_MIN, INT32_MIN, 0},
        {1, INT32_MAX, 1, INT32_MIN},
    };
    for (const Case &c : cases) {
        qx_atomic a;
        qx_atomic_init(&a, c.v);
        EXPECT_EQ(qx_atomic_adj(&a, c.adj), c.before) << c.v << " + " << c.adj;
        // Adding 0 changes nothing and returns the current value, so it serves as the read here
        // and in the tests below.
        EXPECT_EQ(qx_atomic_adj(&a, 0), c.after) << c.v << " + " << c.adj;
        qx_atomic_destroy(&a);
    }
}

TEST(Atomic, CmpxchgSwapsOnlyOnMatch)
{
    // The call takes the new value before the expected one and returns what it found. With 3
    // stored and 4 expected, it returns 3 and leaves 3 in place.
    struct Case {
        int32_t v, nv, ov, found, after;
    } cases[] = {
        {4, 5, 4, 4, 5},
        {3, 5, 4, 3, 3},
        {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
        {INT32_MAX, 0, INT32_MIN, INT32_MAX, INT32_MAX},
        {-1, 0, -1, -1, 0},
        {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        qx_atomic a;
        qx_atomic_init(&a, c.v);
        EXPECT_EQ(qx_atomic_cmpxchg(&a, c.nv, c.ov), c.found) << c.v << " " << c.nv << " " << c.ov;
        EXPECT_EQ(a.v, c.after) << c.v << " " << c.nv << " " << c.ov;
    }
}

TEST(Atomic, CmpxchgWithMatchingValueNeverFailsSpuriously)
{
    qx_atomic a;
    qx_atomic_init(&a, 0);
    // A compare-exchange that may fail spuriously could return i yet leave i stored. The next
    // round would then find i instead of i + 1 and stop the test; the check after the loop covers
    // the last round.
    for (int i = 0; i < 200000; i++)
        ASSERT_EQ(qx_atomic_cmpxchg(&a, i + 1, i), i);
    EXPECT_EQ(a.v, 200000);
}

TEST(Atomic, ConcurrentAdjAndCmpxchgLoseNoUpdate)
{
    constexpr int threads = 6, rounds = 20000;
    qx_atomic a;
    qx_atomic_init(&a, INT32_MAX - 1000); // crosses the wrap on the way
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&a, t] {
            for (int i = 0; i < rounds; i++) {
                // Odd threads add 3 in one call, even threads through a retry loop. Both kinds add
                // the same amount, so the total does not depend on how they interleave.
                if (t % 2) {
                    qx_atomic_adj(&a, 3);
                } else {
                    int seen = qx_atomic_adj(&a, 0);
                    int found;
                    // The sum is formed unsigned because signed overflow is undefined and the
                    // counter crosses INT32_MAX. A failed exchange returns the current value,
                    // which becomes the next expectation without a separate read.
                    while ((found = qx_atomic_cmpxchg(&a, static_cast<int>(static_cast<uint32_t>(seen) + 3u),
                                                      seen)) != seen)
                        seen = found;
                }
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    // 2147482647 + 3 * 6 * 20000 = 2147842647, which is above INT32_MAX, so both sides are
    // compared as unsigned.
    uint32_t expect = static_cast<uint32_t>(INT32_MAX - 1000) + 3u * threads * rounds;
    EXPECT_EQ(static_cast<uint32_t>(qx_atomic_adj(&a, 0)), expect);
}

// A plain field written before an adjustment is seen by a thread that
// observed the adjustment (ThreadSanitizer reports a race otherwise).
TEST(Atomic, OrdersPlainAccessesAroundIt)
{
    // The flag says whose turn it is to use payload: at 0 the main thread writes it, at 1 the
    // reader checks and rewrites it, at 2 the main thread reads it back.
    qx_atomic flag;
    qx_atomic_init(&flag, 0);
    int payload = 0;
    std::thread reader([&] {
        while (qx_atomic_adj(&flag, 0) == 0)
            std::this_thread::yield();
        EXPECT_EQ(payload, 42);
        payload = 43;
        qx_atomic_cmpxchg(&flag, 2, 1);
    });
    payload = 42;
    qx_atomic_adj(&flag, 1);
    // Exchanging 2 for 2 never alters the flag, so this polls through cmpxchg, where the reader
    // polls through adj.
    while (qx_atomic_cmpxchg(&flag, 2, 2) != 2)
        std::this_thread::yield();
    // Checked before the join, since joining would itself order the reader's write and hide a
    // missing barrier in the flag operations.
    EXPECT_EQ(payload, 43);
    reader.join();
}

// ---- Reference counts ----------------------------------------------------------

struct Counted {
    qx_refcnt ref;
    int releases;
};

// Frees nothing, so a test can keep adjusting the counter after a release and notice a second one.
void count_release(void *up)
{
    static_cast<Counted *>(up)->releases++;
}

TEST(Refcnt, ReleasesOnceOnTheDropOfTheLastReference)
{
    // ops: '+' takes a reference, '-' drops one; release_after is the index
    // of the op after which the release has run (-1: never).
    struct Case {
        // The count starts at 1. For "++-+---" it runs 2, 3, 2, 3, 2, 1, 0, so the release comes
        // at index 6.
        const char *ops;
        int release_after;
    } cases[] = {
        {"-", 0},   {"+--", 2}, {"++-+---", 6}, {"+-", -1}, {"---", 0}, // below 0: no second release
        {"--+", 0}, // back to 0 from -1: no release either
    };
    for (const Case &c : cases) {
        Counted obj{};
        qx_refcnt_init(&obj.ref, count_release, &obj);
        qxtest::StderrCapture quiet;
        int expected = 0;
        for (int i = 0; c.ops[i]; i++) {
            if (c.ops[i] == '+')
                qx_refcnt_inc(&obj.ref);
            else
                qx_refcnt_dec(&obj.ref);
            // Once set, the expectation stays 1 for the remaining ops; an index of -1 matches no
            // op and leaves it at 0.
            if (i == c.release_after)
                expected = 1;
            EXPECT_EQ(obj.releases, expected) << c.ops << " after op " << i;
        }
        qx_refcnt_destroy(&obj.ref);
    }
}

TEST(Refcnt, DropFromOneAfterRecoveryReleasesAgain)
{
    // A count that went to -1 and back up to 1 is an ordinary count again.
    Counted obj{};
    qx_refcnt_init(&obj.ref, count_release, &obj);
    qxtest::StderrCapture quiet;
    qx_refcnt_dec(&obj.ref);
    qx_refcnt_dec(&obj.ref);
    qx_refcnt_inc(&obj.ref);
    qx_refcnt_inc(&obj.ref);
    EXPECT_EQ(obj.releases, 1);
    // The count went 1, 0, -1, 0, 1 so far, with one release at the first 0; this drop reaches 0
    // from 1 again.
    qx_refcnt_dec(&obj.ref);
    EXPECT_EQ(obj.releases, 2);
}

TEST(Refcnt, RaiseFromMinusOneReportsOnceAndReleasesNothing)
{
    Counted obj{};
    qx_refcnt_init(&obj.ref, count_release, &obj);
    qx_refcnt_dec(&obj.ref);
    ASSERT_EQ(obj.releases, 1);
    std::string text;
    {
        qxtest::StderrCapture cap;
        qx_refcnt_dec(&obj.ref); // 0 -> -1: silent
        EXPECT_EQ(cap.text(), "");
        qx_refcnt_inc(&obj.ref); // -1 -> 0: reported
        qx_refcnt_inc(&obj.ref); // 0 -> 1: silent
        text = cap.text();
    }
    // Comparing the whole text also proves that the raise from 0 to 1 printed nothing.
    EXPECT_EQ(text, "Ref. counter incremented to 0!\n");
    EXPECT_EQ(obj.releases, 1);
}

struct Heap {
    qx_refcnt ref;
    // Points outside the block, so the tally outlives the free.
    int *released;
};

void free_heap(void *up)
{
    Heap *h = static_cast<Heap *>(up);
    __atomic_fetch_add(h->released, 1, __ATOMIC_SEQ_CST);
    free(h);
}

// The release frees the memory that holds the counter: AddressSanitizer
// reports any touch of the record after it, ThreadSanitizer a release that
// is not ordered after the other threads' last use.
TEST(Refcnt, LastDropAmongThreadsReleasesOnceAndTouchesNothingAfter)
{
    constexpr int threads = 8;
    for (int round = 0; round < 20; round++) {
        int released = 0;
        Heap *h = static_cast<Heap *>(malloc(sizeof(Heap)));
        ASSERT_NE(h, nullptr);
        h->released = &released;
        qx_refcnt_init(&h->ref, free_heap, h);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            // Taken before the thread starts; otherwise the creator's drop could free the block
            // before a late thread had counted itself.
            qx_refcnt_inc(&h->ref); // the thread's reference, taken for it
            pool.emplace_back([h] {
                for (int i = 0; i < 200; i++) {
                    qx_refcnt_inc(&h->ref);
                    qx_refcnt_dec(&h->ref);
                }
                qx_refcnt_dec(&h->ref);
            });
        }
        // From here on h may already be freed, so the main thread reads only its own tally, and
        // only after the joins.
        qx_refcnt_dec(&h->ref); // the creator's
        for (std::thread &t : pool)
            t.join();
        EXPECT_EQ(released, 1);
    }
}

// ---- Clock -----------------------------------------------------------------------

TEST(Clock, ConversionWrapsModulo2To32)
{
    // Seconds beyond 2^31 / 1000 overflow a signed 32-bit product; the
    // readings must still be the exact product modulo 2^32.
    struct Case {
        // Example: 4294968 s is 4294968000 ms, and less 4294967296 that leaves 704.
        time_t sec;
        long nsec;
        uint32_t ms;
    } cases[] = {
        {0, 0, 0},
        {0, 999999999, 999},
        {1, 1999999, 1001}, // truncates
        {2147483, 647999999, 2147483647},
        {2147484, 0, 2147484000u},
        {4294967, 295999999, 4294967295u},
        {4294967, 296000000, 0},
        {4294968, 0, 704},
        {8589934, 591999999, 4294967295u},
        {8589934, 592000000, 0},
        {2147483647, 999999999, 4294967295u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_nowms_from_timespec(c.sec, c.nsec), c.ms) << c.sec << " s " << c.nsec << " ns";
}

TEST(Clock, TenMillisecondsApartAcrossEveryBoundary)
{
    struct Case {
        time_t sec;
        long nsec;
    } starts[] = {
        {100, 0},
        {2147483, 640000000}, // signed 32-bit boundary of the milliseconds
        {4294967, 290000000}, // 4294967290 -> 4 across the 2^32 wrap
        {4294967, 295500000},
        {2147483646, 995000000}, // into the last second of a 32-bit tv_sec
    };
    for (const Case &c : starts) {
        time_t sec2 = c.sec;
        long nsec2 = c.nsec + 10000000;
        // Only the last row carries: 995000000 + 10000000 becomes 5000000 ns in second 2147483647.
        if (nsec2 >= 1000000000) {
            nsec2 -= 1000000000;
            sec2 = c.sec + 1;
        }
        uint32_t a = qx_nowms_from_timespec(c.sec, c.nsec);
        uint32_t b = qx_nowms_from_timespec(sec2, nsec2);
        // Unsigned subtraction undoes the wrap: 4 - 4294967290 is 10 modulo 2^32.
        EXPECT_EQ(static_cast<int32_t>(b - a), 10) << c.sec << " s " << c.nsec << " ns";
    }
}

TEST(Clock, RealReadingsAdvanceBySleptTime)
{
    uint32_t a = qx_nowms();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t b = qx_nowms();
    int32_t d = static_cast<int32_t>(b - a);
    // The lower bound can be exact, because truncating both readings to milliseconds cannot shrink
    // a gap of 50 whole ones. The upper bound is loose to tolerate a loaded machine.
    EXPECT_GE(d, 50);
    EXPECT_LT(d, 60000);
}

TEST(Clock, OffsetSeamCarriesReadingsAcrossTheWrap)
{
    uint32_t a = 0, off = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        // The offset is cleared first so that the next reading is the bare clock. The new offset
        // then places readings 41 ms before the wrap to 0; a stall longer than that yields a small
        // value and another attempt.
        qx_nowms_set_offset(0);
        off = 0xFFFFFFFFu - 40u - qx_nowms();
        qx_nowms_set_offset(off);
        a = qx_nowms();
        if (a > 0x80000000u)
            break; // not yet wrapped: the machine did not stall in between
    }
    ASSERT_GT(a, 0x80000000u);
    // Waiting 100 ms outlasts the 41 ms left, so the wrap has passed when b is read.
    ASSERT_TRUE(qxtest::wait_until([&] { return static_cast<int32_t>(qx_nowms() - a) >= 100; }));
    uint32_t b = qx_nowms();
    EXPECT_LT(b, a); // wrapped
    EXPECT_GE(static_cast<int32_t>(b - a), 100);
    EXPECT_LT(static_cast<int32_t>(b - a), 60000);
    // Each call returns the offset it replaces: the first gives back off and restores 0 for later
    // tests, the second confirms it.
    EXPECT_EQ(qx_nowms_set_offset(0), off);
    EXPECT_EQ(qx_nowms_set_offset(0), 0u);
}

} // namespace
