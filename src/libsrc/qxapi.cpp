// SPDX-License-Identifier: MIT
// Client API: the handle, the request frame that turns every public request
// into one transaction on the handle's engine, and the typed,
// field-information, subscription and lock requests built on it.
//
// Every request takes the one request path below: the public call, or a
// submitted qx_request, names its message and its outputs; the path does the
// rest, for a caller that waits and for one that does not alike.

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxevq.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "qxlog.h"
#include "qxthread.h"

// Allocator of request frames. A test swaps it to reach the out-of-memory
// path; hidden like everything not on the export list.
extern "C" {
void *(*qxapi_frame_alloc)(size_t size) = malloc;
}

namespace
{

constexpr uint32_t kMagicLive = 0x5E1B7A40u;
constexpr uint32_t kMagicDead = 0x5E1B7A41u;
constexpr int kFirstTid = 10;
// Even ids only: 10, 12, 14, ...
constexpr int kTidStep = 2;
constexpr uint32_t kMaxValue = TOLK_VALUE_SIZE;
// The longest message a request makes, its value aside: the type letter,
// two names of 63 bytes and four numbers of up to four bytes, each item with
// its tag and 16-bit length, and the value's tag and length.
constexpr uint32_t kRequestHeadBytes = 1 + 2 * (3 + TOLK_NAME_SIZE - 1) + 4 * (3 + 4) + 3;
// Members of a batch in flight at once: the pipeline stays full while the
// frames (about 4.5 KB each) and the engine's pending set stay bounded.
constexpr size_t kBatchWindow = 128;
// How long a batch that receives its answers itself looks at the
// connection before it looks at its member again.
constexpr int kBatchLookMs = 50;

// The engine's wait while anything is pending, unless the time limit is
// so short that a request would overstay it by much.
constexpr uint32_t kEnginePeriodMs = 500;
// How often one qx_dispatch receives and runs what came, while something
// does: a steady stream of answers still lets the program's loop turn.
constexpr int kDispatchReceives = 4;
constexpr uint32_t kShortestEnginePeriodMs = 10;

struct qxapi_context;

// One connection to the daemon and its engine. A handle has one at a time;
// one that reconnects makes a new one for each connect. Counted: one
// reference for the handle while it is the handle's (or the reconnect
// thread's, before it becomes the handle's), one for its engine thread,
// one for each request frame that uses it. It holds one reference on the
// handle, so the handle outlives it.
struct qx_conn {
    qxtransctx engine;
    qxtrans_params params; // read by the engine thread for its whole life
    qx_refcnt ref;
    qxapi_context *ctx;
    int sock;
    bool ended; // sup_mtx: its engine told the loss
};

// A set of table names, in the order first added.
struct name_set {
    char (*names)[TOLK_NAME_SIZE];
    size_t n;
    size_t cap;
};

// Notifications lost since the last report.
struct lost_summary {
    uint32_t count;
    char table[TOLK_NAME_SIZE];
    char field[TOLK_NAME_SIZE];
    int index;
    char tables[QX_LOST_TABLES_KEPT][TOLK_NAME_SIZE];
    size_t ntables;
    bool incomplete;
};

struct qxapi_context {
    uint32_t magic; // atomic: resolved by callers while qx_destroy may store
    qx_atomic last_tid;
    qx_refcnt ref;
    qxntfctx nCtx; // not set up in loop mode
    qxevqctx evq;
    qx_options opts; // set once when opened, defaults filled in; socket_path points to path
    char path[sizeof(sockaddr_un::sun_path)]; // set once: the socket, for every connect
    bool loop;                                // set once when opened
    bool tracking;   // set once: reconnect, so subscriptions and locks are kept in mind
    bool supervised; // set once: the reconnect thread runs

    // The current connection: fixed for a handle that does not reconnect,
    // otherwise read and replaced under conn_mtx.
    pthread_mutex_t conn_mtx;
    qx_conn *conn;

    // Under sup_mtx: the reconnect thread's work, and what it reports.
    pthread_mutex_t sup_mtx;
    pthread_cond_t sup_cond; // on the monotonic clock
    bool stopping;           // qx_destroy has run
    bool reconnect_due;      // the current connection ended
    qx_conn *pending;        // a connection being set up, not yet the handle's
    name_set subscribed;
    name_set locked;
    uint64_t lost_total;
    lost_summary lost;
    bool lost_call_queued; // loop mode: lost_call is in the event queue
    qxevq_call lost_call;
};

// What a request writes back besides its result. The get of a bool goes
// through one byte: only true or false may be stored into a bool.
struct get_outputs {
    void *dp;
    uint32_t dlen;
    uint32_t type; // the type the caller expects
    bool as_bool;  // dp is a bool, dlen 1
};

struct info_outputs {
    int *type;
    uint32_t *value_len;
    char *name;
    uint32_t namelen;
    char *dp;
    uint32_t dplen;
};

enum outputs_kind : uint8_t { OUTPUTS_NONE, OUTPUTS_GET, OUTPUTS_INFO };

struct request_outputs {
    outputs_kind kind;
    union {
        get_outputs get;
        info_outputs info;
    };
};

// What a request carries besides its id, as the public call names it and
// the builder checks it. Fields the message type does not use stay zero.
struct qx_request_args {
    tolk_pdu_type type; // the request's type; its answer's is one more
    const char *table;
    unsigned int index;
    const char *field; // null: by number
    uint8_t field_number;
    qx_types value_type;
    const void *value; // null: nothing to copy
    uint32_t value_len;
    bool onoff;
};

// One request: its message and its outputs.
struct qx_call {
    qx_request_args msg;
    request_outputs out;
};

// The outcome of a send while its completion may already be queued: the
// submitter has not finished it, or a consumer waits on the frame's
// semaphore for it; otherwise the send's qx_error.
constexpr uint32_t kSending = 0xFFFFFFFFu;
constexpr uint32_t kSendAwaited = 0xFFFFFFFEu;

// The request frame, one heap block per request, the engine's record
// first so that the engine's pointer and the frame have one address. It
// also holds the message and its encoding, so that a call needs little of
// its caller's stack, and the semaphore of a caller that waits, which lives
// as long as the frame and so outlives the engine's post.
struct transCtx {
    qxtransaction tr;
    qx_refcnt trref; // the issuing call's reference, and the engine's while registered
    sem_t sem; // a waiting caller's; for a queued request, posted for a consumer that waits for the send
    uint32_t posted; // a waiting caller's: the engine is done with sem (atomic)
    qxapi_context *ctx;
    qx_conn *conn; // one reference, until the frame goes
    request_outputs out;
    qx_error verdict;    // the end's outcome, written on the engine thread
    uint32_t send_state; // queued requests: atomic, kSending until the send is over
    qx_request *req;     // null: a caller waits on sem; otherwise the end is queued for done(req, up)
    qx_request_done done;
    void *up;
    qxevq_event ev; // the end's event in the handle's queue
    uint32_t wire_size;
    tolk_pdu msg;
    // wire_size bytes for the encoded message follow.
};
static_assert(offsetof(transCtx, tr) == 0, "the engine's record must start the frame");

uint8_t *wire_of(transCtx *tc)
{
    return reinterpret_cast<uint8_t *>(tc + 1);
}

transCtx *frame_of(qxevq_event *ev)
{
    return reinterpret_cast<transCtx *>(reinterpret_cast<char *>(ev) - offsetof(transCtx, ev));
}

qxapi_context *qxh_to_qxcontext(void *qxh)
{
    if (!qxh)
        return nullptr;
    qxapi_context *ctx = static_cast<qxapi_context *>(qxh);
    if (__atomic_load_n(&ctx->magic, __ATOMIC_ACQUIRE) != kMagicLive)
        return nullptr;
    return ctx;
}

// A signal must not end a call while its completion may still run.
void qx_sem_wait(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// The six response codes in order; anything above is unknown.
constexpr uint8_t kRespCodeMap[6] = {QX_OK,    QX_NOSUCH_ITEM, QX_TOO_LONG,
                                     QX_ERROR, QX_WRONG_TYPE,  QX_ENCODING};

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
    default:
        return QX_UNKNOWN_ERROR;
    }
}

