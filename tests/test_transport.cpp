// SPDX-License-Identifier: MIT
// Socket endpoints and whole-message send/receive, against the library's own
// server socket or a sequenced-packet socketpair.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brumoidefs.h"
#include "qxapi_internal.h"
#include "qxpdu.h"
#include "testutil.h"

using qxtest::StderrCapture;
using qxtest::TempDir;

// The test binary is linked with --wrap=poll, so every poll() of the
// library comes through here and the fast paths can be shown to skip it.
static std::atomic<int> g_polls{0};
// The linker binds this name to the system's own poll(), so the wrapper can count a call and still
// do the real wait.
extern "C" int __real_poll(struct pollfd *fds, nfds_t n, int tmo);
extern "C" int __wrap_poll(struct pollfd *fds, nfds_t n, int tmo)
{
    // The counter is atomic because several tests call the library from a helper thread as well. A
    // test that relies on it resets it just before the call it measures.
    g_polls.fetch_add(1);
    return __real_poll(fds, n, tmo);
}

namespace
{

// A connected sequenced-packet pair: [0] is the side under test, [1] the peer.
struct SeqPair {
    // -1 marks an end that is not open, and the destructor skips it. Without that mark, an end
    // closed by close_peer() would be closed twice, and the second close could hit an unrelated
    // descriptor that had been given the same number.
    int fd[2] = {-1, -1};
    SeqPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~SeqPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_peer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

// Builds a valid GET record that the tests send as it is or damage on purpose. The correlator
// tells messages apart when several are sent.
tolk_pdu make_get(uint32_t corr, int32_t index = 0)
{
    tolk_pdu p;
    // Zeroing first leaves NULs behind both names and gives the fields not set below a known
    // value.
    memset(&p, 0, sizeof p);
    p.req = TOLK_GET;
    strcpy(p.tblname, "dev");
    strcpy(p.fldname, "name");
    p.index = index;
    p.correlator = corr;
    return p;
}

// Compares the five fields that make_get() fills, the names up to their NUL. A memcmp() would also
// compare padding and the bytes behind the names.
void expect_same_get(const tolk_pdu &got, const tolk_pdu &want)
{
    EXPECT_EQ(got.req, want.req);
    EXPECT_STREQ(got.tblname, want.tblname);
    EXPECT_STREQ(got.fldname, want.fldname);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.correlator, want.correlator);
}

// Sends bytes past the library's encoder, for packets it would not produce. The ASSERT leaves this
// helper and not the calling test, though the failure is still recorded.
void send_raw(int fd, const void *p, size_t n)
{
    ASSERT_EQ(send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)) << strerror(errno);
}

// A recv() of 0, as from a closed peer, does not count as empty; EAGAIN is required. If a packet
// is waiting, the call consumes it, so this belongs at the end of a check.
bool queue_empty(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Fills the socket's send queue with small messages until it takes no
// more; returns how many went in.
int fill_send_queue(int fd)
{
    tolk_pdu filler = make_get(1);
    uint8_t buf[256];
    int len = brumo_encode_pdu(buf, sizeof buf, &filler);
    EXPECT_GT(len, 0);
    int n = 0;
    // A sequenced-packet socket takes a message whole or not at all, so n counts complete packets
    // that the peer can later read one by one.
    while (send(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL) == len)
        ++n;
    // Makes sure the loop ended because the queue was full and not through some other error, which
    // would leave the socket writable.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(n, 0);
    return n;
}

// Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
// gives 32.
uint32_t since(uint32_t t0)
{
    return qx_nowms() - t0;
}

// Signals the given thread every millisecond (handler without SA_RESTART),
// so that every wait of the code under test keeps being interrupted.
class SignalStorm
{
  public:
    explicit SignalStorm(pthread_t target)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        // The handler has to be in place before the thread starts, since the default action of
        // SIGUSR1 ends the process. The old action is kept for the destructor.
        sigaction(SIGUSR1, &sa, &old_);
        thr_ = std::thread([this, target] {
            while (!stop_.load()) {
                pthread_kill(target, SIGUSR1);
                usleep(1000);
            }
        });
    }
    ~SignalStorm()
    {
        stop_.store(true);
        // Joining before the old action is restored ensures that no further signal is sent once
        // the handler is gone.
        thr_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

  private:
    struct sigaction old_;
    std::atomic<bool> stop_{false};
    std::thread thr_;
};

// Returns the file type together with the permission bits, so callers mask with 07777 when they
// want the permissions.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Connects a client to the listening socket and accepts it, proving that
// the server at that path is alive.
void expect_reachable(int listen_fd, const std::string &path)
{
    // Connecting before accepting works in a single thread, because connect() completes once the
    // connection is queued on the listening socket.
    int c = qx_client_socket_init(path.c_str());
    ASSERT_GE(c, 0);
    int a = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(a, 0);
    tolk_pdu out = make_get(77), in;
    EXPECT_EQ(qx_send_pdu(c, &out), 0);
    EXPECT_EQ(qx_rx_pdu(a, &in, 5000), 1);
    expect_same_get(in, out);
    close(a);
    close(c);
}

} // namespace

// ---- Socket endpoints ----------------------------------------------------

