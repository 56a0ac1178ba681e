/* SPDX-License-Identifier: MIT */
/*
 * The message transport's sends with a deadline and its receive without a
 * wait, for the engine and the request path. Hidden, and not installed.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXPDU_H
#define QXLIB_QXPDU_H

#include <stdint.h>

#include "qxlib/qx_export.h"
#include "qxlib/qx_pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A send with a deadline, encoding into a packet buffer on the stack: the
 * library's own requests go through qx_send_pdu_buf_until below; this one
 * serves the tests of the deadline. Waits until fd can take the message,
 * but not past deadline (a qx_nowms reading), and never raises SIGPIPE. 0,
 * ETIMEDOUT when the deadline passed first, or an errno value. */
QX_HIDDEN int qx_send_pdu_until(int fd, const tolk_pdu *pdu, uint32_t deadline);

/* qx_send_pdu_until, encoding into the caller's buf (bufsize bytes)
 * instead of a packet buffer on the stack. EINVAL also when the message
 * does not fit. before_wait (null: none) runs once, with up, before the
 * send first waits for room: the caller can see to it that the peer's
 * answers are read meanwhile, since a peer that cannot send may stop
 * reading. */
QX_HIDDEN int qx_send_pdu_buf_until(int fd, const tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize,
                                    uint32_t deadline, void (*before_wait)(void *up), void *up);

/* One non-blocking send of len encoded bytes, never raising SIGPIPE. 0,
 * EAGAIN when the socket has no room (nothing sent), or the errno value of
 * a failure (logged as a failed send is). */
QX_HIDDEN int qx_send_bytes_nowait(int fd, const uint8_t *bytes, uint32_t len);
/* Encodes pdu into buf (bufsize bytes): the length, or 0 when the encoder
 * refuses the record or it does not fit. */
QX_HIDDEN uint32_t qx_encode_request(const tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize);
/* The engine's receive, which drains a burst of packets with
 * one wait of its own. Takes one packet that is already waiting, without
 * waiting, into buf (bufsize bytes, TOLK_MAX_PACKET so that no message is
 * cut short), and parses it into pdu. Results as for qx_rx_pdu, and
 * QX_RX_EMPTY when no packet is waiting. */
QX_HIDDEN int qx_rx_pdu_nowait(int fd, tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize);
#define QX_RX_EMPTY 2

#ifdef __cplusplus
}
#endif

#endif