void name_set_free(name_set *s)
{
    free(s->names);
    *s = name_set{};
}

// The parts every handle has from its start to its end.
void context_free(qxapi_context *ctx)
{
    name_set_free(&ctx->subscribed);
    name_set_free(&ctx->locked);
    pthread_cond_destroy(&ctx->sup_cond);
    pthread_mutex_destroy(&ctx->sup_mtx);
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

void lost_call_run(void *up, bool run);

// On the engine thread: a notification the queue could not take.
void notification_lost(qxapi_context *ctx, const char *tbl, int index, const char *fld)
{
    if (!tbl)
        tbl = "";
    if (!fld)
        fld = "";
    pthread_mutex_lock(&ctx->sup_mtx);
    ++ctx->lost_total;
    const bool told = ctx->opts.lost_cb != nullptr;
    if (told) {
        lost_summary *l = &ctx->lost;
        if (l->count++ == 0) {
            snprintf(l->table, sizeof l->table, "%s", tbl);
            snprintf(l->field, sizeof l->field, "%s", fld);
            l->index = index;
        }
        size_t i = 0;
        while (i < l->ntables && strcmp(l->tables[i], tbl) != 0)
            ++i;
        if (i == l->ntables) {
            if (l->ntables < QX_LOST_TABLES_KEPT)
                snprintf(l->tables[l->ntables++], TOLK_NAME_SIZE, "%s", tbl);
            else
                l->incomplete = true;
        }
        if (!ctx->loop) {
            pthread_cond_broadcast(&ctx->sup_cond);
        } else if (!ctx->lost_call_queued) {
            ctx->lost_call.fn = lost_call_run;
            ctx->lost_call.up = ctx;
            ctx->lost_call_queued = qxevq_post_call(&ctx->evq, &ctx->lost_call);
        }
    }
    pthread_mutex_unlock(&ctx->sup_mtx);
    if (!told)
        qxntf_report_lost(tbl, index, fld);
}

void int_ntf(const char *tbl, int index, const char *fld, void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    if (!qxevq_notification(&ctx->evq, tbl, index, fld))
        notification_lost(ctx, tbl, index, fld);
}

// On a connection's engine thread, after every pending request has ended.
// Only the handle's current connection is a loss to tell; one that the
// reconnect thread is still setting up is only marked.
void connection_lost(void *up)
{
    qx_conn *conn = static_cast<qx_conn *>(up);
    qxapi_context *ctx = conn->ctx;
    if (!ctx->supervised) {
        qxevq_connection_lost(&ctx->evq);
        return;
    }
    // Under sup_mtx, as the reconnect thread makes a connection the
    // handle's: either it sees this one ended, or this sees it current.
    pthread_mutex_lock(&ctx->sup_mtx);
    pthread_mutex_lock(&ctx->conn_mtx);
    const bool current = ctx->conn == conn || ctx->conn == nullptr;
    pthread_mutex_unlock(&ctx->conn_mtx);
    conn->ended = true;
    if (current && ctx->opts.reconnect) {
        ctx->reconnect_due = true;
        pthread_cond_broadcast(&ctx->sup_cond);
    }
    pthread_mutex_unlock(&ctx->sup_mtx);
    if (current)
        qxevq_connection_lost(&ctx->evq);
}

// ---- Connections ------------------------------------------------------------

void conn_release(void *up)
{
    qx_conn *conn = static_cast<qx_conn *>(up);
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

// A connection on the connected socket sock with its engine running, or
// null with sock closed.
qx_conn *conn_new(qxapi_context *ctx, int sock)
{
    qx_conn *conn = static_cast<qx_conn *>(calloc(1, sizeof *conn));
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
    conn->params.shared = ctx->loop;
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

// The connection a request uses, with a reference of its own.
qx_conn *conn_acquire(qxapi_context *ctx)
{
    if (!ctx->supervised) {
        qx_refcnt_inc(&ctx->conn->ref);
        return ctx->conn;
    }
    pthread_mutex_lock(&ctx->conn_mtx);
    qx_conn *conn = ctx->conn;
    qx_refcnt_inc(&conn->ref);
    pthread_mutex_unlock(&ctx->conn_mtx);
    return conn;
}

// ---- What a reconnect restores or reports --------------------------------

bool name_set_has(const name_set *s, const char *name, size_t *at)
{
    for (size_t i = 0; i < s->n; ++i)
        if (strncmp(s->names[i], name, TOLK_NAME_SIZE) == 0) {
            if (at)
                *at = i;
            return true;
        }
    return false;
}

void name_set_add(name_set *s, const char *name)
{
    if (name_set_has(s, name, nullptr))
        return;
    if (s->n == s->cap) {
        size_t cap = s->cap ? 2 * s->cap : 8;
        void *p = realloc(s->names, cap * sizeof *s->names);
        if (!p) {
            qx_log(QX_LOG_ERR, "QXAPI - No memory to keep the table %s in mind for a reconnect", name);
            return;
        }
        s->names = static_cast<char(*)[TOLK_NAME_SIZE]>(p);
        s->cap = cap;
    }
    snprintf(s->names[s->n++], TOLK_NAME_SIZE, "%s", name);
}

void name_set_remove(name_set *s, const char *name)
{
    size_t at;
    if (!name_set_has(s, name, &at))
        return;
    memmove(s->names[at], s->names[at + 1], (s->n - at - 1) * sizeof *s->names);
    --s->n;
}

// On the engine thread, as an accepted subscription or lock ends.
void track_request(qxapi_context *ctx, const tolk_pdu *msg)
{
    name_set *s = msg->req == TOLK_REG ? &ctx->subscribed : msg->req == TOLK_LOCK ? &ctx->locked : nullptr;
    if (!s)
        return;
    pthread_mutex_lock(&ctx->sup_mtx);
    if (msg->onoff)
        name_set_add(s, msg->tblname);
    else
        name_set_remove(s, msg->tblname);
    pthread_mutex_unlock(&ctx->sup_mtx);
}

// ---- Request path -----------------------------------------------------------
//
// Every request goes one way. The public call, or qx_call_from_request for a
// submitted record, checks what only it knows (its output buffers) and names
// the message in a qx_call. qx_request_start takes the frame with its
// semaphore, resolves the handle, checks what the message needs, gives the
// request its id, fills and registers the message and sends it. The end runs
// on the engine thread: it writes the outputs, records the verdict, and
// either posts the frame's semaphore for a caller that waits
// (qx_request_wait_end) or queues the frame's event, whose completion
// (qx_run_completion) then runs where the handle's event queue runs it.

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
qx_error qx_verdict(const request_outputs *out, transaction_end_reason r, tolk_pdu *pdu)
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
    tc->verdict = qx_verdict(&tc->out, r, pdu);
    if (tc->ctx->tracking && tc->verdict == QX_OK)
        track_request(tc->ctx, &tc->msg);
    if (tc->req == nullptr) {
        // The engine's reference passes to the waiter with the post, made
        // under the queue's lock: the waiter lets the frame go only once
        // the post is over, and does so before its call returns.
        qxevq_post_under_lock(&tc->ctx->evq, &tc->sem, &tc->posted);
        return;
    }
    // The engine's reference goes with the event to qx_run_completion.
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
        qx_sem_wait(&tc->sem);
    return static_cast<qx_error>(__atomic_load_n(&tc->send_state, __ATOMIC_ACQUIRE));
}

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

// The completion of a queued request, where the handle's event queue runs
// it; the frame may be freed before done is called.
void qx_run_completion(qxevq_event *ev)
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

void frame_release(void *up)
{
    transCtx *tc = static_cast<transCtx *>(up);
    qx_conn *conn = tc->conn;
    sem_destroy(&tc->sem);
    free(tc);
    if (conn)
        qx_refcnt_dec(&conn->ref);
}

// The frame for c, its wire area sized for the longest message c can make.
transCtx *frame_new(const qx_call *c)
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
void fill_request(tolk_pdu *req, const qx_request_args *a, uint32_t correlator)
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
qx_error qx_check_request(const qxapi_context *ctx, const qx_request_args *a)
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
    default: // subscription and lock: the table is all
        return QX_OK;
    }
}