TEST(Transport, ClientAndServerTalkOverSeqpacket)
{
    TempDir dir;
    std::string path = dir.file("s");
    int srv = qx_server_socket_init(path.c_str());
    ASSERT_GE(srv, 0);
    int cli = qx_client_socket_init(path.c_str());
    ASSERT_GE(cli, 0);

    for (int fd : {srv, cli}) {
        int type = 0;
        socklen_t len = sizeof type;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_SEQPACKET);
        // Both descriptors must close on exec, so that a program started later does not inherit
        // them.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }

    int acc = accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(acc, 0);
    // Two messages each way arrive as two separate packets.
    for (auto [from, to] : {std::pair{cli, acc}, std::pair{acc, cli}}) {
        // Sending both before reading either shows that packet borders are kept. The negative
        // index checks that the sign survives the trip.
        tolk_pdu a = make_get(10, 5), b = make_get(12, -3), in;
        ASSERT_EQ(qx_send_pdu(from, &a), 0);
        ASSERT_EQ(qx_send_pdu(from, &b), 0);
        ASSERT_EQ(qx_rx_pdu(to, &in, 5000), 1);
        expect_same_get(in, a);
        ASSERT_EQ(qx_rx_pdu(to, &in, 5000), 1);
        expect_same_get(in, b);
    }
    close(acc);
    close(cli);
    close(srv);
}

TEST(Transport, ServerSocketAndLockFileModes)
{
    TempDir dir;
    std::string path = dir.file("s");
    // With a zero umask the modes seen are the ones the library asks for; a umask of 022 would
    // turn 0660 into 0640. The umask belongs to the whole process, so it is put back right after
    // the call.
    mode_t old = umask(0);
    int srv = qx_server_socket_init(path.c_str());
    umask(old);
    ASSERT_GE(srv, 0);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0660u);
    EXPECT_TRUE(S_ISREG(mode_of(path + ".lock")));
    EXPECT_EQ(mode_of(path + ".lock") & 07777, 0600u);
    close(srv);
}

// A refused second start must have no side effects: no descriptor left open, the socket file not
// replaced, and the first server still answering.
TEST(Transport, SecondServerOnSamePathIsRefusedAndLeavesFirstAlone)
{
    TempDir dir;
    std::string path = dir.file("s");
    int srv = qx_server_socket_init(path.c_str());
    ASSERT_GE(srv, 0);
    ino_t ino = inode_of(path);

    int fds = qxtest::count_fds();
    {
        StderrCapture err;
        // Both servers live in one process here, so the lock must also exclude a second attempt by
        // the same process. An fcntl() record lock would not do that, as it belongs to the
        // process.
        EXPECT_EQ(qx_server_socket_init(path.c_str()), -5);
        EXPECT_EQ(err.text(),
                  std::string("Server already running. (Failed lock): ") + strerror(EWOULDBLOCK) + "\n");
    }
    EXPECT_EQ(qxtest::count_fds(), fds);
    // An unchanged inode shows that the second attempt did not unlink the socket file and bind a
    // new one in its place.
    EXPECT_EQ(inode_of(path), ino);
    expect_reachable(srv, path);
    close(srv);
}

TEST(Transport, StaleSocketFileIsReplaced)
{
    TempDir dir;
    std::string path = dir.file("s");
    // What a server that died leaves behind: a socket file nobody listens
    // on and an unlocked lock file.
    int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // bind() creates the socket file and close() does not remove it, which gives the leftover this
    // test needs.
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(dead);
    close(open((path + ".lock").c_str(), O_RDONLY | O_CREAT, 0600));
    {
        StderrCapture err;
        // First proves the file is stale: it exists, but connecting to it fails. The server start
        // below must therefore replace it instead of failing in bind().
        ASSERT_EQ(qx_client_socket_init(path.c_str()), -3);
    }

    int srv = qx_server_socket_init(path.c_str());
    ASSERT_GE(srv, 0);
    expect_reachable(srv, path);
    close(srv);
}

TEST(Transport, LongPathsCutToOneSocketShareOneLock)
{
    TempDir dir;
    // 107 bytes: what both names are cut to.
    std::string cut = dir.path() + "/" + std::string(106 - dir.path().size(), 'a');
    ASSERT_EQ(cut.size(), 107u);
    std::string one = cut + "one", two = cut + "two-and-longer";

    int srv = qx_server_socket_init(one.c_str());
    ASSERT_GE(srv, 0);
    EXPECT_TRUE(S_ISSOCK(mode_of(cut)));
    EXPECT_TRUE(exists(cut + ".lock"));
    EXPECT_FALSE(exists(one + ".lock"));
    ino_t ino = inode_of(cut);

    {
        StderrCapture err;
        EXPECT_EQ(qx_server_socket_init(two.c_str()), -5);
        EXPECT_NE(err.text().find("Server already running. (Failed lock): "), std::string::npos);
    }
    EXPECT_FALSE(exists(two + ".lock"));
    EXPECT_EQ(inode_of(cut), ino);
    // The client never cuts: a long name is refused, the cut one served.
    for (const std::string &name : {one, two}) {
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(qx_client_socket_init(name.c_str()), -3);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_NE(err.text().find("Refused the socket path " + name), std::string::npos);
    }
    expect_reachable(srv, cut);
    close(srv);
}

