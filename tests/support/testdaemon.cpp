// SPDX-License-Identifier: MIT
#include "testdaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "qxapi_internal.h"

namespace qxtest
{

// Builds raw messages field by field, and runs a daemon whose answers a test can script. On the
// daemon's thread loop() polls, handle_readable() records each packet, and answer() asks the
// handler for a Reply, fills in the default answer from store_ and applies the Reply's changes.
// The result is sent at once, after a delay, or when release_held() is called. Test threads reach
// the sockets through run(); conns_ changes on the daemon thread under mtx_, so that thread may
// read it without the lock. DaemonTest sets up such a daemon with a client handle and takes both
// down again.
Wire &Wire::str(char tag, const std::string &s)
{
    return raw(tag, text(s));
}

// Big-endian in the fewest of 1, 2 or 4 bytes: 0 takes one byte, 0x1234 gives 12 34, and 0x10000
// gives 00 01 00 00.
Wire &Wire::num(char tag, uint32_t v)
{
    Bytes n;
    if (v > 0xFFFF)
        n = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    else if (v > 0xFF)
        n = {uint8_t(v >> 8), uint8_t(v)};
    else
        n = {uint8_t(v)};
    return raw(tag, n);
}

// Layout: the tag, the length in two bytes with the high one first, then the value. A value of 300
// bytes has the length 01 2C; two bytes can state at most 65535.
Wire &Wire::raw(char tag, const Bytes &v)
{
    b_.push_back(static_cast<uint8_t>(tag));
    b_.push_back(static_cast<uint8_t>(v.size() >> 8));
    b_.push_back(static_cast<uint8_t>(v.size()));
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
}

Bytes notification_bytes(const std::string &table, int index, const std::string &field)
{
    Wire w('N');
    w.str('T', table);
    // Index 0 is expressed by leaving the field out.
    if (index)
        w.num('X', uint32_t(index));
    return w.str('F', field);
}

static void copy_name(char *dst, const std::string &s)
{
    size_t n = std::min<size_t>(s.size(), TOLK_NAME_SIZE - 1);
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

TestDaemon::TestDaemon(std::string path) : path_(std::move(path))
{
    // Listening begins before the thread does, so a client can connect as soon as the constructor
    // returns, and a failure throws with no thread to join.
    lfd_ = qx_server_socket_init(path_.c_str());
    if (lfd_ < 0)
        throw std::runtime_error("test daemon: cannot listen at " + path_);
    thr_ = std::thread([this] { loop(); });
}

TestDaemon::~TestDaemon()
{
    {
        std::lock_guard<std::mutex> g(mtx_);
        quit_ = true;
    }
    // quit_ is set first, so the loop finds it when the wake ends its poll. After the join nothing
    // else uses the sockets, and they can be closed here without the lock.
    commands_.wake();
    thr_.join();
    for (Conn &c : conns_)
        if (c.fd >= 0)
            close(c.fd);
    close(lfd_);
}

void TestDaemon::put(const std::string &table, int index, const std::string &field, int type,
                     const Bytes &value, int maxlen, int number)
{
    std::lock_guard<std::mutex> g(mtx_);
    // Replaces the whole entry, unlike a set request from a client, which keeps maxlen and number.
    store_[Key(table, index, field)] = Entry{type, value, maxlen, number};
}

std::optional<std::pair<int, Bytes>> TestDaemon::stored(const std::string &table, int index,
                                                        const std::string &field)
{
    std::lock_guard<std::mutex> g(mtx_);
    auto it = store_.find(Key(table, index, field));
    if (it == store_.end())
        return std::nullopt;
    return std::make_pair(it->second.type, it->second.value);
}

void TestDaemon::set_handler(Handler h)
{
    std::lock_guard<std::mutex> g(mtx_);
    handler_ = std::move(h);
}

std::vector<Received> TestDaemon::received()
{
    std::lock_guard<std::mutex> g(mtx_);
    return received_;
}

size_t TestDaemon::received_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return received_.size();
}

bool TestDaemon::wait_received(size_t n, std::chrono::milliseconds tmo)
{
    std::unique_lock<std::mutex> g(mtx_);
    return cv_.wait_for(g, tmo, [&] { return received_.size() >= n; });
}

size_t TestDaemon::held_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return held_.size();
}

