// SPDX-License-Identifier: MIT
// The requests that do not wait: a submitted record, whose completion runs
// where the handle's event queue runs it, and a batch, whose members are in
// flight together while the caller waits for all of them.

#include <poll.h>
#include <semaphore.h>
#include <stddef.h>

#include "qxapi_private.h"
#include "qxlib/qxapi.h"
#include "qxtrans.h"

using namespace qxapi;

namespace
{

// Members of a batch in flight at once: the pipeline stays full while the
// frames (about 4.5 KB each) and the engine's pending set stay bounded.
constexpr size_t kBatchWindow = 128;

} // namespace

qx_error qx_submit(void *qxh, qx_request *req)
{
    if (!req)
        return QX_INVALID_INPUT;
    // A record without a completion could never tell its caller when it
    // may go.
    qx_error e = req->done && reserved_clear(req) ? QX_OK : QX_INVALID_INPUT;
    request_call c;
    if (e == QX_OK)
        e = call_from_request(qxh, req, &c);
    transCtx *tc = nullptr;
    if (e == QX_OK)
        tc = request_start(qxh, &c, req, req->done, req->up, &e);
    if (!tc) {
        req->result = e;
        return e;
    }
    // From here the completion may run at any moment: req is not touched.
    publish_send(tc, e);
    return QX_OK;
}

qx_error qx_batch(void *qxh, qx_request *reqs, size_t n)
{
    if (n == 0)
        return QX_OK;
    if (!reqs)
        return QX_INVALID_INPUT;
    // Member i lives in slot i % kBatchWindow from its start to its end.
    transCtx *frame[kBatchWindow];
    qx_error sent[kBatchWindow];
    // The batch as a whole has one time limit: a daemon that stops reading
    // costs one limit, not one per member. A member not sent by then ends
    // with QX_TIMEOUT and is never sent.
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    const uint32_t send_by = qx_nowms() + (ctx ? ctx->opts.request_timeout_ms : 0);
    auto start = [&](size_t i) {
        size_t slot = i % kBatchWindow;
        request_call c;
        qx_error e = reserved_clear(&reqs[i]) ? QX_OK : QX_INVALID_INPUT;
        if (e == QX_OK)
            e = call_from_request(qxh, &reqs[i], &c);
        if (e == QX_OK && ctx && static_cast<int32_t>(send_by - qx_nowms()) <= 0)
            e = QX_TIMEOUT;
        frame[slot] = e == QX_OK
                          ? request_start_on(ctx, nullptr, &c, nullptr, nullptr, nullptr, &e, false, &send_by)
                          : nullptr;
        sent[slot] = e;
    };
    for (size_t i = 0; i < n && i < kBatchWindow; ++i)
        start(i);
    qx_error first = QX_OK;
    for (size_t i = 0; i < n; ++i) {
        size_t slot = i % kBatchWindow;
        qx_error e = sent[slot];
        if (frame[slot] != nullptr) {
            // Reads the connection while it waits, if nobody else does,
            // but not across the completions below.
            wait_on_engine(frame[slot]);
            e = request_taken_end(frame[slot], e);
            qx_refcnt_dec(&frame[slot]->trref);
        }
        if (i + kBatchWindow < n)
            start(i + kBatchWindow);
        if (first == QX_OK)
            first = e;
        reqs[i].result = e;
        if (reqs[i].done)
            reqs[i].done(&reqs[i], reqs[i].up);
    }
    return first;
}