// Drives the set-up calls into failures at different stages and checks that each gives its own
// code and message and closes what it had opened.
TEST(Transport, FailedSetUpLeavesNoDescriptor)
{
    TempDir dir;
    std::string stale = dir.file("stale");
    {
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, stale.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(s);
    }
    // A directory at the socket path lets the lock file be created beside it and then makes bind()
    // fail, so this failure comes while the lock is already held.
    std::string adir = dir.file("adir");
    ASSERT_EQ(mkdir(adir.c_str(), 0700), 0);

    struct Case {
        const char *what;
        bool server;
        std::string path;
        int result;
        const char *message;
    } cases[] = {
        {"server, directory missing", true, dir.file("nodir/s"), -4, "Failed to open lock file."},
        {"server, path is a directory", true, adir, -2, "bind() error for notify socket"},
        {"client, directory missing", false, dir.file("nodir/s"), -3, "connect error for client socket"},
        {"client, no socket file", false, dir.file("none"), -3, "connect error for client socket"},
        {"client, nobody listening", false, stale, -3, "connect error for client socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fds = qxtest::count_fds();
        // Declared outside the capture's scope so that the message can still be checked after the
        // capture has ended.
        std::string text;
        {
            StderrCapture err;
            int r = c.server ? qx_server_socket_init(c.path.c_str()) : qx_client_socket_init(c.path.c_str());
            EXPECT_EQ(r, c.result);
            text = err.text();
        }
        EXPECT_EQ(qxtest::count_fds(), fds);
        // rfind() from position 0 is a prefix test: the message must start the text, while the
        // system's error wording after it is left open.
        EXPECT_EQ(text.rfind(std::string(c.message) + ": ", 0), 0u) << text;
    }
    // The failed bind released its lock: a server may still take it.
    int fds = qxtest::count_fds();
    int lockfd = open((adir + ".lock").c_str(), O_RDONLY);
    ASSERT_GE(lockfd, 0);
    // LOCK_NB makes a lock that is still held show up as an error instead of blocking the test.
    EXPECT_EQ(flock(lockfd, LOCK_EX | LOCK_NB), 0);
    close(lockfd);
    EXPECT_EQ(qxtest::count_fds(), fds);
}

// ---- Receive ---------------------------------------------------------------

TEST(Transport, RxReadsWaitingPacketWithoutPolling)
{
    SeqPair sp;
    tolk_pdu out = make_get(42, 9), in;
    ASSERT_EQ(qx_send_pdu(sp.fd[1], &out), 0);
    // Reset after the send, so that the count covers the receive alone.
    g_polls = 0;
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 5000), 1);
    EXPECT_EQ(g_polls.load(), 0);
    expect_same_get(in, out);
}

TEST(Transport, RxTimesOutWithRecordUntouched)
{
    SeqPair sp;
    tolk_pdu pdu;
    // Fills the whole record with a pattern, so that the memcmp() below notices a change to any
    // byte, including fields that a partial clear would touch.
    memset(&pdu, 0xA5, sizeof pdu);
    tolk_pdu before = pdu;
    uint32_t t0 = qx_nowms();
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &pdu, 300), 0);
    uint32_t waited = since(t0);
    EXPECT_GE(waited, 300u);
    // The upper bound is loose on purpose, so that a busy machine does not fail the test; the
    // lower bound is the strict one.
    EXPECT_LT(waited, 300u + 20000u);
    EXPECT_EQ(memcmp(&pdu, &before, sizeof pdu), 0);
}

// 0 means no limit, and limits of 2^31 ms or more must not wrap into an
// immediate time-out: each call waits for the packet that comes later.
TEST(Transport, RxUnlimitedAndHugeLimitsWaitForThePacket)
{
    // Read as a signed number, 0x80000000 is negative and 0xffffffff is -1, so a careless deadline
    // comparison would treat both as already past and return 0.
    for (uint32_t tmo : {0u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(tmo);
        SeqPair sp;
        tolk_pdu out = make_get(31), in;
        std::thread later([&] {
            // The delay gives the receiver time to find the queue empty and start waiting.
            usleep(200 * 1000);
            EXPECT_EQ(qx_send_pdu(sp.fd[1], &out), 0);
        });
        EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, tmo), 1);
        later.join();
        expect_same_get(in, out);
    }
}

TEST(Transport, RxPeerClosedEndsAtOnce)
{
    SeqPair sp;
    tolk_pdu in;
    sp.close_peer();
    uint32_t t0 = qx_nowms();
    // The limit of 60 s is well above the 30 s allowed below, so returning early with -1 cannot be
    // confused with a time-out, which gives 0.
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 60000), -1);
    EXPECT_LT(since(t0), 30000u);
}

TEST(Transport, RxPeerClosingWhileWaiting)
{
    SeqPair sp;
    tolk_pdu in;
    std::thread later([&] {
        usleep(100 * 1000);
        // shutdown() ends the connection but keeps the descriptor open, so closing it stays with
        // the SeqPair and its number is not changed from another thread.
        shutdown(sp.fd[1], SHUT_RDWR);
    });
    // With no time limit, the peer's hang-up is the one event that can end this wait.
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 0), -1);
    later.join();
}

TEST(Transport, RxZeroLengthPacketLooksLikeClosedPeer)
{
    SeqPair sp;
    tolk_pdu in;
    // recv() returns 0 both for an empty packet and for a closed peer, so the receiver reports -1
    // here although the peer is still open.
    ASSERT_EQ(send(sp.fd[1], "", 0, 0), 0);
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 5000), -1);
}

TEST(Transport, RxUnparsablePacketIsConsumed)
{
    SeqPair sp;
    const std::vector<std::vector<uint8_t>> junk = {
        {'Z'},                  // no such message type
        {'N'},                  // a notification without its table
        {'G', 'T', 0xff, 0xff}, // an item running past the end
    };
    for (const auto &j : junk)
        send_raw(sp.fd[1], j.data(), j.size());
    tolk_pdu out = make_get(5), in;
    ASSERT_EQ(qx_send_pdu(sp.fd[1], &out), 0);

    // Each call uses up one bad packet and returns 0, the same value as a time-out, and not -1:
    // the connection stays usable, as the good packet behind them shows.
    for (size_t i = 0; i < junk.size(); ++i)
        EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 5000), 0) << i;
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 5000), 1);
    expect_same_get(in, out);
}