size_t TestDaemon::release_held(bool reverse)
{
    std::vector<std::pair<int, tolk_pdu>> held;
    {
        std::lock_guard<std::mutex> g(mtx_);
        // Taken out under the lock but sent without it, since run() waits for the daemon thread,
        // which needs mtx_ itself.
        held.swap(held_);
    }
    if (reverse)
        std::reverse(held.begin(), held.end());
    run([&] {
        for (auto &h : held)
            send_now(h.first, h.second, 1);
    });
    // Counts the answers taken, including those whose connection has closed since, which
    // send_now() drops.
    return held.size();
}

void TestDaemon::send(int conn, const tolk_pdu &pdu)
{
    run([&] { send_now(conn, pdu, 1); });
}

void TestDaemon::send_raw(int conn, const Bytes &bytes)
{
    run([&] { raw_now(conn, bytes); });
}

void TestDaemon::notify(int conn, const std::string &table, int index, const std::string &field)
{
    tolk_pdu n;
    memset(&n, 0, sizeof n);
    n.req = TOLK_NTF;
    copy_name(n.tblname, table);
    n.index = index;
    copy_name(n.fldname, field);
    send(conn, n);
}

void TestDaemon::stop_reading(bool stop)
{
    // run() also wakes the poll, so the next pass is built with the new setting.
    run([&] { stop_reading_ = stop; });
}

void TestDaemon::shutdown_read(int conn)
{
    run([&] {
        if (conn >= 0 && conn < int(conns_.size()) && conns_[conn].fd >= 0)
            ::shutdown(conns_[conn].fd, SHUT_RD);
    });
}

void TestDaemon::close_connections()
{
    run([&] {
        // The slots stay with fd -1, so the connection numbers a test holds are not given to later
        // clients.
        for (size_t i = 0; i < conns_.size(); ++i)
            close_conn(int(i));
    });
}

int TestDaemon::accepted()
{
    std::lock_guard<std::mutex> g(mtx_);
    // Slots are not removed when a connection closes, so this is the number accepted so far.
    return int(conns_.size());
}

int TestDaemon::open_count()
{
    std::lock_guard<std::mutex> g(mtx_);
    return int(std::count_if(conns_.begin(), conns_.end(), [](const Conn &c) { return c.fd >= 0; }));
}

bool TestDaemon::wait_accepted(int n, std::chrono::milliseconds tmo)
{
    std::unique_lock<std::mutex> g(mtx_);
    return cv_.wait_for(g, tmo, [&] { return int(conns_.size()) >= n; });
}

// Commands run on the daemon thread, so only it ever touches the sockets.
void TestDaemon::run(std::function<void()> fn)
{
    commands_.run(fn);
}

// One pass runs commands, accepts at most one client, reads at most one packet from each ready
// connection and sends the delayed answers that are due. Commands come first and may change what
// the later steps find, so handle_readable() checks the state again.
void TestDaemon::loop()
{
    commands_.set_daemon_thread();
    for (;;) {
        std::vector<pollfd> pfds;
        std::vector<int> ids;
        pfds.push_back({commands_.fd(), POLLIN, 0});
        pfds.push_back({lfd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(mtx_);
            if (quit_)
                return;
            // A connection that is not polled at all: POLLHUP would be
            // reported even without POLLIN and spin the loop.
            if (!stop_reading_)
                for (size_t i = 0; i < conns_.size(); ++i)
                    if (conns_[i].fd >= 0) {
                        pfds.push_back({conns_[i].fd, POLLIN, 0});
                        ids.push_back(int(i));
                    }
        }
        int n = poll(pfds.data(), pfds.size(), ms_until_first_due(later_));
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("test daemon: poll failed");

        if (n > 0 && (pfds[0].revents & POLLIN)) {
            {
                std::lock_guard<std::mutex> g(mtx_);
                if (quit_)
                    return;
            }
            commands_.run_pending();
        }
        if (n > 0 && (pfds[1].revents & POLLIN)) {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                {
                    std::lock_guard<std::mutex> g(mtx_);
                    conns_.push_back(Conn{fd});
                }
                cv_.notify_all();
            }
        }
        if (n > 0)
            for (size_t i = 2; i < pfds.size(); ++i)
                if (pfds[i].revents)
                    handle_readable(ids[i - 2]);

        auto now = std::chrono::steady_clock::now();
        std::vector<Pending> due;
        // Answers that come due in the same pass go out in the order they were queued, even when
        // their due times differ.
        for (auto it = later_.begin(); it != later_.end();) {
            if (it->due <= now) {
                due.push_back(*it);
                it = later_.erase(it);
            } else {
                ++it;
            }
        }
        for (Pending &p : due)
            send_now(p.conn, p.pdu, p.times);
    }
}

