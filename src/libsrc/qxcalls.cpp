// SPDX-License-Identifier: MIT
// The typed, field-information, subscription and lock calls, and the
// record (qx_request) that names any of them: a blocking call fills one
// too, so that it and a submitted record make the same checks in the same
// order and the same message.

#include <semaphore.h>
#include <stddef.h>
#include <string.h>

#include "qxapi_internal.h"
#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "qxntf.h"
#include "qxvalue_size.h"

namespace
{

using namespace qxapi;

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

// The last of qx_request_kind: a number past it names no kind. A new kind
// goes after it, and moves this.
constexpr qx_request_kind kLastRequestKind = QX_REQUEST_UNLOCK;

// The kind a record names, read as the plain number it holds; false for a
// number that names none, which must not be loaded as the enumeration.
bool request_kind_of(const qx_request *r, qx_request_kind *kind)
{
    const int32_t raw = raw_value(r->kind);
    if (raw < QX_REQUEST_GET || raw > kLastRequestKind)
        return false;
    *kind = static_cast<qx_request_kind>(raw);
    return true;
}

// A request about one field of a row: what a get, a set and a field
// information share.
request_args field_args(tolk_pdu_type type, const char *table, unsigned int index, const char *field)
{
    request_args a = {};
    a.type = type;
    a.table = table;
    a.index = index;
    a.field = field;
    return a;
}

qx_error get_call(const qx_request *r, request_call *c)
{
    const int32_t type = raw_value(r->type);
    // No such type has no size either.
    uint32_t len = is_text(type) ? r->buflen : qx_value_size(type);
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

qx_error set_call(const qx_request *r, request_call *c)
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
        len = qx_value_size(type);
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
                   request_call *c)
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
void table_call(tolk_pdu_type type, const char *table, bool onoff, request_call *c)
{
    c->msg = request_args{};
    c->msg.type = type;
    c->msg.table = table;
    c->msg.onoff = onoff;
    c->out.kind = OUTPUTS_NONE;
}

} // namespace

namespace qxapi
{

qx_error call_from_request(void *qxh, const qx_request *r, request_call *c)
{
    qx_request_kind kind;
    if (!request_kind_of(r, &kind))
        return QX_INVALID_INPUT;
    // No default: -Wswitch names this switch when a kind is added.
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

bool reserved_clear(const qx_request *r)
{
    return !r->reserved0 && !r->reserved1 && !r->reserved2 && !r->reserved3;
}

} // namespace qxapi

namespace
{

// The blocking call for a record.
qx_error request_wait(void *qxh, const qx_request *r)
{
    request_call c;
    qx_error e = call_from_request(qxh, r, &c);
    return e == QX_OK ? call_wait(qxh, &c) : e;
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

qx_error set_value(void *qxh, const char *table, unsigned int index, const char *field, qx_types type,
                   const void *value)
{
    qx_request r = field_request(QX_REQUEST_SET, table, index, field);
    r.type = type;
    r.value = value;
    return request_wait(qxh, &r);
}

qx_error get_value(void *qxh, const char *table, unsigned int index, const char *field, void *buf,
                   uint32_t buflen, qx_types type)
{
    qx_request r = field_request(QX_REQUEST_GET, table, index, field);
    r.type = type;
    r.buf = buf;
    r.buflen = buflen;
    return request_wait(qxh, &r);
}

qx_error info_request(void *qxh, qx_request *r, int *type, uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    r->info_type = type;
    r->info_maxlen = maxlen;
    r->buf = xtra;
    r->buflen = xtralen;
    return request_wait(qxh, r);
}

qx_error table_request(void *qxh, qx_request_kind kind, const char *table)
{
    qx_request r = {};
    r.kind = kind;
    r.table = table;
    return request_wait(qxh, &r);
}

} // namespace

// ---- Setters ------------------------------------------------------------------

qx_error qx_set_enum(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return set_value(qxh, table, index, field, QX_enum_TYPE, value);
}

qx_error qx_set_string(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return set_value(qxh, table, index, field, QX_string_TYPE, value);
}

qx_error qx_set_ascii(void *qxh, const char *table, unsigned int index, const char *field, const char *value)
{
    return set_value(qxh, table, index, field, QX_asciistring_TYPE, value);
}

qx_error qx_set_bool(void *qxh, const char *table, unsigned int index, const char *field, bool value)
{
    return set_value(qxh, table, index, field, QX_bool_TYPE, &value);
}

qx_error qx_set_mac(void *qxh, const char *table, unsigned int index, const char *field, const qx_mac *value)
{
    return set_value(qxh, table, index, field, QX_mac_TYPE, value);
}

qx_error qx_set_ipv4(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv4 *value)
{
    return set_value(qxh, table, index, field, QX_ipv4_TYPE, value);
}

qx_error qx_set_ipv6(void *qxh, const char *table, unsigned int index, const char *field,
                     const qx_ipv6 *value)
{
    return set_value(qxh, table, index, field, QX_ipv6_TYPE, value);
}

qx_error qx_set_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t value)
{
    return set_value(qxh, table, index, field, QX_uint32_TYPE, &value);
}

qx_error qx_set_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t value)
{
    return set_value(qxh, table, index, field, QX_uint32_TYPE, &value);
}

