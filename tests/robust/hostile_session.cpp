// SPDX-License-Identifier: MIT
#include "hostile_session.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "brumoidefs.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "testutil.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace qxhostile
{
namespace
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kClients = 3;
// Bounds the scripted part however long the input is; the wind-down follows either way.
constexpr int kMaxSteps = 400;
// The request timeout plus the engine's scan interval.
constexpr long long kBoundMs = 10000 + 500;

long long slack_ms()
{
#if defined(QX_UNDER_EMULATOR)
    const bool slow = true;
#else
    const bool slow = RUNNING_ON_VALGRIND || getenv("QX_ROBUST_SLOW");
#endif
    return slow ? 20000 : 3000;
}

long long ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// One listening socket for the life of the process, outside the library's
// server function, whose lock descriptor would stay open per instance.
const std::string &listen_path(int *fd_out)
{
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        char tmpl[] = "/tmp/qxh-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            abort();
        }
        path = std::string(tmpl) + "/sock";
        // SOCK_SEQPACKET keeps packet bounds: each recv in drain_requests yields one whole
        // request, and an empty packet reads as the end of the connection.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            perror("hostile daemon: listen");
            abort();
        }
        // Both strings are static and exist before atexit is called. Exit handlers and static
        // destructors run in reverse order, so the handler still finds path and dir alive.
        static std::string dir = tmpl;
        atexit([] {
            unlink(path.c_str());
            rmdir(dir.c_str());
        });
    }
    *fd_out = fd;
    return path;
}

class Input
{
  public:
    Input(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    // Never fails: past the end it returns 0 and pos_ stays put, so the wind-down can go on asking
    // for bytes after the script is used up.
    uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return v;
    }
    // n bytes: the input's while it lasts, then a fixed pattern.
    Bytes bytes(size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = pos_ < n_ ? d_[pos_++] : uint8_t(0x30 + i % 40);
        return b;
    }

  private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

// The order carries meaning: is_get takes everything up to GET_MAC as a get, and client draws a
// kind modulo KIND_COUNT, which therefore has to stay last.
enum Kind {
    GET_U32,
    GET_STR,
    GET_BOOL,
    GET_U64,
    GET_MAC,
    SET_STR,
    SET_U32,
    INFO,
    INFO_IDX,
    SUB_ON,
    SUB_OFF,
    LOCK,
    UNLOCK,
    SET_CB,
    KIND_COUNT
};

tolk_pdu_type response_of(Kind k)
{
    switch (k) {
    case GET_U32:
    case GET_STR:
    case GET_BOOL:
    case GET_U64:
    case GET_MAC:
        return TOLK_GET_RESP;
    case SET_STR:
    case SET_U32:
        return TOLK_SET_RESP;
    case INFO:
    case INFO_IDX:
        return TOLK_INFO_RESP;
    case SUB_ON:
    case SUB_OFF:
        return TOLK_REG_RESP;
    // LOCK and UNLOCK. SET_CB lands here too, but drain_requests rejects any request made in its
    // name, so its value is not used to answer.
    default:
        return TOLK_LOCK_RESP;
    }
}

bool is_get(Kind k)
{
    return k <= GET_MAC;
}

// What a get's buffer holds before the call.
Bytes initial_buffer(Kind k, uint32_t buflen)
{
    // These fills have to match what perform puts in the variable before the call, since
    // expected_buffer starts from them to tell an untouched buffer from a written one.
    return Bytes(buflen, k == GET_BOOL ? 0 : k == GET_U32 ? 0xA5 : 0x5A);
}

// Owned by Session::calls through a unique_ptr, so the raw pointers in by_table, by_corr and the
// client threads stay good when the vector grows. The fields set by new_call do not change
// afterwards, which lets perform read kind, table and buflen without the lock; the rest is guarded
// by mu.
struct CallRec {
    Kind kind;
    // Unique per call, such as c1_7; drain_requests finds the record of an incoming request by
    // this name.
    std::string table;
    uint32_t buflen = 0; // a get's buffer; INFO_IDX: its name buffer
    int exptype = 0;
    Clock::time_point start;
    // Daemon side.
    bool received = false;
    bool completed = false;
    // The parsed form of the packet as sent, after any mutation; the checks derive the expected
    // result from it. Null until completed is set.
    std::unique_ptr<tolk_pdu> answer;
    // Client side.
    bool done = false;
    qx_error result = QX_OK;
    long long ms = 0;
    Bytes buf; // a get's buffer, INFO's extra data, INFO_IDX's name buffer
    // This and 0xDEAD are marks: check_calls expects to find both unchanged when no answer
    // completed the call.
    int out_type = -7;
    uint32_t out_maxlen = 0xDEAD;
};

constexpr uint32_t kXtraLen = 16;

// Where both locks are needed, mu is taken before ntf_mu. The notification callback takes ntf_mu
// alone, so it can run while the daemon side holds mu in a send that waits for room.
struct Session {
    void *h = nullptr;
    int fd = -1;
    uint32_t seed = 0;
    Outcome out;

