// SPDX-License-Identifier: MIT
// What the engine keeps for the transactions it has not ended: the events
// of its queue, the pending set keyed by (response type, correlator), and
// the list of registrations not taken yet. Hidden and not installed; C++
// only, shared by the engine's sources.
#ifndef QXLIB_QXTRANS_PENDING_H
#define QXLIB_QXTRANS_PENDING_H

#include <stdint.h>

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"

namespace qxtrans
{

// Registrations go through the list, not the queue. NOOP is the wake-up.
enum dbtranstask_request_type { CANCEL_TRANSACTION = 1, EXIT = 2, NOOP = 3 };

// Travels through the queue as raw bytes, by value; it never leaves the process.
struct dbtranstask_request {
    dbtranstask_request_type type;
    qxtransaction *tr;
};

static_assert(sizeof(void *) != 4 || sizeof(dbtranstask_request) == 8,
              "an engine event is 8 bytes on a 32-bit target");

// ---- Events ---------------------------------------------------------------

// Fills an event in place with its padding cleared: the record travels
// whole, and on 64-bit targets four of its bytes are padding that must not
// go out uninitialised. (Returned by value, the padding could be lost again.)
QX_HIDDEN void fill_event(dbtranstask_request *ev, dbtranstask_request_type type, qxtransaction *tr);
// flags may carry MSG_DONTWAIT: EAGAIN then comes back without a message.
QX_HIDDEN int dbtrans_send_event(const dbtranstask_request *evp, int fd, int flags);
// Always non-blocking, whatever mode the descriptor is in, so the drain at
// shutdown ends at an empty queue.
QX_HIDDEN int dbtrans_receive_event(dbtranstask_request *evp, int fd);

// ---- The pending set (engine thread only) ----------------------------------

// The set's order: by response type, then by correlator.
QX_HIDDEN int dbtrans_compare(const void *const *i1, const void *const *i2);
// Takes tr out of the set and runs its completion, the last access to tr.
QX_HIDDEN void qxtrans_finish_transaction(qxtransctx *ctxp, qxtransaction *tr, transaction_end_reason r,
                                          tolk_pdu *pdu);
// Compares addresses only: a record named by a stale cancellation may be
// freed already, so it must not be read to find out.
QX_HIDDEN bool is_pending(qxtransctx *ctxp, const qxtransaction *tr);
QX_HIDDEN qxtransaction *qxtrans_find(qxtransctx *ctxp, tolk_pdu_type type, uint32_t trid);

// ---- The registration list --------------------------------------------------

// A hint without the lock; the list itself is read under mtx.
QX_HIDDEN bool anything_queued(qxtransctx *ctxp);
// Something is pending or queued.
QX_HIDDEN bool anything_owed(qxtransctx *ctxp);
// Under mtx.
QX_HIDDEN bool is_queued(const qxtransctx *ctxp, const qxtransaction *tr);
// Makes the queued registrations pending. Those queued after a
// cancellation that the engine has not read yet stay: that cancellation
// must not see them, since one of them may reuse the address of the record
// it names, which may have ended meanwhile; all takes them all. True when
// some stay queued.
QX_HIDDEN bool take_registrations(qxtransctx *ctxp, bool all);

} // namespace qxtrans

#endif