qx_error qx_set_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t value)
{
    return set_value(qxh, table, index, field, QX_uint64_TYPE, &value);
}

qx_error qx_set_float(void *qxh, const char *table, unsigned int index, const char *field, float value)
{
    return set_value(qxh, table, index, field, QX_float_TYPE, &value);
}

// ---- Getters ------------------------------------------------------------------

qx_error qx_get_enum(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                     uint32_t buflen)
{
    return get_value(qxh, table, index, field, buf, buflen, QX_enum_TYPE);
}

qx_error qx_get_string(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                       uint32_t buflen)
{
    return get_value(qxh, table, index, field, buf, buflen, QX_string_TYPE);
}

qx_error qx_get_ascii(void *qxh, const char *table, unsigned int index, const char *field, char *buf,
                      uint32_t buflen)
{
    return get_value(qxh, table, index, field, buf, buflen, QX_asciistring_TYPE);
}

qx_error qx_get_bool(void *qxh, const char *table, unsigned int index, const char *field, bool *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_bool_TYPE);
}

qx_error qx_get_mac(void *qxh, const char *table, unsigned int index, const char *field, qx_mac *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_mac_TYPE);
}

qx_error qx_get_ipv4(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv4 *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_ipv4_TYPE);
}

qx_error qx_get_ipv6(void *qxh, const char *table, unsigned int index, const char *field, qx_ipv6 *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_ipv6_TYPE);
}

qx_error qx_get_uint(void *qxh, const char *table, unsigned int index, const char *field, uint32_t *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_uint32_TYPE);
}

qx_error qx_get_int(void *qxh, const char *table, unsigned int index, const char *field, int32_t *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_uint32_TYPE);
}

qx_error qx_get_int64(void *qxh, const char *table, unsigned int index, const char *field, int64_t *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_uint64_TYPE);
}

qx_error qx_get_float(void *qxh, const char *table, unsigned int index, const char *field, float *buf)
{
    return get_value(qxh, table, index, field, buf, 0, QX_float_TYPE);
}

// ---- Field information, subscriptions, locks ---------------------------------

qx_error qx_get_fieldinfo(void *qxh, const char *table, unsigned int index, const char *field, int *type,
                          uint32_t *maxlen, char *xtra, uint32_t xtralen)
{
    qx_request r = field_request(QX_REQUEST_FIELDINFO, table, index, field);
    return info_request(qxh, &r, type, maxlen, xtra, xtralen);
}

qx_error qx_get_fieldinfo_byindex(void *qxh, const char *table, unsigned int index, int field_index,
                                  int *type, uint32_t *maxlen, char *fieldname, uint32_t namelen, char *xtra,
                                  uint32_t xtralen)
{
    qx_request r = field_request(QX_REQUEST_FIELDINFO_BYINDEX, table, index, nullptr);
    r.field_index = field_index;
    r.info_name = fieldname;
    r.info_namelen = namelen;
    return info_request(qxh, &r, type, maxlen, xtra, xtralen);
}

qx_error qx_subscribe(void *qxh, const char *table, bool onoff)
{
    qx_request r = {};
    r.kind = onoff ? QX_REQUEST_SUBSCRIBE : QX_REQUEST_UNSUBSCRIBE;
    r.table = table;
    request_call c;
    qx_error e = call_from_request(qxh, &r, &c);
    if (e != QX_OK)
        return e;
    transCtx *tc = request_start_on(qxh_to_qxcontext(qxh), nullptr, &c, nullptr, nullptr, nullptr, &e, true);
    if (!tc)
        return e;
    e = request_wait_end(tc, e);
    // An accepted unsubscribe returns only once every notification that
    // reached the engine before its answer has been taken from the queue.
    // In loop mode they are in the handle's queue already.
    qxapi_context *ctx = tc->ctx;
    if (e == QX_OK && !onoff && !ctx->loop)
        dispatcher_barrier(ctx, &tc->sem);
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
    // Notifications may come without a subscription of this handle's: from
    // now on the engine reads them while no caller does.
    if (ntf) {
        connection *conn = conn_acquire(ctx);
        engines_listen(ctx, conn);
        qx_refcnt_dec(&conn->ref);
    }
    qx_error err = qxntf_set_subscribe_cb(&ctx->nCtx, ntf, up);
    // Even when the change failed: the call still returns only once every
    // job queued before it has been taken.
    dispatcher_barrier(ctx, &taken);
    sem_destroy(&taken);
    return err;
}

qx_error qx_lock_table(void *qxh, const char *table)
{
    return table_request(qxh, QX_REQUEST_LOCK, table);
}

qx_error qx_unlock_table(void *qxh, const char *table)
{
    return table_request(qxh, QX_REQUEST_UNLOCK, table);
}
