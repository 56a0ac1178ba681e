// SPDX-License-Identifier: MIT
// Message encoder and parser: one tolk_pdu to the bytes of one packet and
// back, written on the primitives of brumo_utils.
#include <cstddef>
#include <cstring>

#include "brumoidefs.h"
#include "qxlib/qxapi.h"

// The record travels between C and C++ code and across the socket's users:
// its type is read as a plain 32-bit number, never as the enumeration.
static_assert(sizeof(tolk_pdu_type) == 4, "tolk_pdu_type is stored as 32 bits");

namespace
{

constexpr uint8_t kTypeLetter[] = {'I', 'i', 'G', 'g', 'S', 's', 'R', 'r', 'L', 'l', 'N'};
constexpr uint32_t kTypeCount = sizeof kTypeLetter;
// One letter per message type, and the last type is the last letter's: a
// new type needs its letter, its rule below and its case in the switches
// (which have no default, so that -Wswitch names them).
static_assert(kTypeCount == TOLK_NTF + 1, "one letter per message type, TOLK_NTF the last");

// Length of a name held in a 64-byte field, or -1 when no NUL is within it.
// Bounded by the field, so an unterminated name is never read past.
int name_len(const char *name)
{
    const void *nul = memchr(name, '\0', TOLK_NAME_SIZE);
    return nul ? static_cast<int>(static_cast<const char *>(nul) - name) : -1;
}

struct Writer {
    uint8_t *p;
    uint8_t *ep;

    void name(uint8_t tag, const char *s, int len)
    {
        p = brumo_encode_tlv(p, ep, tag, static_cast<uint16_t>(len), reinterpret_cast<const uint8_t *>(s));
    }
    void num(uint8_t tag, uint32_t v) { p = brumo_encode_uint(p, ep, tag, v); }
    // An index of 0 is never sent; the parser yields 0 without it.
    void index(int32_t ix)
    {
        if (ix != 0)
            num(BRUMO_TAG_INDEX, static_cast<uint32_t>(ix));
    }
    void value(const tolk_pdu *r) { p = brumo_encode_tlv(p, ep, BRUMO_TAG_VALUE, r->value_len, r->value); }
};

// Which of the record's checked fields the type puts on the wire.
struct Written {
    bool tbl;
    bool fld;
    bool val;
};

Written written_fields(tolk_pdu_type type, const tolk_pdu *r)
{
    switch (type) {
    case TOLK_INFO:
    case TOLK_GET:
        // An empty field name selects the number; the name is then not sent.
        return {true, r->fldname[0] != '\0', false};
    case TOLK_INFO_RESP:
        // value_len is a plain maximum length unless the field is an
        // enumeration, whose description bytes travel as the value.
        return {true, true, r->type == QX_enum_TYPE};
    case TOLK_GET_RESP:
    case TOLK_SET:
    case TOLK_SET_RESP:
        return {true, true, true};
    case TOLK_NTF:
        return {true, true, false};
    case TOLK_LOCK_RESP:
        return {false, false, false};
    case TOLK_REG:
    case TOLK_REG_RESP:
    case TOLK_LOCK:
        return {true, false, false};
    }
    return {false, false, false};
}

} // namespace

