// SPDX-License-Identifier: MIT
#include "client_driver.h"

#include <string.h>

#include <random>

namespace qxhostile
{

namespace
{

// What one call returned.
struct Reply {
    qx_error e = QX_OK;
    Bytes buf;
    // This and maxlen below are marks for "not written"; check_info_outputs expects the same two
    // values for a call without an answer, so they change together.
    int type = -7;
    uint32_t maxlen = 0xDEAD;
};

void issue_get(void *h, const CallRec &r, Reply &out)
{
    const char *t = r.table.c_str();
    switch (r.kind) {
    case GET_U32: {
        uint32_t v;
        // A known pattern shows whether the call wrote to v. It has to match what initial_buffer
        // gives for this kind, because the checks compare against that when nothing may be
        // written.
        memset(&v, 0xA5, sizeof v);
        out.e = qx_get_uint(h, t, 0, "f", &v);
        out.buf.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
        break;
    }
    case GET_STR: {
        // The buffer has exactly buflen bytes, all compared later, so the bytes after a short
        // string count too.
        out.buf = initial_buffer(GET_STR, r.buflen);
        out.e = qx_get_string(h, t, 0, "f", reinterpret_cast<char *>(out.buf.data()), r.buflen);
        break;
    }
    case GET_BOOL: {
        bool b = false;
        out.e = qx_get_bool(h, t, 0, "f", &b);
        out.buf = {uint8_t(b ? 1 : 0)};
        break;
    }
    case GET_U64: {
        int64_t v;
        memset(&v, 0x5A, sizeof v);
        out.e = qx_get_int64(h, t, 0, "f", &v);
        out.buf.assign(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
        break;
    }
    // Stands for GET_MAC, the one get kind without a case; issue() sends only get kinds here.
    default: {
        qx_mac m;
        memset(&m, 0x5A, sizeof m);
        out.e = qx_get_mac(h, t, 0, "f", &m);
        out.buf.assign(m.mac, m.mac + 6);
        break;
    }
    }
}

Reply issue(Session &s, const CallRec &r)
{
    Reply out;
    void *h = s.h;
    const char *t = r.table.c_str();
    if (is_get(r.kind)) {
        issue_get(h, r, out);
        return out;
    }
    switch (r.kind) {
    case SET_STR:
        out.e = qx_set_string(h, t, 0, "f", "value");
        break;
    case SET_U32:
        out.e = qx_set_uint(h, t, 3, "f", 7);
        break;
    case INFO:
        out.buf.assign(kXtraLen, 0x5A);
        out.e = qx_get_fieldinfo(h, t, 0, "f", &out.type, &out.maxlen,
                                 reinterpret_cast<char *>(out.buf.data()), kXtraLen);
        break;
    case INFO_IDX:
        out.buf.assign(r.buflen + 1, 0x5A); // one byte beyond what the call may write
        out.e = qx_get_fieldinfo_byindex(h, t, 0, 300, &out.type, &out.maxlen,
                                         reinterpret_cast<char *>(out.buf.data()), r.buflen, nullptr, 0);
        break;
    case SUB_ON:
    case SUB_OFF:
        out.e = qx_subscribe(h, t, r.kind == SUB_ON);
        break;
    case LOCK:
        out.e = qx_lock_table(h, t);
        break;
    case UNLOCK:
        out.e = qx_unlock_table(h, t);
        break;
    case SET_CB:
        // Passes the session as the callback's argument, which ntf_cb casts back.
        out.e = qx_subscribe_cb(h, ntf_cb, &s);
        break;
    default:
        break;
    }
    return out;
}

// The buffer a call of kind k gets, and the type a get expects.
void pick_buffer(Kind k, std::mt19937 &rng, uint32_t &buflen, int &exptype)
{
    buflen = 0;
    exptype = 0;
    switch (k) {
    case GET_U32:
        buflen = 4, exptype = QX_uint32_TYPE;
        break;
    case GET_STR:
        // Between 1 and 80 bytes, so a string get has room for at least one byte; answers may well
        // be longer, which leads to QX_TOO_LONG.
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
        // Between 0 and 69. With 0 the call may write nothing, and the buffer is just the extra
        // byte that issue() adds.
        buflen = rng() % 70;
        break;
    default:
        break;
    }
}

} // namespace

void ntf_cb(const char *table, int index, const char *field, void *up)
{
    Session *s = static_cast<Session *>(up);
    s->inside.fetch_add(1);
    {
        // Takes ntf_mu rather than mu, because the daemon side holds mu while it sends and a
        // callback waiting for mu would have to wait for that send.
        std::lock_guard<std::mutex> g(s->ntf_mu);
        ++s->delivered[std::make_tuple(std::string(table), index, std::string(field))];
    }
    s->inside.fetch_sub(1);
}

void err_cb(void *up)
{
    static_cast<Session *>(up)->errcb.fetch_add(1);
}

CallRec *new_call(Session &s, Kind k, const std::string &table, uint32_t buflen, int exptype)
{
    auto rec = std::make_unique<CallRec>();
    rec->kind = k;
    rec->table = table;
    rec->buflen = buflen;
    rec->exptype = exptype;
    CallRec *r = rec.get();
    // The record must be in by_table before the request goes out, or note_request would fail the
    // session for an unknown table.
    std::lock_guard<std::mutex> g(s.mu);
    r->start = Clock::now();
    s.by_table[table] = r;
    // The vector owns the record through a pointer, so r and the entry in by_table stay valid when
    // the vector grows.
    s.calls.push_back(std::move(rec));
    return r;
}

void perform(Session &s, CallRec *r)
{
    // Runs without mu, which the daemon side needs to read the request and answer it; holding it
    // here would block the call until it gave up. The fields that issue() reads are not changed
    // after new_call.
    Reply out = issue(s, *r);
    std::lock_guard<std::mutex> g(s.mu);
    // The outcome is stored under mu in one go, so the watchdog, which also holds mu, never sees a
    // half-filled record.
    r->done = true;
    r->result = out.e;
    r->ms = ms_since(r->start);
    r->buf = std::move(out.buf);
    r->out_type = out.type;
    r->out_maxlen = out.maxlen;
}

void run_client(Session &s, int th)
{
    // Gives each thread its own sequence, the same again for the same seed: seed 2 and thread 1
    // give 63.
    std::mt19937 rng(s.seed * 31u + uint32_t(th));
    // The stop flag is looked at only between calls, so a call under way is finished and recorded
    // first.
    for (int seq = 0; !s.stop.load(); ++seq) {
        Kind k = Kind(rng() % KIND_COUNT);
        uint32_t buflen;
        int exptype;
        pick_buffer(k, rng, buflen, exptype);
        // A fresh name for each call, such as c1_0 then c1_1, lets the daemon side tell from the
        // table alone which call a request belongs to.
        std::string table = "c" + std::to_string(th) + "_" + std::to_string(seq);
        perform(s, new_call(s, k, table, buflen, exptype));
    }
    // Counted after the last perform(), so the records of a thread counted here are complete.
    s.clients_done.fetch_add(1);
}

} // namespace qxhostile
