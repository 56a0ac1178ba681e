// SPDX-License-Identifier: MIT
// Client API: the handle, the request frame that turns every public request
// into one synchronous transaction on the handle's engine, and the typed,
// field-information, subscription and lock requests built on it.
//
// Every request takes the one request path below: the public call names its
// message and its completion, the path does the rest.

#include <assert.h>
#include <errno.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qxapi_internal.h"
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

struct qxapi_context {
    uint32_t magic; // atomic: resolved by callers while qx_destroy may store
    int req_ch;
    qx_atomic last_tid;
    qx_refcnt ref;
    qxtransctx intCtx;
    qxntfctx nCtx;
};

// The engine's record comes first, so the engine's pointer and the frame
// have one address.
struct transCtx {
    qxtransaction tr;
    qx_refcnt trref;
    qxtrans_completion trcb;
    void *trup;
};
static_assert(offsetof(transCtx, tr) == 0, "the engine's record must start the frame");

struct qxsyncContext {
    int result; // brumo_resp_code, written only for PDU_RX
    transaction_end_reason r;
    sem_t w4compl;
};

struct qxgetContext {
    qxsyncContext sync; // first: qx_sync_completion takes the same pointer
    void *dp;
    uint32_t dlen;
    uint32_t type; // the type the caller expects
    bool filled;   // dp holds the value (and its zero fill)
};

struct qxinfoContext {
    qxsyncContext sync;
    int *type;
    uint32_t *value_len;
    char *name;
    uint32_t namelen;
    char *dp;
    uint32_t dplen;
};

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
    qxntf_finalize(&ctx->nCtx);
    qx_atomic_destroy(&ctx->last_tid);
    qx_refcnt_destroy(&ctx->ref);
    free(ctx);
}

void int_ntf(const char *tbl, int index, const char *fld, void *up)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    qxntf_int_ntf(tbl, index, fld, &ctx->nCtx);
}

void qx_sync(void *up)
{
    sem_post(static_cast<sem_t *>(up));
}

// ---- Request path -----------------------------------------------------------
//
// Every request goes one way. The public call checks what only it knows
// (its output buffers) and names the message in a qx_request_args. Then
// qx_request_sync creates the semaphore of the caller's wait context, and
// the builder qx_request_async resolves the handle, checks what the message
// needs, takes the frame (which gives the request its id), fills the
// message, registers the transaction and sends. The kind's completion runs
// on the engine thread and posts the semaphore; qx_request_wait wakes and
// maps how the transaction ended. The builder returns without waiting, so a
// caller with a completion of its own can use it alone.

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

void qx_sync_completion(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    qxsyncContext *sc = static_cast<qxsyncContext *>(up);
    sc->r = r;
    if (r == PDU_RX && pdu)
        sc->result = pdu->resp_code;
    // Last: the caller may return and drop the context as soon as it wakes.
    sem_post(&sc->w4compl);
}

// Runs for every end, CANCEL included: a call that cancelled after a failed
// send waits for this one post like any other call.
void qx_transaction_cb(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    transCtx *tc = static_cast<transCtx *>(up);
    qxtrans_completion cb = tc->trcb;
    void *cbup = tc->trup;
    // May free the frame: nothing of it is read after this.
    qx_refcnt_dec(&tc->trref);
    cb(r, pdu, cbup);
}

transCtx *qx_setup_transCtx(qxapi_context *ctx, tolk_pdu_type rsp_type, qxtrans_completion cb, void *cbup)
{
    transCtx *tc = static_cast<transCtx *>(qxapi_frame_alloc(sizeof *tc));
    if (!tc)
        return nullptr;
    qx_refcnt_init(&tc->trref, free, tc);
    tc->tr.req_type = rsp_type;
    tc->tr.up = tc;
    tc->tr.trcb = qx_transaction_cb;
    tc->tr.deadline = 0;
    tc->tr.trid = static_cast<uint32_t>(qx_atomic_adj(&ctx->last_tid, kTidStep));
    tc->trcb = cb;
    tc->trup = cbup;
    return tc;
}

