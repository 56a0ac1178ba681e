// SPDX-License-Identifier: MIT
#include "hostile_daemon.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "brumoidefs.h"
#include "packets.h"

namespace qxhostile
{

namespace
{

// Everything in here but wait_readable is called with the session's mu
// held.

// Takes note of a request the library sent: which call it belongs to, by
// its table name, and the correlator an answer to it must carry.
void note_request(Session &s, const tolk_pdu &q)
{
    auto it = s.by_table.find(q.tblname);
    if (it == s.by_table.end()) {
        s.fail(std::string("request for an unknown table ") + q.tblname);
        return;
    }
    CallRec *r = it->second;
    if (r->received || q.req + 1 != int(response_of(r->kind)) || r->kind == SET_CB) {
        s.fail("request " + r->table + " arrived twice or with the wrong type");
        return;
    }
    if (s.by_corr.count(q.correlator)) {
        s.fail("correlator " + std::to_string(q.correlator) + " used twice");
        return;
    }
    r->received = true;
    s.by_corr[q.correlator] = r;
}

bool is_response(int type)
{
    return type == TOLK_INFO_RESP || type == TOLK_GET_RESP || type == TOLK_SET_RESP ||
           type == TOLK_REG_RESP || type == TOLK_LOCK_RESP;
}

// Works out what the library will make of pkt. False for a packet whose
// effect cannot be known, which is then not sent: an answer carrying an
// even correlator that the daemon has not read yet may belong to a request
// that is registered but still on its way.
bool note_effect(Session &s, const Bytes &pkt)
{
    if (pkt.empty()) {
        s.ended = true;
        s.out.ended_by_empty_packet = true;
        return true;
    }
    tolk_pdu &q = *s.scratch;
    size_t n = std::min<size_t>(pkt.size(), TOLK_MAX_PACKET);
    if (brumo_parse_pdu(pkt.data(), uint32_t(n), &q) != 0)
        return true;
    if (q.req == TOLK_NTF) {
        std::lock_guard<std::mutex> g(s.ntf_mu);
        ++s.sent[std::make_tuple(std::string(q.tblname), int(q.index), std::string(q.fldname))];
        ++s.out.ntf_sent;
    } else if (is_response(q.req)) {
        auto it = s.by_corr.find(q.correlator);
        if (it == s.by_corr.end())
            return !(q.correlator % 2 == 0 && q.correlator >= 10);
        CallRec *r = it->second;
        if (!r->completed && response_of(r->kind) == q.req) {
            r->completed = true;
            r->answer = std::make_unique<tolk_pdu>(q);
            ++s.out.answered;
        }
    }
    return true;
}

// Bounded: an engine that stopped reading is a finding, not a hang.
void send_bounded(Session &s, const Bytes &pkt)
{
    auto t0 = Clock::now();
    for (;;) {
        ssize_t w = send(s.fd, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w == ssize_t(pkt.size()))
            return;
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            s.fail(std::string("daemon send failed: ") + strerror(errno));
            return;
        }
        if (ms_since(t0) > 30000) {
            s.fail("the library stopped reading its connection");
            return;
        }
        pollfd p{s.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

void send_packet(Session &s, const Bytes &pkt)
{
    if (!note_effect(s, pkt))
        return;
    send_bounded(s, pkt);
    ++s.out.packets;
}

// Reads every request waiting on the connection.
void drain_requests(Session &s)
{
    for (;;) {
        ssize_t n = recv(s.fd, s.rx.data(), s.rx.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR && !s.ended)
                s.fail(std::string("receive failed on the daemon side: ") + strerror(errno));
            return;
        }
        if (n == 0) {
            if (!s.ended)
                s.fail("the library closed the connection by itself");
            return;
        }
        tolk_pdu &q = *s.scratch;
        if (brumo_parse_pdu(s.rx.data(), uint32_t(n), &q) != 0)
            s.fail("the library sent a packet that does not parse");
        else
            note_request(s, q);
    }
}

// The calls whose request was read and that no answer has completed yet.
std::vector<CallRec *> outstanding(Session &s)
{
    std::vector<CallRec *> v;
    for (auto &c : s.calls)
        if (c->received && !c->completed)
            v.push_back(c.get());
    return v;
}

uint32_t corr_of(Session &s, const CallRec *r)
{
    for (auto &kv : s.by_corr)
        if (kv.second == r)
            return kv.first;
    return 0;
}

void wait_readable(Session &s, int ms)
{
    pollfd p{s.fd, POLLIN, 0};
    poll(&p, 1, ms);
}

// Answers every request read so far as a success.
void answer_all(Session &s, Input &in)
{
    for (CallRec *r : outstanding(s))
        send_packet(s, encode(make_answer(in, *r, corr_of(s, r), true)));
}

// The script's actions.

// An answer to a call waiting for one, maybe damaged, maybe repeated; when
// none waits, the clients get a moment to send one.
void send_answer(Session &s, Input &in, std::unique_lock<std::mutex> &lock)
{
    std::vector<CallRec *> open = outstanding(s);
    if (open.empty()) {
        lock.unlock();
        wait_readable(s, 20);
        lock.lock();
        drain_requests(s);
        open = outstanding(s);
        if (open.empty())
            return;
    }
    CallRec *r = open[in.byte() % open.size()];
    uint8_t how = in.byte();
    Bytes b = encode(make_answer(in, *r, corr_of(s, r), how % 3 == 0));
    if (how % 4 == 1)
        mutate(in, b);
    int times = 1 + (how >> 6 == 3 ? in.byte() % 3 : 0);
    for (int i = 0; i < times; ++i)
        send_packet(s, b);
}

// One notification, or a flood of up to 32.
void send_notifications(Session &s, Input &in)
{
    int n = 1 + (in.byte() % 4 == 0 ? in.byte() % 32 : 0);
    for (int i = 0; i < n; ++i)
        send_packet(s, make_notification(in));
}

void send_garbage(Session &s, Input &in)
{
    Bytes b = in.bytes(1 + in.byte() % 96);
    send_packet(s, b);
}

// Over the 32768-byte limit: an answer, then more than fits.
void send_oversized(Session &s, Input &in)
{
    std::vector<CallRec *> open = outstanding(s);
    Bytes b;
    if (!open.empty()) {
        CallRec *r = open[in.byte() % open.size()];
        b = encode(make_answer(in, *r, corr_of(s, r), true));
    } else {
        b = {'g'};
    }
    b.resize(TOLK_MAX_PACKET + 1 + in.byte() * 8, uint8_t(in.byte()));
    send_packet(s, b);
}

void let_clients_move(Session &s, Input &in, std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    wait_readable(s, in.byte() % 6);
    lock.lock();
}

} // namespace

const std::string &listen_path(int *fd_out)
{
    // Outside the library's server function, whose lock descriptor would
    // stay open per instance.
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        char tmpl[] = "/tmp/qxh-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            abort();
        }
        path = std::string(tmpl) + "/sock";
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            perror("hostile daemon: listen");
            abort();
        }
        static std::string dir = tmpl;
        atexit([] {
            unlink(path.c_str());
            rmdir(dir.c_str());
        });
    }
    *fd_out = fd;
    return path;
}

