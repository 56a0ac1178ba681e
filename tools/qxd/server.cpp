// SPDX-License-Identifier: MIT
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "brumoidefs.h"
#include "log.h"
#include "qxlib/qxapi.h"
#include "valuetext.h"

namespace qxd
{

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Requests read from one connection per pass, so a flood from one client
// waits its turn behind the others.
constexpr int read_budget = 32;
// A connection with this many answers waiting is not read from until it
// takes them: a client that sends without reading slows only itself.
constexpr size_t read_pause = 64;
// Past this, the client is not reading even its notifications; it is cut
// off rather than let it grow the daemon without bound.
constexpr size_t max_queued = 4096;
constexpr size_t max_connections = 1024;
// A burst of sets costs one write of the state file per interval.
constexpr milliseconds save_delay(100);
constexpr milliseconds save_retry(1000);
constexpr milliseconds accept_pause(1000);

const char *code_name(int code)
{
    static const char *const names[] = {"OK", "NOT_FOUND", "TOO_LONG", "ERROR", "WRONG_TYPE", "ENCODING"};
    return code >= 0 && code < 6 ? names[code] : "UNKNOWN";
}

struct Conn {
    uint64_t id = 0;
    int fd = -1;
    std::deque<std::vector<uint8_t>> outq;
    std::vector<bool> subscribed; // per table
    std::string close_reason;     // set: closed at the end of the pass
};

// Where a request points in the store.
struct Target {
    int table = -1;
    int row = -1;
    int field = -1;
};

class Server
{
  public:
    Server(Store &st, const ServerOptions &opt) : st_(st), s_(*st.schema), opt_(opt)
    {
        lock_owner_.assign(s_.tables.size(), 0);
    }

    int run();

  private:
    void accept_new();
    void read_requests(Conn &c, bool hung_up);
    void flush(Conn &c);
    void close_conn(Conn &c);
    void handle(Conn &c, const tolk_pdu &req);
    void handle_get(Conn &c, const tolk_pdu &req);
    void handle_set(Conn &c, const tolk_pdu &req);
    void handle_info(Conn &c, const tolk_pdu &req);
    void handle_reg(Conn &c, const tolk_pdu &req);
    void handle_lock(Conn &c, const tolk_pdu &req);
    brumo_resp_code lookup(const tolk_pdu &req, bool need_field, Target &t, std::string &why) const;
    void refuse(const Conn &c, const char *verb, const tolk_pdu &req, bool with_field, int code,
                const std::string &why) const;
    tolk_pdu &answer_to(const tolk_pdu &req, tolk_pdu_type type, brumo_resp_code code);
    void reply(Conn &c, const tolk_pdu &resp);
    void send_bytes(Conn &c, const uint8_t *p, size_t n);
    void notify(const tolk_pdu &req, const Target &t);
    void mark_dirty();
    bool save_now();
    int poll_timeout(Clock::time_point now) const;

