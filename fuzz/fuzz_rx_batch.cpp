// SPDX-License-Identifier: MIT
// Packets of arbitrary bytes and lengths read two ways: one receive per
// packet (qx_rx_pdu_nowait) and a batch at a time (qx_rx_pdu_next). Both
// must give the same results in the same order, with the same records.
//
// Input: a flags byte (bit 0: the peer closes after its packets; bit 1: it
// closes with a packet of this side's unread), then per packet a declared
// length (2 bytes, big-endian), a count k and k bytes: the packet is those
// bytes, cut or zero-filled to the declared length (zeros read as empty
// items, so short inputs make long packets, and past 32768 bytes cut ones).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxpdu.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) == 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

bool send_to(Pair &p, const std::vector<uint8_t> &pkt)
{
    return send(p.fd[1], pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(pkt.size());
}

void end_peer(Pair &p, uint8_t flags)
{
    if (flags & 2) {
        uint8_t byte = 'Z';
        check(send(p.fd[0], &byte, 1, MSG_NOSIGNAL) == 1);
    }
    if (flags & 3) {
        close(p.fd[1]);
        p.fd[1] = -1;
    }
}

uint8_t g_buf[TOLK_MAX_PACKET];
tolk_pdu g_one, g_many;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    static qx_rx_batch *batch = qx_rx_batch_new();
    check(batch != nullptr);
    Pair single, batched;
    const uint8_t flags = data[0];
    size_t at = 1, total = 0;
    // Well within the default send buffer, so that no send meets a full socket.
    for (int n = 0; n < 64 && at + 3 <= size; ++n) {
        size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        size_t k = data[at + 2];
        at += 3;
        k = k < size - at ? k : size - at;
        if (total + len > 128 * 1024)
            break;
        std::vector<uint8_t> pkt(data + at, data + at + k);
        at += k;
        pkt.resize(len, 0);
        total += len;
        check(send_to(single, pkt));
        check(send_to(batched, pkt));
    }
    end_peer(single, flags);
    end_peer(batched, flags);

    int ends = 0;
    for (int calls = 0; calls < 200 && ends < 3; ++calls) {
        int one = qx_rx_pdu_nowait(single.fd[0], &g_one, g_buf, sizeof g_buf);
        int many = qx_rx_pdu_next(batched.fd[0], batch, &g_many);
        check(one == many);
        if (one == QX_RX_EMPTY)
            break;
        if (one == 1)
            check(memcmp(&g_one, &g_many, sizeof g_one) == 0);
        if (one < 0)
            ++ends;
    }
    // What the area still holds belongs to this connection alone.
    while (qx_rx_batch_held(batch) > 0)
        qx_rx_pdu_next(batched.fd[0], batch, &g_many);
    return 0;
}