    std::mutex mu; // calls and the daemon's view of them
    std::vector<std::unique_ptr<CallRec>> calls;
    std::map<std::string, CallRec *> by_table;
    std::map<uint32_t, CallRec *> by_corr;
    std::atomic<bool> stop{false};
    std::atomic<int> clients_done{0};
    bool ended = false; // an empty packet was sent

    std::mutex ntf_mu;
    std::map<std::tuple<std::string, int, std::string>, int> sent, delivered;
    // Callbacks now running; the wind-down waits for zero before the connection is shut.
    std::atomic<int> inside{0};
    std::atomic<int> errcb{0};

    // The 16 spare bytes let recv report a length above TOLK_MAX_PACKET instead of cutting the
    // packet exactly at the limit.
    Bytes rx = Bytes(TOLK_MAX_PACKET + 16);
    // Parse target shared by drain_requests and send_packet, both under mu. The next parse
    // overwrites it, so whatever must last is copied out.
    std::unique_ptr<tolk_pdu> scratch = std::make_unique<tolk_pdu>();

    // Called on the session's own thread only, not by the clients or the callbacks, so out needs
    // no lock against them.
    void fail(const std::string &what)
    {
        if (out.violation.empty())
            out.violation = what;
    }
};

void ntf_cb(const char *table, int index, const char *field, void *up)
{
    Session *s = static_cast<Session *>(up);
    // Raised before the delivery is recorded and lowered after it, so once inside is back at zero
    // no callback that had entered still has a count to add.
    s->inside.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(s->ntf_mu);
        ++s->delivered[std::make_tuple(std::string(table), index, std::string(field))];
    }
    s->inside.fetch_sub(1);
}

void err_cb(void *up)
{
    static_cast<Session *>(up)->errcb.fetch_add(1);
}

// Registers the call before its request can go out. Were it done later, drain_requests could read
// the request first and report an unknown table.
CallRec *new_call(Session &s, Kind k, const std::string &table, uint32_t buflen, int exptype)
{
    auto rec = std::make_unique<CallRec>();
    rec->kind = k;
    rec->table = table;
    rec->buflen = buflen;
    rec->exptype = exptype;
    // Taken before the move into calls empties rec; the record itself does not move.
    CallRec *r = rec.get();
    std::lock_guard<std::mutex> g(s.mu);
    // Read once mu is held, so waiting for the daemon side to release the lock here is not charged
    // to the call.
    r->start = Clock::now();
    s.by_table[table] = r;
    s.calls.push_back(std::move(rec));
    return r;
}

