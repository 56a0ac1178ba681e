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
#include <semaphore.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxevq.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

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

struct qxapi_context {
    uint32_t magic; // atomic: resolved by callers while qx_destroy may store
    int req_ch;
    qx_atomic last_tid;
    qx_refcnt ref;
    qxtransctx intCtx;
    qxntfctx nCtx; // not set up in loop mode
    qxevqctx evq;
    bool loop; // set once when opened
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

void qx_finalize(void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    qxtrans_finalize(&ctx->intCtx);
    if (!ctx->loop)
        qxntf_finalize(&ctx->nCtx);
    qxevq_finalize(&ctx->evq);
    qx_atomic_destroy(&ctx->last_tid);
    qx_refcnt_destroy(&ctx->ref);
    free(ctx);
}

void int_ntf(const char *tbl, int index, const char *fld, void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    qxevq_notification(&ctx->evq, tbl, index, fld);
}

void connection_lost(void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    qxevq_connection_lost(&ctx->evq);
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
    sem_destroy(&tc->sem);
    free(tc);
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

// The frame, which also gives the request its semaphore (created before the
// checks, where it has always been), the checks, the id, the registration,
// then the send. Returns the frame, with the issuing reference, when exactly
// one end is due: *e is then QX_OK, or QX_TIMEOUT (the socket took nothing
// before the deadline, which ends the transaction) or QX_SHUTDOWN (the send
// failed and the transaction was cancelled), which stand whatever the end
// says. Null otherwise, nothing registered, with *e the reason. req null:
// the caller waits (qx_request_wait_end); otherwise the end is queued for
// done(req, up).
transCtx *qx_request_start(void *qxh, const qx_call *c, qx_request *req, qx_request_done done, void *up,
                           qx_error *e)
{
    transCtx *tc = frame_new(c);
    if (tc && sem_init(&tc->sem, 0, 0) != 0) {
        free(tc);
        *e = QX_ERROR;
        return nullptr;
    }
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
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
    *e = qxtrans_add_transaction(&ctx->intCtx, &tc->tr, QX_REQUEST_TIMEOUT_MS);
    if (*e != QX_OK) {
        if (req)
            qxevq_refused(&ctx->evq);
        qx_refcnt_dec(&tc->trref);
        qx_refcnt_dec(&tc->trref);
        return nullptr;
    }
    // The deadline was stamped on this thread by the registration.
    int rc = qx_send_pdu_buf_until(ctx->req_ch, &tc->msg, wire_of(tc), tc->wire_size, tc->tr.deadline);
    if (rc == 0) {
        *e = QX_OK;
    } else if (rc == ETIMEDOUT) {
        *e = QX_TIMEOUT;
    } else {
        // Refused or not, the end covers every way the transaction can
        // still end.
        (void)qxtrans_cancel_transaction(&ctx->intCtx, &tc->tr);
        *e = QX_SHUTDOWN;
    }
    return tc;
}

// Waits for the end of a request started for a caller that waits, and
// takes the engine's reference over; the frame stays until the caller
// drops its own.
qx_error qx_request_wait_end(transCtx *tc, qx_error sent)
{
    qx_sem_wait(&tc->sem);
    qxevq_await_poster(&tc->ctx->evq, &tc->posted);
    qx_refcnt_dec(&tc->trref);
    return final_result(sent, tc->verdict);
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

void *qx_open_handle(const char *sockname, bool loop)
{
    // Zeroed, so a context that fails half-way never holds the live word.
    qxapi_context *ctx = static_cast<qxapi_context *>(calloc(1, sizeof *ctx));
    if (!ctx)
        return nullptr;
    qx_refcnt_init(&ctx->ref, qx_finalize, ctx);
    qx_atomic_init(&ctx->last_tid, kFirstTid);
    ctx->loop = loop;
    if (qxevq_init(&ctx->evq, loop, &ctx->intCtx, loop ? nullptr : &ctx->nCtx, qx_run_completion) != 0) {
        qx_atomic_destroy(&ctx->last_tid);
        qx_refcnt_destroy(&ctx->ref);
        free(ctx);
        return nullptr;
    }

    ctx->req_ch = qx_client_socket_init(sockname);
    if (ctx->req_ch < 0)
        goto fail;
    // Before the engine thread exists: it reads the hook from its start.
    ctx->intCtx.ntf = int_ntf;
    ctx->intCtx.up = ctx;
    // Loop mode has no notification threads, nor their queue.
    if (!loop && qxntf_init(&ctx->nCtx, &ctx->ref) != 0) {
        close(ctx->req_ch);
        goto fail;
    }
    if (!qxtrans_init(&ctx->intCtx, ctx->req_ch, &ctx->ref)) {
        if (!loop) {
            qxntf_terminate(&ctx->nCtx);
            qxntf_finalize(&ctx->nCtx);
        }
        close(ctx->req_ch);
        goto fail;
    }
    // The handle keeps the program's error callback; the engine tells it.
    qxtrans_set_err_cb(&ctx->intCtx, connection_lost, ctx);
    __atomic_store_n(&ctx->magic, kMagicLive, __ATOMIC_RELEASE);
    return ctx;

fail:
    // The count is back at 1: free directly, qx_finalize does not run.
    qxevq_finalize(&ctx->evq);
    qx_atomic_destroy(&ctx->last_tid);
    qx_refcnt_destroy(&ctx->ref);
    free(ctx);
    return nullptr;
}

} // namespace

// ---- Handle -------------------------------------------------------------------

void *qx_init(void)
{
    return qx_init_ex(nullptr);
}

void *qx_init_ex(const char *sockname)
{
    return qx_open_handle(sockname, false);
}

void *qx_open(const qx_options *opts)
{
    qx_options o;
    if (!read_options(opts, &o))
        return nullptr;
    // Not yet: reconnect, the per-handle callbacks and time limit, the
    // daemon's user.
    if (o.reconnect || o.state_cb || o.lost_cb || o.check_daemon_uid ||
        o.request_timeout_ms != QX_REQUEST_TIMEOUT_MS)
        return nullptr;
    return qx_open_handle(o.socket_path, o.loop);
}

qx_error qx_lost_notifications(void *qxh, uint64_t *count)
{
    if (!qxh_to_qxcontext(qxh) || !count)
        return QX_INVALID_INPUT;
    *count = 0;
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
    qxtrans_terminate(&ctx->intCtx);
    // Every request in flight ends with the engine's stop; their completions
    // run before the dispatcher goes.
    qxevq_close(&ctx->evq);
    if (!ctx->loop)
        qxntf_terminate(&ctx->nCtx);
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
    for (size_t i = 0; i < n && i < kBatchWindow; ++i)
        start(i);
    qx_error first = QX_OK;
    for (size_t i = 0; i < n; ++i) {
        size_t slot = i % kBatchWindow;
        qx_error e = sent[slot];
        if (frame[slot] != nullptr) {
            e = qx_request_wait_end(frame[slot], e);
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

int qx_fd(void *qxh)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    return ctx && ctx->loop ? ctx->evq.efd : -1;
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
