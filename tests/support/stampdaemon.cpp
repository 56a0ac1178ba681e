// SPDX-License-Identifier: MIT
#include "stampdaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "brumoidefs.h"
#include "qxlib/qxapi.h"

namespace qxtest
{

// Makes and checks stamps, and serves requests over a Unix socket with answers that carry them.
// The thread begun by the constructor runs loop(), which polls the command pipe, the listening
// socket and the connections; read_conn() parses packets, answer() records each and builds its
// reply, and flush() writes what a connection's queue holds. Replies with a delay wait in later_
// first. Calls that touch sockets go through run() to that thread, while the counters and event
// lists shared with the test's threads are guarded by mtx_.
std::string stamp_text(const std::string &table, uint32_t row, const std::string &field, uint32_t gen)
{
    return table + "/" + std::to_string(row) + "/" + field + "/" + std::to_string(gen);
}

// The generation fills the upper 32 bits and the mixed row the lower: row 0 in generation 2 gives
// 0x000000025A5A5A5A.
uint64_t stamp_number(uint32_t row, uint32_t gen)
{
    // The row mixed so that a row's own number is no valid stamp.
    return (uint64_t(gen) << 32) | (row ^ 0x5A5A5A5Au);
}

// The whole prefix must match and digits alone may follow it: for table t, row 3 and field f,
// "t/3/f/12" gives 12, while "t/3/f/" and "t/3/f/1x" give 0.
uint32_t stamp_text_generation(const std::string &stamp, const std::string &table, uint32_t row,
                               const std::string &field)
{
    std::string prefix = table + "/" + std::to_string(row) + "/" + field + "/";
    if (stamp.compare(0, prefix.size(), prefix) != 0 || stamp.size() == prefix.size())
        return 0;
    uint32_t gen = 0;
    for (size_t i = prefix.size(); i < stamp.size(); ++i) {
        // The limit is tested before the multiplication, so the largest result is 100000000 * 10 +
        // 9 = 1000000009, which fits in 32 bits.
        if (stamp[i] < '0' || stamp[i] > '9' || gen > 100000000)
            return 0;
        gen = gen * 10 + uint32_t(stamp[i] - '0');
    }
    return gen;
}

uint32_t stamp_number_generation(uint64_t stamp, uint32_t row)
{
    return uint32_t(stamp) == (row ^ 0x5A5A5A5Au) ? uint32_t(stamp >> 32) : 0;
}

namespace
{

void copy_name(char *dst, const std::string &s)
{
    // A longer name is cut so that the terminator still fits.
    size_t n = std::min<size_t>(s.size(), TOLK_NAME_SIZE - 1);
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// Indexed by the message type in answer(), which uses the entry of TOLK_NTF for any type beyond
// it.
const char kKinds[] = "IiGgSsRrLlN";

} // namespace

StampDaemon::StampDaemon(std::string path) : path_(std::move(path)), rxbuf_(TOLK_MAX_PACKET)
{
    // Started in the body, not in the initializer list: loop() uses the mutex and other members
    // declared after thr_, which are constructed by now.
    thr_ = std::thread([this] { loop(); });
}

// stop() needs the loop alive to run its command, so it comes before quit_. The wake then ends a
// poll that may have no timeout, and the loop sees quit_ at the top of its next pass.
StampDaemon::~StampDaemon()
{
    stop();
    {
        std::lock_guard<std::mutex> g(mtx_);
        quit_ = true;
    }
    commands_.wake();
    thr_.join();
}

bool StampDaemon::start()
{
    bool ok = false;
    // A start while already listening succeeds without a new generation.
    run([&] { ok = lfd_ >= 0 || listen_now(); });
    return ok;
}

void StampDaemon::stop()
{
    run([&] {
        if (lfd_ < 0)
            return;
        close_all();
        close(lfd_);
        lfd_ = -1;
        unlink(path_.c_str());
        // Locked only now because close_all() takes mtx_ itself through close_conn(), and the
        // mutex is not recursive.
        std::lock_guard<std::mutex> g(mtx_);
        stops_++;
    });
}

uint32_t StampDaemon::generation()
{
    std::lock_guard<std::mutex> g(mtx_);
    return gen_;
}

uint32_t StampDaemon::stops()
{
    std::lock_guard<std::mutex> g(mtx_);
    return stops_;
}

void StampDaemon::set_delay(const std::string &table, std::chrono::milliseconds d)
{
    std::lock_guard<std::mutex> g(mtx_);
    delays_[table] = d;
}

void StampDaemon::stop_reading(bool stop)
{
    // Going through the daemon thread also ends its current poll, so the next one is built with
    // the new setting, and no read is under way once this returns.
    run([&] {
        std::lock_guard<std::mutex> g(mtx_);
        stop_reading_ = stop;
    });
}

size_t StampDaemon::drain()
{
    size_t n = 0;
    run([&] {
        // Reading may close a connection but does not remove its slot, so the index stays good
        // throughout the loop.
        for (size_t i = 0; i < conns_.size(); ++i)
            n += read_conn(i, SIZE_MAX);
    });
    return n;
}

std::vector<StampDaemon::Event> StampDaemon::received()
{
    std::lock_guard<std::mutex> g(mtx_);
    return received_;
}

std::vector<StampDaemon::Event> StampDaemon::answered()
{
    std::lock_guard<std::mutex> g(mtx_);
    return answered_;
}

size_t StampDaemon::received_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return received_.size();
}

size_t StampDaemon::answered_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return answered_.size();
}

