// SPDX-License-Identifier: MIT
// Support primitives: atomics, reference counts, the millisecond clock, the
// value checks and the address parsers.

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "qxlog.h"
#include "qxthread.h"
#include "qxutils_seams.h"

// ---- Atomics ---------------------------------------------------------------

// Every operation is a sequentially consistent read-modify-write. On x86-64
// that is a locked instruction, on ARMv7 a ldrex/strex loop between two
// "dmb ish", on the failure path of the compare-and-swap as well: a full
// barrier on both sides, which also orders the plain accesses around it.
// (No separate __atomic_thread_fence: ThreadSanitizer does not model it.)

void qx_atomic_init(qx_atomic *ap, int val)
{
    ap->v = val;
}

void qx_atomic_destroy(qx_atomic *ap)
{
    (void)ap;
}

int qx_atomic_adj(qx_atomic *ap, int adj)
{
    // The builtin wraps as two's complement; no signed overflow is involved.
    return __atomic_fetch_add(&ap->v, adj, __ATOMIC_SEQ_CST);
}

int qx_atomic_cmpxchg(qx_atomic *ap, int nv, int ov)
{
    int32_t found = ov;
    // Strong form: it fails only when the value differs, never spuriously.
    __atomic_compare_exchange_n(&ap->v, &found, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return found;
}

// ---- Threads ----------------------------------------------------------------

int qx_thread_start(pthread_t *tid, void *(*fn)(void *), void *arg, const char *name)
{
    int rc = pthread_create(tid, nullptr, fn, arg);
    if (rc != 0)
        return rc;
    // Named by the creator: a thread that named itself would show its
    // creator's name until it first ran. A failure only leaves the name
    // inherited.
    (void)pthread_setname_np(*tid, name);
    pthread_detach(*tid);
    return 0;
}

// ---- Reference counts ------------------------------------------------------

void qx_refcnt_init(qx_refcnt *cnt, void (*finalize)(void *up), void *up)
{
    qx_atomic_init(&cnt->cnt, 1);
    cnt->release = finalize;
    cnt->up = up;
}

void qx_refcnt_destroy(qx_refcnt *cnt)
{
    qx_atomic_destroy(&cnt->cnt);
}

void qx_refcnt_inc(qx_refcnt *cnt)
{
    if (qx_atomic_adj(&cnt->cnt, 1) == -1)
        qx_log(QX_LOG_ERR, "Ref. counter incremented to 0!");
}

void qx_refcnt_dec(qx_refcnt *cnt)
{
    if (qx_atomic_adj(&cnt->cnt, -1) != 1)
        return;
    // This thread dropped the last reference, so it alone may still read the
    // record; the release usually frees it, hence nothing after the call.
    cnt->release(cnt->up);
}

// ---- Clock -----------------------------------------------------------------

namespace
{

uint32_t nowms_offset;

} // namespace

uint32_t qx_nowms_from_timespec(time_t sec, long nsec)
{
    // tv_sec is a 32-bit signed long on 32-bit ARM: multiplying it before the
    // conversion would overflow after 24.8 days. Reduced modulo 2^32 first,
    // the result is the same on every target.
    return (uint32_t)sec * 1000u + (uint32_t)(nsec / 1000000);
}

uint32_t qx_nowms_set_offset(uint32_t off)
{
    return __atomic_exchange_n(&nowms_offset, off, __ATOMIC_RELAXED);
}

uint32_t qx_nowms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qx_nowms_from_timespec(ts.tv_sec, ts.tv_nsec) + __atomic_load_n(&nowms_offset, __ATOMIC_RELAXED);
}

// ---- Value checks ----------------------------------------------------------

bool qx_verify_printable_ascii(const void *bp, size_t dl)
{
    if (!bp)
        return dl == 0;
    const unsigned char *p = static_cast<const unsigned char *>(bp);
    for (size_t i = 0; i < dl; i++) {
        // The top-bit test comes first: in other locales isprint may accept
        // bytes above 0x7F.
        if ((p[i] & 0x80) || !isprint(p[i]))
            return false;
    }
    return true;
}

