/* SPDX-License-Identifier: MIT */
/*
 * The protocol message record shared by client and daemon: one flat record
 * for all eleven message types; each type uses a subset of the fields.
 * Numbers are held in host byte order; the codec writes them big-endian.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QX_PDU_H
#define QXLIB_QX_PDU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a name field, terminator included: names carry at most 63. */
#define TOLK_NAME_SIZE 64
/* Capacity of the value area. */
#define TOLK_VALUE_SIZE 4096
/* Largest packet either side sends or receives. */
#define TOLK_MAX_PACKET 32768

/* Message types; each response is its request plus one. */
typedef enum tolk_pdu_type {
    TOLK_INFO = 0,      /* 'I' field information request */
    TOLK_INFO_RESP = 1, /* 'i' */
    TOLK_GET = 2,       /* 'G' get a value */
    TOLK_GET_RESP = 3,  /* 'g' */
    TOLK_SET = 4,       /* 'S' set a value */
    TOLK_SET_RESP = 5,  /* 's' */
    TOLK_REG = 6,       /* 'R' notifications of a table on or off */
    TOLK_REG_RESP = 7,  /* 'r' */
    TOLK_LOCK = 8,      /* 'L' lock or unlock a table */
    TOLK_LOCK_RESP = 9, /* 'l' */
    TOLK_NTF = 10       /* 'N' change notification, unanswered */
} tolk_pdu_type;

/* Outcome carried in a response. Codes above 5 may appear on the wire. */
typedef enum brumo_resp_code {
    BRUMO_RESP_CODE_OK = 0,
    BRUMO_RESP_CODE_NOT_FOUND = 1,
    BRUMO_RESP_CODE_TOO_LONG = 2,
    BRUMO_RESP_CODE_ERROR = 3,
    BRUMO_RESP_CODE_WRONG_TYPE = 4,
    BRUMO_RESP_CODE_ENCODING = 5
} brumo_resp_code;

typedef struct tolk_pdu {
    tolk_pdu_type req;            /* message type */
    char tblname[TOLK_NAME_SIZE]; /* NUL-terminated table name */
    int32_t index;                /* row index; 0 is never sent */
    char fldname[TOLK_NAME_SIZE]; /* NUL-terminated field name; empty in a
                                     TOLK_INFO/TOLK_GET: use fldindex */
    uint32_t correlator;          /* echoed by the response */
    uint8_t fldindex;             /* field number */
    uint8_t resp_code;            /* a brumo_resp_code */
    uint16_t type;                /* a qx_types value */
    uint8_t onoff;                /* subscribe/lock on (non-zero) or off */
    uint16_t value_len;           /* bytes of value in use; in a
                                     TOLK_INFO_RESP the field's maximum length */
    uint8_t value[TOLK_VALUE_SIZE];
} tolk_pdu;

#ifdef __cplusplus
}
#endif

#endif