// A send that waits for room makes its thread, meanwhile, a waiter like a
// blocking caller: the thread may be the one that takes the answers (loop
// mode, a batch), and the daemon may not read until they are taken.
struct send_wait {
    qx_conn *conn;
    bool waiting;
};

void send_wait_begin(void *up)
{
    send_wait *w = static_cast<send_wait *>(up);
    w->waiting = true;
    qxtrans_waiter_begin(&w->conn->params);
}

// The frame, which also gives the request its semaphore (created before the
// checks, where it has always been), the checks, the id, the registration,
// then the send. Returns the frame, with the issuing reference, when exactly
// one end is due: *e is then QX_OK, or QX_TIMEOUT (the socket took nothing
// before the deadline, which ends the transaction) or QX_SHUTDOWN (the send
// failed and the transaction was cancelled), which stand whatever the end
// says. Null otherwise, nothing registered, with *e the reason. req null:
// the caller waits (qx_request_wait_end); otherwise the end is queued for
// done(req, up).
// via: the connection to use (the reconnect thread's, not yet the
// handle's); null: the handle's.
transCtx *qx_request_start_on(qxapi_context *ctx, qx_conn *via, const qx_call *c, qx_request *req,
                              qx_request_done done, void *up, qx_error *e)
{
    transCtx *tc = frame_new(c);
    if (tc && sem_init(&tc->sem, 0, 0) != 0) {
        free(tc);
        *e = QX_ERROR;
        return nullptr;
    }
    if (tc)
        tc->conn = nullptr;
    *e = qx_check_request(ctx, &c->msg);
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
    fill_request(&tc->msg, &c->msg, tc->tr.trid);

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
    // The deadline was stamped on this thread by the registration.
    send_wait w = {tc->conn, false};
    int rc = qx_send_pdu_buf_until(tc->conn->sock, &tc->msg, wire_of(tc), tc->wire_size, tc->tr.deadline,
                                   send_wait_begin, &w);
    if (w.waiting)
        qxtrans_waiter_end(&tc->conn->params);
    if (rc == 0) {
        *e = QX_OK;
    } else if (rc == ETIMEDOUT) {
        *e = QX_TIMEOUT;
    } else {
        // Refused or not, the end covers every way the transaction can
        // still end.
        (void)qxtrans_cancel_transaction(&tc->conn->engine, &tc->tr);
        *e = QX_SHUTDOWN;
    }
    return tc;
}

transCtx *qx_request_start(void *qxh, const qx_call *c, qx_request *req, qx_request_done done, void *up,
                           qx_error *e)
{
    return qx_request_start_on(qxh_to_qxcontext(qxh), nullptr, c, req, done, up, e);
}

// The end of a request started for a caller that waits, once its post has
// been taken off the semaphore: takes the engine's reference over; the
// frame stays until the caller drops its own.
qx_error qx_request_taken_end(transCtx *tc, qx_error sent)
{
    qxevq_await_poster(&tc->ctx->evq, &tc->posted);
    qx_refcnt_dec(&tc->trref);
    return final_result(sent, tc->verdict);
}

// Waits for the post, with the engine receiving for this thread meanwhile.
void wait_on_engine(transCtx *tc)
{
    qxtrans_waiter_begin(&tc->conn->params);
    qx_sem_wait(&tc->sem);
    qxtrans_waiter_end(&tc->conn->params);
}

// The same, waiting for the post.
qx_error qx_request_wait_end(transCtx *tc, qx_error sent)
{
    wait_on_engine(tc);
    return qx_request_taken_end(tc, sent);
}

// The one blocking request: start, wait, let go.
qx_error qx_call_wait(void *qxh, const qx_call *c)
{
    qx_error e;
    transCtx *tc = qx_request_start(qxh, c, nullptr, nullptr, nullptr, &e);
    if (!tc)
        return e;
    e = qx_request_wait_end(tc, e);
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

// Returns once every job queued on the dispatcher so far has been taken;
// s is a semaphore at 0 that nothing else posts meanwhile, and may go as
// soon as this returns.
void qx_dispatcher_barrier(qxapi_context *ctx, sem_t *s)
{
    barrier_point p = {ctx, s, 0};
    if (qxntf_sync(&ctx->nCtx, barrier_reached, &p) == 0) {
        qx_sem_wait(s);
        qxevq_await_poster(&ctx->evq, &p.posted);
    }
}

// ---- Requests as records --------------------------------------------------------
//
// A qx_request names any request; the typed public calls fill one too, so
// that a blocking call and a submitted record make the same checks in the
// same order and the same message.

// A C program may store any number in a field of an enumeration type, which
// C++ must not load as the enumeration: such a field is read as the plain
// 32-bit number it holds.
template <typename E> int32_t raw_value(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t), "enumerations are stored as 32 bits");
    int32_t v;
    memcpy(&v, &field, sizeof v);
    return v;
}