// The parser sees the first 32768 bytes of a longer packet: here a valid
// notification, followed past byte 32768 by an item that runs off the end.
TEST(Transport, RxOversizedPacketIsCutAt32768Bytes)
{
    SeqPair sp;
    std::vector<uint8_t> pkt = {'N', 'T', 0, 3, 't', 'b', 'l'};
    // Fills the packet up to exactly 32768 bytes: 7 for the table item, 3 for this item's header
    // and 32758 of content, written as 0x7F 0xF6.
    size_t pad = TOLK_MAX_PACKET - pkt.size() - 3;
    pkt.push_back('Z');
    pkt.push_back(static_cast<uint8_t>(pad >> 8));
    pkt.push_back(static_cast<uint8_t>(pad));
    pkt.resize(TOLK_MAX_PACKET, 0);
    // These three bytes start at offset 32768 and announce 65535 bytes that do not follow. If the
    // parser saw them, the packet would be refused with 0, so a result of 1 shows the cut.
    pkt.insert(pkt.end(), {'Z', 0xff, 0xff});
    send_raw(sp.fd[1], pkt.data(), pkt.size());

    tolk_pdu in;
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 5000), 1);
    EXPECT_EQ(in.req, TOLK_NTF);
    EXPECT_STREQ(in.tblname, "tbl");
}

// Signals interrupting the wait neither end it early nor turn a time-out
// into a lost connection.
TEST(Transport, RxSurvivesSignalsWhileWaiting)
{
    SeqPair sp;
    // Declared after the socket pair and so destroyed before it: the signals stop before the
    // sockets are closed.
    SignalStorm storm(pthread_self());
    tolk_pdu in;

    uint32_t t0 = qx_nowms();
    // The wait is interrupted about every millisecond, so it has to resume with the time that is
    // left. Returning on the first signal would fail the lower bound, and restarting the full 300
    // ms each time would not end.
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 300), 0);
    EXPECT_GE(since(t0), 300u);

    tolk_pdu out = make_get(8);
    std::thread later([&] {
        usleep(200 * 1000);
        EXPECT_EQ(qx_send_pdu(sp.fd[1], &out), 0);
    });
    EXPECT_EQ(qx_rx_pdu(sp.fd[0], &in, 20000), 1);
    later.join();
    expect_same_get(in, out);
}

// Waiting works on a descriptor that a select() set could not hold.
TEST(Transport, HighDescriptorNumbers)
{
    // An fd_set holds descriptors below FD_SETSIZE, commonly 1024, so 1500 lies outside it.
    const int high = 1500;
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "RLIMIT_NOFILE hard limit too low";
        // RLIMIT_NOFILE is one more than the highest number allowed, so descriptor 1500 needs a
        // limit of 1501.
        rl.rlim_cur = high + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    SeqPair sp;
    // The copy refers to the same socket as sp.fd[0], so the peer end works with it unchanged.
    ASSERT_EQ(dup2(sp.fd[0], high), high);
    tolk_pdu in;

    uint32_t t0 = qx_nowms();
    EXPECT_EQ(qx_rx_pdu(high, &in, 200), 0);
    EXPECT_GE(since(t0), 200u);

    tolk_pdu out = make_get(3);
    std::thread later([&] {
        usleep(100 * 1000);
        EXPECT_EQ(qx_send_pdu(sp.fd[1], &out), 0);
    });
    EXPECT_EQ(qx_rx_pdu(high, &in, 20000), 1);
    later.join();
    expect_same_get(in, out);

    // A full queue forces the send to wait as well, so both directions are tried with the high
    // number.
    fill_send_queue(high);
    t0 = qx_nowms();
    EXPECT_EQ(qx_send_pdu_until(high, &out, t0 + 200), ETIMEDOUT);
    EXPECT_GE(since(t0), 200u);
    // The SeqPair does not know about this copy, so it is closed here.
    close(high);
}

// ---- Send ----------------------------------------------------------------

using SendFn = int (*)(int fd, const tolk_pdu *pdu);

// Gives the call with a deadline the same signature as qx_send_pdu(), so that the tests below can
// run both from one table. The deadline is 20 s away and should not be reached.
int send_until_far(int fd, const tolk_pdu *pdu)
{
    return qx_send_pdu_until(fd, pdu, qx_nowms() + 20000);
}

const struct {
    const char *name;
    SendFn fn;
} senders[] = {{"qx_send_pdu", qx_send_pdu}, {"qx_send_pdu_until", send_until_far}};

TEST(Transport, SendToGonePeerIsEpipeNotSigpipe)
{
    // A SIGPIPE would end this test's process.
    signal(SIGPIPE, SIG_DFL);
    for (const auto &s : senders) {
        SCOPED_TRACE(s.name);
        SeqPair sp;
        sp.close_peer();
        tolk_pdu out = make_get(10);
        StderrCapture err;
        // The send calls return the errno value itself as a positive number, with 0 for success.
        EXPECT_EQ(s.fn(sp.fd[0], &out), EPIPE);
        EXPECT_EQ(err.text(), std::string("Failed to send tolk pkt:") + strerror(EPIPE) + "\n");
    }
}

