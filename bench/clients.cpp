// SPDX-License-Identifier: MIT
#include "clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brumoidefs.h"
#include "harness.h"
#include "procs.h"

namespace qxbench
{

namespace
{

// Builds requests and exchanges them with the daemon over a socket in three ways: one blocking
// call at a time, many callers sharing one connection through a receiving thread, and a load that
// keeps a window of requests open on several connections. A builder fills the record and notes the
// response type to expect. The two call methods stamp a correlator, encode, send and wait for the
// answer that matches both. The load encodes its requests once and pairs answers with send times
// by order alone.
void fill_names(tolk_pdu &p, const char *table, int index, const char *field)
{
    std::snprintf(p.tblname, sizeof p.tblname, "%s", table);
    std::snprintf(p.fldname, sizeof p.fldname, "%s", field);
    p.index = index;
}

// Copies a get's value as the library does: the value, then zeros.
void deliver(const tolk_pdu &resp, void *out, uint32_t outlen)
{
    // A 4-byte value read into an 8-byte buffer is followed by 4 zero bytes; into a 2-byte buffer
    // only its first 2 bytes go.
    uint32_t n = std::min<uint32_t>(resp.value_len, outlen);
    std::memcpy(out, resp.value, n);
    std::memset(static_cast<uint8_t *>(out) + n, 0, outlen - n);
}

} // namespace

Request get_request(const char *table, int index, const char *field)
{
    Request r;
    r.pdu.req = TOLK_GET;
    r.answer = TOLK_GET_RESP;
    fill_names(r.pdu, table, index, field);
    return r;
}

Request set_uint_request(const char *table, int index, const char *field, uint32_t v)
{
    Request r;
    r.pdu.req = TOLK_SET;
    r.answer = TOLK_SET_RESP;
    fill_names(r.pdu, table, index, field);
    r.pdu.type = 1; // QX_uint32_TYPE
    r.pdu.value_len = sizeof v;
    std::memcpy(r.pdu.value, &v, sizeof v);
    return r;
}

Request info_request(const char *table, int index, const char *field)
{
    Request r;
    r.pdu.req = TOLK_INFO;
    r.answer = TOLK_INFO_RESP;
    fill_names(r.pdu, table, index, field);
    return r;
}

PlainClient::PlainClient(const std::string &path) : fd_(connect_unix(path)) {}

PlainClient::~PlainClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// The buffers, the response record and next_ are members without a lock, so only one thread at a
// time may use a client.
bool PlainClient::call(Request &r, void *out, uint32_t outlen)
{
    r.pdu.correlator = next_;
    next_ += 2;
    int n = brumo_encode_pdu(tx_.data(), static_cast<uint32_t>(tx_.size()), &r.pdu);
    if (n <= 0 || send(fd_, tx_.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        return false;
    // Each recv is parsed as one whole record, so the socket must keep message boundaries. A
    // record of another type or correlator is dropped and the wait goes on; a closed socket or a
    // record that does not parse fails the call.
    for (;;) {
        ssize_t m = recv(fd_, rx_.data(), rx_.size(), 0);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0 || brumo_parse_pdu(rx_.data(), static_cast<uint32_t>(m), resp_.get()) != 0)
            return false;
        if (resp_->req == r.answer && resp_->correlator == r.pdu.correlator)
            break;
    }
    if (resp_->resp_code != 0)
        return false;
    if (out)
        deliver(*resp_, out, outlen);
    return true;
}

RxClient::RxClient(const std::string &path) : fd_(connect_unix(path))
{
    // The semaphores must exist before the thread starts, since receive() posts to them. Without a
    // connection there is no thread, and the destructor skips the shutdown and the join.
    for (Slot &s : slots_)
        sem_init(&s.done, 0, 0);
    if (fd_ >= 0)
        rx_ = std::thread([this] { receive(); });
}

RxClient::~RxClient()
{
    if (fd_ >= 0) {
        // The shutdown makes a blocked recv return, so that the join can finish. The descriptor is
        // closed only after that, and the semaphores outlive the thread that posts to them.
        shutdown(fd_, SHUT_RDWR);
        rx_.join();
        close(fd_);
    }
    for (Slot &s : slots_)
        sem_destroy(&s.done);
}

void RxClient::receive()
{
    std::vector<uint8_t> buf(TOLK_MAX_PACKET);
    auto pdu = std::make_unique<tolk_pdu>();
    for (;;) {
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (brumo_parse_pdu(buf.data(), static_cast<uint32_t>(n), pdu.get()) != 0)
            continue;
        uint32_t c = pdu->correlator;
        // The remainder gives back the caller's slot: correlator 67 belongs to slot 3, as 67 = 1 *
        // 64 + 3.
        Slot &s = slots_[c % max_callers];
        if (c == 0 || s.expect.load(std::memory_order_acquire) != c || pdu->req != s.answer)
            continue;
        s.expect.store(0, std::memory_order_relaxed);
        s.ok = pdu->resp_code == 0;
        if (s.ok && s.out)
            deliver(*pdu, s.out, s.outlen);
        sem_post(&s.done);
    }
    // The connection is gone: no caller may wait for ever.
    for (Slot &s : slots_) {
        // Only a slot with a call outstanding gets a post. A post to an idle slot would stay in
        // its semaphore and end that slot's next call too early.
        if (s.expect.exchange(0) != 0) {
            s.ok = false;
            sem_post(&s.done);
        }
    }
}

bool RxClient::call(int slot, Request &r, void *out, uint32_t outlen)
{
    Slot &s = slots_[slot];
    uint32_t c = seq_.fetch_add(1, std::memory_order_relaxed) * max_callers + static_cast<uint32_t>(slot);
    // Zero in expect means that no call is waiting, so it cannot serve as a correlator. For slot 0
    // the product wraps to 0 when seq_ reaches 2^26; the next number then gives 64.
    if (c == 0)
        c = seq_.fetch_add(1, std::memory_order_relaxed) * max_callers + static_cast<uint32_t>(slot);
    s.answer = r.answer;
    s.out = out;
    s.outlen = outlen;
    // Stored last and with release, so that a receiver that loads this correlator with acquire
    // also sees the type, buffer and length set above. It precedes the send because the answer may
    // arrive before send returns.
    s.expect.store(c, std::memory_order_release);
    r.pdu.correlator = c;
    uint8_t tx[TOLK_MAX_PACKET];
    int n = brumo_encode_pdu(tx, sizeof tx, &r.pdu);
    if (n <= 0 || send(fd_, tx, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        if (s.expect.exchange(0) != 0)
            return false;
        // The receiver has already taken the slot: take its post.
    }
    while (sem_wait(&s.done) != 0 && errno == EINTR) {
    }
    return s.ok;
}

// Each connection has its own thread, which writes only its own element of the vectors below. They
// are sized before the threads start and read after the join, so they need no lock. A request that
// cannot be encoded gives an all-zero result.
LoadResult pipelined_load(const std::string &path, int conns, int window, double seconds, const Request &r,
                          const Request *alternate)
{
    std::vector<uint8_t> a(TOLK_MAX_PACKET), b(TOLK_MAX_PACKET);
    int na = brumo_encode_pdu(a.data(), static_cast<uint32_t>(a.size()), &r.pdu);
    int nb = alternate ? brumo_encode_pdu(b.data(), static_cast<uint32_t>(b.size()), &alternate->pdu) : 0;
    if (na <= 0 || (alternate && nb <= 0))
        return {};

    std::atomic<int> phase{0}; // as in timed_calls
    std::atomic<int> ready{0};
    std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
    std::vector<uint64_t> failed(static_cast<size_t>(conns), 0);
    std::vector<uint64_t> answers(static_cast<size_t>(conns), 0);
    std::vector<uint64_t> in_window(static_cast<size_t>(conns), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> &mine = lat[static_cast<size_t>(i)];
            mine.reserve(1 << 15);
            uint64_t &got = answers[static_cast<size_t>(i)];
            int fd = connect_unix(path);
            // Counted before the check, or a failed connection would keep the main thread waiting
            // for ready.
            ready.fetch_add(1);
            if (fd < 0) {
                ++failed[static_cast<size_t>(i)];
                return;
            }
            while (phase.load(std::memory_order_acquire) == 0)
                std::this_thread::yield();
            // Send times, and whether the request went out inside the
            // measured window; answers come back in order.
            std::vector<std::pair<int64_t, bool>> sent(static_cast<size_t>(window));
            std::vector<uint8_t> rx(TOLK_MAX_PACKET);
            size_t head = 0, tail = 0;
            uint64_t k = 0;
            auto send_one = [&] {
                bool alt = alternate && (k++ & 1);
                const uint8_t *p = alt ? b.data() : a.data();
                size_t n = static_cast<size_t>(alt ? nb : na);
                // The vector is a ring. With a window of 4 the fifth send reuses entry 0, which is
                // free because that send follows the first answer.
                sent[tail % sent.size()] = {now_ns(), phase.load(std::memory_order_relaxed) == 2};
                ++tail;
                return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            };
            bool ok = true;
            for (int w = 0; w < window && ok; ++w)
                ok = send_one();
            while (ok && head < tail) {
                ssize_t m = recv(fd, rx.data(), rx.size(), 0);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0) {
                    ok = false;
                    break;
                }
                int64_t t = now_ns();
                ++got;
                int p = phase.load(std::memory_order_relaxed);
                // The rate counts answers that arrive in the window, even those to warm-up
                // requests, while the latencies below go by the time of sending.
                if (p == 2)
                    ++in_window[static_cast<size_t>(i)];
                // A request sent in the window counts however late its
                // answer: a stall at the window's end must not hide.
                const auto &s = sent[head % sent.size()];
                if (s.second)
                    mine.push_back(static_cast<double>(t - s.first));
                ++head;
                // Each answer releases one new request, which keeps the window full. In phase 3
                // nothing more is sent, and the loop ends once head reaches tail.
                if (p != 3)
                    ok = send_one();
            }
            // A connection adds at most one here, so failed counts broken connections and not lost
            // requests.
            if (!ok)
                ++failed[static_cast<size_t>(i)];
            close(fd);
        });
    }
    while (ready.load() < conns)
        std::this_thread::yield();
    int64_t t_start = now_ns();
    phase.store(1, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.01, seconds * 0.2)));
    int64_t t_a = now_ns();
    phase.store(2, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase.store(3, std::memory_order_release);
    int64_t t_b = now_ns();
    for (auto &t : threads)
        t.join();

    std::vector<double> all;
    LoadResult res;
    res.elapsed_s = static_cast<double>(now_ns() - t_start) / 1e9;
    for (int i = 0; i < conns; ++i) {
        all.insert(all.end(), lat[static_cast<size_t>(i)].begin(), lat[static_cast<size_t>(i)].end());
        res.failed += failed[static_cast<size_t>(i)];
        res.total += answers[static_cast<size_t>(i)];
    }
    uint64_t done = 0;
    for (uint64_t n : in_window)
        done += n;
    res.ops = static_cast<double>(done) / (static_cast<double>(t_b - t_a) / 1e9);
    res.p50_ns = percentile(all, 50);
    res.p99_ns = percentile(all, 99);
    res.max_ns = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    return res;
}

} // namespace qxbench
