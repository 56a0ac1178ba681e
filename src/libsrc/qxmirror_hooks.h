// SPDX-License-Identifier: MIT
// Where the rest of the client API tells the mirrors (qxmirror.cpp) what
// they follow. Each hook is one call at the place the library takes a
// notification, ends a request, reports a loss or frees a handle; each
// returns at once for a handle without mirrors. Not installed; C++ only.
#ifndef QXLIB_QXMIRROR_HOOKS_H
#define QXLIB_QXMIRROR_HOOKS_H

#include "qxapi_private.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

namespace qxapi
{

// Where a notification is taken off the connection (the engine thread, or
// a thread receiving for it), before the queue of the program's callback:
// marks the fields it names for a re-read.
QX_HIDDEN void mirror_notified(qxapi_context *ctx, const char *table, int index, const char *field);
// Where a notification was lost: every field of table is read again.
QX_HIDDEN void mirror_lost(qxapi_context *ctx, const char *table);
// Where a state report is delivered: a loss makes every field stale, a
// return reads every field again.
QX_HIDDEN void mirror_state(qxapi_context *ctx, qx_state state);
// On the engine thread as a request ends: the program's own accepted
// subscriptions, which a mirror must not end.
QX_HIDDEN void mirror_request_ended(qxapi_context *ctx, const tolk_pdu *msg, qx_error verdict,
                                    qx_request_done done);
// From the handle's final release: whatever the mirrors left.
QX_HIDDEN void mirror_registry_free(qxapi_context *ctx);

} // namespace qxapi

#endif