TEST(Transport, SendOfRefusedRecordWritesNothing)
{
    const struct {
        const char *what;
        // Each row starts from a valid GET record and damages it through this function, so the
        // refusal can be traced to that one change.
        void (*spoil)(tolk_pdu *);
    } records[] = {
        {"type 11", [](tolk_pdu *p) { p->req = static_cast<tolk_pdu_type>(11); }},
        {"negative type", [](tolk_pdu *p) { p->req = static_cast<tolk_pdu_type>(-1); }},
        {"table name without NUL", [](tolk_pdu *p) { memset(p->tblname, 'x', sizeof p->tblname); }},
        {"value over 4096 bytes",
         [](tolk_pdu *p) {
             // This row also turns the record into a SET, whose value length is then 4097, one
             // over the limit.
             p->req = TOLK_SET;
             p->value_len = TOLK_VALUE_SIZE + 1;
         }},
    };
    for (const auto &s : senders) {
        for (const auto &r : records) {
            SCOPED_TRACE(std::string(s.name) + ": " + r.what);
            SeqPair sp;
            tolk_pdu out = make_get(10);
            r.spoil(&out);
            StderrCapture err;
            EXPECT_EQ(s.fn(sp.fd[0], &out), EINVAL);
            EXPECT_TRUE(queue_empty(sp.fd[1]));
            // A refused record is reported through the return value alone, whereas a failed send
            // also prints a message.
            EXPECT_EQ(err.text(), "");
        }
        // Kept out of the table because its rows alter an existing record, and here there is none.
        SCOPED_TRACE(std::string(s.name) + ": null record");
        SeqPair sp;
        EXPECT_EQ(s.fn(sp.fd[0], nullptr), EINVAL);
        EXPECT_TRUE(queue_empty(sp.fd[1]));
    }
}

TEST(Transport, SendWritesOneEncodedPacket)
{
    for (const auto &s : senders) {
        SCOPED_TRACE(s.name);
        SeqPair sp;
        tolk_pdu out = make_get(12);
        uint8_t want[256];
        // The encoder's own output serves as the reference, so this test checks the sending and
        // not the encoding.
        int len = brumo_encode_pdu(want, sizeof want, &out);
        ASSERT_GT(len, 0);

        g_polls = 0;
        EXPECT_EQ(s.fn(sp.fd[0], &out), 0);
        // A writable socket costs no poll.
        EXPECT_EQ(g_polls.load(), 0);

        uint8_t got[TOLK_MAX_PACKET];
        // One recv() returns one packet, so getting exactly len bytes shows that the message was
        // not split; the empty queue afterwards shows that nothing extra was sent.
        ASSERT_EQ(recv(sp.fd[1], got, sizeof got, MSG_DONTWAIT), len);
        EXPECT_EQ(memcmp(got, want, static_cast<size_t>(len)), 0);
        EXPECT_TRUE(queue_empty(sp.fd[1]));
    }
}

// Signals interrupting the wait neither fail the send nor stretch it.
TEST(Transport, SendUntilTimesOutOnPeerThatStoppedReading)
{
    for (bool signals : {false, true}) {
        SCOPED_TRACE(signals ? "with signals" : "quiet");
        SeqPair sp;
        int filled = fill_send_queue(sp.fd[0]);
        tolk_pdu out = make_get(99);
        uint32_t t0 = qx_nowms();
        // The deadline is a point on the qx_nowms() clock and not a duration, so interrupted waits
        // can be resumed without adding time.
        uint32_t deadline = t0 + 300;
        {
            StderrCapture err;
            {
                // The storm exists only in the second round. Its inner scope stops the signals
                // before the captured text and the clock are checked.
                std::unique_ptr<SignalStorm> storm(signals ? new SignalStorm(pthread_self()) : nullptr);
                EXPECT_EQ(qx_send_pdu_until(sp.fd[0], &out, deadline), ETIMEDOUT);
            }
            EXPECT_EQ(err.text(), "");
        }
        // The signed difference tells whether the deadline has passed even if the counter wrapped
        // between the two readings.
        EXPECT_GE(static_cast<int32_t>(qx_nowms() - deadline), 0);
        EXPECT_LT(since(t0), 300u + 20000u);

        // Only the filler went out.
        tolk_pdu in;
        // Reading exactly as many packets as were filled in and then finding the queue empty
        // proves that the message that timed out was not sent late.
        for (int i = 0; i < filled; ++i)
            ASSERT_EQ(qx_rx_pdu(sp.fd[1], &in, 5000), 1);
        EXPECT_TRUE(queue_empty(sp.fd[1]));
    }
}

TEST(Transport, SendUntilSucceedsWhenPeerDrainsInTime)
{
    for (bool signals : {false, true}) {
        SCOPED_TRACE(signals ? "with signals" : "quiet");
        SeqPair sp;
        int filled = fill_send_queue(sp.fd[0]);
        std::thread drainer([&] {
            // The pause lets the send meet a full queue and start waiting, so that success depends
            // on it noticing the room made later.
            usleep(200 * 1000);
            uint8_t buf[TOLK_MAX_PACKET];
            // Reads the filler packets and no more, leaving the real message in the queue for the
            // check below.
            for (int i = 0; i < filled; ++i)
                EXPECT_GT(recv(sp.fd[1], buf, sizeof buf, 0), 0);
        });
        tolk_pdu out = make_get(99), in;
        {
            // The signals go to the sending thread, so the drainer is not interrupted in its
            // blocking recv().
            std::unique_ptr<SignalStorm> storm(signals ? new SignalStorm(pthread_self()) : nullptr);
            EXPECT_EQ(qx_send_pdu_until(sp.fd[0], &out, qx_nowms() + 20000), 0);
        }
        // The join must come before the receive below; otherwise two threads would read from one
        // queue and could take each other's packets.
        drainer.join();
        ASSERT_EQ(qx_rx_pdu(sp.fd[1], &in, 5000), 1);
        expect_same_get(in, out);
        EXPECT_TRUE(queue_empty(sp.fd[1]));
    }
}

