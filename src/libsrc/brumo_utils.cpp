// SPDX-License-Identifier: MIT
// Tag-length-value primitives of the wire format.
//
// Every routine follows the position convention of brumoidefs.h: it returns
// the position after what it wrote or read, or the overflow position ep + 1
// once a byte at or beyond ep would have been touched. The byte-run routines
// copy with memcpy over the bytes that are available, which gives exactly
// the results of a byte-by-byte loop (the bytes before ep are written, the
// rest is left alone, the result is ep + 1) in one call.
#include <cstddef>
#include <cstring>

#include "brumoidefs.h"

namespace
{

// Bytes left before ep; negative at the overflow position.
inline ptrdiff_t left(const uint8_t *sp, const uint8_t *ep)
{
    return ep - sp;
}

uint8_t *encode_multi(uint8_t *sp, uint8_t *ep, uint16_t dl, const uint8_t *ptr)
{
    // Zero bytes touch nothing, not even at the end: the position stays.
    if (dl == 0)
        return sp;
    if (sp >= ep)
        return ep + 1;
    size_t room = static_cast<size_t>(ep - sp);
    if (dl <= room) {
        memcpy(sp, ptr, dl);
        return sp + dl;
    }
    memcpy(sp, ptr, room);
    return ep + 1;
}

uint8_t *encode_word(uint8_t *sp, uint8_t *ep, uint16_t w)
{
    sp = brumo_encode_byte(sp, ep, static_cast<uint8_t>(w >> 8));
    return brumo_encode_byte(sp, ep, static_cast<uint8_t>(w));
}

const uint8_t *decode_word(const uint8_t *sp, const uint8_t *ep, uint16_t *wp)
{
    uint8_t b[2] = {0, 0};
    sp = brumo_decode_multi(sp, ep, sizeof b, b);
    *wp = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return sp;
}

} // namespace

extern "C" {

uint8_t *brumo_encode_byte(uint8_t *sp, uint8_t *ep, uint8_t b)
{
    if (sp < ep) {
        *sp = b;
        return sp + 1;
    }
    return ep + 1;
}

uint8_t *brumo_encode_tlv(uint8_t *sp, uint8_t *ep, uint8_t tag, uint16_t len, const uint8_t *v)
{
    if (left(sp, ep) >= 3 + static_cast<ptrdiff_t>(len)) {
        sp[0] = tag;
        sp[1] = static_cast<uint8_t>(len >> 8);
        sp[2] = static_cast<uint8_t>(len);
        if (len)
            memcpy(sp + 3, v, len);
        return sp + 3 + len;
    }
    // Short of room: no early exit, the later calls keep the overflow
    // position and write nothing, so the item is cut exactly at ep.
    sp = brumo_encode_byte(sp, ep, tag);
    sp = encode_word(sp, ep, len);
    return encode_multi(sp, ep, len, v);
}

uint8_t *brumo_encode_string(uint8_t *sp, uint8_t *ep, uint8_t tag, const char *v)
{
    // The wire length is 16 bits; a longer text is cut to the low 16 bits of
    // its length, as the length field itself would be.
    uint16_t len = static_cast<uint16_t>(strlen(v));
    return brumo_encode_tlv(sp, ep, tag, len, reinterpret_cast<const uint8_t *>(v));
}

uint8_t *brumo_encode_uint(uint8_t *sp, uint8_t *ep, uint8_t tag, uint32_t v)
{
    uint8_t b[4];
    if (v >= 0x10000u) {
        b[0] = static_cast<uint8_t>(v >> 24);
        b[1] = static_cast<uint8_t>(v >> 16);
        b[2] = static_cast<uint8_t>(v >> 8);
        b[3] = static_cast<uint8_t>(v);
        return brumo_encode_tlv(sp, ep, tag, 4, b);
    }
    if (v <= 0xFFu) {
        b[0] = static_cast<uint8_t>(v);
        return brumo_encode_tlv(sp, ep, tag, 1, b);
    }
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
    return brumo_encode_tlv(sp, ep, tag, 2, b);
}

const uint8_t *brumo_decode_byte(const uint8_t *sp, const uint8_t *ep, uint8_t *bp)
{
    if (sp < ep) {
        *bp = *sp;
        return sp + 1;
    }
    return ep + 1;
}

const uint8_t *brumo_decode_multi(const uint8_t *sp, const uint8_t *ep, uint16_t dl, uint8_t *dp)
{
    if (dl == 0)
        return sp;
    if (sp >= ep)
        return ep + 1;
    size_t avail = static_cast<size_t>(ep - sp);
    if (dl <= avail) {
        memcpy(dp, sp, dl);
        return sp + dl;
    }
    // Input ends inside the run: the bytes present are taken, the rest of
    // dp keeps what it held.
    memcpy(dp, sp, avail);
    return ep + 1;
}

const uint8_t *brumo_decode_tl(const uint8_t *sp, const uint8_t *ep, uint8_t *tagp, uint16_t *lp)
{
    if (left(sp, ep) >= 3) {
        *tagp = sp[0];
        *lp = static_cast<uint16_t>(sp[1] << 8 | sp[2]);
        return sp + 3;
    }
    sp = brumo_decode_byte(sp, ep, tagp);
    return decode_word(sp, ep, lp);
}

const uint8_t *brumo_decode_string(const uint8_t *sp, const uint8_t *ep, uint16_t len, char *buf, int maxlen)
{
    // Refused before anything else, so a string that cannot take its NUL
    // never touches buf, whatever the position.
    if (static_cast<int>(len) >= maxlen)
        return ep + 1;
    sp = brumo_decode_multi(sp, ep, len, reinterpret_cast<uint8_t *>(buf));
    buf[len] = '\0';
    return sp;
}

const uint8_t *brumo_decode_uint(const uint8_t *sp, const uint8_t *ep, uint16_t len, uint32_t *v)
{
    if (len > 4)
        return ep + 1;
    // Stops at ep instead of overflowing: a number cut short by the end of
    // the input takes the bytes that are there.
    uint32_t value = 0;
    for (uint16_t i = 0; i < len && sp < ep; i++)
        value = value << 8 | *sp++;
    *v = value;
    return sp;
}

} // extern "C"
