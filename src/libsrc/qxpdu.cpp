// SPDX-License-Identifier: MIT
// Whole messages over a connected sequenced-packet socket: one encoded
// tolk_pdu per packet, no framing of our own; one packet per system call,
// or a batch of them.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

// ---- Batches ----------------------------------------------------------------
//
// The receive area. Each packet slot has the full TOLK_MAX_PACKET bytes of
// room, since the parser accepts a message padded with items it skips up to
// that length and a batch must give the same results as one receive per
// packet. Most packets are far smaller, so a slot is received in two
// pieces: a head of kHeadBytes in a page shared by all slots, then the
// slot's own tail room in a reserved mapping that only a longer packet
// touches. Small traffic keeps one page resident, not one per slot. A
// longer packet is made whole in its tail room by copying its head in
// front of the tail (kHeadBytes are left free there for it).

namespace
{

constexpr uint32_t kHeadBytes = 512;
constexpr size_t kHeadArea = QX_RX_BATCH * kHeadBytes;
static_assert(kHeadArea == 4096, "the heads of all slots fill one page");
constexpr size_t kAreaBytes = kHeadArea + size_t{QX_RX_BATCH} * TOLK_MAX_PACKET;

// What a take left in a slot.
struct rx_slot {
    const uint8_t *bytes;
    uint32_t len;
    bool cut;
    int failed; // the errno value of a failed receive, or 0
};

} // namespace

struct qx_rx_batch {
    uint8_t *area; // kAreaBytes: the heads, then the slots' tail room
    int count;     // packets of the last take
    int next;      // the next of them to hand out
    struct mmsghdr msgs[QX_RX_BATCH];
    struct iovec iov[QX_RX_BATCH][2];
    rx_slot slot[QX_RX_BATCH];
};

namespace
{

uint8_t *head_of(qx_rx_batch *b, int i)
{
    return b->area + static_cast<size_t>(i) * kHeadBytes;
}

uint8_t *room_of(qx_rx_batch *b, int i)
{
    return b->area + kHeadArea + static_cast<size_t>(i) * TOLK_MAX_PACKET;
}

// recvmmsg writes back the lengths and flags, and the message headers may
// hold what the kernel left there: set them up anew for every take.
void arm(qx_rx_batch *b)
{
    for (int i = 0; i < QX_RX_BATCH; ++i) {
        b->iov[i][0] = {head_of(b, i), kHeadBytes};
        b->iov[i][1] = {room_of(b, i) + kHeadBytes, TOLK_MAX_PACKET - kHeadBytes};
        struct msghdr &h = b->msgs[i].msg_hdr;
        memset(&h, 0, sizeof h);
        h.msg_iov = b->iov[i];
        h.msg_iovlen = 2;
        b->msgs[i].msg_len = 0;
    }
}

bool valid_index(const qx_rx_batch *b, int i)
{
    return b != nullptr && i >= 0 && i < b->count;
}

} // namespace

qx_rx_batch *qx_rx_batch_new(void)
{
    auto *b = static_cast<qx_rx_batch *>(calloc(1, sizeof(qx_rx_batch)));
    if (b == nullptr)
        return nullptr;
    // A mapping of its own rather than the heap: the pages a slot's tail
    // room never uses are never backed, and freeing returns all of it.
    void *area = mmap(nullptr, kAreaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        free(b);
        return nullptr;
    }
    b->area = static_cast<uint8_t *>(area);
    return b;
}

void qx_rx_batch_free(qx_rx_batch *b)
{
    if (b == nullptr)
        return;
    munmap(b->area, kAreaBytes);
    free(b);
}

int qx_rx_batch_take(int fd, qx_rx_batch *b)
{
    if (b == nullptr)
        return 0;
    b->count = b->next = 0;
    arm(b);
    int n;
    do {
        n = recvmmsg(fd, b->msgs, QX_RX_BATCH, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        b->slot[0] = {nullptr, 0, false, errno != 0 ? errno : EIO};
        b->count = 1;
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        uint32_t len = b->msgs[i].msg_len;
        const uint8_t *bytes = head_of(b, i);
        if (len > kHeadBytes) {
            memcpy(room_of(b, i), bytes, kHeadBytes);
            bytes = room_of(b, i);
        }
        b->slot[i] = {bytes, len, (b->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, 0};
    }
    b->count = n;
    return n;
}

uint32_t qx_rx_batch_len(const qx_rx_batch *b, int i)
{
    return valid_index(b, i) ? b->slot[i].len : 0;
}

int qx_rx_batch_cut(const qx_rx_batch *b, int i)
{
    return valid_index(b, i) && b->slot[i].cut ? 1 : 0;
}

int qx_rx_batch_parse(const qx_rx_batch *b, int i, tolk_pdu *pdu)
{
    if (!valid_index(b, i))
        return -1;
    const rx_slot &s = b->slot[i];
    if (s.failed != 0) {
        errno = s.failed;
        return -1;
    }
    return parse_received(s.bytes, static_cast<ssize_t>(s.len), pdu);
}

int qx_rx_pdu_next(int fd, qx_rx_batch *b, tolk_pdu *pdu)
{
    if (b == nullptr)
        return -1;
    if (b->next >= b->count && qx_rx_batch_take(fd, b) == 0)
        return QX_RX_EMPTY;
    return qx_rx_batch_parse(b, b->next++, pdu);
}

int qx_rx_batch_held(const qx_rx_batch *b)
{
    return b != nullptr ? b->count - b->next : 0;
}

void qx_rx_batch_drop(qx_rx_batch *b)
{
    if (b != nullptr)
        b->count = b->next = 0;
}

int qx_send_packets_nowait(int fd, const qx_tx_packet *pkts, unsigned count, unsigned *sent)
{
    unsigned dummy;
    if (sent == nullptr)
        sent = &dummy;
    *sent = 0;
    if (count == 0)
        return 0;
    if (pkts == nullptr)
        return EINVAL;

    struct mmsghdr msgs[QX_TX_BATCH];
    struct iovec iov[QX_TX_BATCH];
    unsigned n = 0;
    // A packet of no bytes would read as the end of the connection.
    for (; n < count && n < QX_TX_BATCH; ++n) {
        const qx_tx_packet &p = pkts[n];
        if (p.bytes == nullptr || p.len == 0 || p.len > TOLK_MAX_PACKET)
            break;
        iov[n] = {const_cast<uint8_t *>(p.bytes), p.len};
        memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
    }
    if (n == 0)
        return EINVAL;

    int r;
    do {
        r = sendmmsg(fd, msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? EAGAIN : send_failed(r);
    // As with the single send: a packet written short only happens on a
    // descriptor of the wrong type, and counts as a failure there.
    for (int i = 0; i < r; ++i) {
        if (msgs[i].msg_len != pkts[i].len) {
            *sent = static_cast<unsigned>(i);
            return i > 0 ? 0 : send_failed(static_cast<ssize_t>(msgs[i].msg_len));
        }
    }
    *sent = static_cast<unsigned>(r);
    return 0;
}
