// SPDX-License-Identifier: MIT
// The engine's records of what it has not ended yet: its queue's events,
// the pending set and the registration list (see qxtrans_pending.h).

#include "qxtrans_pending.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#include "qxapi_internal.h"
#include "qxlib/sortedset.h"
#include "qxlog.h"

namespace qxtrans
{

void fill_event(dbtranstask_request *ev, dbtranstask_request_type type, qxtransaction *tr)
{
    memset(ev, 0, sizeof *ev);
    ev->type = type;
    ev->tr = tr;
}

int dbtrans_send_event(const dbtranstask_request *evp, int fd, int flags)
{
    for (;;) {
        ssize_t n = send(fd, evp, sizeof *evp, flags | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof *evp))
            return 0;
        if (n >= 0 || errno == EINTR)
            continue;
        int err = errno;
        if ((flags & MSG_DONTWAIT) && (err == EAGAIN || err == EWOULDBLOCK))
            return EAGAIN;
        qx_log_perror("dbtrans pipe write error.");
        return err;
    }
}

int dbtrans_receive_event(dbtranstask_request *evp, int fd)
{
    for (;;) {
        ssize_t n = recv(fd, evp, sizeof *evp, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof *evp))
            return 0;
        if (n >= 0 || errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

// ---- The pending set (engine thread only) ----------------------------------

int dbtrans_compare(const void *const *i1, const void *const *i2)
{
    const qxtransaction *t1 = static_cast<const qxtransaction *>(*i1);
    const qxtransaction *t2 = static_cast<const qxtransaction *>(*i2);
    if (t1->req_type != t2->req_type)
        return static_cast<int>(t1->req_type) - static_cast<int>(t2->req_type);
    // Wrapping order: consistent while pending correlators lie within 2^31.
    return static_cast<int32_t>(t1->trid - t2->trid);
}

void qxtrans_finish_transaction(qxtransctx *ctxp, qxtransaction *tr, transaction_end_reason r, tolk_pdu *pdu)
{
    sortedSet_rem(ctxp->pending, tr);
    // The completion may free tr: this call is the last access.
    tr->trcb(r, pdu, tr->up);
}

} // namespace qxtrans

namespace
{

struct pointer_search {
    const void *wanted;
    bool found;
};

void match_pointer(const void *item, uint32_t, void *up)
{
    pointer_search *s = static_cast<pointer_search *>(up);
    if (item == s->wanted)
        s->found = true;
}

} // namespace

namespace qxtrans
{

bool is_pending(qxtransctx *ctxp, const qxtransaction *tr)
{
    pointer_search s = {tr, false};
    sortedSet_foreach(ctxp->pending, match_pointer, &s);
    return s.found;
}

} // namespace qxtrans

namespace
{

void add_pending(qxtransctx *ctxp, qxtransaction *tr)
{
    void *same_key = sortedSet_find(ctxp->pending, tr);
    if (same_key == tr)
        return; // registered twice while pending: it still ends once
    // The registrant was told its registration was accepted, so a record the
    // set cannot take is ended here rather than left waiting for ever. It is
    // not in the set, so the pending record with its key stays untouched.
    if (same_key != nullptr || sortedSet_add(ctxp->pending, tr) != 0)
        tr->trcb(TIMEOUT, nullptr, tr->up);
}

} // namespace

namespace qxtrans
{

qxtransaction *qxtrans_find(qxtransctx *ctxp, tolk_pdu_type type, uint32_t trid)
{
    qxtransaction key = {};
    key.req_type = type;
    key.trid = trid;
    return static_cast<qxtransaction *>(sortedSet_find(ctxp->pending, &key));
}

// ---- The registration list --------------------------------------------------

bool anything_queued(qxtransctx *ctxp)
{
    return __atomic_load_n(&ctxp->reg_head, __ATOMIC_ACQUIRE) != nullptr;
}

bool anything_owed(qxtransctx *ctxp)
{
    return sortedSet_len(ctxp->pending) > 0 || anything_queued(ctxp);
}

bool is_queued(const qxtransctx *ctxp, const qxtransaction *tr)
{
    for (const qxtransaction *q = ctxp->reg_head; q != nullptr; q = q->next)
        if (q == tr)
            return true;
    return false;
}

} // namespace qxtrans

namespace
{

// Under mtx: unlinks the registrations that may become pending now, oldest
// first, and returns the first of them (null: none). Those queued after a
// cancellation that the engine has not read yet stay: that cancellation
// must not see them, since one of them may reuse the address of the record
// it names, which may have ended meanwhile. all takes them all.
qxtransaction *unlink_registrations(qxtransctx *ctxp, bool all)
{
    qxtransaction *first = ctxp->reg_head;
    qxtransaction *last = nullptr;
    if (all || ctxp->cancels_queued == ctxp->cancels_read) {
        last = ctxp->reg_tail;
    } else {
        for (qxtransaction *q = first;
             q != nullptr && static_cast<int32_t>(q->cancel_mark - ctxp->cancels_read) <= 0; q = q->next)
            last = q;
    }
    if (last == nullptr)
        return nullptr;
    __atomic_store_n(&ctxp->reg_head, last->next, __ATOMIC_RELEASE);
    if (last->next == nullptr)
        ctxp->reg_tail = nullptr;
    last->next = nullptr;
    return first;
}

} // namespace

namespace qxtrans
{

bool take_registrations(qxtransctx *ctxp, bool all)
{
    if (!anything_queued(ctxp))
        return false;
    pthread_mutex_lock(&ctxp->mtx);
    qxtransaction *q = unlink_registrations(ctxp, all);
    bool left = ctxp->reg_head != nullptr;
    pthread_mutex_unlock(&ctxp->mtx);

    // Outside mtx: a failed add runs the completion.
    while (q != nullptr) {
        qxtransaction *next = q->next;
        q->next = nullptr;
        add_pending(ctxp, q);
        q = next;
    }
    return left;
}

} // namespace qxtrans