bool is_text(int32_t t)
{
    return t == QX_enum_TYPE || t == QX_string_TYPE || t == QX_asciistring_TYPE;
}

// Bytes of a value of a fixed-size type as it travels; 0 for the texts and
// anything unknown.
uint32_t fixed_size(int32_t t)
{
    switch (t) {
    case QX_bool_TYPE:
        return 1;
    case QX_uint32_TYPE:
    case QX_float_TYPE:
    case QX_ipv4_TYPE:
        return 4;
    case QX_uint64_TYPE:
        return 8;
    case QX_mac_TYPE:
        return 6;
    case QX_ipv6_TYPE:
        return 16;
    default:
        return 0;
    }
}

// A request about one field of a row: what a get, a set and a field
// information share.
qx_request_args field_args(tolk_pdu_type type, const char *table, unsigned int index, const char *field)
{
    qx_request_args a = {};
    a.type = type;
    a.table = table;
    a.index = index;
    a.field = field;
    return a;
}

qx_error get_call(const qx_request *r, qx_call *c)
{
    const int32_t type = raw_value(r->type);
    // No such type has no size either.
    uint32_t len = is_text(type) ? r->buflen : fixed_size(type);
    if (len == 0 || !r->buf)
        return QX_INVALID_INPUT;
    c->msg = field_args(TOLK_GET, r->table, r->index, r->field);
    c->msg.value_len = TOLK_VALUE_SIZE;
    c->out.kind = OUTPUTS_GET;
    c->out.get.dp = r->buf;
    c->out.get.dlen = len;
    c->out.get.type = static_cast<uint32_t>(type);
    c->out.get.as_bool = type == QX_bool_TYPE;
    return QX_OK;
}

qx_error set_call(const qx_request *r, qx_call *c)
{
    const int32_t type = raw_value(r->type);
    uint32_t len;
    if (is_text(type)) {
        if (!r->value)
            return QX_INVALID_INPUT;
        size_t n = strlen(static_cast<const char *>(r->value));
        // Anything over the limit is refused alike; this keeps a huge size_t
        // from wrapping into a small length.
        len = n > kMaxValue ? kMaxValue + 1 : static_cast<uint32_t>(n);
    } else {
        len = fixed_size(type);
        if (len == 0)
            return QX_INVALID_INPUT; // no such type
    }
    c->msg = field_args(TOLK_SET, r->table, r->index, r->field);
    c->msg.value_type = static_cast<qx_types>(type);
    c->msg.value = r->value;
    c->msg.value_len = len;
    c->out.kind = OUTPUTS_NONE;
    return QX_OK;
}

// field null asks by number.
qx_error info_call(const qx_request *r, const char *field, uint8_t fldix, char *name, uint32_t namelen,
                   qx_call *c)
{
    if (!r->info_type || !r->info_maxlen)
        return QX_INVALID_INPUT;
    c->msg = field_args(TOLK_INFO, r->table, r->index, field);
    c->msg.field_number = field ? 0 : fldix;
    c->out.kind = OUTPUTS_INFO;
    c->out.info.type = r->info_type;
    c->out.info.value_len = r->info_maxlen;
    c->out.info.name = name;
    c->out.info.namelen = namelen;
    c->out.info.dp = static_cast<char *>(r->buf);
    c->out.info.dplen = r->buflen;
    return QX_OK;
}

// A subscription or a lock: a table and a flag.
void table_call(tolk_pdu_type type, const char *table, bool onoff, qx_call *c)
{
    c->msg = qx_request_args{};
    c->msg.type = type;
    c->msg.table = table;
    c->msg.onoff = onoff;
    c->out.kind = OUTPUTS_NONE;
}

// The checks that the public call of r's kind makes before anything else,
// in its order, then the request they lead to.
qx_error qx_call_from_request(void *qxh, const qx_request *r, qx_call *c)
{
    const int32_t kind = raw_value(r->kind);
    switch (kind) {
    case QX_REQUEST_GET:
        return get_call(r, c);
    case QX_REQUEST_SET:
        return set_call(r, c);
    case QX_REQUEST_FIELDINFO:
        return info_call(r, r->field, 0, nullptr, 0, c);
    case QX_REQUEST_FIELDINFO_BYINDEX:
        // The number travels as one byte: its low 8 bits.
        return info_call(r, nullptr, static_cast<uint8_t>(r->field_index), r->info_name, r->info_namelen, c);
    case QX_REQUEST_SUBSCRIBE:
    case QX_REQUEST_UNSUBSCRIBE:
        if (!qxh_to_qxcontext(qxh))
            return QX_INVALID_INPUT;
        table_call(TOLK_REG, r->table, kind == QX_REQUEST_SUBSCRIBE, c);
        return QX_OK;
    case QX_REQUEST_LOCK:
    case QX_REQUEST_UNLOCK:
        table_call(TOLK_LOCK, r->table, kind == QX_REQUEST_LOCK, c);
        return QX_OK;
    }
    return QX_INVALID_INPUT;
}

// A record's own fields that no blocking call has: the reserved words must
// be zero, so that a later version may give them a meaning.
bool reserved_clear(const qx_request *r)
{
    return !r->reserved0 && !r->reserved1 && !r->reserved2 && !r->reserved3;
}

// The blocking call for a record.
qx_error qx_request_wait(void *qxh, const qx_request *r)
{
    qx_call c;
    qx_error e = qx_call_from_request(qxh, r, &c);
    return e == QX_OK ? qx_call_wait(qxh, &c) : e;
}

// A record about one field of a row.
qx_request field_request(qx_request_kind kind, const char *table, unsigned int index, const char *field)
{
    qx_request r = {};
    r.kind = kind;
    r.table = table;
    r.index = index;
    r.field = field;
    return r;
}

qx_error qx_set_value(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                      const void *value)
{
    qx_request r = field_request(QX_REQUEST_SET, table, index, field);
    r.type = type;
    r.value = value;
    return qx_request_wait(qxh, &r);
}

qx_error qx_get_value(void *qxh, const char *table, unsigned int index, const char *field, void *buf,
                      uint32_t buflen, qx_types type)
{
    qx_request r = field_request(QX_REQUEST_GET, table, index, field);
    r.type = type;
    r.buf = buf;
    r.buflen = buflen;
    return qx_request_wait(qxh, &r);
}

qx_error qx_info_request(void *qxh, qx_request *r, int *type, uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    r->info_type = type;
    r->info_maxlen = maxlen;
    r->buf = xtra;
    r->buflen = xtralen;
    return qx_request_wait(qxh, r);
}

qx_error qx_table_request(void *qxh, qx_request_kind kind, const char *table)
{
    qx_request r = {};
    r.kind = kind;
    r.table = table;
    return qx_request_wait(qxh, &r);
}

// A field appended later must grow the record: no tail padding to fill.
static_assert(sizeof(qx_options) == offsetof(qx_options, lost_up) + sizeof(void *),
              "qx_options ends with its last field");