// ---- Batches -------------------------------------------------------------

namespace
{

using Packet = std::vector<uint8_t>;

// A get of correlator corr padded to exactly total bytes with an item the
// parser skips: still a valid message.
Packet padded_get(uint32_t corr, size_t total)
{
    tolk_pdu p = make_get(corr);
    Packet pkt(TOLK_MAX_PACKET);
    int len = brumo_encode_pdu(pkt.data(), static_cast<uint32_t>(pkt.size()), &p);
    EXPECT_GT(len, 0);
    pkt.resize(static_cast<size_t>(len));
    if (total > pkt.size()) {
        EXPECT_GE(total - pkt.size(), 3u);
        size_t pad = total - pkt.size() - 3;
        pkt.insert(pkt.end(), {'Z', static_cast<uint8_t>(pad >> 8), static_cast<uint8_t>(pad)});
        pkt.resize(total, 0);
    }
    return pkt;
}

Packet small_get(uint32_t corr)
{
    return padded_get(corr, 0);
}

// Longer than a packet may be: its first 32768 bytes hold a valid message
// (parse_prefix) or end inside an item.
Packet oversized(bool parse_prefix)
{
    Packet pkt = padded_get(40, TOLK_MAX_PACKET - (parse_prefix ? 0 : 10));
    // An item of 32 bytes: past the end of the packet, or across the cut.
    pkt.insert(pkt.end(), {'Z', 0, 32});
    pkt.resize(pkt.size() + 32, 0);
    return pkt;
}

// What one reader saw, call by call: each result, and the record it parsed.
struct Reading {
    std::vector<int> results;
    std::vector<tolk_pdu> parsed;
};

// Reads until the socket is empty, or for a few calls past the end of the
// connection.
template <typename Receive> Reading read_all(Receive receive)
{
    Reading r;
    auto pdu = std::make_unique<tolk_pdu>();
    int ended = 0;
    for (int calls = 0; calls < 200 && ended < 3; ++calls) {
        int res = receive(pdu.get());
        r.results.push_back(res);
        if (res == QX_RX_EMPTY)
            break;
        if (res == 1)
            r.parsed.push_back(*pdu);
        if (res < 0)
            ++ended;
    }
    return r;
}

// How the peer leaves the connection once it has sent its packets.
enum class PeerEnd { Stays, Closes, ClosesUnread };

void send_all(SeqPair &sp, const std::vector<Packet> &pkts, PeerEnd end)
{
    for (const Packet &p : pkts)
        ASSERT_EQ(send(sp.fd[1], p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()))
            << strerror(errno);
    if (end == PeerEnd::ClosesUnread) {
        // Left in the peer's queue when it closes: a reset for this side.
        uint8_t byte = 'Z';
        ASSERT_EQ(send(sp.fd[0], &byte, 1, MSG_NOSIGNAL), 1);
    }
    if (end != PeerEnd::Stays)
        sp.close_peer();
}

} // namespace