size_t StampDaemon::queued_answers()
{
    std::lock_guard<std::mutex> g(mtx_);
    return queued_;
}

int StampDaemon::accepted()
{
    std::lock_guard<std::mutex> g(mtx_);
    return accepted_;
}

int StampDaemon::open_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return open_;
}

bool StampDaemon::wait_accepted(int n, std::chrono::milliseconds tmo)
{
    std::unique_lock<std::mutex> g(mtx_);
    // False when the time runs out first; the count covers the connections of earlier generations
    // too.
    return cv_.wait_for(g, tmo, [&] { return accepted_ >= n; });
}

bool StampDaemon::wait_received(size_t n, std::chrono::milliseconds tmo)
{
    std::unique_lock<std::mutex> g(mtx_);
    return cv_.wait_for(g, tmo, [&] { return received_.size() >= n; });
}

// Every socket is touched on the daemon thread only: commands run there.
void StampDaemon::run(const std::function<void()> &fn)
{
    commands_.run(fn);
}

bool StampDaemon::listen_now()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    // A socket file left at the path would make bind fail.
    unlink(path_.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return false;
    }
    lfd_ = fd;
    std::lock_guard<std::mutex> g(mtx_);
    // Counted once the socket listens, so a failed start uses up no generation.
    gen_++;
    return true;
}

void StampDaemon::close_all()
{
    for (size_t i = 0; i < conns_.size(); ++i)
        close_conn(i);
    // Indices begin at 0 again after this. The delayed answers must go too, since they name their
    // connection by index and would otherwise reach a client of the next generation.
    conns_.clear();
    later_.clear();
}

// Keeps the slot with fd -1, so the indices of the other connections and those in later_ stay
// valid. Unsent answers are dropped and taken off queued_; a second call does nothing.
void StampDaemon::close_conn(size_t i)
{
    Conn &c = conns_[i];
    if (c.fd < 0)
        return;
    close(c.fd);
    c.fd = -1;
    std::lock_guard<std::mutex> g(mtx_);
    open_--;
    queued_ -= c.out.size();
    c.out.clear();
}

void StampDaemon::loop()
{
    commands_.set_daemon_thread();
    std::vector<pollfd> pfds;
    std::vector<size_t> ids;
    for (;;) {
        pfds.clear();
        ids.clear();
        pfds.push_back({commands_.fd(), POLLIN, 0});
        // Always present, even when stopped, so that connections start at entry 2; poll skips an
        // entry whose descriptor is negative.
        pfds.push_back({lfd_, short(lfd_ >= 0 ? POLLIN : 0), 0});
        bool reading;
        {
            std::lock_guard<std::mutex> g(mtx_);
            if (quit_)
                return;
            reading = !stop_reading_;
        }
        for (size_t i = 0; i < conns_.size(); ++i) {
            const Conn &c = conns_[i];
            if (c.fd < 0)
                continue;
            short ev = short((reading ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT));
            // A connection not read is left out while it has nothing to
            // send: its hang-up would be reported without POLLIN and spin.
            if (ev == 0)
                continue;
            pfds.push_back({c.fd, ev, 0});
            ids.push_back(i);
        }
        int n = poll(pfds.data(), pfds.size(), ms_until_first_due(later_));
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("stamp daemon: poll failed");

        if (n > 0 && (pfds[0].revents & POLLIN)) {
            commands_.run_pending();
            continue; // the sets may have changed
        }
        if (n > 0 && lfd_ >= 0 && (pfds[1].revents & POLLIN)) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // As much room for answers as the system grants, so that a
                // client that does not read finds many on its socket.
                int big = 4 << 20;
                (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
                conns_.push_back(Conn{fd, {}});
                {
                    std::lock_guard<std::mutex> g(mtx_);
                    accepted_++;
                    open_++;
                }
                cv_.notify_all();
            }
        }
        // ids gives the connection behind each polled entry: entry 2 is ids[0], which may be
        // connection 3 if earlier ones are closed. A connection accepted just above is not in
        // these sets and waits for the next pass.
        for (size_t k = 2; n > 0 && k < pfds.size(); ++k) {
            size_t i = ids[k - 2];
            if (pfds[k].revents & POLLOUT)
                flush(i);
            // The flush may just have closed the connection, hence the second look at fd. The
            // limit of 64 requests lets the other connections have their turn.
            if (reading && conns_[i].fd >= 0 && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                read_conn(i, 64);
        }

        auto now = Clock::now();
        // Moves the due answers to the back and then sorts them by time. With due times 5, 20 and
        // 3 at time 10, 20 stays in later_ and 3 goes out before 5; equal times keep the order in
        // which they were queued.
        auto due =
            std::stable_partition(later_.begin(), later_.end(), [&](const Later &l) { return l.due > now; });
        std::vector<Later> ready(std::make_move_iterator(due), std::make_move_iterator(later_.end()));
        later_.erase(due, later_.end());
        std::stable_sort(ready.begin(), ready.end(),
                         [](const Later &a, const Later &b) { return a.due < b.due; });
        for (Later &l : ready) {
            // The client may have gone while its answer waited.
            if (l.conn >= conns_.size() || conns_[l.conn].fd < 0)
                continue;
            conns_[l.conn].out.push_back(std::move(l.out));
            {
                std::lock_guard<std::mutex> g(mtx_);
                queued_++;
            }
            flush(l.conn);
        }
    }
}

