/* SPDX-License-Identifier: MIT */
/*
 * Wire codec: tag-length-value primitives and the message encoder and
 * parser. Exported for the daemon side.
 *
 * Positions: every primitive takes the position sp and the end ep (one past
 * the last usable byte) and returns the position after what it wrote or
 * read. Running out of room or input yields the overflow position ep + 1,
 * which is only compared, never dereferenced; a primitive given the
 * overflow position returns it unchanged, so calls chain without tests and
 * only the final position is checked.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_BRUMOIDEFS_H
#define QXLIB_BRUMOIDEFS_H

#include <stdint.h>

#include "qxlib/qx_export.h"
#include "qxlib/qx_pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item tags. */
#define BRUMO_TAG_TABLE 'T'
#define BRUMO_TAG_FIELD 'F'
#define BRUMO_TAG_CORRELATOR 'C'
#define BRUMO_TAG_INDEX 'X'
#define BRUMO_TAG_FIELD_INDEX 'x'
#define BRUMO_TAG_RESP_CODE 'R'
#define BRUMO_TAG_TYPE 'Y'
#define BRUMO_TAG_MAXLEN 'L'
#define BRUMO_TAG_VALUE 'V'
#define BRUMO_TAG_SUBSCRIBE 'S'
#define BRUMO_TAG_LOCK 'W'

/* Results of brumo_encode_pdu / brumo_parse_pdu besides a length or 0.
 * BRUMO_ERR_LAYOUT: encode: no room, or a record it would read past;
 * parse: a required item missing or a forbidden one present. */
#define BRUMO_ERR_LAYOUT (-1)
#define BRUMO_ERR_VALUE_LEN (-3)  /* parse: a value item longer than 4096 bytes */
#define BRUMO_ERR_TYPE (-8)       /* unknown message type */
#define BRUMO_ERR_MALFORMED (-10) /* parse: empty, cut inside an item, or an item too long for its field */

QX_EXPORT uint8_t *brumo_encode_byte(uint8_t *sp, uint8_t *ep, uint8_t b);
/* tag, 16-bit big-endian len, then len bytes of v. */
QX_EXPORT uint8_t *brumo_encode_tlv(uint8_t *sp, uint8_t *ep, uint8_t tag, uint16_t len, const uint8_t *v);
/* A text item without its terminator. */
QX_EXPORT uint8_t *brumo_encode_string(uint8_t *sp, uint8_t *ep, uint8_t tag, const char *v);
/* A number item, big-endian in the narrowest of 1, 2 or 4 bytes. */
QX_EXPORT uint8_t *brumo_encode_uint(uint8_t *sp, uint8_t *ep, uint8_t tag, uint32_t v);

QX_EXPORT const uint8_t *brumo_decode_byte(const uint8_t *sp, const uint8_t *ep, uint8_t *bp);
/* Reads dl bytes; where the input ends the rest of dp keeps its contents
 * and the result is the overflow position. */
QX_EXPORT const uint8_t *brumo_decode_multi(const uint8_t *sp, const uint8_t *ep, uint16_t dl, uint8_t *dp);
/* Reads one item header: tag and length. */
QX_EXPORT const uint8_t *brumo_decode_tl(const uint8_t *sp, const uint8_t *ep, uint8_t *tagp, uint16_t *lp);
/* Copies len bytes and a terminator into buf; len >= maxlen gives the
 * overflow position at once. */
QX_EXPORT const uint8_t *brumo_decode_string(const uint8_t *sp, const uint8_t *ep, uint16_t len, char *buf,
                                             int maxlen);
/* Reads a number of 0 to 4 bytes; len > 4 gives the overflow position at
 * once. A number cut short by ep takes the bytes present and returns ep. */
QX_EXPORT const uint8_t *brumo_decode_uint(const uint8_t *sp, const uint8_t *ep, uint16_t len, uint32_t *v);

/* Encodes req into bp (bl bytes). Returns the message length; -1 when it
 * does not fit, and also (with nothing written) when a name that the type
 * writes has no NUL within its 64 bytes, when a value that the type writes
 * is longer than 4096 bytes (value_len counts as a value only where a value
 * item is written: in a TOLK_INFO_RESP only for QX_enum_TYPE), or when req
 * is null; -8 for an unknown message type, judged before the names and the
 * value. Only the fields that the type writes are read. */
QX_EXPORT int brumo_encode_pdu(uint8_t *bp, uint32_t bl, const tolk_pdu *req);

/* Parses one message of len bytes into req (cleared first). Returns 0 when
 * accepted, -1 when the type's required items are not as its layout asks,
 * -3 for a value item over 4096 bytes, -8 for an unknown type letter, -10
 * for a malformed message (also an empty or null one, and for a null req).
 * An item with an unknown tag is skipped when it ends within the message. */
QX_EXPORT int brumo_parse_pdu(const uint8_t *sp, uint32_t len, tolk_pdu *req);

#ifdef __cplusplus
}
#endif

#endif