void TestDaemon::handle_readable(int conn)
{
    int fd = conns_[conn].fd;
    // A command run earlier in this pass may have closed the connection after poll reported it.
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> g(mtx_);
        // Likewise, reading may have been stopped since the poll; the packet then stays on the
        // socket.
        if (stop_reading_)
            return;
    }
    uint8_t *buf = rxbuf_.data();
    // Only a peek: the raw bytes are kept for the test, and qx_rx_pdu() below then reads the same
    // packet from the socket.
    ssize_t n = recv(fd, buf, rxbuf_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        close_conn(conn);
        return;
    }
    Received r;
    r.conn = conn;
    r.raw.assign(buf, buf + n);
    int rc = qx_rx_pdu(fd, &r.pdu, 1000);
    if (rc < 0) {
        close_conn(conn);
        return;
    }
    // A packet that was read but not parsed is still recorded, with its raw bytes and a zeroed
    // pdu, and gets no answer.
    r.parsed = rc == 1;
    if (!r.parsed)
        memset(&r.pdu, 0, sizeof r.pdu);
    {
        std::lock_guard<std::mutex> g(mtx_);
        received_.push_back(r);
    }
    // Waiters wake before the answer is made, so wait_received() may return while the answer is
    // still to come.
    cv_.notify_all();
    if (r.parsed) {
        switch (r.pdu.req) {
        case TOLK_INFO:
        case TOLK_GET:
        case TOLK_SET:
        case TOLK_REG:
        case TOLK_LOCK:
            answer(r);
            break;
        default:
            break;
        }
    }
}

// The caller must hold mtx_, for as long as it uses the returned entry too, which lies inside
// store_.
const TestDaemon::Entry *TestDaemon::find_entry(const tolk_pdu &req, std::string *name)
{
    // Looked up by name, except for a get or info request with an empty name, which is matched by
    // table, index and field number in the scan below.
    if (req.fldname[0] != '\0' || (req.req != TOLK_GET && req.req != TOLK_INFO)) {
        auto it = store_.find(Key(req.tblname, req.index, req.fldname));
        if (it == store_.end())
            return nullptr;
        *name = std::get<2>(it->first);
        return &it->second;
    }
    for (auto &kv : store_)
        if (std::get<0>(kv.first) == req.tblname && std::get<1>(kv.first) == req.index &&
            kv.second.number == req.fldindex) {
            *name = std::get<2>(kv.first);
            return &kv.second;
        }
    return nullptr;
}

bool TestDaemon::build_answer(const Received &r, tolk_pdu &rsp)
{
    const tolk_pdu &req = r.pdu;
    memset(&rsp, 0, sizeof rsp);
    rsp.req = static_cast<tolk_pdu_type>(req.req + 1);
    rsp.correlator = req.correlator;
    memcpy(rsp.tblname, req.tblname, sizeof rsp.tblname);
    rsp.index = req.index;
    memcpy(rsp.fldname, req.fldname, sizeof rsp.fldname);

    std::lock_guard<std::mutex> g(mtx_);
    std::string name;
    switch (req.req) {
    case TOLK_GET:
        if (const Entry *e = find_entry(req, &name)) {
            rsp.resp_code = BRUMO_RESP_CODE_OK;
            rsp.type = uint16_t(e->type);
            rsp.value_len = uint16_t(e->value.size());
            std::copy(e->value.begin(), e->value.end(), rsp.value);
        } else {
            rsp.resp_code = BRUMO_RESP_CODE_NOT_FOUND;
        }
        break;
    case TOLK_SET: {
        // Creates the entry when there is none; an existing one keeps its maxlen and number.
        Entry &e = store_[Key(req.tblname, req.index, req.fldname)];
        e.type = req.type;
        e.value.assign(req.value, req.value + req.value_len);
        rsp.resp_code = BRUMO_RESP_CODE_OK;
        break;
    }
    case TOLK_INFO:
        if (const Entry *e = find_entry(req, &name)) {
            rsp.resp_code = BRUMO_RESP_CODE_OK;
            rsp.type = uint16_t(e->type);
            // A request by number carries no name, so the answer supplies the one found.
            copy_name(rsp.fldname, name);
            if (e->type == QX_enum_TYPE)
                std::copy_n(e->value.begin(), std::min<size_t>(e->value.size(), TOLK_VALUE_SIZE), rsp.value);
            // States the field's capacity rather than the size of its value: with maxlen 32 and 5
            // bytes stored, info says 32 and a get says 5. A negative maxlen falls back to the
            // stored size.
            rsp.value_len = uint16_t(e->maxlen >= 0 ? e->maxlen : int(e->value.size()));
        } else {
            rsp.resp_code = BRUMO_RESP_CODE_NOT_FOUND;
        }
        break;
    // Of the types answer() is called for, TOLK_REG and TOLK_LOCK end up here.
    default:
        rsp.resp_code = BRUMO_RESP_CODE_OK;
        break;
    }
    return true;
}