// Registers, then sends. *registered tells the wrapper that exactly one
// completion will run and must be waited for, whatever the result:
//   QX_OK        sent; the completion carries the outcome
//   QX_TIMEOUT   the socket took nothing before the deadline; the engine
//                ends the transaction with TIMEOUT (no cancel: the deadline
//                does the work)
//   QX_SHUTDOWN  the send failed; cancelled, but the transaction may still
//                end another way first
// Any other result: nothing registered, no completion.
qx_error qx_start_transaction(qxapi_context *ctx, transCtx *tc, const tolk_pdu *req, bool *registered)
{
    qx_refcnt_inc(&tc->trref);
    qx_error e = qxtrans_add_transaction(&ctx->intCtx, &tc->tr, QX_REQUEST_TIMEOUT_MS);
    if (e != QX_OK) {
        qx_refcnt_dec(&tc->trref);
        return e;
    }
    *registered = true;
    // The deadline was stamped on this thread by the registration.
    int rc = qx_send_pdu_until(ctx->req_ch, req, tc->tr.deadline);
    if (rc == 0)
        return QX_OK;
    if (rc == ETIMEDOUT)
        return QX_TIMEOUT;
    // Refused or not, the wrapper's wait covers every way the transaction
    // can still end.
    (void)qxtrans_cancel_transaction(&ctx->intCtx, &tc->tr);
    return QX_SHUTDOWN;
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

// The builder, asynchronous: checks, frame, id, message, registration,
// send; no wait. *registered as for qx_start_transaction: when set,
// done(..., up) runs exactly once, on the engine thread.
qx_error qx_request_async(void *qxh, const qx_request_args *a, qxtrans_completion done, void *up,
                          bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    qx_error e = qx_check_request(ctx, a);
    if (e != QX_OK)
        return e;
    // Every answer's type is its request's plus one (qx_pdu.h).
    transCtx *tc = qx_setup_transCtx(ctx, static_cast<tolk_pdu_type>(a->type + 1), done, up);
    if (!tc)
        return QX_ERROR;
    tolk_pdu req;
    fill_request(&req, a, tc->tr.trid);
    e = qx_start_transaction(ctx, tc, &req, registered);
    // The issuing call's reference; the engine holds its own while the
    // transaction is registered.
    qx_refcnt_dec(&tc->trref);
    return e;
}

// The one wait of every request, on a wait context whose semaphore exists:
// sc starts the kind's wait context, done is the kind's completion. A
// result other than QX_OK from the builder stands (see
// qx_start_transaction), after the wait if a completion is due.
qx_error qx_request_wait(void *qxh, const qx_request_args *a, qxtrans_completion done, qxsyncContext *sc)
{
    bool registered = false;
    qx_error e = qx_request_async(qxh, a, done, sc, &registered);
    if (!registered)
        return e;
    qx_sem_wait(&sc->w4compl);
    return e == QX_OK ? to_qx_error(sc->r, sc->result) : e;
}

// A request with its semaphore made for it; sc is zero-filled by the caller.
qx_error qx_request_sync(void *qxh, const qx_request_args *a, qxtrans_completion done, qxsyncContext *sc)
{
    if (sem_init(&sc->w4compl, 0, 0) != 0)
        return QX_ERROR;
    qx_error e = qx_request_wait(qxh, a, done, sc);
    sem_destroy(&sc->w4compl);
    return e;
}

// Returns once every job queued on the dispatcher so far has been taken;
// s is a semaphore at 0 that nothing else posts meanwhile.
void qx_dispatcher_barrier(qxapi_context *ctx, sem_t *s)
{
    if (qxntf_sync(&ctx->nCtx, qx_sync, s) == 0)
        qx_sem_wait(s);
}

// ---- Typed values -------------------------------------------------------------

// A request about one field of a row: what a get, a set and a field
// information share.
qx_request_args qx_field_args(tolk_pdu_type type, const char *table, unsigned int index, const char *field)
{
    qx_request_args a = {};
    a.type = type;
    a.table = table;
    a.index = index;
    a.field = field;
    return a;
}

qx_error qx_set_value(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                      const void *value, uint32_t len)
{
    qx_request_args a = qx_field_args(TOLK_SET, table, index, field);
    a.value_type = type;
    a.value = value;
    a.value_len = len;
    qxsyncContext sc = {};
    return qx_request_sync(qxh, &a, qx_sync_completion, &sc);
}

qx_error qx_set_text(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                     const char *value)
{
    if (!value)
        return QX_INVALID_INPUT;
    size_t n = strlen(value);
    // Anything over the limit is refused alike; this keeps a huge size_t
    // from wrapping into a small length.
    uint32_t len = n > kMaxValue ? kMaxValue + 1 : static_cast<uint32_t>(n);
    return qx_set_value(qxh, table, index, field, type, value, len);
}

// Only a daemon's OK carries a value and its type. A value too long for the
// caller's buffer turns the answer into TOO_LONG, a type other than the
// expected one into WRONG_TYPE, which wins; the value is copied whenever it
// fits.
void qx_get_completion(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    qxgetContext *gc = static_cast<qxgetContext *>(up);
    if (r == PDU_RX && pdu && pdu->resp_code == BRUMO_RESP_CODE_OK) {
        if (pdu->value_len > gc->dlen) {
            pdu->resp_code = BRUMO_RESP_CODE_TOO_LONG;
        } else {
            uint8_t *dp = static_cast<uint8_t *>(gc->dp);
            memcpy(dp, pdu->value, pdu->value_len);
            memset(dp + pdu->value_len, 0, gc->dlen - pdu->value_len);
            gc->filled = true;
        }
        if (static_cast<uint32_t>(pdu->type) != gc->type)
            pdu->resp_code = BRUMO_RESP_CODE_WRONG_TYPE;
    }
    qx_sync_completion(r, pdu, &gc->sync);
}

// *filled (optional) tells whether the buffer received the value.
qx_error qx_get_value(void *qxh, const char *table, unsigned int index, const char *field, void *value,
                      uint32_t len, qx_types exptype, bool *filled)
{
    if (len == 0 || !value)
        return QX_INVALID_INPUT;
    qx_request_args a = qx_field_args(TOLK_GET, table, index, field);
    a.value_len = TOLK_VALUE_SIZE;
    qxgetContext gc = {};
    gc.dp = value;
    gc.dlen = len;
    gc.type = exptype;
    qx_error e = qx_request_sync(qxh, &a, qx_get_completion, &gc.sync);
    if (filled)
        *filled = gc.filled;
    return e;
}

// ---- Field information, subscriptions, locks ---------------------------------

void qx_info_completion(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    qxinfoContext *ic = static_cast<qxinfoContext *>(up);
    if (r == PDU_RX && pdu) {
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
    qx_sync_completion(r, pdu, &ic->sync);
}

// field null asks by number.
qx_error qx_info_request(void *qxh, const char *table, unsigned int index, const char *field, uint8_t fldix,
                         int *type, uint32_t *len, char *name, uint32_t namelen, char *xtra, uint32_t xtralen)
{
    if (!type || !len)
        return QX_INVALID_INPUT;
    qx_request_args a = qx_field_args(TOLK_INFO, table, index, field);
    a.field_number = field ? 0 : fldix;
    qxinfoContext ic = {};
    ic.type = type;
    ic.value_len = len;
    ic.name = name;
    ic.namelen = namelen;
    ic.dp = xtra;
    ic.dplen = xtralen;
    return qx_request_sync(qxh, &a, qx_info_completion, &ic.sync);
}

// A subscription or a lock: a table and a flag.
qx_request_args qx_table_args(tolk_pdu_type type, const char *table, bool onoff)
{
    qx_request_args a = {};
    a.type = type;
    a.table = table;
    a.onoff = onoff;
    return a;
}

qx_error qx_xxlock_table(void *qxh, const char *table, bool onoff)
{
    qx_request_args a = qx_table_args(TOLK_LOCK, table, onoff);
    qxsyncContext sc = {};
    return qx_request_sync(qxh, &a, qx_sync_completion, &sc);
}

} // namespace

// ---- Handle -------------------------------------------------------------------

void *qx_init(void)
{
    return qx_init_ex(nullptr);
}

void *qx_init_ex(const char *sockname)
{
    // Zeroed, so a context that fails half-way never holds the live word.
    qxapi_context *ctx = static_cast<qxapi_context *>(calloc(1, sizeof *ctx));
    if (!ctx)
        return nullptr;
    qx_refcnt_init(&ctx->ref, qx_finalize, ctx);
    qx_atomic_init(&ctx->last_tid, kFirstTid);

    ctx->req_ch = qx_client_socket_init(sockname);
    if (ctx->req_ch < 0)
        goto fail;
    // Before the engine thread exists: it reads the hook from its start.
    ctx->intCtx.ntf = int_ntf;
    ctx->intCtx.up = ctx;
    if (qxntf_init(&ctx->nCtx, &ctx->ref) != 0) {
        close(ctx->req_ch);
        goto fail;
    }
    if (!qxtrans_init(&ctx->intCtx, ctx->req_ch, &ctx->ref)) {
        qxntf_terminate(&ctx->nCtx);
        qxntf_finalize(&ctx->nCtx);
        close(ctx->req_ch);
        goto fail;
    }
    __atomic_store_n(&ctx->magic, kMagicLive, __ATOMIC_RELEASE);
    return ctx;

fail:
    // The count is back at 1: free directly, qx_finalize does not run.
    qx_atomic_destroy(&ctx->last_tid);
    qx_refcnt_destroy(&ctx->ref);
    free(ctx);
    return nullptr;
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
    qxntf_terminate(&ctx->nCtx);
    qx_refcnt_dec(&ctx->ref);
}

qx_error qx_error_cb(void *qxh, qx_err_callback errcb, void *errup)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    qxtrans_set_err_cb(&ctx->intCtx, errcb, errup);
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

// ---- Setters ------------------------------------------------------------------

qx_error qx_set_enum(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_text(qxh, table, index, field, QX_enum_TYPE, value);
}

qx_error qx_set_string(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_text(qxh, table, index, field, QX_string_TYPE, value);
}

qx_error qx_set_ascii(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return qx_set_text(qxh, table, index, field, QX_asciistring_TYPE, value);
}

qx_error qx_set_bool(void *qxh, const char *table, unsigned int index, const char *field, bool value)
{
    return qx_set_value(qxh, table, index, field, QX_bool_TYPE, &value, 1);
}

qx_error qx_set_mac(void *qxh, const char *table, unsigned int index, const char *field, const qx_mac *value)
{
    return qx_set_value(qxh, table, index, field, QX_mac_TYPE, value, 6);
}

qx_error qx_set_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv4 *value)
{
    return qx_set_value(qxh, table, index, field, QX_ipv4_TYPE, value, 4);
}

