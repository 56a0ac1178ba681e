// SPDX-License-Identifier: MIT
// Whole messages over a connected sequenced-packet socket: one encoded
// tolk_pdu per packet, no framing of our own.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "brumoidefs.h"
#include "qxapi_internal.h"
#include "qxlog.h"
#include "qxpdu.h"

namespace
{

// Longest wait that a signed 32-bit clock difference (and poll's int
// time-out) can express.
constexpr uint32_t kMaxWaitMs = 0x7fffffff;

// qx_receive's result when the time ran out; any other negative result is
// a failed receive.
constexpr ssize_t kRxTimedOut = -2;

// Waits up to tmo ms (0: kMaxWaitMs) for one packet and receives it into
// buf. The number of bytes (0: the peer closed), -1 on failure, or
// kRxTimedOut.
ssize_t qx_receive(int fd, uint32_t tmo, uint8_t *buf, size_t bufsize)
{
    if (tmo == 0 || tmo > kMaxWaitMs)
        tmo = kMaxWaitMs;
    uint32_t deadline = qx_nowms() + tmo;
    int32_t remaining = static_cast<int32_t>(deadline - qx_nowms());

    // Try first: a packet already queued costs one recv and no poll.
    ssize_t n = recv(fd, buf, bufsize, MSG_DONTWAIT);
    while (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            return -1;
        // A signal or an empty queue with no time left is a time-out, not a
        // lost connection.
        if (remaining <= 0)
            return kRxTimedOut;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(remaining)) == 0)
            return kRxTimedOut;
        // Whatever poll said (readable, hang-up, error, EINTR), the receive
        // decides.
        n = recv(fd, buf, bufsize, MSG_DONTWAIT);
        remaining = static_cast<int32_t>(deadline - qx_nowms());
    }
    return n;
}

// One received packet of n bytes (recv's result) into pdu: 1 parsed, 0 it
// did not parse (it is consumed all the same), -1 the receive failed or the
// peer closed (zero bytes; a zero-length packet looks the same).
int parse_received(const uint8_t *buf, ssize_t n, tolk_pdu *pdu)
{
    if (n <= 0)
        return -1;
    return brumo_parse_pdu(buf, static_cast<uint32_t>(n), pdu) == 0 ? 1 : 0;
}

// Encodes pdu into buf; the message length, or 0 when the encoder refuses
// the record.
int encode(const tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize)
{
    if (!pdu)
        return 0;
    int len = brumo_encode_pdu(buf, bufsize, pdu);
    return len > 0 ? len : 0;
}

// Reports a failed send. n is send()'s result: a packet written short
// (impossible on a sequenced-packet socket, possible on a wrongly typed
// descriptor) leaves errno stale and must still come out as a failure.
int send_failed(ssize_t n)
{
    int err = n < 0 ? errno : EIO;
    if (err == 0)
        err = EIO;
    char text[128];
    qx_log(QX_LOG_ERR, "Failed to send tolk pkt:%s", strerror_r(err, text, sizeof text));
    return err;
}

} // namespace

int qx_send_pdu(int fd, const tolk_pdu *pdu)
{
    uint8_t buf[TOLK_MAX_PACKET];
    int len = encode(pdu, buf, sizeof buf);
    // A record the encoder refuses could never be answered: fail the caller
    // now rather than leave it waiting for its time limit.
    if (len == 0)
        return EINVAL;

    ssize_t n = send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n == len)
        return 0;
    return send_failed(n);
}

int qx_send_bytes_nowait(int fd, const uint8_t *bytes, uint32_t len)
{
    for (;;) {
        ssize_t n = send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(len))
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return EAGAIN;
        return send_failed(n);
    }
}

uint32_t qx_encode_request(const tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize)
{
    return static_cast<uint32_t>(encode(pdu, buf, bufsize));
}

int qx_send_pdu_until(int fd, const tolk_pdu *pdu, uint32_t deadline)
{
    uint8_t buf[TOLK_MAX_PACKET];
    return qx_send_pdu_buf_until(fd, pdu, buf, sizeof buf, deadline, nullptr, nullptr);
}

int qx_send_pdu_buf_until(int fd, const tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize, uint32_t deadline,
                          void (*before_wait)(void *up), void *up)
{
    int len = encode(pdu, buf, bufsize);
    if (len == 0)
        return EINVAL;

    // Non-blocking sends and a poll bounded by the deadline instead of
    // SO_SNDTIMEO, which would make a signal end a blocked send with EINTR.
    for (;;) {
        ssize_t n = send(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == len)
            return 0;
        if (n >= 0 || (errno != EAGAIN && errno != EINTR))
            return send_failed(n);
        if (errno == EINTR)
            continue;

        int32_t left = static_cast<int32_t>(deadline - qx_nowms());
        if (left <= 0)
            return ETIMEDOUT;
        if (before_wait != nullptr) {
            before_wait(up);
            before_wait = nullptr;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return send_failed(-1);
    }
}

int qx_rx_pdu(int fd, tolk_pdu *pdu, uint32_t tmo)
{
    if (!pdu) {
        errno = EINVAL;
        return -1;
    }
    uint8_t buf[TOLK_MAX_PACKET];
    ssize_t n = qx_receive(fd, tmo, buf, sizeof buf);
    if (n == kRxTimedOut)
        return 0;
    return parse_received(buf, n, pdu);
}

int qx_rx_pdu_nowait(int fd, tolk_pdu *pdu, uint8_t *buf, uint32_t bufsize)
{
    ssize_t n;
    do {
        n = recv(fd, buf, bufsize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return QX_RX_EMPTY;
    return parse_received(buf, n, pdu);
}