extern "C" int brumo_encode_pdu(uint8_t *bp, uint32_t bl, const tolk_pdu *req)
{
    if (!req)
        return BRUMO_ERR_LAYOUT;

    uint32_t raw;
    memcpy(&raw, &req->req, sizeof raw);
    if (raw >= kTypeCount)
        return BRUMO_ERR_TYPE;
    // A type now, and read as one from here on.
    const tolk_pdu_type type = static_cast<tolk_pdu_type>(raw);

    // Only what the type writes is read or checked: a builder need not
    // clear the rest of the record. A name without its NUL or a value longer
    // than the value area would make the encoder read past the field, so
    // such a record is refused before anything is written.
    Written w = written_fields(type, req);
    int tlen = 0, flen = 0;
    if (w.tbl && (tlen = name_len(req->tblname)) < 0)
        return BRUMO_ERR_LAYOUT;
    if (w.fld && (flen = name_len(req->fldname)) < 0)
        return BRUMO_ERR_LAYOUT;
    if (w.val && req->value_len > TOLK_VALUE_SIZE)
        return BRUMO_ERR_LAYOUT;
    // Every message has its letter, so no buffer at all never fits.
    if (!bp || bl == 0)
        return BRUMO_ERR_LAYOUT;

    Writer o{bp, bp + bl};
    o.p = brumo_encode_byte(o.p, o.ep, kTypeLetter[type]);

    switch (type) {
    case TOLK_INFO:
    case TOLK_GET:
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.index(req->index);
        if (w.fld)
            o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        else
            o.num(BRUMO_TAG_FIELD_INDEX, req->fldindex);
        break;
    case TOLK_INFO_RESP:
        o.num(BRUMO_TAG_RESP_CODE, req->resp_code);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.index(req->index);
        o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        o.num(BRUMO_TAG_TYPE, req->type);
        o.num(BRUMO_TAG_MAXLEN, req->value_len);
        if (w.val)
            o.value(req);
        break;
    case TOLK_GET_RESP:
        o.num(BRUMO_TAG_RESP_CODE, req->resp_code);
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.index(req->index);
        o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        o.num(BRUMO_TAG_TYPE, req->type);
        o.value(req);
        break;
    case TOLK_SET:
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.num(BRUMO_TAG_TYPE, req->type);
        o.index(req->index);
        o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        o.value(req);
        break;
    case TOLK_SET_RESP:
        o.num(BRUMO_TAG_RESP_CODE, req->resp_code);
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.index(req->index);
        o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        o.value(req);
        break;
    case TOLK_REG:
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_SUBSCRIBE, req->onoff != 0);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        break;
    case TOLK_REG_RESP:
        o.num(BRUMO_TAG_RESP_CODE, req->resp_code);
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        break;
    case TOLK_LOCK:
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.num(BRUMO_TAG_LOCK, req->onoff != 0);
        break;
    case TOLK_LOCK_RESP:
        o.num(BRUMO_TAG_CORRELATOR, req->correlator);
        o.num(BRUMO_TAG_RESP_CODE, req->resp_code);
        break;
    case TOLK_NTF:
        o.name(BRUMO_TAG_TABLE, req->tblname, tlen);
        o.index(req->index);
        o.name(BRUMO_TAG_FIELD, req->fldname, flen);
        break;
    }

    if (o.p > o.ep)
        return BRUMO_ERR_LAYOUT;
    return static_cast<int>(o.p - bp);
}

namespace
{

// Presence marks of the parser, one bit per tag of the table.
enum : uint16_t {
    M_TBL = 1 << 0,    // "T"
    M_FLD = 1 << 1,    // "F"
    M_FLDIX = 1 << 2,  // "x"
    M_RESP = 1 << 3,   // "R"
    M_TYP = 1 << 4,    // "Y"
    M_MAXLEN = 1 << 5, // "L"
    M_VAL = 1 << 6,    // "V"
    M_SUB = 1 << 7,    // "S"
    M_LOCK = 1 << 8,   // "W"
};

// When a message of a type is accepted. A response that is `gated` needs
// "R" and is accepted on a non-zero code alone; otherwise every mark of
// `need` must be there, none of `forbid`, and one of `any` if it is set.
struct Rule {
    bool gated;
    uint16_t need, forbid, any;
};

constexpr Rule kRule[] = {
    /* TOLK_INFO      */ {false, M_TBL, 0, M_FLD | M_FLDIX},
    /* TOLK_INFO_RESP */ {true, M_TBL | M_FLD | M_TYP | M_MAXLEN, 0, 0},
    /* TOLK_GET       */ {false, M_TBL, 0, M_FLD | M_FLDIX},
    /* TOLK_GET_RESP  */ {true, M_TBL | M_FLD | M_TYP | M_VAL, M_MAXLEN, 0},
    /* TOLK_SET       */ {false, M_TBL | M_FLD | M_TYP | M_VAL, M_MAXLEN, 0},
    /* TOLK_SET_RESP  */ {true, M_TBL | M_FLD, 0, 0},
    /* TOLK_REG       */ {false, M_TBL | M_SUB, 0, 0},
    /* TOLK_REG_RESP  */ {false, M_TBL | M_RESP, 0, 0},
    /* TOLK_LOCK      */ {false, M_TBL | M_LOCK, 0, 0},
    /* TOLK_LOCK_RESP */ {false, 0, 0, 0},
    /* TOLK_NTF       */ {false, M_TBL, 0, 0},
};
static_assert(sizeof kRule / sizeof kRule[0] == kTypeCount, "one rule per message type");

bool accepted(uint32_t type, uint16_t marks, uint8_t code)
{
    const Rule &r = kRule[type];
    if (r.gated) {
        if (!(marks & M_RESP))
            return false;
        if (code != 0)
            return true;
    }
    return (marks & r.need) == r.need && !(marks & r.forbid) && (!r.any || (marks & r.any));
}

// Message type by first byte; kTypeCount for a byte that is no type letter.
struct LetterMap {
    uint8_t type[256];
};
constexpr LetterMap make_letter_map()
{
    LetterMap m{};
    for (uint8_t &t : m.type)
        t = kTypeCount;
    for (uint32_t i = 0; i < kTypeCount; i++)
        m.type[kTypeLetter[i]] = static_cast<uint8_t>(i);
    return m;
}
constexpr LetterMap kLetterType = make_letter_map();

// Zeroes the value area from `from` on, with any padding after it. The
// parser clears the value lazily: bytes below the highest one that a value
// item wrote are set by the items, the rest is cleared once at the end, so
// a 4096-byte value is not written twice.
void clear_value_from(tolk_pdu *req, size_t from)
{
    memset(req->value + from, 0, sizeof *req - offsetof(tolk_pdu, value) - from);
}

// Zeroes everything before the value area. Cleared in two pieces so that
// the compiler writes them with plain vector stores: a block of this size
// otherwise becomes a string instruction whose start-up cost is a good part
// of a whole small parse.
void clear_header(tolk_pdu *req)
{
    constexpr size_t kFirst = offsetof(tolk_pdu, fldname);
    memset(req, 0, kFirst);
    memset(reinterpret_cast<char *>(req) + kFirst, 0, offsetof(tolk_pdu, value) - kFirst);
}

int parse_result(tolk_pdu *req, size_t value_written, int result)
{
    clear_value_from(req, value_written);
    return result;
}

} // namespace