qx_error qx_set_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv6 *value)
{
    return qx_set_value(qxh, table, index, field, QX_ipv6_TYPE, value, 16);
}

qx_error qx_set_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint32_TYPE, &value, 4);
}

qx_error qx_set_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint32_TYPE, &value, 4);
}

qx_error qx_set_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t value)
{
    return qx_set_value(qxh, table, index, field, QX_uint64_TYPE, &value, 8);
}

qx_error qx_set_float(void *qxh, const char *table, unsigned int index, const char *field, float value)
{
    return qx_set_value(qxh, table, index, field, QX_float_TYPE, &value, 4);
}

// ---- Getters ------------------------------------------------------------------

qx_error qx_get_enum(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                     uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_enum_TYPE, nullptr);
}

qx_error qx_get_string(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                       uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_string_TYPE, nullptr);
}

qx_error qx_get_ascii(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                      uint32_t buflen)
{
    return qx_get_value(qxh, table, index, field, buf, buflen, QX_asciistring_TYPE, nullptr);
}

qx_error qx_get_bool(void *qxh, const char *table, unsigned int index, const char *field, bool *buf)
{
    if (!buf)
        return QX_INVALID_INPUT;
    // The daemon's byte goes through a plain byte: only true or false may
    // be stored into a bool.
    uint8_t b = 0;
    bool filled = false;
    qx_error e = qx_get_value(qxh, table, index, field, &b, 1, QX_bool_TYPE, &filled);
    if (filled)
        *buf = b != 0;
    return e;
}

