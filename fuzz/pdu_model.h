/* SPDX-License-Identifier: MIT */
// A reference model of what each message type carries, kept apart from the
// codec's own tables: encoding a record and parsing the bytes must give back
// exactly pdu_carried(record). Shared by the fuzz targets and the codec's
// unit tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "brumoidefs.h"
#include "qxlib/qxapi.h"

namespace pdumodel
{

struct Carries {
    bool tbl, fld, fldix, corr, index, resp, type, maxlen, value, onoff;
};

inline uint32_t pdu_type(const tolk_pdu &r)
{
    uint32_t t;
    memcpy(&t, &r.req, sizeof t);
    return t;
}

// The fields that a record of type t puts on the wire. Unknown types carry
// nothing.
inline Carries pdu_carries(const tolk_pdu &r)
{
    Carries c{};
    switch (pdu_type(r)) {
    case TOLK_INFO:
    case TOLK_GET:
        c.tbl = c.corr = c.index = true;
        c.fld = r.fldname[0] != '\0';
        c.fldix = !c.fld;
        break;
    case TOLK_INFO_RESP:
        c.resp = c.corr = c.tbl = c.index = c.fld = c.type = c.maxlen = true;
        c.value = r.type == QX_enum_TYPE;
        break;
    case TOLK_GET_RESP:
        c.resp = c.tbl = c.corr = c.index = c.fld = c.type = c.value = true;
        break;
    case TOLK_SET:
        c.tbl = c.corr = c.type = c.index = c.fld = c.value = true;
        break;
    case TOLK_SET_RESP:
        c.resp = c.tbl = c.corr = c.index = c.fld = c.value = true;
        break;
    case TOLK_REG:
    case TOLK_LOCK:
        c.tbl = c.onoff = c.corr = true;
        break;
    case TOLK_REG_RESP:
        c.resp = c.tbl = c.corr = true;
        break;
    case TOLK_LOCK_RESP:
        c.corr = c.resp = true;
        break;
    case TOLK_NTF:
        c.tbl = c.index = c.fld = true;
        break;
    default:
        break;
    }
    return c;
}

inline bool name_terminated(const char *name)
{
    return memchr(name, '\0', TOLK_NAME_SIZE) != nullptr;
}

// Copies the text of a name up to its NUL into a cleared 64-byte field.
inline void copy_name(char *dst, const char *src)
{
    memcpy(dst, src, strnlen(src, TOLK_NAME_SIZE - 1));
}

// Whether the encoder takes the record: its type is known, the names it
// writes are terminated and a value it writes fits the value area.
inline bool pdu_encodable(const tolk_pdu &r)
{
    if (pdu_type(r) > TOLK_NTF)
        return false;
    Carries c = pdu_carries(r);
    if (c.tbl && !name_terminated(r.tblname))
        return false;
    if (c.fld && !name_terminated(r.fldname))
        return false;
    return !(c.value && r.value_len > TOLK_VALUE_SIZE);
}

// The record that parsing the encoding of r yields: the carried fields as
// they travel (names up to their NUL, onoff as 0 or 1, value_len bytes of
// value) and every other byte 0. r must be encodable.
inline void pdu_carried(const tolk_pdu &r, tolk_pdu *out)
{
    Carries c = pdu_carries(r);
    memset(out, 0, sizeof *out);
    out->req = r.req;
    if (c.tbl)
        copy_name(out->tblname, r.tblname);
    if (c.fld)
        copy_name(out->fldname, r.fldname);
    if (c.fldix)
        out->fldindex = r.fldindex;
    if (c.corr)
        out->correlator = r.correlator;
    if (c.index)
        out->index = r.index;
    if (c.resp)
        out->resp_code = r.resp_code;
    if (c.type)
        out->type = r.type;
    if (c.onoff)
        out->onoff = r.onoff != 0;
    if (c.maxlen || c.value)
        out->value_len = r.value_len;
    if (c.value)
        memcpy(out->value, r.value, r.value_len);
}

} // namespace pdumodel
