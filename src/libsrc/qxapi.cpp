// SPDX-License-Identifier: MIT
// Client API: the handle, the request frame that turns every public request
// into one synchronous transaction on the handle's engine, and the typed,
// field-information, subscription and lock requests built on it.
//
// Every request has a builder (validates, fills the record, registers,
// sends, returns without waiting) and a synchronous wrapper (wait context
// and semaphore in its own frame, waits for the one completion, maps the
// result).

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

constexpr uint32_t QX_MAGIC_LIVE = 0x5E1B7A40u;
constexpr uint32_t QX_MAGIC_DEAD = 0x5E1B7A41u;
constexpr uint32_t QX_REQUEST_TMO_MS = QX_REQUEST_TIMEOUT_MS;
constexpr int QX_FIRST_TID = 10;
// Even ids only: 10, 12, 14, ...
constexpr int QX_TID_STEP = 2;
constexpr uint32_t QX_MAX_VALUE = TOLK_VALUE_SIZE;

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
    uint32_t type;
    // The type alone cannot tell whether one was recorded (0 is
    // QX_bool_TYPE), and the completion may turn OK into TOO_LONG, so the
    // result code cannot tell either.
    bool typed;
    bool filled; // dp holds the value (and its zero fill)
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
    if (__atomic_load_n(&ctx->magic, __ATOMIC_ACQUIRE) != QX_MAGIC_LIVE)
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
const uint8_t resp_code_map[6] = {QX_OK, QX_NOSUCH_ITEM, QX_TOO_LONG, QX_ERROR, QX_WRONG_TYPE, QX_ENCODING};