// The record of the first version ended with socket_path.
constexpr size_t kFirstOptionsSize = offsetof(qx_options, socket_path) + sizeof(const char *);

// Reads opts as the caller's version of the record knows it: fields past
// its size take their defaults; fields past this version's must be zero.
// The defaults of the zero fields are filled in.
bool read_options(const qx_options *opts, qx_options *o)
{
    *o = qx_options{};
    if (opts) {
        // A size between two versions' is no version's record.
        if (opts->size != kFirstOptionsSize && opts->size < sizeof *o)
            return false;
        const size_t known = opts->size < sizeof *o ? opts->size : sizeof *o;
        const unsigned char *tail = reinterpret_cast<const unsigned char *>(opts) + known;
        for (size_t i = 0; i < opts->size - known; ++i)
            if (tail[i] != 0)
                return false;
        memcpy(o, opts, known);
    }
    o->size = sizeof *o;
    if (o->request_timeout_ms == 0)
        o->request_timeout_ms = QX_REQUEST_TIMEOUT_MS;
    if (o->reconnect_first_ms == 0)
        o->reconnect_first_ms = o->reconnect_max_ms != 0 && o->reconnect_max_ms < QX_RECONNECT_FIRST_MS
                                    ? o->reconnect_max_ms
                                    : QX_RECONNECT_FIRST_MS;
    if (o->reconnect_max_ms == 0)
        o->reconnect_max_ms =
            o->reconnect_first_ms > QX_RECONNECT_MAX_MS ? o->reconnect_first_ms : QX_RECONNECT_MAX_MS;
    return o->reconnect_first_ms <= o->reconnect_max_ms;
}

// ---- The reconnect thread ------------------------------------------------------
//
// One per handle that reconnects, or that tells lost notifications outside
// loop mode; it holds a reference on the handle while it runs. It waits
// under sup_mtx for work: a report of lost notifications to run, or the
// loss of the current connection, after which it reports the loss, connects
// again with a growing wait between attempts, subscribes again on the new
// connection before anything else may use it, makes it the handle's and
// reports the return. qx_destroy sets stopping and wakes it from any wait.

// A snapshot of a name set as the report's array of texts: one block.
const char *const *names_of(const name_set *s, size_t *n)
{
    *n = 0;
    if (s->n == 0)
        return nullptr;
    size_t bytes = s->n * (sizeof(char *) + TOLK_NAME_SIZE);
    char **v = static_cast<char **>(malloc(bytes));
    if (!v)
        return nullptr;
    char *text = reinterpret_cast<char *>(v + s->n);
    for (size_t i = 0; i < s->n; ++i) {
        v[i] = text + i * TOLK_NAME_SIZE;
        memcpy(v[i], s->names[i], TOLK_NAME_SIZE);
    }
    *n = s->n;
    return v;
}

// A report and the blocks it points into; in loop mode it waits in the
// event queue as the call it begins with.
struct state_job {
    qxevq_call call; // first
    qxapi_context *ctx;
    qx_state_report report;
};

// Lets the report's blocks go; the report is empty again.
void state_job_clear(state_job *j)
{
    free(const_cast<const char **>(j->report.tables));
    free(const_cast<const char **>(j->report.refused));
    free(const_cast<qx_error *>(j->report.refused_result));
    free(const_cast<const char **>(j->report.locks_lost));
    j->report = qx_state_report{};
}

void state_job_free(state_job *j)
{
    state_job_clear(j);
    free(j);
}

void state_job_run(void *up, bool run)
{
    state_job *j = static_cast<state_job *>(up);
    if (run && j->ctx->opts.state_cb)
        j->ctx->opts.state_cb(&j->report, j->ctx->opts.state_up);
    state_job_free(j);
}

// Runs j where the handle's callbacks run, and lets it go.
void deliver_state(qxapi_context *ctx, state_job *j)
{
    if (!ctx->opts.state_cb) {
        state_job_free(j);
        return;
    }
    if (!ctx->loop) {
        state_job_run(j, true);
        return;
    }
    j->call.fn = state_job_run;
    j->call.up = j;
    if (!qxevq_post_call(&ctx->evq, &j->call))
        state_job_free(j);
}

// Fills what both reports carry: the subscribed tables, the locks lost.
void state_job_fill(qxapi_context *ctx, state_job *j, qx_state state, const name_set *locks)
{
    j->ctx = ctx;
    j->report.state = state;
    pthread_mutex_lock(&ctx->sup_mtx);
    j->report.tables = names_of(&ctx->subscribed, &j->report.ntables);
    pthread_mutex_unlock(&ctx->sup_mtx);
    j->report.locks_lost = names_of(locks, &j->report.nlocks_lost);
}

// Runs the lost-notification callback with what was lost since the last
// report, if anything; under sup_mtx, which it lets go for the call.
void report_lost_locked(qxapi_context *ctx)
{
    if (ctx->lost.count == 0)
        return;
    lost_summary l = ctx->lost;
    ctx->lost = lost_summary{};
    pthread_mutex_unlock(&ctx->sup_mtx);
    const char *tables[QX_LOST_TABLES_KEPT];
    for (size_t i = 0; i < l.ntables; ++i)
        tables[i] = l.tables[i];
    qx_lost_report r = {};
    r.count = l.count;
    r.table = l.count == 1 ? l.table : tables[0];
    r.index = l.count == 1 ? l.index : -1;
    r.field = l.count == 1 ? l.field : nullptr;
    r.tables = tables;
    r.ntables = l.ntables;
    r.tables_incomplete = l.incomplete;
    ctx->opts.lost_cb(&r, ctx->opts.lost_up);
    pthread_mutex_lock(&ctx->sup_mtx);
}

// Loop mode: from qx_dispatch.
void lost_call_run(void *up, bool run)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    pthread_mutex_lock(&ctx->sup_mtx);
    ctx->lost_call_queued = false;
    if (run)
        report_lost_locked(ctx);
    else
        ctx->lost = lost_summary{};
    pthread_mutex_unlock(&ctx->sup_mtx);
}

// Under sup_mtx: waits until stopping, or until ms have passed (0: until
// a reconnect is due); true when stopping. Reports of lost notifications
// run meanwhile.
bool sup_wait(qxapi_context *ctx, uint32_t ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    for (;;) {
        if (ctx->stopping)
            return true;
        if (!ctx->loop && ctx->opts.lost_cb && ctx->lost.count > 0) {
            report_lost_locked(ctx);
            continue;
        }
        if (ms == 0) {
            if (ctx->reconnect_due)
                return false;
            pthread_cond_wait(&ctx->sup_cond, &ctx->sup_mtx);
        } else if (pthread_cond_timedwait(&ctx->sup_cond, &ctx->sup_mtx, &until) == ETIMEDOUT) {
            return ctx->stopping;
        }
    }
}

