// SPDX-License-Identifier: MIT
// Loop mode: the program's descriptor and the dispatch that runs, on the
// program's thread, what the handle's event queue holds and what has
// arrived on the connection.

#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxtrans.h"

using namespace qxapi;

namespace
{

// How often one qx_dispatch receives and runs what came, while something
// does: a steady stream of answers still lets the program's loop turn.
constexpr int kDispatchReceives = 4;

} // namespace

namespace qxapi
{

// On the program's thread, which its descriptor woke: loop mode has no
// engine thread. A connection found ended is no longer watched: its end of
// file would keep the descriptor readable.
bool take_arrived(qxapi_context *ctx)
{
    connection *conn = conn_acquire(ctx);
    int taken = qxtrans_step(&conn->params);
    if (taken < 0)
        conn_unwatch(ctx, conn);
    qx_refcnt_dec(&conn->ref);
    return taken > 0;
}

} // namespace qxapi

int qx_fd(void *qxh)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    return ctx && ctx->loop ? ctx->evq.loop_fd : -1;
}

qx_error qx_dispatch(void *qxh)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx || !ctx->loop)
        return QX_INVALID_INPUT;
    // A completion may destroy the handle: the context stays until the
    // dispatch is over.
    qx_refcnt_inc(&ctx->ref);
    qxevq_dispatch(&ctx->evq);
    // The queue is run after every take, even one that found nothing: the
    // engine may have taken what arrived, while this take waited for it.
    for (int i = 0; i < kDispatchReceives && handle_live(ctx); ++i) {
        bool took = take_arrived(ctx);
        qxevq_dispatch(&ctx->evq);
        if (!took)
            break;
    }
    qx_refcnt_dec(&ctx->ref);
    return QX_OK;
}