// The same packets read one receive per packet and a batch at a time give
// the same results in the same order, records included: the batch can take
// the place of the single receive in any loop.
TEST(TransportBatch, ReadsWhatSingleReceivesRead)
{
    std::vector<Packet> twenty;
    for (uint32_t i = 0; i < 20; ++i)
        twenty.push_back(small_get(100 + i));
    const Packet zero;
    const struct {
        const char *what;
        std::vector<Packet> pkts;
        PeerEnd end;
        std::vector<int> want; // the results, QX_RX_EMPTY or three ends last
    } cases[] = {
        {"nothing waiting", {}, PeerEnd::Stays, {QX_RX_EMPTY}},
        {"several small", {small_get(1), small_get(2), small_get(3)}, PeerEnd::Stays, {1, 1, 1, QX_RX_EMPTY}},
        {"more than one batch", twenty, PeerEnd::Stays, {}},
        {"at and past the shared head room, and the largest",
         {small_get(1), padded_get(2, 512), padded_get(3, 513), small_get(4), padded_get(5, TOLK_MAX_PACKET),
          padded_get(6, 4000), padded_get(7, TOLK_MAX_PACKET), small_get(8)},
         PeerEnd::Stays,
         {1, 1, 1, 1, 1, 1, 1, 1, QX_RX_EMPTY}},
        {"cut packets among small ones",
         {small_get(1), oversized(true), small_get(2), oversized(false), small_get(3)},
         PeerEnd::Stays,
         {1, 1, 1, 0, 1, QX_RX_EMPTY}},
        {"unparsable bytes",
         {{'Z'}, small_get(1), {'N'}, {'G', 'T', 0xff, 0xff}, small_get(2)},
         PeerEnd::Stays,
         {0, 1, 0, 0, 1, QX_RX_EMPTY}},
        {"peer closes after its packets",
         {small_get(1), small_get(2), small_get(3)},
         PeerEnd::Closes,
         {1, 1, 1, -1, -1, -1}},
        {"peer closes at once", {}, PeerEnd::Closes, {-1, -1, -1}},
        {"peer closes with this side's packet unread",
         {small_get(1), small_get(2)},
         PeerEnd::ClosesUnread,
         {-1, 1, 1, -1, -1}},
        {"packet of no bytes between others",
         {small_get(1), zero, small_get(2)},
         PeerEnd::Stays,
         {1, -1, 1, QX_RX_EMPTY}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SeqPair single, batched;
        send_all(single, c.pkts, c.end);
        send_all(batched, c.pkts, c.end);

        Reading one = read_all([&](tolk_pdu *p) {
            return qx_rx_pdu_nowait(single.fd[0], p, std::vector<uint8_t>(TOLK_MAX_PACKET).data(),
                                    TOLK_MAX_PACKET);
        });
        qx_rx_batch *b = qx_rx_batch_new();
        ASSERT_NE(b, nullptr);
        g_polls = 0;
        Reading many = read_all([&](tolk_pdu *p) { return qx_rx_pdu_next(batched.fd[0], b, p); });
        EXPECT_EQ(g_polls.load(), 0); // never waits
        if (many.results.back() == QX_RX_EMPTY) {
            EXPECT_EQ(qx_rx_batch_held(b), 0);
        }
        qx_rx_batch_free(b);

        if (!c.want.empty()) {
            EXPECT_EQ(one.results, c.want);
        }
        EXPECT_EQ(many.results, one.results);
        ASSERT_EQ(many.parsed.size(), one.parsed.size());
        for (size_t i = 0; i < one.parsed.size(); ++i)
            EXPECT_EQ(memcmp(&many.parsed[i], &one.parsed[i], sizeof(tolk_pdu)), 0) << "message " << i;
    }
    SCOPED_TRACE("twenty in order");
    SeqPair sp;
    send_all(sp, twenty, PeerEnd::Stays);
    qx_rx_batch *b = qx_rx_batch_new();
    Reading r = read_all([&](tolk_pdu *p) { return qx_rx_pdu_next(sp.fd[0], b, p); });
    qx_rx_batch_free(b);
    ASSERT_EQ(r.parsed.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(r.parsed[i].correlator, 100 + i);
}

// One take: what was waiting, up to a batch, with each packet's length and
// whether it was cut; the rest stays on the socket.
TEST(TransportBatch, TakeReportsEachPacket)
{
    SeqPair sp;
    std::vector<Packet> pkts = {small_get(1), oversized(true), padded_get(2, TOLK_MAX_PACKET), {'Z'}};
    for (uint32_t i = 0; i < QX_RX_BATCH; ++i)
        pkts.push_back(small_get(10 + i));
    send_all(sp, pkts, PeerEnd::Stays);

    qx_rx_batch *b = qx_rx_batch_new();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(qx_rx_batch_take(sp.fd[0], b), QX_RX_BATCH);
    auto pdu = std::make_unique<tolk_pdu>();
    for (int i = 0; i < QX_RX_BATCH; ++i) {
        SCOPED_TRACE(i);
        size_t want = std::min<size_t>(pkts[static_cast<size_t>(i)].size(), TOLK_MAX_PACKET);
        EXPECT_EQ(qx_rx_batch_len(b, i), want);
        EXPECT_EQ(qx_rx_batch_cut(b, i), i == 1 ? 1 : 0);
        EXPECT_EQ(qx_rx_batch_parse(b, i, pdu.get()), i == 3 ? 0 : 1);
    }
    // Outside the take: nothing, and no packet.
    EXPECT_EQ(qx_rx_batch_len(b, QX_RX_BATCH), 0u);
    EXPECT_EQ(qx_rx_batch_parse(b, -1, pdu.get()), -1);

    // The rest stays on the socket for the next take; a take replaces what
    // the area held.
    ASSERT_EQ(qx_rx_batch_take(sp.fd[0], b), 4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(qx_rx_batch_parse(b, i, pdu.get()), 1);
        EXPECT_EQ(pdu->correlator, static_cast<uint32_t>(10 + QX_RX_BATCH - 4 + i));
    }
    EXPECT_EQ(qx_rx_batch_take(sp.fd[0], b), 0);
    EXPECT_EQ(qx_rx_batch_len(b, 0), 0u);
    qx_rx_batch_free(b);
}

// A reader that stops in the middle of a batch finds the rest in the area,
// before anything newer, and the area tells it what it still holds, until
// it is dropped for a new connection.
TEST(TransportBatch, HeldPacketsComeBeforeNewerOnes)
{
    SeqPair sp;
    std::vector<Packet> first;
    for (uint32_t i = 0; i < 3; ++i)
        first.push_back(small_get(i + 1));
    send_all(sp, first, PeerEnd::Stays);
    qx_rx_batch *b = qx_rx_batch_new();
    auto pdu = std::make_unique<tolk_pdu>();
    ASSERT_EQ(qx_rx_pdu_next(sp.fd[0], b, pdu.get()), 1);
    EXPECT_EQ(pdu->correlator, 1u);
    EXPECT_EQ(qx_rx_batch_held(b), 2);
    // The socket has nothing more, though two messages are still to come.
    struct pollfd p = {sp.fd[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);

    send_all(sp, {small_get(4)}, PeerEnd::Stays);
    for (uint32_t want = 2; want <= 4; ++want) {
        ASSERT_EQ(qx_rx_pdu_next(sp.fd[0], b, pdu.get()), 1);
        EXPECT_EQ(pdu->correlator, want);
    }
    EXPECT_EQ(qx_rx_pdu_next(sp.fd[0], b, pdu.get()), QX_RX_EMPTY);

    // Dropped, what an area held never reaches the next connection.
    send_all(sp, {small_get(5), small_get(6)}, PeerEnd::Stays);
    ASSERT_EQ(qx_rx_pdu_next(sp.fd[0], b, pdu.get()), 1);
    qx_rx_batch_drop(b);
    EXPECT_EQ(qx_rx_batch_held(b), 0);
    SeqPair other;
    EXPECT_EQ(qx_rx_pdu_next(other.fd[0], b, pdu.get()), QX_RX_EMPTY);
    qx_rx_batch_free(b);
}

TEST(TransportBatch, FailedReceiveKeepsItsError)
{
    qx_rx_batch *b = qx_rx_batch_new();
    auto pdu = std::make_unique<tolk_pdu>();
    ASSERT_EQ(qx_rx_batch_take(-1, b), 1);
    errno = 0;
    EXPECT_EQ(qx_rx_batch_parse(b, 0, pdu.get()), -1);
    EXPECT_EQ(errno, EBADF);
    qx_rx_batch_free(b);
}

namespace
{

// n copies of one small encoded get, as a batch send takes them.
struct Outgoing {
    Packet bytes = small_get(7);
    std::vector<qx_tx_packet> pkts;
    explicit Outgoing(unsigned n) : pkts(n, qx_tx_packet{bytes.data(), static_cast<uint32_t>(bytes.size())})
    {
    }
};

// Receives every waiting packet; their lengths.
std::vector<size_t> drain(int fd)
{
    std::vector<size_t> lens;
    std::vector<uint8_t> buf(TOLK_MAX_PACKET);
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
        lens.push_back(static_cast<size_t>(n));
    return lens;
}

} // namespace

TEST(TransportBatch, SendPassesEachMessageAsItsOwnPacket)
{
    const struct {
        const char *what;
        unsigned count;
        unsigned want_sent;
    } cases[] = {
        {"none", 0, 0},
        {"one", 1, 1},
        {"several", 5, 5},
        {"more than a batch", QX_TX_BATCH + 3, QX_TX_BATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SeqPair sp;
        Outgoing out(c.count);
        unsigned sent = 99;
        g_polls = 0;
        EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], out.pkts.data(), c.count, &sent), 0);
        EXPECT_EQ(g_polls.load(), 0);
        EXPECT_EQ(sent, c.want_sent);
        EXPECT_EQ(drain(sp.fd[1]), std::vector<size_t>(c.want_sent, out.bytes.size()));
    }
    SCOPED_TRACE("of different lengths, in order");
    SeqPair sp;
    std::vector<Packet> msgs = {small_get(1), padded_get(2, TOLK_MAX_PACKET), padded_get(3, 700)};
    std::vector<qx_tx_packet> pkts;
    for (const Packet &m : msgs)
        pkts.push_back({m.data(), static_cast<uint32_t>(m.size())});
    unsigned sent = 0;
    ASSERT_EQ(qx_send_packets_nowait(sp.fd[0], pkts.data(), 3, &sent), 0);
    EXPECT_EQ(sent, 3u);
    tolk_pdu in;
    for (uint32_t corr = 1; corr <= 3; ++corr) {
        ASSERT_EQ(qx_rx_pdu(sp.fd[1], &in, 5000), 1);
        EXPECT_EQ(in.correlator, corr);
    }
}

// A full socket takes part of a batch; the next call finds no room, and the
// peer gets exactly what was counted as sent.
TEST(TransportBatch, SendStopsWhereTheSocketFills)
{
    SeqPair sp;
    int filled = fill_send_queue(sp.fd[0]);
    ASSERT_GT(filled, 3);
    uint8_t buf[TOLK_MAX_PACKET];
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(recv(sp.fd[1], buf, sizeof buf, MSG_DONTWAIT), 0);

    Outgoing out(QX_TX_BATCH);
    unsigned sent = 0;
    StderrCapture err;
    EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], out.pkts.data(), QX_TX_BATCH, &sent), 0);
    EXPECT_GE(sent, 1u);
    EXPECT_LT(sent, static_cast<unsigned>(QX_TX_BATCH));
    unsigned none = 99;
    EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], out.pkts.data() + sent, QX_TX_BATCH - sent, &none), EAGAIN);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(drain(sp.fd[1]).size(), static_cast<size_t>(filled - 3) + sent);
}