extern "C" int brumo_parse_pdu(const uint8_t *sp, uint32_t len, tolk_pdu *req)
{
    if (!req)
        return BRUMO_ERR_MALFORMED;
    clear_header(req);
    size_t value_written = 0;
    // An empty message is malformed before anything is read.
    if (!sp || len == 0)
        return parse_result(req, value_written, BRUMO_ERR_MALFORMED);

    const uint8_t *ep = sp + len;
    uint8_t letter = 0;
    const uint8_t *p = brumo_decode_byte(sp, ep, &letter);

    uint16_t marks = 0;
    while (p < ep) {
        uint8_t tag;
        uint16_t l;
        p = brumo_decode_tl(p, ep, &tag, &l);
        if (p > ep)
            break;
        uint32_t n = 0;
        switch (tag) {
        case BRUMO_TAG_TABLE:
            p = brumo_decode_string(p, ep, l, req->tblname, TOLK_NAME_SIZE);
            marks |= M_TBL;
            break;
        case BRUMO_TAG_FIELD:
            p = brumo_decode_string(p, ep, l, req->fldname, TOLK_NAME_SIZE);
            marks |= M_FLD;
            break;
        case BRUMO_TAG_CORRELATOR:
            p = brumo_decode_uint(p, ep, l, &n);
            req->correlator = n;
            break;
        case BRUMO_TAG_INDEX:
            p = brumo_decode_uint(p, ep, l, &n);
            req->index = static_cast<int32_t>(n);
            break;
        case BRUMO_TAG_FIELD_INDEX:
            p = brumo_decode_uint(p, ep, l, &n);
            req->fldindex = static_cast<uint8_t>(n);
            marks |= M_FLDIX;
            break;
        case BRUMO_TAG_RESP_CODE:
            p = brumo_decode_uint(p, ep, l, &n);
            req->resp_code = static_cast<uint8_t>(n);
            marks |= M_RESP;
            break;
        case BRUMO_TAG_TYPE:
            p = brumo_decode_uint(p, ep, l, &n);
            req->type = static_cast<uint16_t>(n);
            marks |= M_TYP;
            break;
        case BRUMO_TAG_MAXLEN:
            p = brumo_decode_uint(p, ep, l, &n);
            req->value_len = static_cast<uint16_t>(n);
            marks |= M_MAXLEN;
            break;
        case BRUMO_TAG_SUBSCRIBE:
            p = brumo_decode_uint(p, ep, l, &n);
            req->onoff = static_cast<uint8_t>(n);
            marks |= M_SUB;
            break;
        case BRUMO_TAG_LOCK:
            p = brumo_decode_uint(p, ep, l, &n);
            req->onoff = static_cast<uint8_t>(n);
            marks |= M_LOCK;
            break;
        case BRUMO_TAG_VALUE: {
            // Refused on its header alone, before the bytes are looked at.
            if (l > TOLK_VALUE_SIZE)
                return parse_result(req, value_written, BRUMO_ERR_VALUE_LEN);
            size_t avail = static_cast<size_t>(ep - p);
            size_t copied = l < avail ? l : avail;
            p = brumo_decode_multi(p, ep, l, req->value);
            if (copied > value_written)
                value_written = copied;
            req->value_len = l;
            marks |= M_VAL;
            break;
        }
        default:
            // Compared with what is left rather than added first: up to
            // 65535 past a short packet is no valid position, and on a
            // 32-bit address space it may wrap below the end.
            if (l > static_cast<size_t>(ep - p))
                p = ep + 1;
            else
                p += l;
            break;
        }
    }
    if (p > ep)
        return parse_result(req, value_written, BRUMO_ERR_MALFORMED);

    uint32_t type = kLetterType.type[letter];
    if (type == kTypeCount)
        return parse_result(req, value_written, BRUMO_ERR_TYPE);
    req->req = static_cast<tolk_pdu_type>(type);
    return parse_result(req, value_written, accepted(type, marks, req->resp_code) ? 0 : BRUMO_ERR_LAYOUT);
}
