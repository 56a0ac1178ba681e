// SPDX-License-Identifier: MIT
// Client API: the handle, its connections, and the request frame that turns
// every public request into one transaction on the handle's engine.
//
// Every request takes the one request path below: the public call, or a
// submitted qx_request, names its message and its outputs; the path does the
// rest, for a caller that waits and for one that does not alike. The typed
// calls are in qxcalls.cpp, opening in qxopen.cpp, the requests that do not
// wait in qxsubmit.cpp, loop mode's dispatch in qxloop.cpp, the reconnect
// thread in qxreconnect.cpp and the lost-notification reports in qxlost.cpp.

#include <assert.h>
#include <errno.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "qxmirror_hooks.h"
#include "qxpdu.h"
#include "qxtrans.h"

// Allocator of request frames. A test swaps it to reach the out-of-memory
// path; hidden like everything not on the export list.
extern "C" {
void *(*qxapi_frame_alloc)(size_t size) = malloc;
}

namespace
{

using namespace qxapi;

// Even ids only: 10, 12, 14, ...
constexpr int kTidStep = 2;
// The longest message a request makes, its value aside: the type letter,
// two names of 63 bytes and four numbers of up to four bytes, each item with
// its tag and 16-bit length, and the value's tag and length.
constexpr uint32_t kRequestHeadBytes = 1 + 2 * (3 + TOLK_NAME_SIZE - 1) + 4 * (3 + 4) + 3;

// The engine's wait while anything is pending, unless the time limit is
// so short that a request would overstay it by much.
constexpr uint32_t kEnginePeriodMs = 500;
constexpr uint32_t kShortestEnginePeriodMs = 10;

uint8_t *wire_of(transCtx *tc)
{
    return reinterpret_cast<uint8_t *>(tc + 1);
}

transCtx *frame_of(qxevq_event *ev)
{
    return reinterpret_cast<transCtx *>(reinterpret_cast<char *>(ev) - offsetof(transCtx, ev));
}

// The six response codes in order; anything above is unknown.
constexpr uint8_t kRespCodeMap[6] = {QX_OK,    QX_NOSUCH_ITEM, QX_TOO_LONG,
                                     QX_ERROR, QX_WRONG_TYPE,  QX_ENCODING};

// Only a response carries a code; a stop and a cancellation have none of
// their own.
qx_error to_qx_error(transaction_end_reason r, int code)
{
    switch (r) {
    case PDU_RX:
        if (static_cast<unsigned>(code) < sizeof kRespCodeMap)
            return static_cast<qx_error>(kRespCodeMap[code]);
        return QX_UNKNOWN_ERROR;
    case TIMEOUT:
        return QX_TIMEOUT;
    case SHUTDOWN:
        return QX_SHUTDOWN;
    case CANCEL:
        return QX_UNKNOWN_ERROR;
    }
    return QX_UNKNOWN_ERROR;
}

} // namespace

