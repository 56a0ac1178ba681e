/* SPDX-License-Identifier: MIT */
/*
 * The one table of how many bytes a value of each fixed-size type takes on
 * the wire, for the library and the tools alike. A header of its own, not
 * installed: the tools build against the source tree.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXVALUE_SIZE_H
#define QXLIB_QXVALUE_SIZE_H

#include <stdint.h>

#include "qxlib/qxapi.h"

/* Bytes of a value of type (a qx_types code) as it travels; 0 for the three
 * text types, whose values take their own length, and for any number that
 * names no type. Takes the plain number, not the enumeration: a code read
 * from the wire or from a caller's record may be anything. */
static inline uint32_t qx_value_size(int32_t type)
{
    switch (type) {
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
    case QX_asciistring_TYPE:
    case QX_string_TYPE:
    case QX_enum_TYPE:
        return 0;
    }
    return 0;
}

#endif
