// SPDX-License-Identifier: MIT
#include "server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "brumoidefs.h"
#include "conn.h"
#include "log.h"
#include "own_tables.h"
#include "qxlib/qxapi.h"
#include "saver.h"
#include "valuetext.h"

namespace qxd
{

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Requests read from one connection per pass, so a flood from one client
// waits its turn behind the others.
constexpr int kReadBudget = 32;
// A connection with this many messages or bytes waiting is not read from
// until it takes them: a client that sends without reading slows only
// itself, and what qxd holds for it stays bounded (kReadPauseBytes and
// one answer beyond it, at most a packet).
constexpr size_t kReadPause = 64;
constexpr size_t kReadPauseBytes = 8192;
// Notifications that would take a connection's waiting bytes past this
// are dropped (and counted); after kMaxDropped in a row, with none of its
// messages taken meanwhile, the client is not reading at all and is cut
// off, so that it learns, by reconnecting, that it missed changes.
constexpr size_t kMaxQueuedBytes = 16384;
constexpr uint64_t kMaxDropped = 4096;
// What a queued message counts beyond its bytes: its allocation and its
// place in the queue. Many small notifications cost more in these than in
// bytes.
constexpr size_t kMessageOverhead = 64;
// Connections taken from the listening queue per pass. Under churn the
// queue never empties: a pass that took until it did would never end, and
// every answer would wait for it. Over-cap connections are taken and
// closed at once, never left in the queue that all users share.
constexpr int kAcceptBudget = 32;
// Memory freed by closed connections and drained queues that is handed
// back to the system, at most once a second (the allocator keeps it
// otherwise, and a burst of many connections' queues stays resident).
constexpr size_t kTrimAfterBytes = 1 << 20;
constexpr milliseconds kTrimInterval(1000);
// The first change after a quiet spell is saved this much later, so that a
// burst of sets costs one write even with --save-interval 0.
constexpr milliseconds kSaveDelay(100);
constexpr milliseconds kSaveRetry(1000);
constexpr milliseconds kAcceptPause(1000);
// The slots of the poll set before the connections'.
constexpr size_t kSignalSlot = 0, kListenSlot = 1, kSaverSlot = 2, kFirstConnSlot = 3;

const char *code_name(int code)
{
    static const char *const names[] = {"OK", "NOT_FOUND", "TOO_LONG", "ERROR", "WRONG_TYPE", "ENCODING"};
    return code >= 0 && code < 6 ? names[code] : "UNKNOWN";
}

// Where a request points: a table of the schema, or (from the schema's
// count on) one of qxd's own.
struct Target {
    int table = -1;
    int row = -1;
    int field = -1;
};

Kind kind_of(int req)
{
    switch (req) {
    case TOLK_GET:
        return Kind::get;
    case TOLK_SET:
        return Kind::set;
    case TOLK_INFO:
        return Kind::info;
    case TOLK_REG:
        return Kind::subscribe;
    default:
        return Kind::lock;
    }
}

// "connection 7 (pid 1234, uid 1000, qxctl)", as every line about a
// client's request names it.
std::string who(const Conn &c)
{
    return "connection " + std::to_string(c.id) + " (pid " + std::to_string(static_cast<long>(c.peer.pid)) +
           ", uid " + std::to_string(static_cast<unsigned long>(c.peer.uid)) + ", " + c.peer.program + ")";
}

class Server
{
  public:
    Server(Store &st, const ServerOptions &opt, Saver *saver)
        : st_(st), s_(st.schema()), opt_(opt), saver_(saver), own_(st.schema(), geteuid()),
          started_(Clock::now())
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
    void break_lock(Conn &c, const tolk_pdu &req, const Target &t);
    void handle_info(Conn &c, const tolk_pdu &req);
    void handle_reg(Conn &c, const tolk_pdu &req);
    void handle_lock(Conn &c, const tolk_pdu &req);
    int find_any_table(const char *name) const;
    const TableDef &def(int table) const;
    uint32_t rows(int table) const;
    bool own(int table) const { return table >= static_cast<int>(s_.tables.size()); }
    ServerState state() const { return {s_, slots_, lock_owner_, counters_, conns_.size(), started_}; }
    brumo_resp_code lookup(const tolk_pdu &req, bool need_field, Target &t, Refusal &why) const;
    bool permitted(const Conn &c, Need need, const Target &t, Refusal &why) const;
    void refuse(Conn &c, const char *verb, const tolk_pdu &req, bool with_field, int code,
                const Refusal &why);
    tolk_pdu &answer_to(const tolk_pdu &req, tolk_pdu_type type, brumo_resp_code code);
    void reply(Conn &c, const tolk_pdu &resp);
    bool send_bytes(Conn &c, const uint8_t *p, size_t n, bool notification);
    bool paused(const Conn &c) const;
    void give_back_memory();
    bool admit(int fd, Peer &peer);
    void notify(const tolk_pdu &req, const Target &t);
    bool take_signals();
    void hang_up();
    void mark_dirty();
    void start_save();
    void save_ended();
    bool final_save();
    int poll_timeout(Clock::time_point now) const;