qx_error qx_get_mac(void *qxh, const char *table, unsigned int index, const char *field, qx_mac *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 6, QX_mac_TYPE, nullptr);
}

qx_error qx_get_ipv4(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv4 *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 4, QX_ipv4_TYPE, nullptr);
}

qx_error qx_get_ipv6(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv6 *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 16, QX_ipv6_TYPE, nullptr);
}

qx_error qx_get_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 4, QX_uint32_TYPE, nullptr);
}

qx_error qx_get_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 4, QX_uint32_TYPE, nullptr);
}

qx_error qx_get_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 8, QX_uint64_TYPE, nullptr);
}

qx_error qx_get_float(void *qxh, const char *table, unsigned int index, const char *field, float *buf)
{
    return qx_get_value(qxh, table, index, field, buf, 4, QX_float_TYPE, nullptr);
}

// ---- Field information, subscriptions, locks ---------------------------------

qx_error qx_get_fieldinfo(void *qxh, const char *table, unsigned int index, const char *field, int *type,
                          uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    return qx_info_request(qxh, table, index, field, 0, type, maxlen, nullptr, 0, xtra, xtralen);
}

qx_error qx_get_fieldinfo_byindex(void *qxh, const char *table, unsigned int index, int field_index,
                                  int *type, uint32_t *maxlen, char *fieldname, uint32_t namelen, char *xtra,
                                  uint32_t xtralen)
{
    // The number travels as one byte: its low 8 bits.
    return qx_info_request(qxh, table, index, nullptr, static_cast<uint8_t>(field_index), type, maxlen,
                           fieldname, namelen, xtra, xtralen);
}

qx_error qx_subscribe(void *qxh, const char *table, bool onoff)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    qx_request_args a = qx_table_args(TOLK_REG, table, onoff);
    qxsyncContext sc = {};
    if (sem_init(&sc.w4compl, 0, 0) != 0)
        return QX_ERROR;
    qx_error e = qx_request_wait(qxh, &a, qx_sync_completion, &sc);
    // An accepted unsubscribe returns only once every notification that
    // reached the engine before its answer has been taken from the queue.
    if (e == QX_OK && !onoff)
        qx_dispatcher_barrier(ctx, &sc.w4compl);
    sem_destroy(&sc.w4compl);
    return e;
}

qx_error qx_subscribe_cb(void *qxh, qx_ntf_callback ntf, void *up)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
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
    return qx_xxlock_table(qxh, table, true);
}

qx_error qx_unlock_table(void *qxh, const char *table)
{
    return qx_xxlock_table(qxh, table, false);
}