namespace qxapi
{

qxapi_context *qxh_to_qxcontext(void *qxh)
{
    if (!qxh)
        return nullptr;
    qxapi_context *ctx = static_cast<qxapi_context *>(qxh);
    return handle_live(ctx) ? ctx : nullptr;
}

bool handle_live(qxapi_context *ctx)
{
    return __atomic_load_n(&ctx->magic, __ATOMIC_ACQUIRE) == kMagicLive;
}

// A signal must not end a call while its completion may still run.
void wait_uninterrupted(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

void context_free(qxapi_context *ctx)
{
    mirror_registry_free(ctx);
    name_set_free(&ctx->subscribed);
    name_set_free(&ctx->locked);
    pthread_cond_destroy(&ctx->reconnect_cond);
    pthread_mutex_destroy(&ctx->reconnect_mtx);
    pthread_mutex_destroy(&ctx->conn_mtx);
    qxevq_finalize(&ctx->evq);
    qx_atomic_destroy(&ctx->last_tid);
    qx_refcnt_destroy(&ctx->ref);
    free(ctx);
}

void qx_finalize(void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    if (!ctx->loop)
        qxntf_finalize(&ctx->nCtx);
    context_free(ctx);
}

} // namespace qxapi

namespace
{

using namespace qxapi;

void int_ntf(const char *tbl, int index, const char *fld, void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    if (!qxevq_notification(&ctx->evq, tbl, index, fld))
        notification_lost(ctx, tbl, index, fld);
    mirror_notified(ctx, tbl, index, fld);
}

// ---- Connections ------------------------------------------------------------

void conn_release(void *up)
{
    connection *conn = static_cast<connection *>(up);
    qxapi_context *ctx = conn->ctx;
    qxtrans_finalize(&conn->engine);
    qxtrans_params_destroy(&conn->params);
    qx_refcnt_destroy(&conn->ref);
    free(conn);
    qx_refcnt_dec(&ctx->ref);
}

uint32_t engine_period(uint32_t timeout_ms)
{
    uint32_t p = timeout_ms / 4;
    if (p > kEnginePeriodMs)
        return kEnginePeriodMs;
    return p < kShortestEnginePeriodMs ? kShortestEnginePeriodMs : p;
}

} // namespace

namespace qxapi
{

connection *conn_new(qxapi_context *ctx, int sock)
{
    connection *conn = static_cast<connection *>(calloc(1, sizeof *conn));
    if (!conn) {
        close(sock);
        return nullptr;
    }
    conn->ctx = ctx;
    conn->sock = sock;
    qx_refcnt_init(&conn->ref, conn_release, conn);
    // Before the engine thread exists: it reads the hook from its start.
    conn->engine.ntf = int_ntf;
    conn->engine.up = ctx;
    conn->params.ctx = &conn->engine;
    conn->params.period_ms = engine_period(ctx->opts.request_timeout_ms);
    // In loop mode the program's descriptor watches the connection for
    // qx_dispatch while no caller reads it.
    conn->params.owner_fd = ctx->loop ? ctx->evq.loop_fd : -1;
    // Loop mode runs no thread: the program's loop drives the engine.
    conn->params.driven = ctx->loop;
    conn->params.engine_listens = __atomic_load_n(&ctx->engines_listen, __ATOMIC_ACQUIRE);
    qx_refcnt_inc(&ctx->ref);
    if (!qxtrans_init_params(&conn->engine, sock, &conn->ref, connection_lost, conn, &conn->params)) {
        qx_refcnt_destroy(&conn->ref);
        free(conn);
        close(sock);
        qx_refcnt_dec(&ctx->ref);
        return nullptr;
    }
    return conn;
}

connection *conn_acquire(qxapi_context *ctx)
{
    if (!ctx->has_reconnect_thread) {
        qx_refcnt_inc(&ctx->conn->ref);
        return ctx->conn;
    }
    pthread_mutex_lock(&ctx->conn_mtx);
    connection *conn = ctx->conn;
    qx_refcnt_inc(&conn->ref);
    pthread_mutex_unlock(&ctx->conn_mtx);
    return conn;
}

void conn_stop(connection *conn)
{
    if (conn->params.driven)
        qxtrans_stop_driven(&conn->params);
    else
        qxtrans_terminate(&conn->engine);
}

void conn_discard(connection *conn)
{
    conn_stop(conn);
    qx_refcnt_dec(&conn->ref);
}

int conn_watch(qxapi_context *ctx, connection *conn)
{
    int err = qxevq_watch(&ctx->evq, conn->sock);
    if (err == 0 && conn->params.driven) {
        err = qxevq_watch(&ctx->evq, qxtrans_timer_fd(&conn->params));
        if (err != 0)
            qxevq_unwatch(&ctx->evq, conn->sock);
    }
    return err;
}

void conn_unwatch(qxapi_context *ctx, connection *conn)
{
    qxevq_unwatch(&ctx->evq, conn->sock);
    if (conn->params.driven)
        qxevq_unwatch(&ctx->evq, qxtrans_timer_fd(&conn->params));
}

} // namespace qxapi

// ---- Request path -----------------------------------------------------------
//
// Every request goes one way. The public call, or call_from_request for a
// submitted record, checks what only it knows (its output buffers) and names
// the message in a request_call. request_start takes the frame with its
// semaphore, resolves the handle, checks what the message needs, gives the
// request its id, fills and registers the message and sends it. The end runs
// on the engine thread: it writes the outputs, records the verdict, and
// either posts the frame's semaphore for a caller that waits
// (request_wait_end) or queues the frame's event, whose completion
// (run_completion) then runs where the handle's event queue runs it.

namespace
{

using namespace qxapi;

// Only a daemon's OK carries a value and its type. A value too long for the
// caller's buffer turns the answer into TOO_LONG, a type other than the
// expected one into WRONG_TYPE, which wins; the value is copied whenever it
// fits.
void take_value(const get_outputs *g, tolk_pdu *pdu)
{
    if (pdu->resp_code != BRUMO_RESP_CODE_OK)
        return;
    if (pdu->value_len > g->dlen) {
        pdu->resp_code = BRUMO_RESP_CODE_TOO_LONG;
    } else if (g->as_bool) {
        *static_cast<bool *>(g->dp) = pdu->value_len > 0 && pdu->value[0] != 0;
    } else {
        uint8_t *dp = static_cast<uint8_t *>(g->dp);
        memcpy(dp, pdu->value, pdu->value_len);
        memset(dp + pdu->value_len, 0, g->dlen - pdu->value_len);
    }
    if (static_cast<uint32_t>(pdu->type) != g->type)
        pdu->resp_code = BRUMO_RESP_CODE_WRONG_TYPE;
}

// Written whatever the response code.
void take_info(const info_outputs *ic, const tolk_pdu *pdu)
{
    *ic->type = pdu->type;
    *ic->value_len = pdu->value_len;
    if (ic->name && ic->namelen > 0) {
        size_t n = strnlen(pdu->fldname, TOLK_NAME_SIZE - 1);
        if (n > ic->namelen - 1)
            n = ic->namelen - 1;
        memcpy(ic->name, pdu->fldname, n);
        ic->name[n] = '\0';
    }
    // value_len is the field's maximum length and may exceed the value
    // area for non-enum fields: copy at most the area.
    if (ic->dp && pdu->value_len < ic->dplen) {
        uint32_t n = pdu->value_len < TOLK_VALUE_SIZE ? pdu->value_len : TOLK_VALUE_SIZE;
        memcpy(ic->dp, pdu->value, n);
        memset(ic->dp + n, 0, ic->dplen - n);
    }
}

// On the engine thread: the outputs, then the outcome of the exchange.
qx_error verdict_of(const request_outputs *out, transaction_end_reason r, tolk_pdu *pdu)
{
    int code = 0;
    if (r == PDU_RX && pdu) {
        if (out->kind == OUTPUTS_GET)
            take_value(&out->get, pdu);
        else if (out->kind == OUTPUTS_INFO)
            take_info(&out->info, pdu);
        code = pdu->resp_code;
    }
    return to_qx_error(r, code);
}

// Runs for every end, CANCEL included: a call that cancelled after a failed
// send waits for its end like any other call.
void qx_transaction_cb(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    transCtx *tc = static_cast<transCtx *>(up);
    tc->verdict = verdict_of(&tc->out, r, pdu);
    // A handle that reconnects keeps its subscriptions and locks in mind.
    if (tc->ctx->opts.reconnect && tc->verdict == QX_OK)
        track_request(tc->ctx, &tc->msg);
    // Never sent now: the frame may go.
    qxtrans_unqueue(&tc->conn->params, &tc->out_msg);
    mirror_request_ended(tc->ctx, &tc->msg, tc->verdict, tc->done);
    if (tc->req == nullptr) {
        // The engine's reference passes to the waiter with the post, made
        // under the queue's lock: the waiter lets the frame go only once
        // the post is over, and does so before its call returns.
        qxevq_post_under_lock(&tc->ctx->evq, &tc->sem, &tc->posted);
        return;
    }
    // The engine's reference goes with the event to run_completion.
    qxevq_ended(&tc->ctx->evq, &tc->ev);
}

// A send's outcome stands whatever the end says: a failed send cancelled
// the transaction, a timed-out one left it to its deadline.
qx_error final_result(qx_error sent, qx_error verdict)
{
    return sent == QX_OK ? verdict : sent;
}

// The outcome of the send of a queued request, waiting for its submitter
// when the answer came before the send returned.
qx_error send_outcome(transCtx *tc)
{
    uint32_t s = __atomic_load_n(&tc->send_state, __ATOMIC_ACQUIRE);
    if (s == kSending && __atomic_compare_exchange_n(&tc->send_state, &s, kSendAwaited, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        wait_uninterrupted(&tc->sem);
    return static_cast<qx_error>(__atomic_load_n(&tc->send_state, __ATOMIC_ACQUIRE));
}

} // namespace

namespace qxapi
{

// The submitter's half once its send is over.
void publish_send(transCtx *tc, qx_error sent)
{
    uint32_t expected = kSending;
    if (!__atomic_compare_exchange_n(&tc->send_state, &expected, static_cast<uint32_t>(sent), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&tc->send_state, static_cast<uint32_t>(sent), __ATOMIC_RELEASE);
        sem_post(&tc->sem);
    }
    qx_refcnt_dec(&tc->trref);
}

void run_completion(qxevq_event *ev)
{
    transCtx *tc = frame_of(ev);
    qx_error e = final_result(send_outcome(tc), tc->verdict);
    qx_request *req = tc->req;
    qx_request_done done = tc->done;
    void *up = tc->up;
    qx_refcnt_dec(&tc->trref);
    req->result = e;
    done(req, up);
}

} // namespace qxapi

namespace
{

using namespace qxapi;

void frame_release(void *up)
{
    transCtx *tc = static_cast<transCtx *>(up);
    connection *conn = tc->conn;
    sem_destroy(&tc->sem);
    free(tc);
    if (conn)
        qx_refcnt_dec(&conn->ref);
}

// The frame for c, its wire area sized for the longest message c can make.
transCtx *frame_new(const request_call *c)
{
    uint32_t value = c->msg.type == TOLK_SET ? c->msg.value_len : 0;
    if (value > kMaxValue)
        value = kMaxValue;
    uint32_t wire = kRequestHeadBytes + value;
    transCtx *tc = static_cast<transCtx *>(qxapi_frame_alloc(sizeof *tc + wire));
    if (tc)
        tc->wire_size = wire;
    return tc;
}

// Cut to 63 bytes, always terminated, as "%s" into the 64-byte field.
void copy_name(char *dst, const char *src)
{
    size_t n = strnlen(src, TOLK_NAME_SIZE - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Every field but the value area, which is filled only as far as a value is
// given (the encoder reads it only up to value_len, and only for a set).
void fill_request(tolk_pdu *req, const request_args *a, uint32_t correlator)
{
    req->req = a->type;
    copy_name(req->tblname, a->table);
    req->index = static_cast<int32_t>(a->index);
    if (a->field)
        copy_name(req->fldname, a->field);
    else
        req->fldname[0] = '\0';
    req->correlator = correlator;
    req->fldindex = a->field_number;
    req->resp_code = 0;
    req->type = static_cast<uint16_t>(a->value_type);
    req->onoff = a->onoff ? 1 : 0;
    if (a->value)
        memcpy(req->value, a->value, a->value_len);
    req->value_len = static_cast<uint16_t>(a->value_len);
}

// What the message of each type needs, in the order of the codes: a bad
// handle or a missing name or value is QX_INVALID_INPUT, then a value over
// the limit QX_TOO_LONG.
qx_error check_request(const qxapi_context *ctx, const request_args *a)
{
    if (!ctx || !a->table)
        return QX_INVALID_INPUT;
    switch (a->type) {
    case TOLK_SET:
        if (!a->field || !a->value)
            return QX_INVALID_INPUT;
        return a->value_len > kMaxValue ? QX_TOO_LONG : QX_OK;
    case TOLK_GET:
        // An empty name would make the message name a field number that
        // the caller never chose.
        return a->field && a->field[0] != '\0' ? QX_OK : QX_INVALID_INPUT;
    case TOLK_INFO:
        // Null asks by number; an empty name would ask by a number the
        // caller never chose.
        return !a->field || a->field[0] != '\0' ? QX_OK : QX_INVALID_INPUT;
    case TOLK_REG:
    case TOLK_LOCK:
        return QX_OK; // the table is all
    case TOLK_INFO_RESP:
    case TOLK_GET_RESP:
    case TOLK_SET_RESP:
    case TOLK_REG_RESP:
    case TOLK_LOCK_RESP:
    case TOLK_NTF:
        break; // no request is built of these
    }
    return QX_INVALID_INPUT;
}

// A send that waits for room gives up the receiver role meanwhile, and the
// engine reads: the daemon may not read until its answers are taken, and
// this thread cannot take them while it waits.
struct send_wait {
    connection *conn;
    qxtrans_waiter *waiter; // null: nobody waits for the request
    bool waiting;
};

void send_wait_begin(void *up)
{
    send_wait *w = static_cast<send_wait *>(up);
    w->waiting = true;
    qxtrans_send_wait_begin(&w->conn->params, w->waiter);
}

// Loop mode: the send never waits. What the socket cannot take now waits
// in the connection's output queue; a request whose deadline comes first
// ends with QX_TIMEOUT, unsent.
int send_or_queue(transCtx *tc)
{
    uint32_t len = qx_encode_request(&tc->msg, wire_of(tc), tc->wire_size);
    if (len == 0)
        return EINVAL;
    tc->out_msg.bytes = wire_of(tc);
    tc->out_msg.len = len;
    return qxtrans_send_or_queue(&tc->conn->params, &tc->out_msg);
}

void waiter_init(transCtx *tc)
{
    tc->waiter.sem = &tc->sem;
    tc->waiter.ended = &tc->posted;
    tc->waiter.next = nullptr;
    tc->waiter.queued = false;
    tc->waiter.promoted = false;
}

} // namespace

namespace qxapi
{

void engines_listen(qxapi_context *ctx, connection *conn)
{
    if (ctx->loop)
        return;
    __atomic_store_n(&ctx->engines_listen, true, __ATOMIC_RELEASE);
    qxtrans_listen(&conn->params);
}

transCtx *request_start_on(qxapi_context *ctx, connection *via, const request_call *c, qx_request *req,
                           qx_request_done done, void *up, qx_error *e, bool lead, const uint32_t *send_by)
{
    transCtx *tc = frame_new(c);
    if (tc && sem_init(&tc->sem, 0, 0) != 0) {
        free(tc);
        *e = QX_ERROR;
        return nullptr;
    }
    if (tc)
        tc->conn = nullptr;
    *e = check_request(ctx, &c->msg);
    if (*e == QX_OK && !tc)
        *e = QX_ERROR;
    if (*e != QX_OK) {
        if (tc)
            frame_release(tc);
        return nullptr;
    }

    qx_refcnt_init(&tc->trref, frame_release, tc);
    // Every answer's type is its request's plus one (qx_pdu.h).
    tc->tr.req_type = static_cast<tolk_pdu_type>(c->msg.type + 1);
    tc->tr.up = tc;
    tc->tr.trcb = qx_transaction_cb;
    tc->tr.deadline = 0;
    tc->tr.trid = static_cast<uint32_t>(qx_atomic_adj(&ctx->last_tid, kTidStep));
    tc->ctx = ctx;
    if (via) {
        qx_refcnt_inc(&via->ref);
        tc->conn = via;
    } else {
        tc->conn = conn_acquire(ctx);
    }
    tc->out = c->out;
    tc->verdict = QX_UNKNOWN_ERROR;
    tc->send_state = kSending;
    tc->posted = 0;
    tc->req = req;
    tc->done = done;
    tc->up = up;
    tc->ev.kind = QXEVQ_COMPLETION;
    tc->ev.next = nullptr;
    waiter_init(tc);
    tc->out_msg.next = tc->out_msg.prev = nullptr;
    tc->out_msg.queued = false;
    fill_request(&tc->msg, &c->msg, tc->tr.trid);
    // Ends that nobody waits for, and notifications, need the engine to
    // read the connection whenever no caller does.
    if (req || (c->msg.type == TOLK_REG && c->msg.onoff))
        engines_listen(ctx, tc->conn);

    // The output queue is bounded: beyond it a submit is refused at once
    // rather than held or left to grow.
    if (req && ctx->loop && qxtrans_queued(&tc->conn->params) >= QX_SEND_QUEUE_LIMIT) {
        *e = QX_QUEUE_FULL;
        qx_refcnt_dec(&tc->trref);
        return nullptr;
    }
    if (req)
        qxevq_started(&ctx->evq);
    // The engine's reference, held while the transaction is registered.
    qx_refcnt_inc(&tc->trref);
    *e = qxtrans_add_transaction(&tc->conn->engine, &tc->tr, ctx->opts.request_timeout_ms);
    if (*e != QX_OK) {
        if (req)
            qxevq_refused(&ctx->evq);
        qx_refcnt_dec(&tc->trref);
        qx_refcnt_dec(&tc->trref);
        return nullptr;
    }
    // A driven engine's deadlines come through its timer.
    if (tc->conn->params.driven)
        qxtrans_arm(&tc->conn->params);
    // Before the send, so that the answer wakes only this thread.
    if (lead)
        qxtrans_lead(&tc->conn->params, &tc->waiter);
    // The deadline was stamped on this thread by the registration.
    uint32_t until = tc->tr.deadline;
    if (send_by && static_cast<int32_t>(*send_by - until) < 0)
        until = *send_by;
    int rc;
    if (ctx->loop) {
        rc = send_or_queue(tc);
    } else {
        send_wait w = {tc->conn, req ? nullptr : &tc->waiter, false};
        rc = qx_send_pdu_buf_until(tc->conn->sock, &tc->msg, wire_of(tc), tc->wire_size, until,
                                   send_wait_begin, &w);
        if (w.waiting)
            qxtrans_send_wait_end(&tc->conn->params);
    }
    if (rc == 0) {
        *e = QX_OK;
    } else if (rc == ETIMEDOUT) {
        *e = QX_TIMEOUT;
    } else {
        // Refused or not, the end covers every way the transaction can
        // still end.
        if (tc->conn->params.driven)
            qxtrans_cancel_driven(&tc->conn->params, &tc->tr);
        else
            (void)qxtrans_cancel_transaction(&tc->conn->engine, &tc->tr);
        *e = QX_SHUTDOWN;
    }
    return tc;
}

transCtx *request_start(void *qxh, const request_call *c, qx_request *req, qx_request_done done, void *up,
                        qx_error *e)
{
    return request_start_on(qxh_to_qxcontext(qxh), nullptr, c, req, done, up, e);
}

qx_error request_taken_end(transCtx *tc, qx_error sent)
{
    qxevq_await_poster(&tc->ctx->evq, &tc->posted);
    qx_refcnt_dec(&tc->trref);
    return final_result(sent, tc->verdict);
}

void wait_on_engine(transCtx *tc)
{
    qxtrans_await(&tc->conn->params, &tc->waiter);
}

qx_error request_wait_end(transCtx *tc, qx_error sent)
{
    wait_on_engine(tc);
    return request_taken_end(tc, sent);
}

qx_error call_wait(void *qxh, const request_call *c)
{
    qx_error e;
    transCtx *tc = request_start_on(qxh_to_qxcontext(qxh), nullptr, c, nullptr, nullptr, nullptr, &e, true);
    if (!tc)
        return e;
    e = request_wait_end(tc, e);
    qx_refcnt_dec(&tc->trref);
    return e;
}

// Posted by a notification thread once every job queued before it has
// been taken.
struct barrier_point {
    qxapi_context *ctx;
    sem_t *sem;
    uint32_t posted;
};

void barrier_reached(void *up)
{
    // The point is on the waiter's stack, which stays until posted is set.
    barrier_point *p = static_cast<barrier_point *>(up);
    qxevq_post_under_lock(&p->ctx->evq, p->sem, &p->posted);
}

void dispatcher_barrier(qxapi_context *ctx, sem_t *s)
{
    barrier_point p = {ctx, s, 0};
    if (qxntf_sync(&ctx->nCtx, barrier_reached, &p) == 0) {
        wait_uninterrupted(s);
        qxevq_await_poster(&ctx->evq, &p.posted);
    }
}

} // namespace qxapi

using namespace qxapi;

// ---- Handle -------------------------------------------------------------------

void qx_destroy(void *qxh)
{
    if (!qxh)
        return;
    qxapi_context *ctx = static_cast<qxapi_context *>(qxh);
    // Resolving and marking in one step: only one caller gets past it.
    uint32_t expected = kMagicLive;
    if (!__atomic_compare_exchange_n(&ctx->magic, &expected, kMagicDead, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    // From here the reconnect thread changes no connection: the current one
    // is the last, and one it is setting up stops at once.
    if (ctx->has_reconnect_thread)
        reconnect_stop(ctx);
    connection *conn = ctx->conn;
    conn_stop(conn);
    // Every request in flight ends with the engine's stop; their completions
    // run before the dispatcher goes.
    qxevq_close(&ctx->evq);
    if (!ctx->loop)
        qxntf_terminate(&ctx->nCtx);
    qx_refcnt_dec(&conn->ref);
    qx_refcnt_dec(&ctx->ref);
}

qx_error qx_error_cb(void *qxh, qx_err_callback errcb, void *errup)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    qxevq_set_error_cb(&ctx->evq, errcb, errup);
    return QX_OK;
}

const char *qx_error_string(qx_error err)
{
    switch (err) {
    case QX_OK:
        return "No error";
    case QX_TIMEOUT:
        return "Timeout";
    case QX_SHUTDOWN:
        return "Shutdown";
    case QX_NOSUCH_ITEM:
        return "Item not found";
    case QX_TOO_LONG:
        return "Value too long";
    case QX_INVALID_INPUT:
        return "Invalid input";
    case QX_WRONG_TYPE:
        return "Incorrect type";
    case QX_ENCODING:
        return "Incompatible value encoding";
    case QX_ERROR:
        return "Error";
    case QX_UNKNOWN_ERROR:
        return "Unknown Error";
    case QX_QUEUE_FULL:
        return "Send queue full";
    }
    assert("Unhandled qx_error." == NULL);
    return "Unknown Error";
}