    Store &st_;
    const Schema &s_;
    const ServerOptions &opt_;
    Saver *saver_; // null without a state file
    OwnTables own_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Conn *> slots_;        // rows of qxd.clients; null: free
    std::map<uid_t, size_t> per_user_; // connections of each uid
    std::vector<uint64_t> lock_owner_; // per table of the schema; 0 when free
    Counters counters_;
    Clock::time_point started_;
    uid_t euid_ = geteuid();
    uint64_t next_id_ = 1;
    bool dirty_ = false; // a kept value changed since the last save began
    Clock::time_point save_due_;
    Clock::time_point last_save_start_ = Clock::time_point::min();
    Clock::time_point accept_resume_;
    size_t freed_bytes_ = 0; // since the last trim
    Clock::time_point last_trim_;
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
        // Also when full: a connection over the limits is accepted and
        // closed at once, never left in the queue that all users share.
        bool accepting = now >= accept_resume_;
        // poll ignores a negative descriptor: the slot stays so indexes hold.
        pfds.push_back({opt_.signal_fd, POLLIN, 0});
        pfds.push_back({accepting ? opt_.listen_fd : -1, POLLIN, 0});
        pfds.push_back({saver_ && saver_->busy() ? saver_->done_fd() : -1, POLLIN, 0});
        size_t polled = conns_.size();
        for (const auto &c : conns_) {
            short ev = paused(*c) ? 0 : POLLIN;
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
        if (pfds[kSignalSlot].revents && !take_signals())
            break;
        if (pfds[kSaverSlot].revents)
            save_ended();

        for (size_t i = 0; i < polled; ++i) {
            Conn &c = *conns_[i];
            short rev = pfds[kFirstConnSlot + i].revents;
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
        if (pfds[kListenSlot].revents & POLLIN)
            accept_new();
        if (dirty_ && !saver_->busy() && Clock::now() >= save_due_)
            start_save();
        give_back_memory();
        report_held_back();
    }

    if (!final_save())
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
    // While a save runs, its end wakes the loop.
    if (dirty_ && !saver_->busy())
        wake = save_due_;
    if (now < accept_resume_ && accept_resume_ < wake)
        wake = accept_resume_;
    wake = std::min(wake, log_report_due());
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
    for (int n = 0; n < kAcceptBudget; ++n) {
        int fd = accept4(opt_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the pending connection stays in
            // the backlog, and polling for it now would only spin.
            error("cannot accept a connection: %s; new connections wait 1 s", std::strerror(errno));
            accept_resume_ = Clock::now() + kAcceptPause;
            return;
        }
        auto c = std::make_unique<Conn>();
        if (!admit(fd, c->peer)) {
            close(fd);
            continue;
        }
        c->id = next_id_++;
        c->fd = fd;
        c->subscribed.assign(s_.tables.size(), false);
        ++per_user_[c->peer.uid];
        ++counters_.connections_total;
        auto free_slot = std::find(slots_.begin(), slots_.end(), nullptr);
        c->slot = static_cast<size_t>(free_slot - slots_.begin());
        if (free_slot == slots_.end())
            slots_.push_back(c.get());
        else
            *free_slot = c.get();
        // A uid is unsigned 32-bit: printed as a long, one of 2^31 or more
        // would show negative where long has 32 bits.
        limited(Topic::opened, Level::info, "connection %llu opened (pid %ld, uid %lu, gid %lu, %s)",
                static_cast<unsigned long long>(c->id), static_cast<long>(c->peer.pid),
                static_cast<unsigned long>(c->peer.uid), static_cast<unsigned long>(c->peer.gid),
                c->peer.program.c_str());
        conns_.push_back(std::move(c));
    }
}

// Whether a new connection may stay: the kernel must say who it is, and
// neither its user nor all users together may be at their limit, but root
// and qxd's own user have a few connections more.
bool Server::admit(int fd, Peer &peer)
{
    if (!read_peer(fd, peer)) {
        ++counters_.connections_refused;
        limited(Topic::cap, Level::warning, "connection refused: the kernel does not say who it is (%s)",
                std::strerror(errno));
        return false;
    }
    size_t extra = peer.uid == 0 || peer.uid == euid_ ? kReservedClients : 0;
    auto mine = per_user_.find(peer.uid);
    size_t of_user = mine == per_user_.end() ? 0 : mine->second;
    const char *why = nullptr;
    if (conns_.size() >= opt_.max_clients + extra)
        why = "qxd has as many connections as --max-clients allows";
    else if (of_user >= opt_.max_clients_per_user + extra)
        why = "its user has as many connections as --max-clients-per-user allows";
    if (!why)
        return true;
    ++counters_.connections_refused;
    limited(Topic::cap, Level::warning, "connection refused (pid %ld, uid %lu, %s): %s (%zu)",
            static_cast<long>(peer.pid), static_cast<unsigned long>(peer.uid), peer.program.c_str(), why,
            conns_.size() >= opt_.max_clients + extra ? conns_.size() : of_user);
    return false;
}

void Server::read_requests(Conn &c, bool hung_up)
{
    for (int n = 0; n < kReadBudget && c.close_reason.empty(); ++n) {
        if (paused(c)) {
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
        c.out_bytes -= p.size() + kMessageOverhead;
        freed_bytes_ += p.size() + kMessageOverhead;
        c.outq.pop_front();
        c.dropped_in_a_row = 0;
    }
}

bool Server::paused(const Conn &c) const
{
    return c.outq.size() >= kReadPause || c.out_bytes >= kReadPauseBytes;
}

void Server::give_back_memory()
{
#ifdef __GLIBC__
    Clock::time_point now = Clock::now();
    if (freed_bytes_ < kTrimAfterBytes || now < last_trim_ + kTrimInterval)
        return;
    freed_bytes_ = 0;
    last_trim_ = now;
    malloc_trim(0);
#endif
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
    freed_bytes_ += c.out_bytes;
    if (auto mine = per_user_.find(c.peer.uid); mine != per_user_.end() && --mine->second == 0)
        per_user_.erase(mine);
    slots_[c.slot] = nullptr;
    while (!slots_.empty() && !slots_.back())
        slots_.pop_back();
    limited(Topic::closed, Level::info, "connection %llu closed (%s%s)",
            static_cast<unsigned long long>(c.id), c.close_reason.c_str(), released.c_str());
}

// Sends or queues the message; false when it is lost: the connection is
// cut off, or (for a notification) its queue is full.
bool Server::send_bytes(Conn &c, const uint8_t *p, size_t n, bool notification)
{
    if (!c.close_reason.empty())
        return false;
    if (c.outq.empty()) {
        ssize_t r = send(c.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c.close_reason = std::string("send failed: ") + std::strerror(errno);
            return false;
        }
    }
    // An answer is always queued: reading stops before its queue can grow
    // far (see paused()).
    if (notification && c.out_bytes + n + kMessageOverhead > kMaxQueuedBytes) {
        if (++c.dropped_in_a_row >= kMaxDropped)
            c.close_reason = "not reading: " + std::to_string(c.dropped_in_a_row) +
                             " notifications dropped in a row, " + std::to_string(c.outq.size()) +
                             " messages waiting for it";
        return false;
    }
    c.outq.emplace_back(p, p + n);
    c.out_bytes += n + kMessageOverhead;
    return true;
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
    send_bytes(c, txbuf_.data(), static_cast<size_t>(n), false);
}

void Server::handle(Conn &c, const tolk_pdu &req)
{
    if (req.req == TOLK_GET || req.req == TOLK_SET || req.req == TOLK_INFO || req.req == TOLK_REG ||
        req.req == TOLK_LOCK) {
        ++counters_.requests[static_cast<int>(kind_of(req.req))];
        ++c.requests;
    }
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

int Server::find_any_table(const char *name) const
{
    int t = find_table(s_, name);
    if (t >= 0)
        return t;
    t = own_.find(name);
    return t < 0 ? -1 : static_cast<int>(s_.tables.size()) + t;
}

const TableDef &Server::def(int table) const
{
    return own(table) ? own_.defs()[static_cast<size_t>(table) - s_.tables.size()]
                      : s_.tables[static_cast<size_t>(table)];
}

uint32_t Server::rows(int table) const
{
    return own(table) ? own_.rows(table - static_cast<int>(s_.tables.size()), state())
                      : s_.tables[static_cast<size_t>(table)].rows;
}

brumo_resp_code Server::lookup(const tolk_pdu &req, bool need_field, Target &t, Refusal &why) const
{
    why.reason = Reason::not_found;
    t.table = find_any_table(req.tblname);
    if (t.table < 0) {
        why.text = "no such table";
        return BRUMO_RESP_CODE_NOT_FOUND;
    }
    if (!need_field)
        return BRUMO_RESP_CODE_OK;
    const TableDef &td = def(t.table);
    uint32_t n = rows(t.table);
    if (req.index < 0 || static_cast<uint32_t>(req.index) >= n) {
        why.text = "no such row: the table has " + std::to_string(n) + (n == 1 ? " row" : " rows");
        return BRUMO_RESP_CODE_NOT_FOUND;
    }
    t.row = req.index;
    // Only get and information requests may name a field by its number; an
    // empty name in a set is just a name that no field has.
    if (req.fldname[0] == 0 && (req.req == TOLK_GET || req.req == TOLK_INFO)) {
        if (req.fldindex >= td.fields.size()) {
            why.text = "no such field number: the table has " + std::to_string(td.fields.size()) + " fields";
            return BRUMO_RESP_CODE_NOT_FOUND;
        }
        t.field = req.fldindex;
    } else {
        t.field = find_field(td, req.fldname);
        if (t.field < 0) {
            why.text = "no such field";
            return BRUMO_RESP_CODE_NOT_FOUND;
        }
    }
    return BRUMO_RESP_CODE_OK;
}

bool Server::permitted(const Conn &c, Need need, const Target &t, Refusal &why) const
{
    const TableDef &td = def(t.table);
    const FieldDef *f = t.field >= 0 ? &td.fields[static_cast<size_t>(t.field)] : nullptr;
    return qxd::permitted(c.peer, need, td, f, own(t.table), why);
}

void Server::refuse(Conn &c, const char *verb, const tolk_pdu &req, bool with_field, int code,
                    const Refusal &why)
{
    ++counters_.refused[static_cast<int>(why.reason)];
    if (req.req != TOLK_GET)
        c.last_refusal = reason_name(why.reason);
    int ti = find_any_table(req.tblname);
    bool access = why.reason == Reason::access;
    limited(access ? Topic::access : Topic::refused, access ? Level::warning : Level::info,
            "%s: %s %s refused (%s): %s", who(c).c_str(), verb,
            place(ti >= 0 ? &def(ti) : nullptr, req, with_field).c_str(), code_name(code), why.text.c_str());
}

void Server::handle_get(Conn &c, const tolk_pdu &req)
{
    Target t;
    Refusal why;
    brumo_resp_code code = lookup(req, true, t, why);
    if (code == BRUMO_RESP_CODE_OK && !permitted(c, Need::read, t, why))
        code = BRUMO_RESP_CODE_ERROR;
    tolk_pdu &r = answer_to(req, TOLK_GET_RESP, code);
    if (code == BRUMO_RESP_CODE_OK) {
        const FieldDef &f = def(t.table).fields[static_cast<size_t>(t.field)];
        std::snprintf(r.fldname, sizeof r.fldname, "%s", f.name.c_str());
        r.type = static_cast<uint16_t>(f.wire_type());
        if (own(t.table)) {
            Value v = own_.value(t.table - static_cast<int>(s_.tables.size()), static_cast<uint32_t>(t.row),
                                 t.field, state());
            r.value_len = static_cast<uint16_t>(v.size());
            std::copy(v.begin(), v.end(), r.value);
        } else {
            std::string_view v = st_.get(t.table, static_cast<uint32_t>(t.row), t.field);
            r.value_len = static_cast<uint16_t>(v.size());
            std::copy(v.begin(), v.end(), r.value);
        }
    } else {
        refuse(c, "get", req, true, code, why);
    }
    reply(c, r);
}

void Server::handle_set(Conn &c, const tolk_pdu &req)
{
    Target t;
    Refusal why;
    brumo_resp_code code = lookup(req, true, t, why);
    if (code == BRUMO_RESP_CODE_OK && !permitted(c, Need::write, t, why))
        code = BRUMO_RESP_CODE_ERROR;
    if (code == BRUMO_RESP_CODE_OK && own(t.table)) {
        // The only own field that lets anyone past permitted().
        break_lock(c, req, t);
        return;
    }
    if (code == BRUMO_RESP_CODE_OK && lock_owner_[t.table] != 0 && lock_owner_[t.table] != c.id) {
        code = BRUMO_RESP_CODE_ERROR;
        why.reason = Reason::locked;
        why.text = "the table is locked by " + who(*state().conn(lock_owner_[t.table]));
    }
    if (code == BRUMO_RESP_CODE_OK) {
        why.reason = Reason::value;
        code = check_value(s_.tables[t.table].fields[t.field], req.type, req.value, req.value_len, why.text);
    }

    tolk_pdu &r = answer_to(req, TOLK_SET_RESP, code);
    if (code != BRUMO_RESP_CODE_OK) {
        refuse(c, "set", req, true, code, why);
        reply(c, r);
        return;
    }
    // A set that stores the value already held costs no save, nor does one
    // of a field that is not kept.
    if (st_.set(t.table, static_cast<uint32_t>(t.row), t.field, req.value, req.value_len) &&
        s_.tables[t.table].fields[t.field].kept)
        mark_dirty();
    reply(c, r);
    notify(req, t);
}

// A set of qxd.locks[row].connection by an operator: 0 frees the row's
// table, whoever holds it; any other holder is not one to be set.
void Server::break_lock(Conn &c, const tolk_pdu &req, const Target &t)
{
    Refusal why;
    why.reason = Reason::value;
    const FieldDef &f = def(t.table).fields[static_cast<size_t>(t.field)];
    brumo_resp_code code = check_value(f, req.type, req.value, req.value_len, why.text);
    uint64_t holder = 0;
    if (code == BRUMO_RESP_CODE_OK) {
        std::memcpy(&holder, req.value, sizeof holder);
        if (holder != 0) {
            code = BRUMO_RESP_CODE_ENCODING;
            why.text = "only 0, which breaks the lock, may be written here";
        }
    }
    tolk_pdu &r = answer_to(req, TOLK_SET_RESP, code);
    if (code != BRUMO_RESP_CODE_OK) {
        refuse(c, "set", req, true, code, why);
        reply(c, r);
        return;
    }
    uint64_t &owner = lock_owner_[static_cast<size_t>(t.row)];
    if (owner != 0) {
        const Conn *held = state().conn(owner);
        warning("%s broke the lock on %s held by %s", who(c).c_str(), s_.tables[t.row].name.c_str(),
                held ? who(*held).c_str() : "a connection gone");
        owner = 0;
    }
    reply(c, r);
}

// Each subscriber of the table gets the notification if it may read the
// field: one that may not does not even learn that the field changed.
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
    Refusal ignored;
    for (auto &c : conns_) {
        if (!c->subscribed[t.table])
            continue;
        if (!permitted(*c, Need::read, t, ignored))
            ++counters_.notifications_withheld;
        else if (send_bytes(*c, txbuf_.data(), static_cast<size_t>(len), true))
            ++counters_.notifications_sent;
        else
            ++counters_.notifications_dropped;
    }
}

void Server::handle_info(Conn &c, const tolk_pdu &req)
{
    Target t;
    Refusal why;
    brumo_resp_code code = lookup(req, true, t, why);
    if (code == BRUMO_RESP_CODE_OK && !permitted(c, Need::describe, t, why))
        code = BRUMO_RESP_CODE_ERROR;
    tolk_pdu &r = answer_to(req, TOLK_INFO_RESP, code);
    if (code == BRUMO_RESP_CODE_OK) {
        const FieldDef &f = def(t.table).fields[static_cast<size_t>(t.field)];
        std::snprintf(r.fldname, sizeof r.fldname, "%s", f.name.c_str());
        r.type = static_cast<uint16_t>(f.wire_type());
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
    Refusal why;
    brumo_resp_code code = lookup(req, false, t, why);
    // Ending a subscription is always allowed: it only stops a stream.
    if (code == BRUMO_RESP_CODE_OK && req.onoff && !permitted(c, Need::subscribe, t, why))
        code = BRUMO_RESP_CODE_ERROR;
    if (code == BRUMO_RESP_CODE_OK && !own(t.table))
        c.subscribed[t.table] = req.onoff != 0;
    else if (code != BRUMO_RESP_CODE_OK)
        refuse(c, req.onoff ? "subscribe" : "unsubscribe", req, false, code, why);
    tolk_pdu &r = answer_to(req, TOLK_REG_RESP, code);
    reply(c, r);
}

void Server::handle_lock(Conn &c, const tolk_pdu &req)
{
    Target t;
    Refusal why;
    brumo_resp_code code = lookup(req, false, t, why);
    if (code == BRUMO_RESP_CODE_OK && !permitted(c, Need::lock, t, why))
        code = BRUMO_RESP_CODE_ERROR;
    if (code == BRUMO_RESP_CODE_OK) {
        uint64_t &owner = lock_owner_[t.table];
        if (owner != 0 && owner != c.id) {
            code = BRUMO_RESP_CODE_ERROR;
            why.reason = Reason::locked;
            why.text = "the table is locked by " + who(*state().conn(owner));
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

// The signals that came since the last look: false once one says stop.
bool Server::take_signals()
{
    bool go_on = true;
    signalfd_siginfo sig[8];
    ssize_t n;
    // A read gives whole records only.
    while ((n = read(opt_.signal_fd, sig, sizeof sig)) > 0)
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof sig[0]; ++i) {
            if (sig[i].ssi_signo == SIGHUP)
                hang_up();
            else
                go_on = false;
        }
    return go_on;
}

void Server::hang_up()
{
    if (!saver_)
        info("SIGHUP: no state file to save");
    else if (!dirty_)
        info(saver_->busy() ? "SIGHUP: a save is under way, no other change to save"
                            : "SIGHUP: no changes to save");
    else {
        info("SIGHUP: saving the state now");
        // Whatever the interval; after the save under way, if there is one.
        save_due_ = Clock::now();
    }
}

// Saves come no sooner than kSaveDelay after the first change they hold,
// and no sooner than the interval after the start of the save before.
void Server::mark_dirty()
{
    if (!saver_ || dirty_)
        return;
    dirty_ = true;
    save_due_ = std::max(Clock::now() + kSaveDelay, last_save_start_ + opt_.save_interval);
}

void Server::start_save()
{
    last_save_start_ = Clock::now();
    dirty_ = false;
    saver_->begin(st_.snapshot());
}

void Server::save_ended()
{
    bool ok = false;
    std::string err;
    if (!saver_->finish(false, ok, err))
        return;
    ++(ok ? counters_.saves : counters_.save_failures);
    if (ok)
        return;
    error("cannot save the state: %s; retrying in 1 s", err.c_str());
    // What that save held is still to be saved, with any change since.
    Clock::time_point retry = Clock::now() + kSaveRetry;
    save_due_ = dirty_ ? std::max(save_due_, retry) : retry;
    dirty_ = true;
}

bool Server::final_save()
{
    if (!saver_)
        return true;
    bool ok = true;
    std::string err;
    if (saver_->busy() && saver_->finish(true, ok, err) && !ok) {
        error("cannot save the state: %s", err.c_str());
        dirty_ = true;
    }
    if (!dirty_)
        return true;
    // Nothing else runs now: the last save is written from here.
    if (!opt_.state->save(st_.snapshot(), err)) {
        error("cannot save the state: %s", err.c_str());
        return false;
    }
    return true;
}

} // namespace

int serve(Store &st, const ServerOptions &opt)
{
    std::unique_ptr<Saver> saver;
    if (opt.state) {
        saver = std::make_unique<Saver>(*opt.state);
        std::string err;
        if (!saver->start(err)) {
            error("%s", err.c_str());
            return 1;
        }
    }
    Server srv(st, opt, saver.get());
    return srv.run();
}

} // namespace qxd
