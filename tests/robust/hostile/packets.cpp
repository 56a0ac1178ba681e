// SPDX-License-Identifier: MIT
#include "packets.h"

#include <stdint.h>

#include <algorithm>

#include "brumoidefs.h"

namespace qxhostile
{

namespace
{

void put_name(char *dst, const Bytes &b)
{
    size_t n = std::min<size_t>(b.size(), TOLK_NAME_SIZE - 1);
    std::copy_n(b.begin(), n, dst);
    dst[n] = '\0';
}

void put_value(tolk_pdu &p, const Bytes &v)
{
    std::copy(v.begin(), v.end(), p.value);
    p.value_len = uint16_t(v.size());
}

uint8_t pick_code(Input &in)
{
    uint8_t c = in.byte() % 16;
    if (c < 10)
        return BRUMO_RESP_CODE_OK;
    if (c < 15)
        return uint8_t(c - 9);
    return uint8_t(6 + in.byte() % 250);
}

// A get's value length: mostly one that fits, else one too long, none, any
// small one or the most a packet holds.
uint32_t get_value_len(Input &in, const CallRec &r, bool valid)
{
    uint8_t how = valid ? 0 : in.byte() % 8;
    if (how < 4)
        return r.kind == GET_STR ? in.byte() % (r.buflen + 1) : r.buflen;
    if (how == 4)
        return r.buflen + 1;
    if (how == 5)
        return 0;
    if (how == 6)
        return in.byte() % 64;
    return TOLK_VALUE_SIZE;
}

void fill_get(Input &in, const CallRec &r, bool valid, tolk_pdu &p)
{
    p.type = uint16_t(valid || in.byte() % 4 ? r.exptype : in.byte() % 12);
    put_value(p, in.bytes(get_value_len(in, r, valid)));
}

void fill_info(Input &in, tolk_pdu &p)
{
    p.type = uint16_t(in.byte() % 11);
    uint8_t how = in.byte() % 4;
    uint32_t len = how == 0   ? in.byte() % 20
                   : how == 1 ? kXtraLen
                   : how == 2 ? TOLK_VALUE_SIZE
                              : in.u32() & 0xFFFF;
    // Only an enum's length travels as value bytes.
    if (p.type == QX_enum_TYPE && len > TOLK_VALUE_SIZE)
        len = TOLK_VALUE_SIZE;
    p.value_len = uint16_t(len);
    if (p.type == QX_enum_TYPE) {
        Bytes v = in.bytes(len);
        std::copy(v.begin(), v.end(), p.value);
    }
    uint8_t nl = in.byte() % 4;
    put_name(p.fldname, in.bytes(nl == 0 ? 0 : nl == 1 ? 5 : nl == 2 ? 63 : 70));
}

// A notification's table or field name; any length, no NUL.
Bytes notification_name(Input &in)
{
    uint8_t how = in.byte() % 6;
    size_t len = how == 0   ? 0
                 : how == 1 ? 1
                 : how == 2 ? 63
                 : how == 3 ? 64
                 : how == 4 ? 200
                            : in.byte() % 20;
    Bytes n = in.bytes(len);
    for (uint8_t &c : n)
        if (c == 0)
            c = '0'; // a NUL would end the text early on both sides alike
    return n;
}

void put_item(Bytes &b, char tag, const Bytes &v)
{
    b.push_back(uint8_t(tag));
    b.push_back(uint8_t(v.size() >> 8));
    b.push_back(uint8_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

} // namespace

Bytes encode(const tolk_pdu &p)
{
    Bytes b(TOLK_MAX_PACKET);
    int n = brumo_encode_pdu(b.data(), uint32_t(b.size()), &p);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

tolk_pdu make_answer(Input &in, const CallRec &r, uint32_t corr, bool valid)
{
    tolk_pdu p{};
    p.req = response_of(r.kind);
    p.correlator = corr;
    put_name(p.tblname, Bytes(r.table.begin(), r.table.end()));
    p.fldname[0] = 'f';
    p.resp_code = valid ? 0 : pick_code(in);
    if (is_get(r.kind))
        fill_get(in, r, valid, p);
    else if (r.kind == INFO || r.kind == INFO_IDX)
        fill_info(in, p);
    else if (r.kind == SET_STR || r.kind == SET_U32)
        put_value(p, in.bytes(in.byte() % 8));
    return p;
}

void mutate(Input &in, Bytes &b)
{
    int rounds = 1 + in.byte() % 3;
    for (int i = 0; i < rounds; ++i) {
        uint8_t op = in.byte() % 6;
        size_t at = b.empty() ? 0 : in.u32() % b.size();
        switch (op) {
        case 0: // flip bits
            if (!b.empty())
                b[at] ^= uint8_t(1 + in.byte() % 255);
            break;
        case 1: // cut short (never to nothing: that would end the session)
            b.resize(std::max<size_t>(1, at));
            break;
        case 2: { // an item of any tag and length claim, its value as far as the input goes
            Bytes v = in.bytes(in.byte() % 12);
            uint16_t claim = uint16_t(in.byte() % 3 == 0 ? in.u32() : v.size());
            b.push_back(in.byte());
            b.push_back(uint8_t(claim >> 8));
            b.push_back(uint8_t(claim));
            b.insert(b.end(), v.begin(), v.end());
            break;
        }
        case 3: { // another type letter
            static const char letters[] = "IiGgSsRrLlNZ";
            if (!b.empty())
                b[0] = uint8_t(letters[in.byte() % 12]);
            break;
        }
        case 4: // repeat the message's own items
            if (b.size() > 1)
                b.insert(b.end(), b.begin() + 1, b.end());
            break;
        default: // overwrite a run with input bytes
            for (size_t j = at; j < b.size() && j < at + 4; ++j)
                b[j] = in.byte();
            break;
        }
    }
}

Bytes make_notification(Input &in)
{
    static const int32_t indexes[] = {INT32_MIN, -1, 0, 1, 63, 64, INT32_MAX};
    Bytes t = notification_name(in);
    int32_t index = in.byte() % 2 ? indexes[in.byte() % 7] : int32_t(in.u32());
    Bytes f = notification_name(in);
    // Written by hand: the encoder would refuse the names of 64 and more.
    Bytes b{'N'};
    put_item(b, 'T', t);
    if (index != 0)
        put_item(b, 'X',
                 {uint8_t(uint32_t(index) >> 24), uint8_t(uint32_t(index) >> 16),
                  uint8_t(uint32_t(index) >> 8), uint8_t(index)});
    if (in.byte() % 8 != 0)
        put_item(b, 'F', f);
    return b;
}

Bytes make_stray_answer(Input &in, const std::map<uint32_t, CallRec *> &by_corr)
{
    tolk_pdu p{};
    static const tolk_pdu_type types[] = {TOLK_INFO_RESP, TOLK_GET_RESP, TOLK_SET_RESP, TOLK_REG_RESP,
                                          TOLK_LOCK_RESP, TOLK_GET,      TOLK_SET,      TOLK_INFO};
    p.req = types[in.byte() % 8];
    uint32_t corr = in.u32() | 1;
    if (in.byte() % 2 && !by_corr.empty()) {
        // A correlator whose call was answered already.
        for (auto &kv : by_corr)
            if (kv.second->completed && in.byte() % 2)
                corr = kv.first;
    }
    p.correlator = corr;
    p.tblname[0] = 't';
    p.fldname[0] = 'f';
    p.type = QX_uint32_TYPE;
    p.value_len = 4;
    Bytes b = encode(p);
    if (in.byte() % 2)
        mutate(in, b);
    return b;
}

} // namespace qxhostile