    Store &st_;
    const Schema &s_;
    const ServerOptions &opt_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<uint64_t> lock_owner_; // per table; 0 when free
    uint64_t next_id_ = 1;
    bool dirty_ = false;
    Clock::time_point save_due_;
    Clock::time_point accept_resume_;
    std::vector<uint8_t> rxbuf_ = std::vector<uint8_t>(TOLK_MAX_PACKET + 1);
    std::vector<uint8_t> txbuf_ = std::vector<uint8_t>(TOLK_MAX_PACKET);
    std::unique_ptr<tolk_pdu> req_ = std::make_unique<tolk_pdu>();
    std::unique_ptr<tolk_pdu> resp_ = std::make_unique<tolk_pdu>();
};

std::string place(const TableDef *t, const tolk_pdu &req, bool with_field)
{
    std::string p = t ? t->name : qxtools::printable(req.tblname);
    if (!with_field)
        return p;
    p += "[" + std::to_string(req.index) + "].";
    if (req.fldname[0] == 0 && (req.req == TOLK_GET || req.req == TOLK_INFO))
        p += "#" + std::to_string(req.fldindex);
    else
        p += qxtools::printable(req.fldname);
    return p;
}

int Server::run()
{
    int fl = fcntl(opt_.listen_fd, F_GETFL);
    if (fl < 0 || fcntl(opt_.listen_fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        error("cannot make the listening socket non-blocking: %s", std::strerror(errno));
        return 1;
    }

    std::vector<pollfd> pfds;
    int status = 0;
    for (;;) {
        Clock::time_point now = Clock::now();
        pfds.clear();
        pfds.push_back({opt_.stop_fd, POLLIN, 0});
        bool accepting = conns_.size() < max_connections && now >= accept_resume_;
        // poll ignores a negative descriptor: the slot stays so indexes hold.
        pfds.push_back({accepting ? opt_.listen_fd : -1, POLLIN, 0});
        size_t polled = conns_.size();
        for (const auto &c : conns_) {
            short ev = c->outq.size() < read_pause ? POLLIN : 0;
            if (!c->outq.empty())
                ev |= POLLOUT;
            pfds.push_back({c->fd, ev, 0});
        }

        if (poll(pfds.data(), pfds.size(), poll_timeout(now)) < 0) {
            if (errno == EINTR)
                continue;
            error("poll failed: %s", std::strerror(errno));
            status = 1;
            break;
        }
        if (pfds[0].revents)
            break;

        for (size_t i = 0; i < polled; ++i) {
            Conn &c = *conns_[i];
            short rev = pfds[2 + i].revents;
            if (rev & POLLOUT)
                flush(c);
            if (rev & (POLLIN | POLLHUP | POLLERR))
                read_requests(c, (rev & (POLLHUP | POLLERR)) != 0);
        }
        for (size_t i = 0; i < conns_.size();) {
            if (!conns_[i]->close_reason.empty()) {
                close_conn(*conns_[i]);
                conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        if (pfds[1].revents & POLLIN)
            accept_new();
        if (dirty_ && Clock::now() >= save_due_)
            save_now();
    }

    if (dirty_ && !save_now())
        status = 1;
    for (auto &c : conns_) {
        c->close_reason = "qxd is stopping";
        close_conn(*c);
    }
    conns_.clear();
    return status;
}

int Server::poll_timeout(Clock::time_point now) const
{
    Clock::time_point wake = Clock::time_point::max();
    if (dirty_)
        wake = save_due_;
    if (now < accept_resume_ && accept_resume_ < wake)
        wake = accept_resume_;
    if (wake == Clock::time_point::max())
        return -1;
    if (wake <= now)
        return 0;
    // Rounded up, so the loop does not wake a hair early and spin.
    auto ms = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void Server::accept_new()
{
    while (conns_.size() < max_connections) {
        int fd = accept4(opt_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the pending connection stays in
            // the backlog, and polling for it now would only spin.
            error("cannot accept a connection: %s; new connections wait 1 s", std::strerror(errno));
            accept_resume_ = Clock::now() + accept_pause;
            return;
        }
        auto c = std::make_unique<Conn>();
        c->id = next_id_++;
        c->fd = fd;
        c->subscribed.assign(s_.tables.size(), false);
        ucred cred{};
        socklen_t len = sizeof cred;
        // A uid is unsigned 32-bit: printed as a long, one of 2^31 or more
        // would show negative where long has 32 bits.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            info("connection %llu opened (pid %ld, uid %lu)", static_cast<unsigned long long>(c->id),
                 static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid));
        else
            info("connection %llu opened", static_cast<unsigned long long>(c->id));
        conns_.push_back(std::move(c));
    }
}

void Server::read_requests(Conn &c, bool hung_up)
{
    for (int n = 0; n < read_budget && c.close_reason.empty(); ++n) {
        if (c.outq.size() >= read_pause) {
            // Its answers can never be taken once the peer has gone.
            if (hung_up)
                c.close_reason = "peer went away without reading its answers";
            return;
        }
        ssize_t len = recv(c.fd, rxbuf_.data(), rxbuf_.size(), MSG_DONTWAIT);
        if (len < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c.close_reason = std::string("receive failed: ") + std::strerror(errno);
            return;
        }
        if (len == 0) {
            c.close_reason = "closed by the client";
            return;
        }
        if (static_cast<size_t>(len) > TOLK_MAX_PACKET) {
            c.close_reason = "sent a packet longer than " + std::to_string(TOLK_MAX_PACKET) + " bytes";
            return;
        }
        int rc = brumo_parse_pdu(rxbuf_.data(), static_cast<uint32_t>(len), req_.get());
        if (rc != 0) {
            c.close_reason = "sent a malformed message (" + std::to_string(len) + " bytes, parse result " +
                             std::to_string(rc) + ")";
            return;
        }
        handle(c, *req_);
    }
}

void Server::flush(Conn &c)
{
    while (!c.outq.empty() && c.close_reason.empty()) {
        const std::vector<uint8_t> &p = c.outq.front();
        ssize_t n = send(c.fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            c.close_reason = std::string("send failed: ") + std::strerror(errno);
            return;
        }
        c.outq.pop_front();
    }
}

void Server::close_conn(Conn &c)
{
    std::string released;
    for (size_t t = 0; t < lock_owner_.size(); ++t) {
        if (lock_owner_[t] == c.id) {
            lock_owner_[t] = 0;
            released += (released.empty() ? "; released its lock on " : ", ") + s_.tables[t].name;
        }
    }
    close(c.fd);
    c.fd = -1;
    info("connection %llu closed (%s%s)", static_cast<unsigned long long>(c.id), c.close_reason.c_str(),
         released.c_str());
}

void Server::send_bytes(Conn &c, const uint8_t *p, size_t n)
{
    if (!c.close_reason.empty())
        return;
    if (c.outq.empty()) {
        ssize_t r = send(c.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0)
            return;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c.close_reason = std::string("send failed: ") + std::strerror(errno);
            return;
        }
    }
    if (c.outq.size() >= max_queued) {
        c.close_reason = "not reading: " + std::to_string(c.outq.size()) + " messages waiting for it";
        return;
    }
    c.outq.emplace_back(p, p + n);
}

// The answer record, its header cleared and filled from the request. The
// value area is left as it is: the encoder writes only value_len bytes of
// it, and only for the types that carry one.
tolk_pdu &Server::answer_to(const tolk_pdu &req, tolk_pdu_type type, brumo_resp_code code)
{
    tolk_pdu &r = *resp_;
    std::memset(&r, 0, offsetof(tolk_pdu, value));
    r.req = type;
    r.resp_code = code;
    r.correlator = req.correlator;
    r.index = req.index;
    std::memcpy(r.tblname, req.tblname, sizeof r.tblname);
    std::memcpy(r.fldname, req.fldname, sizeof r.fldname);
    return r;
}

void Server::reply(Conn &c, const tolk_pdu &resp)
{
    int n = brumo_encode_pdu(txbuf_.data(), static_cast<uint32_t>(txbuf_.size()), &resp);
    if (n <= 0) {
        error("cannot encode an answer for connection %llu (result %d)",
              static_cast<unsigned long long>(c.id), n);
        c.close_reason = "answer could not be encoded";
        return;
    }
    send_bytes(c, txbuf_.data(), static_cast<size_t>(n));
}

void Server::handle(Conn &c, const tolk_pdu &req)
{
    switch (req.req) {
    case TOLK_GET:
        handle_get(c, req);
        break;
    case TOLK_SET:
        handle_set(c, req);
        break;
    case TOLK_INFO:
        handle_info(c, req);
        break;
    case TOLK_REG:
        handle_reg(c, req);
        break;
    case TOLK_LOCK:
        handle_lock(c, req);
        break;
    default:
        // Answers and notifications flow only from the daemon; a client that
        // sends one is not speaking this protocol.
        c.close_reason =
            "sent a message of type " + std::to_string(req.req) + ", which only the daemon sends";
        break;
    }
}

brumo_resp_code Server::lookup(const tolk_pdu &req, bool need_field, Target &t, std::string &why) const
{
    t.table = find_table(s_, req.tblname);
    if (t.table < 0) {
        why = "no such table";
        return BRUMO_RESP_CODE_NOT_FOUND;
    }
    if (!need_field)
        return BRUMO_RESP_CODE_OK;
    const TableDef &td = s_.tables[t.table];
    if (req.index < 0 || static_cast<uint32_t>(req.index) >= td.rows) {
        why = "no such row: the table has " + std::to_string(td.rows) + (td.rows == 1 ? " row" : " rows");
        return BRUMO_RESP_CODE_NOT_FOUND;
    }
    t.row = req.index;
    // Only get and information requests may name a field by its number; an
    // empty name in a set is just a name that no field has.
    if (req.fldname[0] == 0 && (req.req == TOLK_GET || req.req == TOLK_INFO)) {
        if (req.fldindex >= td.fields.size()) {
            why = "no such field number: the table has " + std::to_string(td.fields.size()) + " fields";
            return BRUMO_RESP_CODE_NOT_FOUND;
        }
        t.field = req.fldindex;
    } else {
        t.field = find_field(td, req.fldname);
        if (t.field < 0) {
            why = "no such field";
            return BRUMO_RESP_CODE_NOT_FOUND;
        }
    }
    return BRUMO_RESP_CODE_OK;
}

void Server::refuse(const Conn &c, const char *verb, const tolk_pdu &req, bool with_field, int code,
                    const std::string &why) const
{
    int ti = find_table(s_, req.tblname);
    info("connection %llu: %s %s refused (%s): %s", static_cast<unsigned long long>(c.id), verb,
         place(ti >= 0 ? &s_.tables[ti] : nullptr, req, with_field).c_str(), code_name(code), why.c_str());
}

void Server::handle_get(Conn &c, const tolk_pdu &req)
{
    Target t;
    std::string why;
    brumo_resp_code code = lookup(req, true, t, why);
    tolk_pdu &r = answer_to(req, TOLK_GET_RESP, code);
    if (code == BRUMO_RESP_CODE_OK) {
        const FieldDef &f = s_.tables[t.table].fields[t.field];
        const Value &v = st_.values[t.table][t.row][t.field];
        std::snprintf(r.fldname, sizeof r.fldname, "%s", f.name.c_str());
        r.type = static_cast<uint16_t>(f.type);
        r.value_len = static_cast<uint16_t>(v.size());
        std::copy(v.begin(), v.end(), r.value);
    } else {
        refuse(c, "get", req, true, code, why);
    }
    reply(c, r);
}

void Server::handle_set(Conn &c, const tolk_pdu &req)
{
    Target t;
    std::string why;
    brumo_resp_code code = lookup(req, true, t, why);
    if (code == BRUMO_RESP_CODE_OK && lock_owner_[t.table] != 0 && lock_owner_[t.table] != c.id) {
        code = BRUMO_RESP_CODE_ERROR;
        why = "the table is locked by connection " + std::to_string(lock_owner_[t.table]);
    }
    if (code == BRUMO_RESP_CODE_OK)
        code = check_value(s_.tables[t.table].fields[t.field], req.type, req.value, req.value_len, why);

    tolk_pdu &r = answer_to(req, TOLK_SET_RESP, code);
    if (code != BRUMO_RESP_CODE_OK) {
        refuse(c, "set", req, true, code, why);
        reply(c, r);
        return;
    }
    Value &v = st_.values[t.table][t.row][t.field];
    if (!std::equal(v.begin(), v.end(), req.value, req.value + req.value_len)) {
        v.assign(req.value, req.value + req.value_len);
        mark_dirty();
    }
    reply(c, r);
    notify(req, t);
}

void Server::notify(const tolk_pdu &req, const Target &t)
{
    tolk_pdu &n = *resp_;
    std::memset(&n, 0, sizeof n);
    n.req = TOLK_NTF;
    n.index = req.index;
    std::snprintf(n.tblname, sizeof n.tblname, "%s", s_.tables[t.table].name.c_str());
    std::snprintf(n.fldname, sizeof n.fldname, "%s", s_.tables[t.table].fields[t.field].name.c_str());
    int len = brumo_encode_pdu(txbuf_.data(), static_cast<uint32_t>(txbuf_.size()), &n);
    if (len <= 0) {
        error("cannot encode a notification (result %d)", len);
        return;
    }
    for (auto &c : conns_)
        if (c->subscribed[t.table])
            send_bytes(*c, txbuf_.data(), static_cast<size_t>(len));
}

void Server::handle_info(Conn &c, const tolk_pdu &req)
{
    Target t;
    std::string why;
    brumo_resp_code code = lookup(req, true, t, why);
    tolk_pdu &r = answer_to(req, TOLK_INFO_RESP, code);
    if (code == BRUMO_RESP_CODE_OK) {
        const FieldDef &f = s_.tables[t.table].fields[t.field];
        std::snprintf(r.fldname, sizeof r.fldname, "%s", f.name.c_str());
        r.type = static_cast<uint16_t>(f.type);
        // For an enum the message carries one number for both the maximum
        // length and the extra bytes' length; the schema makes them equal.
        r.value_len = static_cast<uint16_t>(f.maxlen);
        if (f.type == QX_enum_TYPE)
            std::copy(f.extra.begin(), f.extra.end(), r.value);
    } else {
        refuse(c, "info", req, true, code, why);
    }
    reply(c, r);
}

void Server::handle_reg(Conn &c, const tolk_pdu &req)
{
    Target t;
    std::string why;
    brumo_resp_code code = lookup(req, false, t, why);
    if (code == BRUMO_RESP_CODE_OK)
        c.subscribed[t.table] = req.onoff != 0;
    else
        refuse(c, req.onoff ? "subscribe" : "unsubscribe", req, false, code, why);
    tolk_pdu &r = answer_to(req, TOLK_REG_RESP, code);
    reply(c, r);
}

void Server::handle_lock(Conn &c, const tolk_pdu &req)
{
    Target t;
    std::string why;
    brumo_resp_code code = lookup(req, false, t, why);
    if (code == BRUMO_RESP_CODE_OK) {
        uint64_t &owner = lock_owner_[t.table];
        if (owner != 0 && owner != c.id) {
            code = BRUMO_RESP_CODE_ERROR;
            why = "the table is locked by connection " + std::to_string(owner);
        } else {
            // Taking a lock one holds, or dropping one nobody holds, is
            // already the state asked for.
            owner = req.onoff ? c.id : 0;
        }
    }
    if (code != BRUMO_RESP_CODE_OK)
        refuse(c, req.onoff ? "lock" : "unlock", req, false, code, why);
    tolk_pdu &r = answer_to(req, TOLK_LOCK_RESP, code);
    reply(c, r);
}

void Server::mark_dirty()
{
    if (opt_.state_path.empty() || dirty_)
        return;
    dirty_ = true;
    save_due_ = Clock::now() + save_delay;
}

bool Server::save_now()
{
    std::string err;
    if (!save_state(opt_.state_path, st_, err)) {
        error("cannot save the state: %s; retrying in 1 s", err.c_str());
        save_due_ = Clock::now() + save_retry;
        return false;
    }
    dirty_ = false;
    return true;
}

} // namespace

int serve(Store &st, const ServerOptions &opt)
{
    Server srv(st, opt);
    return srv.run();
}

} // namespace qxd