// Reads until the socket is empty, the connection ends or max requests have been parsed. Packets
// that do not parse are skipped and not counted, and each request is answered before the next is
// read.
size_t StampDaemon::read_conn(size_t i, size_t max)
{
    size_t got = 0;
    while (got < max && conns_[i].fd >= 0) {
        ssize_t n = recv(conns_[i].fd, rxbuf_.data(), rxbuf_.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            close_conn(i);
            break;
        }
        tolk_pdu req;
        if (brumo_parse_pdu(rxbuf_.data(), uint32_t(n), &req) != 0)
            continue;
        got++;
        answer(i, req);
    }
    return got;
}

void StampDaemon::answer(size_t i, const tolk_pdu &req)
{
    uint32_t gen;
    std::chrono::milliseconds delay{0};
    Event ev{kKinds[req.req <= TOLK_NTF ? req.req : TOLK_NTF],
             req.tblname,
             uint32_t(req.index),
             req.fldname,
             0,
             Clock::now()};
    {
        // The generation, the event and the delay are taken under one lock, so the stamp in the
        // answer agrees with the recorded event.
        std::lock_guard<std::mutex> g(mtx_);
        gen = gen_;
        ev.gen = gen;
        received_.push_back(ev);
        auto it = delays_.find(ev.table);
        if (req.req == TOLK_GET && it != delays_.end())
            delay = it->second;
    }
    cv_.notify_all();
    // Requests have even type numbers and their answers the next odd one, so an odd number is
    // itself an answer.
    if (req.req == TOLK_NTF || (req.req & 1) != 0)
        return; // nothing to answer

    tolk_pdu &rsp = rsp_;
    memset(&rsp, 0, sizeof rsp);
    rsp.req = static_cast<tolk_pdu_type>(req.req + 1);
    rsp.correlator = req.correlator;
    copy_name(rsp.tblname, ev.table);
    rsp.index = req.index;
    copy_name(rsp.fldname, ev.field);
    rsp.resp_code = BRUMO_RESP_CODE_OK;
    if (req.req == TOLK_GET) {
        if (!ev.field.empty() && ev.field[0] == 'n') {
            uint64_t v = stamp_number(ev.row, gen);
            rsp.type = QX_uint64_TYPE;
            memcpy(rsp.value, &v, sizeof v);
            rsp.value_len = sizeof v;
        } else {
            std::string s = stamp_text(ev.table, ev.row, ev.field, gen);
            rsp.type = QX_string_TYPE;
            memcpy(rsp.value, s.data(), s.size());
            rsp.value_len = uint16_t(s.size());
        }
    } else if (req.req == TOLK_INFO) {
        rsp.type = QX_string_TYPE;
        rsp.value_len = 64;
    }
    Out out{std::vector<uint8_t>(TOLK_MAX_PACKET), ev};
    int len = brumo_encode_pdu(out.bytes.data(), uint32_t(out.bytes.size()), &rsp);
    // A reply that cannot be encoded is dropped; its request stays in received_.
    if (len <= 0)
        return;
    out.bytes.resize(size_t(len));
    if (delay.count() > 0) {
        // Not part of queued_ until it is due and joins its connection's queue.
        later_.push_back(Later{Clock::now() + delay, i, std::move(out)});
        return;
    }
    // Queued even when the socket has room, so that it cannot overtake answers already waiting
    // there.
    conns_[i].out.push_back(std::move(out));
    {
        std::lock_guard<std::mutex> g(mtx_);
        queued_++;
    }
    flush(i);
}

void StampDaemon::flush(size_t i)
{
    Conn &c = conns_[i];
    while (c.fd >= 0 && !c.out.empty()) {
        Out &o = c.out.front();
        ssize_t n = ::send(c.fd, o.bytes.data(), o.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The answer stays at the front, and loop() polls for POLLOUT as long as the queue is not
        // empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            close_conn(i);
            return;
        }
        // Until now this held the time at which the request was read.
        o.ev.at = Clock::now();
        {
            std::lock_guard<std::mutex> g(mtx_);
            answered_.push_back(std::move(o.ev));
            queued_--;
        }
        c.out.pop_front();
    }
}

} // namespace qxtest