namespace
{

struct utf8_row {
    unsigned char mask;
    unsigned char val;
    unsigned char enclen;
};

// Structural only: over-long forms, surrogates, code points above U+10FFFF
// and the five- and six-byte forms all pass.
const utf8_row utf8[6] = {
    {0x80, 0x00, 1}, {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}, {0xFC, 0xF8, 5}, {0xFE, 0xFC, 6},
};

bool tolk_verify_utf8_continuation(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
    }
    return true;
}

} // namespace

bool qx_verify_utf8_encoding(const void *bp, size_t dl)
{
    if (!bp)
        return dl == 0;
    const unsigned char *p = static_cast<const unsigned char *>(bp);
    size_t pos = 0;
    while (pos < dl) {
        const utf8_row *row = nullptr;
        for (const utf8_row &r : utf8) {
            if ((p[pos] & r.mask) == r.val) {
                row = &r;
                break;
            }
        }
        if (!row || row->enclen > dl - pos)
            return false;
        if (!tolk_verify_utf8_continuation(p + pos + 1, row->enclen - 1u))
            return false;
        pos += row->enclen;
    }
    return true;
}

// ---- Address parsers -------------------------------------------------------

namespace
{

// sscanf's %u takes any decimal number with an optional sign and stores it
// cut to an unsigned int: "4294967296" becomes 0 on LP64 targets and
// "-4294967295" becomes 1 everywhere, so its results alone would let such
// parts through as small numbers. Walks the four parts of a text that the
// scan accepted (blanks, sign, digits, dot) and checks the values as written.
bool dotted_parts_in_range(const char *s)
{
    for (int part = 0; part < 4; part++) {
        while (isspace(static_cast<unsigned char>(*s)))
            s++;
        bool negative = *s == '-';
        if (*s == '-' || *s == '+')
            s++;
        unsigned v = 0;
        for (; *s >= '0' && *s <= '9'; s++) {
            v = v * 10 + static_cast<unsigned>(*s - '0');
            if (v > 255)
                return false;
        }
        if (negative && v != 0)
            return false;
        if (*s == '.')
            s++;
    }
    return true;
}

} // namespace

int qx_string2ipv4(const char *str, qx_ipv4 *ip)
{
    if (!str || !ip)
        return 1;
    unsigned n[4] = {0, 0, 0, 0};
    char trailing;
    // A fifth conversion means something followed the last number.
    if (sscanf(str, "%u.%u.%u.%u%c", &n[0], &n[1], &n[2], &n[3], &trailing) != 4)
        return 1;
    for (unsigned v : n) {
        if (v > 255)
            return 1;
    }
    if (!dotted_parts_in_range(str))
        return 1;
    for (int i = 0; i < 4; i++)
        ip->ip[i] = static_cast<uint8_t>(n[i]);
    return 0;
}

int qx_string2ipv6(const char *str, qx_ipv6 *ip)
{
    if (!str || !ip)
        return 1;
    uint8_t addr[16];
    if (inet_pton(AF_INET6, str, addr) != 1)
        return 1;
    memcpy(ip->ip, addr, sizeof addr);
    return 0;
}

int qx_string2mac(const char *str, qx_mac *mac)
{
    if (!str || !mac)
        return 1;
    unsigned o[6];
    char trailing;
    if (sscanf(str, "%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%c", &o[0], &o[1], &o[2], &o[3],
               &o[4], &o[5], &trailing) != 6)
        return 1;
    // Two hex digits never exceed 0xFF; a larger value comes from a minus
    // sign ("-1" is 0xFFFFFFFF) and would otherwise be cut to a wrong byte.
    for (unsigned v : o) {
        if (v > 0xFF)
            return 1;
    }
    for (int i = 0; i < 6; i++)
        mac->mac[i] = static_cast<uint8_t>(o[i]);
    return 0;
}