// Runs one call; the record's client side gets its outcome.
void perform(Session &s, CallRec *r)
{
    void *h = s.h;
    const char *t = r->table.c_str();
    qx_error e = QX_OK;
    // The library writes into this local and the record gets it under mu after the call has
    // returned, so no other thread sees a half-written buffer.
    Bytes buf;
    int type = -7;
    uint32_t maxlen = 0xDEAD;
    switch (r->kind) {
    case GET_U32: {
        uint32_t v;
        // Same fill as initial_buffer, so a failed get that still touched the variable shows up as
        // a difference.
        memset(&v, 0xA5, sizeof v);
        e = qx_get_uint(h, t, 0, "f", &v);
        buf.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
        break;
    }
    case GET_STR: {
        buf = initial_buffer(GET_STR, r->buflen);
        e = qx_get_string(h, t, 0, "f", reinterpret_cast<char *>(buf.data()), r->buflen);
        break;
    }
    case GET_BOOL: {
        bool b = false;
        e = qx_get_bool(h, t, 0, "f", &b);
        buf = {uint8_t(b ? 1 : 0)};
        break;
    }
    case GET_U64: {
        int64_t v;
        memset(&v, 0x5A, sizeof v);
        e = qx_get_int64(h, t, 0, "f", &v);
        buf.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
        break;
    }
    case GET_MAC: {
        qx_mac m;
        memset(&m, 0x5A, sizeof m);
        e = qx_get_mac(h, t, 0, "f", &m);
        buf.assign(m.mac, m.mac + 6);
        break;
    }
    case SET_STR:
        e = qx_set_string(h, t, 0, "f", "value");
        break;
    case SET_U32:
        e = qx_set_uint(h, t, 3, "f", 7);
        break;
    case INFO:
        buf.assign(kXtraLen, 0x5A);
        e = qx_get_fieldinfo(h, t, 0, "f", &type, &maxlen, reinterpret_cast<char *>(buf.data()), kXtraLen);
        break;
    case INFO_IDX:
        // buflen may be 0, and the vector then still holds the one guard byte that expected_buffer
        // wants unchanged.
        buf.assign(r->buflen + 1, 0x5A); // one byte beyond what the call may write
        e = qx_get_fieldinfo_byindex(h, t, 0, 300, &type, &maxlen, reinterpret_cast<char *>(buf.data()),
                                     r->buflen, nullptr, 0);
        break;
    case SUB_ON:
    case SUB_OFF:
        e = qx_subscribe(h, t, r->kind == SUB_ON);
        break;
    case LOCK:
        e = qx_lock_table(h, t);
        break;
    case UNLOCK:
        e = qx_unlock_table(h, t);
        break;
    case SET_CB:
        // Sets the same callback and context again, while notifications may be arriving. The call
        // has no answer to wait for, so QX_OK is expected of it even after the connection has
        // ended.
        e = qx_subscribe_cb(h, ntf_cb, &s);
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> g(s.mu);
    // done and the results change in one locked section, so the barrier predicate in run_session
    // cannot see a finished call with half its outcome.
    r->done = true;
    r->result = e;
    r->ms = ms_since(r->start);
    r->buf = std::move(buf);
    r->out_type = type;
    r->out_maxlen = maxlen;
}

void client(Session &s, int th)
{
    // Each thread has its own generator, seeded from the script's hash: seed 5 and thread 2 give
    // 157. The same script thus draws the same sequence of calls per thread, though how the
    // threads interleave, and how many calls they reach, can differ.
    std::mt19937 rng(s.seed * 31u + uint32_t(th));
    // stop is looked at between calls only; a call under way still has to be answered or ended
    // before the thread can leave.
    for (int seq = 0; !s.stop.load(); ++seq) {
        Kind k = Kind(rng() % KIND_COUNT);
        uint32_t buflen = 0;
        int exptype = 0;
        switch (k) {
        case GET_U32:
            buflen = 4, exptype = QX_uint32_TYPE;
            break;
        case GET_STR:
            buflen = 1 + rng() % 80, exptype = QX_string_TYPE;
            break;
        case GET_BOOL:
            buflen = 1, exptype = QX_bool_TYPE;
            break;
        case GET_U64:
            buflen = 8, exptype = QX_uint64_TYPE;
            break;
        case GET_MAC:
            buflen = 6, exptype = QX_mac_TYPE;
            break;
        case INFO_IDX:
            // 0 to 69, so a name buffer of no bytes at all is tried too.
            buflen = rng() % 70;
            break;
        default:
            break;
        }
        std::string table = "c" + std::to_string(th) + "_" + std::to_string(seq);
        perform(s, new_call(s, k, table, buflen, exptype));
    }
    // Raised after the last perform has returned. run_session keeps answering until all kClients
    // have got here, and only then joins.
    s.clients_done.fetch_add(1);
}

bool is_response(int type)
{
    return type == TOLK_INFO_RESP || type == TOLK_GET_RESP || type == TOLK_SET_RESP ||
           type == TOLK_REG_RESP || type == TOLK_LOCK_RESP;
}

// Reads every request waiting on the connection. Called with mu held.
void drain_requests(Session &s)
{
    // Reads until the socket has nothing more. Each request must name a known call, come once,
    // have the type its kind sends and carry a fresh correlator; one that fails is reported and
    // skipped, and the loop goes on to the next.
    for (;;) {
        // Must not block: mu is held, and the clients need it to start or finish a call.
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
        if (brumo_parse_pdu(s.rx.data(), uint32_t(n), &q) != 0) {
            s.fail("the library sent a packet that does not parse");
            continue;
        }
        auto it = s.by_table.find(q.tblname);
        if (it == s.by_table.end()) {
            s.fail(std::string("request for an unknown table ") + q.tblname);
            continue;
        }
        CallRec *r = it->second;
        // A request's type number is one below that of its response, hence the + 1.
        if (r->received || q.req + 1 != int(response_of(r->kind)) || r->kind == SET_CB) {
            s.fail("request " + r->table + " arrived twice or with the wrong type");
            continue;
        }
        if (s.by_corr.count(q.correlator)) {
            s.fail("correlator " + std::to_string(q.correlator) + " used twice");
            continue;
        }
        // received and the by_corr entry are set together, so corr_of finds a correlator for every
        // call that outstanding returns.
        r->received = true;
        s.by_corr[q.correlator] = r;
    }
}

// Works out what the library will make of pkt, then sends it. Packets whose
// effect cannot be known are not sent: an answer carrying an even
// correlator that the daemon has not read yet may belong to a request that
// is registered but still on its way. Called with mu held.
void send_packet(Session &s, const Bytes &pkt)
{
    // On this socket type a packet of no bytes looks to the peer like a closed connection. From
    // here on drain_requests no longer treats a closed or failing connection as a violation.
    if (pkt.empty()) {
        s.ended = true;
        s.out.ended_by_empty_packet = true;
    } else {
        tolk_pdu &q = *s.scratch;
        // A longer packet is judged by its first TOLK_MAX_PACKET bytes: a receiver with a buffer
        // of that size gets just those from a SEQPACKET socket, and the rest is dropped.
        size_t n = std::min<size_t>(pkt.size(), TOLK_MAX_PACKET);
        if (brumo_parse_pdu(pkt.data(), uint32_t(n), &q) == 0) {
            if (q.req == TOLK_NTF) {
                std::lock_guard<std::mutex> g(s.ntf_mu);
                // Counted by what the parser finds, not by what the script meant to build, so a
                // mutated answer or garbage that happens to parse as a notification is counted as
                // well.
                ++s.sent[std::make_tuple(std::string(q.tblname), int(q.index), std::string(q.fldname))];
                ++s.out.ntf_sent;
            } else if (is_response(q.req)) {
                auto it = s.by_corr.find(q.correlator);
                if (it == s.by_corr.end()) {
                    // For a correlator not yet read, 12 is held back, while 13 or 4 goes out. The
                    // early return skips the packet count too.
                    if (q.correlator % 2 == 0 && q.correlator >= 10)
                        return;
                } else if (!it->second->completed && response_of(it->second->kind) == q.req) {
                    // The first response of the right type settles the call, whatever its code or
                    // value. Repeats and responses of another type are still sent but leave the
                    // record alone, so the checks demand that the library ignores them.
                    it->second->completed = true;
                    // A copy, because q is the scratch PDU that the next parse overwrites.
                    it->second->answer = std::make_unique<tolk_pdu>(q);
                    ++s.out.answered;
                }
            }
        }
    }
    // Bounded: an engine that stopped reading is a finding, not a hang.
    auto t0 = Clock::now();
    for (;;) {
        ssize_t w = send(s.fd, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A packet goes out whole or not at all, so there is no remainder to resend. The empty
        // packet leaves here as well, with 0 equal to its size.
        if (w == ssize_t(pkt.size()))
            break;
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            s.fail(std::string("daemon send failed: ") + strerror(errno));
            break;
        }
        if (ms_since(t0) > 30000) {
            s.fail("the library stopped reading its connection");
            break;
        }
        // mu stays held during this wait. That does not stall the callbacks, as neither of them
        // takes mu.
        pollfd p{s.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    ++s.out.packets;
}

void put_name(char *dst, const Bytes &b)
{
    // Longer names are cut so that the terminator still fits.
    size_t n = std::min<size_t>(b.size(), TOLK_NAME_SIZE - 1);
    std::copy_n(b.begin(), n, dst);
    dst[n] = '\0';
}

Bytes encode(const tolk_pdu &p)
{
    Bytes b(TOLK_MAX_PACKET);
    int n = brumo_encode_pdu(b.data(), uint32_t(b.size()), &p);
    // A refusal by the encoder gives an empty packet, which send_packet takes as the end of the
    // session.
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

uint8_t pick_code(Input &in)
{
    // Ten values in sixteen give OK, 10 to 14 give codes 1 to 5 (12 gives 3), and 15 draws a code
    // from 6 to 255, beyond the table in mapped.
    uint8_t c = in.byte() % 16;
    if (c < 10)
        return BRUMO_RESP_CODE_OK;
    if (c < 15)
        return uint8_t(c - 9);
    return uint8_t(6 + in.byte() % 250);
}

// An answer to r; with `valid` one that the call takes as success.
tolk_pdu make_answer(Input &in, const CallRec &r, uint32_t corr, bool valid)
{
    tolk_pdu p{};
    p.req = response_of(r.kind);
    p.correlator = corr;
    put_name(p.tblname, Bytes(r.table.begin(), r.table.end()));
    p.fldname[0] = 'f';
    p.resp_code = valid ? 0 : pick_code(in);
    if (is_get(r.kind)) {
        // Reads as (valid || byte % 4) ? exptype : byte % 12. A valid answer uses up no script
        // byte here; otherwise three values in four keep the right type.
        p.type = uint16_t(valid || in.byte() % 4 ? r.exptype : in.byte() % 12);
        uint32_t len;
        // 0 to 3 give a length that fits, 4 one byte too many, 5 none, 6 anything up to 63 and 7
        // the full value field. A string of buflen 10 gets 0 to 10 bytes.
        uint8_t how = valid ? 0 : in.byte() % 8;
        if (how < 4)
            len = r.kind == GET_STR ? in.byte() % (r.buflen + 1) : r.buflen;
        else if (how == 4)
            len = r.buflen + 1;
        else if (how == 5)
            len = 0;
        else if (how == 6)
            len = in.byte() % 64;
        else
            len = TOLK_VALUE_SIZE;
        Bytes v = in.bytes(len);
        std::copy(v.begin(), v.end(), p.value);
        p.value_len = uint16_t(len);
    } else if (r.kind == INFO || r.kind == INFO_IDX) {
        p.type = uint16_t(in.byte() % 11);
        uint8_t how = in.byte() % 4;
        uint32_t len = how == 0   ? in.byte() % 20
                       : how == 1 ? kXtraLen
                       : how == 2 ? TOLK_VALUE_SIZE
                                  : in.u32() & 0xFFFF;
        // Only an enum's length travels as value bytes.
        if (p.type == QX_enum_TYPE && len > TOLK_VALUE_SIZE)
            len = TOLK_VALUE_SIZE;
        // For other types the length is a bare number up to 65535 and p.value stays zeroed;
        // expected_buffer relies on those zeros when it works out INFO's extra data.
        p.value_len = uint16_t(len);
        if (p.type == QX_enum_TYPE) {
            Bytes v = in.bytes(len);
            std::copy(v.begin(), v.end(), p.value);
        }
        uint8_t nl = in.byte() % 4;
        // Replaces the 'f' set above. INFO_IDX copies this name to the caller, so the lengths aim
        // at empty, short and longest names.
        put_name(p.fldname, in.bytes(nl == 0 ? 0 : nl == 1 ? 5 : nl == 2 ? 63 : 70));
    } else if (r.kind == SET_STR || r.kind == SET_U32) {
        uint32_t len = in.byte() % 8;
        Bytes v = in.bytes(len);
        std::copy(v.begin(), v.end(), p.value);
        p.value_len = uint16_t(len);
    }
    return p;
}

void mutate(Input &in, Bytes &b)
{
    int rounds = 1 + in.byte() % 3;
    // Each round works on the result of the one before, so damage adds up.
    for (int i = 0; i < rounds; ++i) {
        uint8_t op = in.byte() % 6;
        // Always a valid position unless b is empty, which the cases that index b test for
        // themselves.
        size_t at = b.empty() ? 0 : in.u32() % b.size();
        switch (op) {
        // The mask is 1 to 255, never 0, so the chosen byte does change.
        case 0: // flip bits
            if (!b.empty())
                b[at] ^= uint8_t(1 + in.byte() % 255);
            break;
        case 1: // cut short (never to nothing: that would end the session)
            b.resize(std::max<size_t>(1, at));
            break;
        case 2: { // an item of any tag and length claim, its value as far as the input goes
            Bytes v = in.bytes(in.byte() % 12);
            // One value in three claims a length taken from the script, which may run far past the
            // bytes that follow; otherwise the claim is true.
            uint16_t claim = uint16_t(in.byte() % 3 == 0 ? in.u32() : v.size());
            b.push_back(in.byte());
            b.push_back(uint8_t(claim >> 8));
            b.push_back(uint8_t(claim));
            b.insert(b.end(), v.begin(), v.end());
            break;
        }
        case 3: { // another type letter
            static const char letters[] = "IiGgSsRrLlNZ";
            if (!b.empty())
                b[0] = uint8_t(letters[in.byte() % 12]);
            break;
        }
        case 4: // repeat the message's own items
            if (b.size() > 1)
                b.insert(b.end(), b.begin() + 1, b.end());
            break;
        default: // overwrite a run with input bytes
            for (size_t j = at; j < b.size() && j < at + 4; ++j)
                b[j] = in.byte();
            break;
        }
    }
}

Bytes make_notification(Input &in)
{
    static const int32_t indexes[] = {INT32_MIN, -1, 0, 1, 63, 64, INT32_MAX};
    auto name = [&]() -> Bytes {
        uint8_t how = in.byte() % 6;
        size_t len = how == 0   ? 0
                     : how == 1 ? 1
                     : how == 2 ? 63
                     : how == 3 ? 64
                     : how == 4 ? 200
                                : in.byte() % 20;
        Bytes n = in.bytes(len);
        for (uint8_t &c : n)
            if (c == 0)
                c = '0'; // a NUL would end the text early on both sides alike
        return n;
    };
    Bytes t = name();
    // Half the time an edge value from the table, otherwise any 32-bit number.
    int32_t index = in.byte() % 2 ? indexes[in.byte() % 7] : int32_t(in.u32());
    Bytes f = name();
    // Written by hand: the encoder would refuse the names of 64 and more.
    Bytes b{'N'};
    // Wire form of an item: the tag, a two-byte big-endian length, then the value. A name of 200
    // bytes starts with its tag, 00 and C8.
    auto item = [&](char tag, const Bytes &v) {
        b.push_back(uint8_t(tag));
        b.push_back(uint8_t(v.size() >> 8));
        b.push_back(uint8_t(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    item('T', t);
    // Index 0 is sent by leaving the item out; -1 travels as FF FF FF FF.
    if (index != 0)
        item('X', {uint8_t(uint32_t(index) >> 24), uint8_t(uint32_t(index) >> 16),
                   uint8_t(uint32_t(index) >> 8), uint8_t(index)});
    if (in.byte() % 8 != 0)
        item('F', f);
    return b;
}

// Calls whose request was read and not yet answered, oldest first. It is a snapshot: callers hold
// mu and may send answers while they walk it.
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

// Aborts on a call that has outlived every bound: nothing could end it.
void watchdog(Session &s)
{
    // 10500 + 3000 = 13500 ms on a normal machine, 30500 ms on a slow one. Needs mu, since it
    // reads done and walks calls.
    const long long limit = kBoundMs + slack_ms();
    for (auto &c : s.calls)
        if (!c->done && ms_since(c->start) > limit) {
            fprintf(stderr, "hostile daemon: call %s (kind %d) has not returned after %lld ms\n",
                    c->table.c_str(), int(c->kind), ms_since(c->start));
            abort();
        }
}

void wait_readable(Session &s, int ms)
{
    // Called without mu, so that clients can register and finish calls during the wait.
    pollfd p{s.fd, POLLIN, 0};
    poll(&p, 1, ms);
}

// One step of the script.
void step(Session &s, Input &in)
{
    uint8_t op = in.byte();
    std::unique_lock<std::mutex> g(s.mu);
    // Done before anything is sent: send_packet judges correlators by what has been read, and the
    // fewer are unread, the fewer packets it holds back.
    drain_requests(s);
    // Tested before the modulo: 255 % 10 is 5 and would otherwise mean notifications.
    if (op == 0xFF) {
        send_packet(s, {});
        return;
    }
    switch (op % 10) {
    case 0:
    case 1:
    case 2:
    case 3: { // an answer, maybe mutated, maybe repeated
        std::vector<CallRec *> open = outstanding(s);
        if (open.empty()) {
            // The clients need mu in new_call before they can send anything, so waiting with it
            // held would never bring a new request from them.
            g.unlock();
            wait_readable(s, 20);
            g.lock();
            drain_requests(s);
            open = outstanding(s);
            if (open.empty())
                return;
        }
        CallRec *r = open[in.byte() % open.size()];
        uint8_t how = in.byte();
        // Validity and damage are drawn from the same byte independently: how = 9 builds a success
        // (9 % 3 is 0) and then mutates it (9 % 4 is 1).
        Bytes b = encode(make_answer(in, *r, corr_of(s, r), how % 3 == 0));
        if (how % 4 == 1)
            mutate(in, b);
        // A how of 192 or more sends one to three copies. Once one has completed the call, the
        // others must have no effect on it.
        int times = 1 + (how >> 6 == 3 ? in.byte() % 3 : 0);
        for (int i = 0; i < times; ++i)
            send_packet(s, b);
        break;
    }
    case 4:
    case 5: { // notifications
        // Mostly one; when the first byte is a multiple of 4, a burst of 1 to 32.
        int n = 1 + (in.byte() % 4 == 0 ? in.byte() % 32 : 0);
        for (int i = 0; i < n; ++i)
            send_packet(s, make_notification(in));
        break;
    }
    case 6: { // an answer to nobody: odd, spent or small correlators, any type
        tolk_pdu p{};
        static const tolk_pdu_type types[] = {TOLK_INFO_RESP, TOLK_GET_RESP, TOLK_SET_RESP, TOLK_REG_RESP,
                                              TOLK_LOCK_RESP, TOLK_GET,      TOLK_SET,      TOLK_INFO};
        p.req = types[in.byte() % 8];
        uint32_t corr = in.u32() | 1;
        // Each answered call replaces the choice on a coin flip, so the last one that wins is
        // used. If none does, the odd number stands.
        if (in.byte() % 2 && !s.by_corr.empty()) {
            // A correlator whose call was answered already.
            for (auto &kv : s.by_corr)
                if (kv.second->completed && in.byte() % 2)
                    corr = kv.first;
        }
        p.correlator = corr;
        p.tblname[0] = 't';
        p.fldname[0] = 'f';
        p.type = QX_uint32_TYPE;
        p.value_len = 4;
        Bytes b = encode(p);
        if (in.byte() % 2)
            mutate(in, b);
        send_packet(s, b);
        break;
    }
    case 7: { // garbage
        // At least one byte, as an empty packet would end the session.
        Bytes b = in.bytes(1 + in.byte() % 96);
        send_packet(s, b);
        break;
    }
    case 8: { // over the 32768-byte limit: an answer, then more than fits
        std::vector<CallRec *> open = outstanding(s);
        Bytes b;
        if (!open.empty()) {
            CallRec *r = open[in.byte() % open.size()];
            b = encode(make_answer(in, *r, corr_of(s, r), true));
        } else {
            b = {'g'};
        }
        // From 1 to 2041 bytes past the limit, padded with a single repeated byte.
        b.resize(TOLK_MAX_PACKET + 1 + in.byte() * 8, uint8_t(in.byte()));
        send_packet(s, b);
        break;
    }
    default: { // let the clients move
        g.unlock();
        wait_readable(s, in.byte() % 6);
        g.lock();
        break;
    }
    }
}

// Answers every request read so far as a success.
void answer_all(Session &s, Input &in)
{
    // send_packet marks each call completed, so the next round of serve_until does not answer it
    // again. Once the script has run out, the values come from Input's zeros and fixed pattern.
    for (CallRec *r : outstanding(s))
        send_packet(s, encode(make_answer(in, *r, corr_of(s, r), true)));
}

// Serves until pred holds; requests are answered as successes.
template <typename Pred> void serve_until(Session &s, Input &in, Pred pred)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s.mu);
            watchdog(s);
            // Tested under mu because the barrier's done flag is guarded by it.
            if (pred())
                return;
            // After the empty packet nobody is served any more; the loop merely waits for the
            // remaining calls to return, with the watchdog as its bound.
            if (!s.ended) {
                drain_requests(s);
                answer_all(s, in);
            }
        }
        // Outside the lock, so clients can move on. The timeout matters: pred may come true
        // without a packet ever arriving.
        wait_readable(s, 2);
    }
}

qx_error mapped(int code)
{
    static const qx_error map[6] = {QX_OK, QX_NOSUCH_ITEM, QX_TOO_LONG, QX_ERROR, QX_WRONG_TYPE, QX_ENCODING};
    // Codes 0 to 5 index the table; 6 and above, which pick_code also draws, all become
    // QX_UNKNOWN_ERROR.
    return code >= 0 && code < 6 ? map[code] : QX_UNKNOWN_ERROR;
}

qx_error expected_result(const CallRec &r)
{
    if (r.kind == SET_CB)
        return QX_OK;
    if (!r.completed)
        return QX_SHUTDOWN;
    const tolk_pdu &a = *r.answer;
    if (is_get(r.kind) && a.resp_code == BRUMO_RESP_CODE_OK) {
        // A wrong type outranks a wrong length: a GET_MAC answered with 7 bytes is QX_TOO_LONG,
        // but with another type as well it is QX_WRONG_TYPE.
        qx_error e = a.value_len > r.buflen ? QX_TOO_LONG : QX_OK;
        return a.type != r.exptype ? QX_WRONG_TYPE : e;
    }
    return mapped(a.resp_code);
}

// What the call's buffer must hold afterwards.
Bytes expected_buffer(const CallRec &r)
{
    const tolk_pdu *a = r.completed ? r.answer.get() : nullptr;
    if (is_get(r.kind)) {
        Bytes b = initial_buffer(r.kind, r.buflen);
        // The type is left out on purpose of this test: an answer of the wrong type whose value
        // fits is still expected in the buffer, though the call reports QX_WRONG_TYPE.
        if (!a || a->resp_code != BRUMO_RESP_CODE_OK || a->value_len > r.buflen)
            return b;
        if (r.kind == GET_BOOL)
            return {uint8_t(a->value_len > 0 && a->value[0] != 0)};
        // The unused tail must be zeroed: "abc" in a buffer of 8 gives three letters and five
        // zeros.
        std::fill(b.begin(), b.end(), 0);
        std::copy(a->value, a->value + a->value_len, b.begin());
        return b;
    }
    if (r.kind == INFO) {
        Bytes b(kXtraLen, 0x5A);
        // Strictly less, so a zero always ends the data: 15 bytes are copied, while 16 leave the
        // buffer untouched. The response code plays no part here.
        if (a && a->value_len < kXtraLen) {
            std::fill(b.begin(), b.end(), 0);
            std::copy(a->value, a->value + a->value_len, b.begin());
        }
        return b;
    }
    if (r.kind == INFO_IDX) {
        Bytes b(r.buflen + 1, 0x5A);
        if (a && r.buflen > 0) {
            // A 63-byte name in a buffer of 10 gives 9 characters and a NUL. Everything after the
            // NUL, the guard byte included, must keep its 0x5A.
            size_t n = std::min<size_t>(strnlen(a->fldname, TOLK_NAME_SIZE), r.buflen - 1);
            std::copy(a->fldname, a->fldname + n, b.begin());
            b[n] = 0;
        }
        return b;
    }
    return {};
}

std::string hex(const Bytes &b)
{
    std::string s;
    // Two digits, a space and the terminator.
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02X ", c);
        s += t;
    }
    return s;
}

void check_calls(Session &s)
{
    for (auto &c : s.calls) {
        const CallRec &r = *c;
        if (!r.done) {
            s.fail("call " + r.table + " never returned");
            continue;
        }
        if (r.ms > kBoundMs + slack_ms())
            s.fail("call " + r.table + " took " + std::to_string(r.ms) + " ms");
        // Only a call that waited out its whole deadline may have timed out.
        if (r.result == QX_TIMEOUT && r.ms >= 10000)
            continue;
        // A QX_TIMEOUT that came before 10 s gets this far and is reported, because
        // expected_result never yields it.
        qx_error want = expected_result(r);
        if (r.result != want) {
            s.fail("call " + r.table + " (kind " + std::to_string(r.kind) + ") returned " +
                   std::to_string(r.result) + ", expected " + std::to_string(want) +
                   (r.completed ? "" : " (never answered)"));
            continue;
        }
        Bytes buf = expected_buffer(r);
        if (r.kind != SET_CB && (is_get(r.kind) || r.kind == INFO || r.kind == INFO_IDX) && r.buf != buf)
            s.fail("call " + r.table + " left its buffer as " + hex(r.buf) + ", expected " + hex(buf));
        if (r.kind == INFO || r.kind == INFO_IDX) {
            // Taken from the answer that completed the call even if its code was an error.
            int type = r.completed ? r.answer->type : -7;
            uint32_t maxlen = r.completed ? r.answer->value_len : 0xDEAD;
            if (r.out_type != type || r.out_maxlen != maxlen)
                s.fail("call " + r.table + " gave type " + std::to_string(r.out_type) + " and length " +
                       std::to_string(r.out_maxlen) + ", expected " + std::to_string(type) + " and " +
                       std::to_string(maxlen));
        }
    }
}

void check_notifications(Session &s)
{
    std::lock_guard<std::mutex> g(s.ntf_mu);
    for (auto &kv : s.delivered) {
        s.out.ntf_delivered += kv.second;
        auto it = s.sent.find(kv.first);
        // A key that was never sent counts as 0, so a single delivery of it is a violation. Fewer
        // deliveries than sent are accepted, as only the delivered side is walked.
        int sent = it == s.sent.end() ? 0 : it->second;
        if (kv.second > sent)
            s.fail("notification " + std::get<0>(kv.first) + "[" + std::to_string(std::get<1>(kv.first)) +
                   "]." + std::get<2>(kv.first) + " delivered " + std::to_string(kv.second) +
                   " times, sent " + std::to_string(sent));
    }
}

uint32_t hash(const uint8_t *d, size_t n)
{
    // An empty input returns this starting value, so even then the clients have a fixed seed.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ d[i]) * 16777619u;
    return h;
}

} // namespace

// Sets up the handle and its connection, lets the clients run against the script, then winds down
// in a fixed order: finish the clients, flush with a barrier call, shut the connection, destroy
// the handle, and only then judge the records. Failures during setup return early with the
// violation; later ones are noted and the session runs on, so that the threads are still joined
// and the handle freed.
Outcome run_session(const uint8_t *data, size_t size)
{
    int lfd;
    const std::string &path = listen_path(&lfd);
    Session s;
    s.seed = hash(data, size);

    s.h = qx_init_ex(path.c_str());
    if (!s.h) {
        s.fail("qx_init_ex failed");
        return s.out;
    }
    // On the same thread as qx_init_ex: the listen backlog holds the connection until it is
    // accepted here.
    s.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s.fd < 0) {
        s.fail("accept failed");
        qx_destroy(s.h);
        return s.out;
    }
    qx_error_cb(s.h, err_cb, &s);
    if (qx_subscribe_cb(s.h, ntf_cb, &s) != QX_OK)
        s.fail("qx_subscribe_cb failed");

    std::vector<std::thread> clients;
    // The threads hold a reference to s, a local; they are joined below before it goes away.
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(client, std::ref(s), i);

    Input in(data, size);
    for (int i = 0; i < kMaxSteps && !in.empty(); ++i) {
        step(s, in);
        std::lock_guard<std::mutex> g(s.mu);
        watchdog(s);
        if (s.ended)
            break;
    }

    // Wind down: every request is answered as a success from now on; then a
    // request of our own passes behind every packet sent, and a callback
    // change behind every notification queued.
    s.stop = true;
    // Comes before the joins because a client may be waiting for an answer that only this thread
    // can send.
    serve_until(s, in, [&] { return s.clients_done.load() == kClients; });
    for (auto &t : clients)
        t.join();
    CallRec *barrier = new_call(s, LOCK, "barrier", 0, 0);
    // On its own thread, as the call blocks until this one, playing the daemon, has answered it.
    std::thread bt([&] { perform(s, barrier); });
    serve_until(s, in, [&] { return barrier->done; });
    bt.join();
    if (qx_subscribe_cb(s.h, ntf_cb, &s) != QX_OK)
        s.fail("qx_subscribe_cb failed at the end");
    auto t0 = Clock::now();
    while (s.inside.load() != 0 && ms_since(t0) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The daemon goes: the engine stops and says so once.
    shutdown(s.fd, SHUT_RDWR);
    t0 = Clock::now();
    // Waits for the callback before the handle is destroyed, so that the engine has noticed the
    // lost connection by itself.
    while (s.errcb.load() == 0 && ms_since(t0) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qx_destroy(s.h);
    // Only this session's handle had threads of the library.
    if (!qxtest::library_threads_gone())
        s.fail("threads left after qx_destroy: " + std::to_string(qxtest::count_library_threads()));
    // Counted after qx_destroy, so a second run during the teardown is caught too.
    if (s.errcb.load() != 1)
        s.fail("error callback ran " + std::to_string(s.errcb.load()) + " times");
    close(s.fd);

    std::lock_guard<std::mutex> g(s.mu);
    // Counts the clients' calls and the barrier, but not the direct qx_subscribe_cb calls above,
    // which have no record.
    s.out.calls = int(s.calls.size());
    check_calls(s);
    check_notifications(s);
    return s.out;
}

} // namespace qxhostile