// A block of n texts of up to TOLK_NAME_SIZE bytes and the array of
// pointers to them, which frees both.
const char **texts_new(size_t n)
{
    char **v = static_cast<char **>(calloc(n, sizeof(char *) + TOLK_NAME_SIZE));
    if (!v)
        return nullptr;
    char *text = reinterpret_cast<char *>(v + n);
    for (size_t i = 0; i < n; ++i)
        v[i] = text + i * TOLK_NAME_SIZE;
    return const_cast<const char **>(v);
}

// The blocking subscription of table on conn.
qx_error subscribe_on(qxapi_context *ctx, qx_conn *conn, const char *table)
{
    qx_call c;
    c.msg = qx_request_args{};
    c.msg.type = TOLK_REG;
    c.msg.table = table;
    c.msg.onoff = true;
    c.out.kind = OUTPUTS_NONE;
    qx_error e;
    transCtx *tc = qx_request_start_on(ctx, conn, &c, nullptr, nullptr, nullptr, &e);
    if (!tc)
        return e;
    e = qx_request_wait_end(tc, e);
    qx_refcnt_dec(&tc->trref);
    return e;
}

// Subscribes again on conn to every table in the set. false: the
// connection failed (it ended, an answer did not come in time, or no
// memory); otherwise the daemon's refusals are in j's report, and the
// refused tables leave the set.
bool resubscribe(qxapi_context *ctx, qx_conn *conn, state_job *j)
{
    size_t n;
    pthread_mutex_lock(&ctx->sup_mtx);
    const char *const *tables = names_of(&ctx->subscribed, &n);
    pthread_mutex_unlock(&ctx->sup_mtx);
    if (n == 0)
        return true;
    const char **refused = texts_new(n);
    qx_error *results = static_cast<qx_error *>(calloc(n, sizeof *results));
    bool ok = tables && refused && results;
    size_t nrefused = 0;
    for (size_t i = 0; ok && i < n; ++i) {
        qx_error e = subscribe_on(ctx, conn, tables[i]);
        if (e == QX_SHUTDOWN || e == QX_TIMEOUT || e == QX_ERROR || e == QX_INVALID_INPUT) {
            ok = false;
        } else if (e != QX_OK) {
            memcpy(const_cast<char *>(refused[nrefused]), tables[i], TOLK_NAME_SIZE);
            results[nrefused++] = e;
        }
    }
    free(const_cast<const char **>(tables));
    if (ok && nrefused > 0) {
        pthread_mutex_lock(&ctx->sup_mtx);
        for (size_t i = 0; i < nrefused; ++i)
            name_set_remove(&ctx->subscribed, refused[i]);
        pthread_mutex_unlock(&ctx->sup_mtx);
        j->report.refused = refused;
        j->report.refused_result = results;
        j->report.nrefused = nrefused;
        return true;
    }
    free(refused);
    free(results);
    return ok;
}

// Stops a connection that did not become the handle's and lets it go.
void conn_discard(qx_conn *conn)
{
    qxtrans_terminate(&conn->engine);
    qx_refcnt_dec(&conn->ref);
}

// One connect attempt; the new connection, subscribed again, is the
// handle's when this returns true.
bool reconnect_once(qxapi_context *ctx, state_job *back)
{
    const qx_options *o = &ctx->opts;
    int fd =
        qx_client_socket_connect(o->socket_path, o->request_timeout_ms, o->check_daemon_uid, o->daemon_uid);
    if (fd < 0)
        return false;
    qx_conn *conn = conn_new(ctx, fd);
    if (!conn)
        return false;
    pthread_mutex_lock(&ctx->sup_mtx);
    bool stopping = ctx->stopping;
    if (!stopping)
        ctx->pending = conn;
    pthread_mutex_unlock(&ctx->sup_mtx);
    if (stopping) {
        conn_discard(conn);
        return false;
    }
    bool ok = resubscribe(ctx, conn, back);
    qx_conn *old = nullptr;
    pthread_mutex_lock(&ctx->sup_mtx);
    ctx->pending = nullptr;
    ok = ok && !ctx->stopping && !conn->ended;
    if (ok) {
        pthread_mutex_lock(&ctx->conn_mtx);
        old = ctx->conn;
        ctx->conn = conn;
        pthread_mutex_unlock(&ctx->conn_mtx);
        ctx->reconnect_due = false;
    }
    pthread_mutex_unlock(&ctx->sup_mtx);
    if (!ok) {
        conn_discard(conn);
        return false;
    }
    qxevq_set_engine(&ctx->evq, &conn->engine);
    if (ctx->loop) {
        // Unwatched, the new connection's answers still come, through its
        // engine and the queue, one hand-over later.
        qxevq_watch(&ctx->evq, conn->sock);
        qxevq_unwatch(&ctx->evq, old->sock);
    }
    qx_refcnt_dec(&old->ref);
    return true;
}

// From the loss of the current connection to the return of the handle, or
// to qx_destroy.
void reconnect(qxapi_context *ctx)
{
    pthread_mutex_lock(&ctx->sup_mtx);
    name_set locks = ctx->locked;
    ctx->locked = name_set{};
    pthread_mutex_unlock(&ctx->sup_mtx);
    state_job *j = static_cast<state_job *>(calloc(1, sizeof *j));
    if (j) {
        state_job_fill(ctx, j, QX_STATE_LOST, &locks);
        deliver_state(ctx, j);
    }

    // The connect's failure is the same at every attempt: written once,
    // then with its count now and then.
    qxlog_repeats repeats;
    qxlog_repeats_begin(&repeats);
    uint32_t wait = ctx->opts.reconnect_first_ms;
    uint32_t attempts = 0;
    bool back = false;
    state_job *b = nullptr;
    for (;;) {
        pthread_mutex_lock(&ctx->sup_mtx);
        bool stopping = sup_wait(ctx, wait);
        pthread_mutex_unlock(&ctx->sup_mtx);
        if (stopping)
            break;
        ++attempts;
        if (!b)
            b = static_cast<state_job *>(calloc(1, sizeof *b));
        if (b && reconnect_once(ctx, b)) {
            back = true;
            break;
        }
        if (b)
            state_job_clear(b);
        wait = wait > ctx->opts.reconnect_max_ms / 2 ? ctx->opts.reconnect_max_ms : 2 * wait;
    }
    qxlog_repeats_end(&repeats);
    if (back) {
        state_job_fill(ctx, b, QX_STATE_BACK, &locks);
        b->report.attempts = attempts;
        deliver_state(ctx, b);
    } else if (b) {
        state_job_free(b);
    }
    name_set_free(&locks);
}

void *supervise(void *arg)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(arg);
    pthread_mutex_lock(&ctx->sup_mtx);
    while (!sup_wait(ctx, 0)) {
        ctx->reconnect_due = false;
        pthread_mutex_unlock(&ctx->sup_mtx);
        reconnect(ctx);
        pthread_mutex_lock(&ctx->sup_mtx);
    }
    pthread_mutex_unlock(&ctx->sup_mtx);
    qx_refcnt_dec(&ctx->ref);
    return nullptr;
}

// ---- Opening -------------------------------------------------------------------