qx_error to_qx_error(transaction_end_reason r, int code)
{
    switch (r) {
    case PDU_RX:
        if (static_cast<unsigned>(code) < sizeof resp_code_map)
            return static_cast<qx_error>(resp_code_map[code]);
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

// ---- Request frame ----------------------------------------------------------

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
    tc->tr.trid = static_cast<uint32_t>(qx_atomic_adj(&ctx->last_tid, QX_TID_STEP));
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
    qx_error e = qxtrans_add_transaction(&ctx->intCtx, &tc->tr, QX_REQUEST_TMO_MS);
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

qx_error qx_issue(qxapi_context *ctx, transCtx *tc, const tolk_pdu *req, bool *registered)
{
    qx_error e = qx_start_transaction(ctx, tc, req, registered);
    qx_refcnt_dec(&tc->trref);
    return e;
}

// The wrapper's half after the builder: wait if a completion is due, then
// map. A builder result other than QX_OK stands (see qx_start_transaction).
qx_error qx_await(qx_error built, bool registered, qxsyncContext *sc)
{
    if (!registered)
        return built;
    qx_sem_wait(&sc->w4compl);
    if (built != QX_OK)
        return built;
    return to_qx_error(sc->r, sc->result);
}

// Cut to 63 bytes, always terminated, as "%s" into the 64-byte field.
void copy_name(char *dst, const char *src)
{
    size_t n = strnlen(src, TOLK_NAME_SIZE - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The header of every request; the value area is left alone (the encoder
// reads it only up to value_len, and only for a set).
void fill_request(tolk_pdu *req, tolk_pdu_type type, uint32_t correlator, const char *table)
{
    req->req = type;
    copy_name(req->tblname, table);
    req->index = 0;
    req->fldname[0] = '\0';
    req->correlator = correlator;
    req->fldindex = 0;
    req->resp_code = 0;
    req->type = 0;
    req->onoff = 0;
    req->value_len = 0;
}

// ---- Typed values -------------------------------------------------------------

qx_error qx_set_common_async(void *qxh, const char *table, unsigned int index, const char *field,
                             qx_types type, const void *value, uint32_t len, qxtrans_completion cb,
                             void *cbup, bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!value || !ctx)
        return QX_INVALID_INPUT;
    if (!field || !table)
        return QX_INVALID_INPUT;
    if (len > QX_MAX_VALUE)
        return QX_TOO_LONG;
    transCtx *tc = qx_setup_transCtx(ctx, TOLK_SET_RESP, cb, cbup);
    if (!tc)
        return QX_ERROR;

    tolk_pdu req;
    fill_request(&req, TOLK_SET, tc->tr.trid, table);
    req.index = static_cast<int32_t>(index);
    req.type = static_cast<uint16_t>(type);
    copy_name(req.fldname, field);
    memcpy(req.value, value, len);
    req.value_len = static_cast<uint16_t>(len);
    return qx_issue(ctx, tc, &req, registered);
}

qx_error qx_set_common(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                       const void *value, uint32_t len)
{
    qxsyncContext sc;
    memset(&sc, 0, sizeof sc);
    if (sem_init(&sc.w4compl, 0, 0) != 0)
        return QX_ERROR;
    bool registered = false;
    qx_error e =
        qx_set_common_async(qxh, table, index, field, type, value, len, qx_sync_completion, &sc, &registered);
    e = qx_await(e, registered, &sc);
    sem_destroy(&sc.w4compl);
    return e;
}

qx_error qx_set_text(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                     const char *value)
{
    if (!value)
        return QX_INVALID_INPUT;
    size_t n = strlen(value);
    // Anything over the limit is refused alike; this keeps a huge size_t
    // from wrapping into a small length.
    uint32_t len = n > QX_MAX_VALUE ? QX_MAX_VALUE + 1 : static_cast<uint32_t>(n);
    return qx_set_common(qxh, table, index, field, type, value, len);
}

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
        gc->type = pdu->type;
        gc->typed = true;
    }
    qx_sync_completion(r, pdu, &gc->sync);
}

qx_error qx_get_common_async(void *qxh, const char *table, unsigned int index, const char *field,
                             qxtrans_completion cb, void *cbup, bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!field || !table || !ctx)
        return QX_INVALID_INPUT;
    // An empty name would make the message name a field number that the
    // caller never chose.
    if (field[0] == '\0')
        return QX_INVALID_INPUT;
    transCtx *tc = qx_setup_transCtx(ctx, TOLK_GET_RESP, cb, cbup);
    if (!tc)
        return QX_ERROR;

    tolk_pdu req;
    fill_request(&req, TOLK_GET, tc->tr.trid, table);
    req.index = static_cast<int32_t>(index);
    req.value_len = TOLK_VALUE_SIZE;
    copy_name(req.fldname, field);
    return qx_issue(ctx, tc, &req, registered);
}

// *filled (optional) tells whether the buffer received the value.
qx_error qx_get_wait(void *qxh, const char *table, unsigned int index, const char *field, void *value,
                     uint32_t len, qx_types exptype, bool *filled)
{
    if (len == 0 || !value)
        return QX_INVALID_INPUT;
    qxgetContext gc;
    memset(&gc, 0, sizeof gc);
    gc.dp = value;
    gc.dlen = len;
    if (sem_init(&gc.sync.w4compl, 0, 0) != 0)
        return QX_ERROR;
    bool registered = false;
    qx_error e = qx_get_common_async(qxh, table, index, field, qx_get_completion, &gc, &registered);
    qx_error built = e;
    e = qx_await(e, registered, &gc.sync);
    // Only a daemon's OK records a type; every other answer keeps its code.
    if (registered && built == QX_OK && gc.typed && gc.type != static_cast<uint32_t>(exptype))
        e = QX_WRONG_TYPE;
    if (filled)
        *filled = registered && gc.filled;
    sem_destroy(&gc.sync.w4compl);
    return e;
}

qx_error qx_get_common(void *qxh, const char *table, unsigned int index, const char *field, void *value,
                       uint32_t len, qx_types exptype)
{
    return qx_get_wait(qxh, table, index, field, value, len, exptype, nullptr);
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

qx_error qx_info_common_async(void *qxh, const char *table, unsigned int index, const char *field,
                              uint8_t fldix, qxtrans_completion cb, void *cbup, bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!table || !ctx)
        return QX_INVALID_INPUT;
    // Null asks by number; an empty name would ask by a number the caller
    // never chose.
    if (field && field[0] == '\0')
        return QX_INVALID_INPUT;
    transCtx *tc = qx_setup_transCtx(ctx, TOLK_INFO_RESP, cb, cbup);
    if (!tc)
        return QX_ERROR;

    tolk_pdu req;
    fill_request(&req, TOLK_INFO, tc->tr.trid, table);
    req.index = static_cast<int32_t>(index);
    if (field)
        copy_name(req.fldname, field);
    else
        req.fldindex = fldix;
    return qx_issue(ctx, tc, &req, registered);
}

qx_error qx_info_common(void *qxh, const char *table, unsigned int index, const char *field, uint8_t fldix,
                        int *type, uint32_t *len, char *name, uint32_t namelen, char *xtra, uint32_t xtralen)
{
    if (!type || !len)
        return QX_INVALID_INPUT;
    qxinfoContext ic;
    memset(&ic.sync, 0, sizeof ic.sync);
    ic.type = type;
    ic.value_len = len;
    ic.name = name;
    ic.namelen = namelen;
    ic.dp = xtra;
    ic.dplen = xtralen;
    if (sem_init(&ic.sync.w4compl, 0, 0) != 0)
        return QX_ERROR;
    bool registered = false;
    qx_error e = qx_info_common_async(qxh, table, index, field, fldix, qx_info_completion, &ic, &registered);
    e = qx_await(e, registered, &ic.sync);
    sem_destroy(&ic.sync.w4compl);
    return e;
}

qx_error qx_subscribe_async(void *qxh, const char *table, bool onoff, qxtrans_completion cb, void *cbup,
                            bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!table || !ctx)
        return QX_INVALID_INPUT;
    transCtx *tc = qx_setup_transCtx(ctx, TOLK_REG_RESP, cb, cbup);
    if (!tc)
        return QX_ERROR;

    tolk_pdu req;
    fill_request(&req, TOLK_REG, tc->tr.trid, table);
    req.onoff = onoff ? 1 : 0;
    return qx_issue(ctx, tc, &req, registered);
}

