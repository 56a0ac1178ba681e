/* SPDX-License-Identifier: MIT */
/*
 * The message transport's sends with a deadline and its receives without a
 * wait, one packet or a batch per system call, for the engine and the
 * request path. Hidden, and not installed.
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

/* Batches: several packets per system call (recvmmsg, sendmmsg), for
 * pipelined work. */

/* Packets one batch receive takes at most. */
#define QX_RX_BATCH 8

/* A connection's receive area: room for QX_RX_BATCH packets of up to
 * TOLK_MAX_PACKET bytes each, and which of them have been handed out.
 * Allocated once per connection. The small packets that make up nearly all
 * traffic land together in one page; the room for longer ones is only
 * reserved, and takes memory only where a long packet has been. */
typedef struct qx_rx_batch qx_rx_batch;

/* A new, empty area, or null when memory is short. */
QX_HIDDEN qx_rx_batch *qx_rx_batch_new(void);
/* Frees b (null: nothing); the packets it still held are dropped. */
QX_HIDDEN void qx_rx_batch_free(qx_rx_batch *b);

/* Takes up to QX_RX_BATCH packets that are already waiting on fd, without
 * waiting, with one system call, in place of whatever b held. The number of
 * packets b now holds; 0: none was waiting. A receive that failed counts
 * as one packet, whose result is -1 with the failure in errno. Past the end
 * of the connection every packet reads as of no bytes. */
QX_HIDDEN int qx_rx_batch_take(int fd, qx_rx_batch *b);

/* Packet i (0 up to the count of the last take) as received: the number of
 * bytes delivered, and whether the socket cut it (it was longer than
 * TOLK_MAX_PACKET: the first TOLK_MAX_PACKET bytes were delivered and the
 * rest dropped). */
QX_HIDDEN uint32_t qx_rx_batch_len(const qx_rx_batch *b, int i);
QX_HIDDEN int qx_rx_batch_cut(const qx_rx_batch *b, int i);

/* Parses packet i into pdu: 1 parsed, 0 it did not parse (a cut packet's
 * delivered bytes are parsed as they are), -1 the connection ended or
 * failed there (a packet of no bytes reads the same). Packet by packet
 * these are the results qx_rx_pdu_nowait gives, in the same order. */
QX_HIDDEN int qx_rx_batch_parse(const qx_rx_batch *b, int i, tolk_pdu *pdu);

/* qx_rx_pdu_nowait through b: hands out the next packet b holds, or takes
 * a new batch when it holds none. The same results, call for call, as
 * qx_rx_pdu_nowait on the same socket, QX_RX_EMPTY included; a caller that
 * stops early keeps the rest in b for its next call, so b belongs to one
 * connection and one receiver at a time. */
QX_HIDDEN int qx_rx_pdu_next(int fd, qx_rx_batch *b, tolk_pdu *pdu);

/* Packets b has received and not handed out yet. While there are, the
 * socket may poll as not readable with messages still to take: look here
 * before a wait. */
QX_HIDDEN int qx_rx_batch_held(const qx_rx_batch *b);

/* Forgets what b holds, so that b can serve a new connection. */
QX_HIDDEN void qx_rx_batch_drop(qx_rx_batch *b);

/* One encoded message to send: len bytes at bytes. */
typedef struct qx_tx_packet {
    const uint8_t *bytes;
    uint32_t len;
} qx_tx_packet;

/* Messages one batch send passes to the system at most. */
#define QX_TX_BATCH 16

/* Sends pkts[0 .. count) in order, one packet each, with one system call,
 * without waiting, and never raises SIGPIPE. At most QX_TX_BATCH go per
 * call. Returns 0 with *sent the number that went from the first on: all of
 * them, or fewer when the socket filled or the next one failed, the rest
 * staying with the caller (sending it again says which). Otherwise nothing
 * went (*sent 0) and the result is EAGAIN when the socket has no room, or
 * the errno value of a failure, logged as the single send logs it (EPIPE
 * when the peer has gone). EINVAL, unlogged, for a first message of no
 * bytes or longer than TOLK_MAX_PACKET; such a later one ends the batch
 * before it. */
QX_HIDDEN int qx_send_packets_nowait(int fd, const qx_tx_packet *pkts, unsigned count, unsigned *sent);

#ifdef __cplusplus
}
#endif

#endif