bool context_init(qxapi_context *ctx)
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return false;
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(&ctx->sup_cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok)
        return false;
    pthread_mutex_init(&ctx->sup_mtx, nullptr);
    pthread_mutex_init(&ctx->conn_mtx, nullptr);
    return true;
}

// Starts the reconnect thread; false with nothing started.
bool supervisor_start(qxapi_context *ctx)
{
    pthread_t tid;
    qx_refcnt_inc(&ctx->ref);
    int rc = qx_thread_start(&tid, supervise, ctx, QX_THREAD_NAME_PREFIX "reconnect");
    if (rc == 0)
        return true;
    errno = rc;
    qx_log_perror("thread creation failure");
    qx_refcnt_dec(&ctx->ref);
    return false;
}

void *qx_open_handle(const qx_options *o)
{
    if (!qx_client_socket_path_fits(o->socket_path))
        return nullptr;
    // Zeroed, so a context that fails half-way never holds the live word.
    qxapi_context *ctx = static_cast<qxapi_context *>(calloc(1, sizeof *ctx));
    if (!ctx)
        return nullptr;
    qx_refcnt_init(&ctx->ref, qx_finalize, ctx);
    qx_atomic_init(&ctx->last_tid, kFirstTid);
    ctx->opts = *o;
    // The program's text need not outlive the call: reconnects use a copy.
    if (o->socket_path) {
        snprintf(ctx->path, sizeof ctx->path, "%s", o->socket_path);
        ctx->opts.socket_path = ctx->path;
    }
    o = &ctx->opts;
    ctx->loop = o->loop;
    ctx->tracking = o->reconnect;
    ctx->supervised = o->reconnect || (o->lost_cb && !o->loop);
    if (!context_init(ctx)) {
        qx_atomic_destroy(&ctx->last_tid);
        qx_refcnt_destroy(&ctx->ref);
        free(ctx);
        return nullptr;
    }
    if (qxevq_init(&ctx->evq, ctx->loop, nullptr, ctx->loop ? nullptr : &ctx->nCtx, qx_run_completion) != 0) {
        pthread_cond_destroy(&ctx->sup_cond);
        pthread_mutex_destroy(&ctx->sup_mtx);
        pthread_mutex_destroy(&ctx->conn_mtx);
        qx_atomic_destroy(&ctx->last_tid);
        qx_refcnt_destroy(&ctx->ref);
        free(ctx);
        return nullptr;
    }

    int sock =
        qx_client_socket_connect(o->socket_path, o->request_timeout_ms, o->check_daemon_uid, o->daemon_uid);
    if (sock < 0) {
        context_free(ctx);
        return nullptr;
    }
    // Loop mode has no notification threads, nor their queue.
    if (!ctx->loop && qxntf_init(&ctx->nCtx, &ctx->ref) != 0) {
        close(sock);
        context_free(ctx);
        return nullptr;
    }
    // Under conn_mtx: a loss before the handle has it is the handle's.
    pthread_mutex_lock(&ctx->conn_mtx);
    ctx->conn = conn_new(ctx, sock);
    pthread_mutex_unlock(&ctx->conn_mtx);
    if (ctx->conn) {
        qxevq_set_engine(&ctx->evq, &ctx->conn->engine);
        if ((ctx->loop && qxevq_watch(&ctx->evq, ctx->conn->sock) != 0) ||
            (ctx->supervised && !supervisor_start(ctx))) {
            conn_discard(ctx->conn);
            ctx->conn = nullptr;
        }
    }
    if (!ctx->conn) {
        // The engine's reference goes with its thread, the dispatcher's
        // with its stop, the handle's last.
        if (!ctx->loop)
            qxntf_terminate(&ctx->nCtx);
        qx_refcnt_dec(&ctx->ref);
        return nullptr;
    }
    __atomic_store_n(&ctx->magic, kMagicLive, __ATOMIC_RELEASE);
    return ctx;
}

} // namespace

// ---- Handle -------------------------------------------------------------------

void *qx_init(void)
{
    return qx_init_ex(nullptr);
}

void *qx_init_ex(const char *sockname)
{
    qx_options o;
    read_options(nullptr, &o);
    o.socket_path = sockname;
    return qx_open_handle(&o);
}

void *qx_open(const qx_options *opts)
{
    qx_options o;
    if (!read_options(opts, &o))
        return nullptr;
    return qx_open_handle(&o);
}

qx_error qx_lost_notifications(void *qxh, uint64_t *count)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx || !count)
        return QX_INVALID_INPUT;
    pthread_mutex_lock(&ctx->sup_mtx);
    *count = ctx->lost_total;
    pthread_mutex_unlock(&ctx->sup_mtx);
    return QX_OK;
}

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
    if (ctx->supervised) {
        pthread_mutex_lock(&ctx->sup_mtx);
        ctx->stopping = true;
        pthread_cond_broadcast(&ctx->sup_cond);
        qx_conn *pending = ctx->pending;
        if (pending)
            qx_refcnt_inc(&pending->ref);
        pthread_mutex_unlock(&ctx->sup_mtx);
        if (pending) {
            qxtrans_terminate(&pending->engine);
            qx_refcnt_dec(&pending->ref);
        }
    }
    qx_conn *conn = ctx->conn;
    qxtrans_terminate(&conn->engine);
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
    }
    assert("Unhandled qx_error." == NULL);
    return "Unknown Error";
}

// ---- Requests that do not wait ------------------------------------------------