TEST(TransportBatch, SendToGonePeerIsEpipeNotSigpipe)
{
    // A SIGPIPE would end this test's process.
    signal(SIGPIPE, SIG_DFL);
    SeqPair sp;
    sp.close_peer();
    Outgoing out(4);
    unsigned sent = 99;
    StderrCapture err;
    EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], out.pkts.data(), 4, &sent), EPIPE);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(err.text(), std::string("Failed to send tolk pkt:") + strerror(EPIPE) + "\n");
}

// A message of no bytes would read as the end of the connection, and one
// longer than a packet would be cut: neither is sent, nor anything after.
TEST(TransportBatch, SendRefusesMessagesNoPacketCanCarry)
{
    Packet good = small_get(3);
    Packet too_long(TOLK_MAX_PACKET + 1, 'x');
    const qx_tx_packet bad[] = {
        {good.data(), 0},
        {nullptr, 5},
        {too_long.data(), static_cast<uint32_t>(too_long.size())},
    };
    for (const qx_tx_packet &b : bad) {
        SCOPED_TRACE(b.len);
        const qx_tx_packet first[] = {b, {good.data(), static_cast<uint32_t>(good.size())}};
        const qx_tx_packet later[] = {{good.data(), static_cast<uint32_t>(good.size())}, b, first[1]};
        SeqPair sp;
        unsigned sent = 99;
        StderrCapture err;
        EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], first, 2, &sent), EINVAL);
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(queue_empty(sp.fd[1]));
        EXPECT_EQ(qx_send_packets_nowait(sp.fd[0], later, 3, &sent), 0);
        EXPECT_EQ(sent, 1u);
        EXPECT_EQ(drain(sp.fd[1]).size(), 1u);
        EXPECT_EQ(err.text(), "");
    }
}