void TestDaemon::answer(const Received &r)
{
    Handler h;
    {
        std::lock_guard<std::mutex> g(mtx_);
        // Copied so that the handler runs without mtx_ and may itself call put() or stored(),
        // which lock it.
        h = handler_;
    }
    Reply rep = h ? h(r) : Reply{};
    // Sent even when the request itself is never answered.
    for (const Bytes &b : rep.before)
        raw_now(r.conn, b);
    if (rep.action == Reply::Never)
        return;

    tolk_pdu rsp;
    // This also carries out a set, so the value is stored even if the code is overridden below,
    // but not when the action was Never.
    build_answer(r, rsp);
    if (rep.code)
        rsp.resp_code = uint8_t(*rep.code);
    if (rep.type)
        rsp.type = uint16_t(*rep.type);
    if (rep.value) {
        size_t n = std::min<size_t>(rep.value->size(), TOLK_VALUE_SIZE);
        std::copy_n(rep.value->begin(), n, rsp.value);
        rsp.value_len = uint16_t(n);
    }
    // Applied after the value, so a test can make the two disagree: 3 bytes of value with a stated
    // length of 10, say.
    if (rep.value_len)
        rsp.value_len = uint16_t(*rep.value_len);
    if (rep.fldname)
        copy_name(rsp.fldname, *rep.fldname);

    if (rep.action == Reply::Hold) {
        // Delay and times play no part here: release_held() sends each held answer once.
        std::lock_guard<std::mutex> g(mtx_);
        held_.emplace_back(r.conn, rsp);
        return;
    }
    if (rep.delay.count() > 0)
        later_.push_back(Pending{std::chrono::steady_clock::now() + rep.delay, r.conn, rsp, rep.times});
    else
        send_now(r.conn, rsp, rep.times);
}

void TestDaemon::send_now(int conn, const tolk_pdu &pdu, int times)
{
    // A number that was never given out or a closed connection is ignored, as a delayed or held
    // answer may outlive its client.
    if (conn < 0 || conn >= int(conns_.size()) || conns_[conn].fd < 0)
        return;
    for (int i = 0; i < times; ++i)
        qx_send_pdu(conns_[conn].fd, &pdu);
}

void TestDaemon::raw_now(int conn, const Bytes &bytes)
{
    if (conn < 0 || conn >= int(conns_.size()) || conns_[conn].fd < 0)
        return;
    (void)!::send(conns_[conn].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TestDaemon::close_conn(int conn)
{
    // Locked because open_count() reads the descriptors from other threads.
    std::lock_guard<std::mutex> g(mtx_);
    if (conns_[conn].fd >= 0) {
        close(conns_[conn].fd);
        conns_[conn].fd = -1;
    }
}

void DaemonTest::SetUp()
{
    daemon_ = std::make_unique<TestDaemon>(dir_.file("sock"));
    ASSERT_TRUE(library_threads_gone());
    // Counted after the library's threads have gone and with the daemon already up, so the
    // daemon's listening socket and pipe belong to the base.
    base_fds_ = count_fds();
    h = qx_init_ex(daemon_->path().c_str());
    ASSERT_NE(h, nullptr);
    // From here on the handle's first connection has a slot, so a test can address it by number.
    ASSERT_TRUE(daemon_->wait_accepted(1));
}

void DaemonTest::TearDown()
{
    // The handle goes before the daemon, so the library still has its peer while it shuts down.
    if (h)
        qx_destroy(h);
    h = nullptr;
    // The handle's threads are detached: wait for them to leave.
    EXPECT_TRUE(library_threads_gone()) << count_library_threads() << " threads of the library left";
    daemon_.reset();
}

} // namespace qxtest