qx_error qx_submit(void *qxh, qx_request *req)
{
    if (!req)
        return QX_INVALID_INPUT;
    // A record without a completion could never tell its caller when it
    // may go.
    qx_error e = req->done && reserved_clear(req) ? QX_OK : QX_INVALID_INPUT;
    qx_call c;
    if (e == QX_OK)
        e = qx_call_from_request(qxh, req, &c);
    transCtx *tc = nullptr;
    if (e == QX_OK)
        tc = qx_request_start(qxh, &c, req, req->done, req->up, &e);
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
    auto start = [&](size_t i) {
        size_t slot = i % kBatchWindow;
        qx_call c;
        qx_error e = reserved_clear(&reqs[i]) ? QX_OK : QX_INVALID_INPUT;
        if (e == QX_OK)
            e = qx_call_from_request(qxh, &reqs[i], &c);
        frame[slot] = e == QX_OK ? qx_request_start(qxh, &c, nullptr, nullptr, nullptr, &e) : nullptr;
        sent[slot] = e;
    };
    // This thread takes the answers off the connection while it waits, so
    // that one thread is woken once per round of answers, as in loop mode;
    // the engine leaves them to it meanwhile. Members on another connection
    // (a reconnect came between), and all of them once this thread can
    // receive no more (the connection ended), wait on the engine instead.
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    qx_conn *conn = ctx ? conn_acquire(ctx) : nullptr;
    if (conn)
        qxtrans_receiver_begin(&conn->params);
    bool receiving = conn != nullptr;
    auto take_end = [&](transCtx *tc) {
        while (receiving && tc->conn == conn && sem_trywait(&tc->sem) != 0) {
            pollfd pfd = {conn->sock, POLLIN, 0};
            // Bounded: an end that is no answer (time limit, the stop) wakes
            // no poll.
            if (poll(&pfd, 1, kBatchLookMs) > 0 && qxtrans_take_ready(&conn->params) < 0) {
                receiving = false;
                qxtrans_receiver_end(&conn->params);
            }
        }
        if (!receiving || tc->conn != conn)
            wait_on_engine(tc);
    };
    for (size_t i = 0; i < n && i < kBatchWindow; ++i)
        start(i);
    qx_error first = QX_OK;
    for (size_t i = 0; i < n; ++i) {
        size_t slot = i % kBatchWindow;
        qx_error e = sent[slot];
        if (frame[slot] != nullptr) {
            take_end(frame[slot]);
            e = qx_request_taken_end(frame[slot], e);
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
    if (conn) {
        if (receiving)
            qxtrans_receiver_end(&conn->params);
        qx_refcnt_dec(&conn->ref);
    }
    return first;
}

namespace
{

bool handle_live(qxapi_context *ctx)
{
    return __atomic_load_n(&ctx->magic, __ATOMIC_ACQUIRE) == kMagicLive;
}

// Loop mode: what has arrived on the connection is taken on the program's
// thread, which its descriptor woke, rather than by the engine, whose
// hand-over through the queue would cost a second wake-up. True when
// something was taken. A connection found ended is no longer watched: its
// end of file would keep the descriptor readable.
bool take_arrived(qxapi_context *ctx)
{
    qx_conn *conn = conn_acquire(ctx);
    int taken = qxtrans_take_ready(&conn->params);
    if (taken < 0)
        qxevq_unwatch(&ctx->evq, conn->sock);
    qx_refcnt_dec(&conn->ref);
    return taken > 0;
}

} // namespace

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

// ---- Setters ------------------------------------------------------------------

qx_error qx_set_enum(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_value(qxh, table, index, field, QX_enum_TYPE, value);
}

qx_error qx_set_string(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_value(qxh, table, index, field, QX_string_TYPE, value);
}

qx_error qx_set_ascii(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_value(qxh, table, index, field, QX_asciistring_TYPE, value);
}

qx_error qx_set_bool(void *qxh, const char *table, unsigned int index, const char *field, bool value)
{
    return qx_set_value(qxh, table, index, field, QX_bool_TYPE, &value);
}

qx_error qx_set_mac(void *qxh, const char *table, unsigned int index, const char *field, const qx_mac *value)
{
    return qx_set_value(qxh, table, index, field, QX_mac_TYPE, value);
}

qx_error qx_set_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv4 *value)
{
    return qx_set_value(qxh, table, index, field, QX_ipv4_TYPE, value);
}

qx_error qx_set_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv6 *value)
{
    return qx_set_value(qxh, table, index, field, QX_ipv6_TYPE, value);
}

qx_error qx_set_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint32_TYPE, &value);
}

qx_error qx_set_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint32_TYPE, &value);
}

qx_error qx_set_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint64_TYPE, &value);
}

qx_error qx_set_float(void *qxh, const char *table, unsigned int index, const char *field, float value)
{
    return qx_set_value(qxh, table, index, field, QX_float_TYPE, &value);
}

// ---- Getters ------------------------------------------------------------------

qx_error qx_get_enum(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                     uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_enum_TYPE);
}

qx_error qx_get_string(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                       uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_string_TYPE);
}

qx_error qx_get_ascii(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                      uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_asciistring_TYPE);
}

qx_error qx_get_bool(void *qxh, const char *table, unsigned int index, const char *field, bool *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_bool_TYPE);
}

qx_error qx_get_mac(void *qxh, const char *table, unsigned int index, const char *field, qx_mac *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_mac_TYPE);
}

qx_error qx_get_ipv4(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv4 *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_ipv4_TYPE);
}

qx_error qx_get_ipv6(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv6 *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_ipv6_TYPE);
}

qx_error qx_get_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_uint32_TYPE);
}

qx_error qx_get_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_uint32_TYPE);
}

qx_error qx_get_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_uint64_TYPE);
}

qx_error qx_get_float(void *qxh, const char *table, unsigned int index, const char *field, float *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 0, QX_float_TYPE);
}

// ---- Field information, subscriptions, locks ---------------------------------

qx_error qx_get_fieldinfo(void *qxh, const char *table, unsigned int index, const char *field, int *type,
                          uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    qx_request r = field_request(QX_REQUEST_FIELDINFO, table, index, field);
    return qx_info_request(qxh, &r, type, maxlen, xtra, xtralen);
}

qx_error qx_get_fieldinfo_byindex(void *qxh, const char *table, unsigned int index, int field_index,
                                  int *type, uint32_t *maxlen, char *fieldname, uint32_t namelen, char *xtra,
                                  uint32_t xtralen)
{
    qx_request r = field_request(QX_REQUEST_FIELDINFO_BYINDEX, table, index, nullptr);
    r.field_index = field_index;
    r.info_name = fieldname;
    r.info_namelen = namelen;
    return qx_info_request(qxh, &r, type, maxlen, xtra, xtralen);
}

qx_error qx_subscribe(void *qxh, const char *table, bool onoff)
{
    qx_request r = {};
    r.kind = onoff ? QX_REQUEST_SUBSCRIBE : QX_REQUEST_UNSUBSCRIBE;
    r.table = table;
    qx_call c;
    qx_error e = qx_call_from_request(qxh, &r, &c);
    if (e != QX_OK)
        return e;
    transCtx *tc = qx_request_start(qxh, &c, nullptr, nullptr, nullptr, &e);
    if (!tc)
        return e;
    e = qx_request_wait_end(tc, e);
    // An accepted unsubscribe returns only once every notification that
    // reached the engine before its answer has been taken from the queue.
    // In loop mode they are in the handle's queue already.
    qxapi_context *ctx = tc->ctx;
    if (e == QX_OK && !onoff && !ctx->loop)
        qx_dispatcher_barrier(ctx, &tc->sem);
    qx_refcnt_dec(&tc->trref);
    return e;
}

qx_error qx_subscribe_cb(void *qxh, qx_ntf_callback ntf, void *up)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    // The pair is read under the queue's lock as each notification is taken.
    if (ctx->loop) {
        qxevq_set_notification_cb(&ctx->evq, ntf, up);
        return QX_OK;
    }
    sem_t taken;
    if (sem_init(&taken, 0, 0) != 0)
        return QX_ERROR;
    qx_error err = qxntf_set_subscribe_cb(&ctx->nCtx, ntf, up);
    // Even when the change failed: the call still returns only once every
    // job queued before it has been taken.
    qx_dispatcher_barrier(ctx, &taken);
    sem_destroy(&taken);
    return err;
}

qx_error qx_lock_table(void *qxh, const char *table)
{
    return qx_table_request(qxh, QX_REQUEST_LOCK, table);
}

qx_error qx_unlock_table(void *qxh, const char *table)
{
    return qx_table_request(qxh, QX_REQUEST_UNLOCK, table);
}