qx_error qx_xxlock_table_async(void *qxh, const char *table, bool onoff, qxtrans_completion cb, void *cbup,
                               bool *registered)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!table || !ctx)
        return QX_INVALID_INPUT;
    transCtx *tc = qx_setup_transCtx(ctx, TOLK_LOCK_RESP, cb, cbup);
    if (!tc)
        return QX_ERROR;

    tolk_pdu req;
    fill_request(&req, TOLK_LOCK, tc->tr.trid, table);
    req.onoff = onoff ? 1 : 0;
    return qx_issue(ctx, tc, &req, registered);
}

qx_error qx_xxlock_table(void *qxh, const char *table, bool onoff)
{
    qxsyncContext sc;
    memset(&sc, 0, sizeof sc);
    if (sem_init(&sc.w4compl, 0, 0) != 0)
        return QX_ERROR;
    bool registered = false;
    qx_error e = qx_xxlock_table_async(qxh, table, onoff, qx_sync_completion, &sc, &registered);
    e = qx_await(e, registered, &sc);
    sem_destroy(&sc.w4compl);
    return e;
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
    qx_atomic_init(&ctx->last_tid, QX_FIRST_TID);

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
    __atomic_store_n(&ctx->magic, QX_MAGIC_LIVE, __ATOMIC_RELEASE);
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
    uint32_t expected = QX_MAGIC_LIVE;
    if (!__atomic_compare_exchange_n(&ctx->magic, &expected, QX_MAGIC_DEAD, false, __ATOMIC_ACQ_REL,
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
    return qx_set_common(qxh, table, index, field, QX_bool_TYPE, &value, 1);
}

qx_error qx_set_mac(void *qxh, const char *table, unsigned int index, const char *field, const qx_mac *value)
{
    return qx_set_common(qxh, table, index, field, QX_mac_TYPE, value, 6);
}

qx_error qx_set_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv4 *value)
{
    return qx_set_common(qxh, table, index, field, QX_ipv4_TYPE, value, 4);
}

qx_error qx_set_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv6 *value)
{
    return qx_set_common(qxh, table, index, field, QX_ipv6_TYPE, value, 16);
}

qx_error qx_set_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t value)
{
    return qx_set_common(qxh, table, index, field, QX_uint32_TYPE, &value, 4);
}

qx_error qx_set_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t value)
{
    return qx_set_common(qxh, table, index, field, QX_uint32_TYPE, &value, 4);
}

qx_error qx_set_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t value)
{
    return qx_set_common(qxh, table, index, field, QX_uint64_TYPE, &value, 8);
}