void step(Session &s, Input &in)
{
    uint8_t op = in.byte();
    std::unique_lock<std::mutex> lock(s.mu);
    drain_requests(s);
    if (op == 0xFF) {
        send_packet(s, {}); // ends the connection
        return;
    }
    switch (op % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
        send_answer(s, in, lock);
        break;
    case 4:
    case 5:
        send_notifications(s, in);
        break;
    case 6:
        send_packet(s, make_stray_answer(in, s.by_corr));
        break;
    case 7:
        send_garbage(s, in);
        break;
    case 8:
        send_oversized(s, in);
        break;
    default:
        let_clients_move(s, in, lock);
        break;
    }
}

void serve_until(Session &s, Input &in, const std::function<bool()> &pred)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s.mu);
            watchdog(s);
            if (pred())
                return;
            if (!s.ended) {
                drain_requests(s);
                answer_all(s, in);
            }
        }
        wait_readable(s, 2);
    }
}

void watchdog(Session &s)
{
    const long long limit = kBoundMs + slack_ms();
    for (auto &c : s.calls)
        if (!c->done && ms_since(c->start) > limit) {
            fprintf(stderr, "hostile daemon: call %s (kind %d) has not returned after %lld ms\n",
                    c->table.c_str(), int(c->kind), ms_since(c->start));
            abort();
        }
}

} // namespace qxhostile