qx_error qx_set_float(void *qxh, const char *table, unsigned int index, const char *field, float value)
{
    return qx_set_common(qxh, table, index, field, QX_float_TYPE, &value, 4);
}

// ---- Getters ------------------------------------------------------------------

qx_error qx_get_enum(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                     uint32_t buflen)
{
    return qx_get_common(qxh, table, index, field, buf, buflen, QX_enum_TYPE);
}

qx_error qx_get_string(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                       uint32_t buflen)
{
    return qx_get_common(qxh, table, index, field, buf, buflen, QX_string_TYPE);
}

qx_error qx_get_ascii(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                      uint32_t buflen)
{
    return qx_get_common(qxh, table, index, field, buf, buflen, QX_asciistring_TYPE);
}

qx_error qx_get_bool(void *qxh, const char *table, unsigned int index, const char *field, bool *buf)
{
    if (!buf)
        return QX_INVALID_INPUT;
    // The daemon's byte goes through a plain byte: only true or false may
    // be stored into a bool.
    uint8_t b = 0;
    bool filled = false;
    qx_error e = qx_get_wait(qxh, table, index, field, &b, 1, QX_bool_TYPE, &filled);
    if (filled)
        *buf = b != 0;
    return e;
}

qx_error qx_get_mac(void *qxh, const char *table, unsigned int index, const char *field, qx_mac *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 6, QX_mac_TYPE);
}

qx_error qx_get_ipv4(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv4 *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 4, QX_ipv4_TYPE);
}

qx_error qx_get_ipv6(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv6 *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 16, QX_ipv6_TYPE);
}

qx_error qx_get_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 4, QX_uint32_TYPE);
}

qx_error qx_get_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 4, QX_uint32_TYPE);
}

qx_error qx_get_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 8, QX_uint64_TYPE);
}

qx_error qx_get_float(void *qxh, const char *table, unsigned int index, const char *field, float *buf)
{
    return qx_get_common(qxh, table, index, field, buf, 4, QX_float_TYPE);
}

// ---- Field information, subscriptions, locks ---------------------------------

qx_error qx_get_fieldinfo(void *qxh, const char *table, unsigned int index, const char *field, int *type,
                          uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    return qx_info_common(qxh, table, index, field, 0, type, maxlen, nullptr, 0, xtra, xtralen);
}

qx_error qx_get_fieldinfo_byindex(void *qxh, const char *table, unsigned int index, int field_index,
                                  int *type, uint32_t *maxlen, char *fieldname, uint32_t namelen, char *xtra,
                                  uint32_t xtralen)
{
    // The number travels as one byte: its low 8 bits.
    return qx_info_common(qxh, table, index, nullptr, static_cast<uint8_t>(field_index), type, maxlen,
                          fieldname, namelen, xtra, xtralen);
}

qx_error qx_subscribe(void *qxh, const char *table, bool onoff)
{
    qxsyncContext sc;
    memset(&sc, 0, sizeof sc);
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    if (sem_init(&sc.w4compl, 0, 0) != 0)
        return QX_ERROR;
    bool registered = false;
    qx_error e = qx_subscribe_async(qxh, table, onoff, qx_sync_completion, &sc, &registered);
    e = qx_await(e, registered, &sc);
    // An accepted unsubscribe returns only once every notification that
    // reached the engine before its answer has been taken from the queue.
    if (e == QX_OK && !onoff && qxntf_sync(&ctx->nCtx, qx_sync, &sc.w4compl) == 0)
        qx_sem_wait(&sc.w4compl);
    sem_destroy(&sc.w4compl);
    return e;
}

qx_error qx_subscribe_cb(void *qxh, qx_ntf_callback ntf, void *up)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return QX_INVALID_INPUT;
    sem_t w4sem;
    if (sem_init(&w4sem, 0, 0) != 0)
        return QX_ERROR;
    qx_error err = qxntf_set_subscribe_cb(&ctx->nCtx, ntf, up);
    // Attempted even when the change failed: the call still returns only
    // once every job queued before it has been taken.
    if (qxntf_sync(&ctx->nCtx, qx_sync, &w4sem) == 0)
        qx_sem_wait(&w4sem);
    sem_destroy(&w4sem);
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
