// SPDX-License-Identifier: MIT
// Transaction engine against a socketpair peer that the test drives itself.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qxapi_internal.h"
#include "qxutils_seams.h"
#include "testutil.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qxtest::wait_until;

const char *reason_name(int r)
{
    switch (r) {
    case PDU_RX:
        return "PDU_RX";
    case TIMEOUT:
        return "TIMEOUT";
    case SHUTDOWN:
        return "SHUTDOWN";
    case CANCEL:
        return "CANCEL";
    }
    return "?";
}

// Completions and error callbacks in the order the engine ran them.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> log;

    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        log.push_back(s);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(mu);
        return log;
    }
};

struct Tx {
    qxtransaction tr{};
    std::string name;
    Recorder *rec = nullptr;    // null: not logged
    std::function<void()> hook; // runs on the engine thread, inside the completion
    std::atomic<int> calls{0};

    // Written by the completion under mu.
    std::mutex mu;
    int reason = -1;
    bool had_pdu = false;
    int got_type = -1;
    uint32_t got_corr = 0;
    std::string got_value;
    Clock::time_point ended;

    int last_reason()
    {
        std::lock_guard<std::mutex> g(mu);
        return reason;
    }
};

void on_done(transaction_end_reason r, tolk_pdu *pdu, void *up)
{
    Tx *t = static_cast<Tx *>(up);
    if (t->hook)
        t->hook();
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->reason = r;
        t->had_pdu = pdu != nullptr;
        if (pdu) {
            t->got_type = pdu->req;
            t->got_corr = pdu->correlator;
            t->got_value.assign(reinterpret_cast<const char *>(pdu->value), pdu->value_len);
        }
        t->ended = Clock::now();
    }
    if (t->rec)
        t->rec->add(t->name + ":" + reason_name(r));
    // Last: the test may drop the record as soon as it sees the count.
    t->calls.fetch_add(1);
}

struct ErrRec {
    Recorder *rec;
    std::string tag;
    std::atomic<int> calls{0};
};

void on_err(void *up)
{
    ErrRec *e = static_cast<ErrRec *>(up);
    e->rec->add("err:" + e->tag);
    e->calls.fetch_add(1);
}

tolk_pdu make_resp(tolk_pdu_type type, uint32_t corr, const std::string &value = "")
{
    tolk_pdu p{};
    p.req = type;
    p.correlator = corr;
    strcpy(p.tblname, "tab");
    strcpy(p.fldname, "fld");
    p.resp_code = BRUMO_RESP_CODE_OK;
    p.type = QX_string_TYPE;
    p.value_len = static_cast<uint16_t>(value.size());
    memcpy(p.value, value.data(), value.size());
    return p;
}

class EngineTest : public ::testing::Test
{
  protected:
    qxtransctx ctx{};
    qx_refcnt ref{};
    int sock = -1; // the engine's end; also where requests are sent
    int peer = -1;
    std::atomic<int> finalized{0};
    bool running = false;
    Recorder rec;
    std::deque<Tx> txs; // outlive the engine: TearDown stops it first

    static void release(void *up)
    {
        EngineTest *self = static_cast<EngineTest *>(up);
        qxtrans_finalize(&self->ctx);
        qx_refcnt_destroy(&self->ref);
        self->finalized.fetch_add(1);
    }

    void start(qx_ntf_callback ntf = nullptr, void *up = nullptr)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        sock = sv[0];
        peer = sv[1];
        ctx.ntf = ntf;
        ctx.up = up;
        qx_refcnt_init(&ref, release, this);
        ASSERT_EQ(qxtrans_init(&ctx, sock, &ref), &ctx);
        running = true;
    }

    // Drops the owner's reference (after terminating, unless the test did)
    // and waits for the final release.
    void stop(bool terminate = true)
    {
        if (!running)
            return;
        running = false;
        if (terminate)
            qxtrans_terminate(&ctx);
        qx_refcnt_dec(&ref);
        ASSERT_TRUE(wait_until([&] { return finalized.load() == 1; }));
        sock = -1; // closed by qxtrans_finalize
    }

    void TearDown() override
    {
        let_go = true;
        stop();
        if (peer >= 0)
            close(peer);
    }

    Tx &tx(const std::string &name, tolk_pdu_type type, uint32_t trid)
    {
        Tx &t = txs.emplace_back();
        t.name = name;
        t.rec = &rec;
        t.tr.trid = trid;
        t.tr.req_type = type;
        t.tr.trcb = on_done;
        t.tr.up = &t;
        return t;
    }

    qx_error add(Tx &t, uint32_t tmoms = 10000) { return qxtrans_add_transaction(&ctx, &t.tr, tmoms); }

    void reply(tolk_pdu_type type, uint32_t corr, const std::string &value = "")
    {
        tolk_pdu p = make_resp(type, corr, value);
        ASSERT_EQ(qx_send_pdu(peer, &p), 0);
    }

    // Keeps the engine thread inside a completion until release_engine():
    // whatever is queued or sent meanwhile waits for it.
    std::atomic<bool> held{false}, let_go{false};
    void hold_engine()
    {
        Tx &h = tx("holder", TOLK_LOCK_RESP, 0x30000000u);
        h.rec = nullptr;
        h.hook = [this] {
            held = true;
            while (!let_go.load())
                std::this_thread::sleep_for(1ms);
        };
        ASSERT_EQ(add(h), QX_OK);
        reply(TOLK_LOCK_RESP, h.tr.trid);
        ASSERT_TRUE(wait_until([&] { return held.load(); }));
    }
    void release_engine() { let_go = true; }

    // A round trip through the engine: every packet sent before it has
    // been handled when it returns.
    void sync()
    {
        static uint32_t n = 0;
        Tx &s = tx("sync", TOLK_LOCK_RESP, 0x40000000u + n++);
        s.rec = nullptr;
        ASSERT_EQ(add(s), QX_OK);
        reply(TOLK_LOCK_RESP, s.tr.trid);
        ASSERT_TRUE(wait_until([&] { return s.calls.load() == 1; }));
        ASSERT_EQ(s.last_reason(), PDU_RX);
    }
};

TEST_F(EngineTest, MatchesResponsesByTypeAndCorrelator)
{
    start();
    Tx &get10 = tx("get10", TOLK_GET_RESP, 10);
    Tx &set10 = tx("set10", TOLK_SET_RESP, 10);
    Tx &get12 = tx("get12", TOLK_GET_RESP, 12);
    ASSERT_EQ(add(get10), QX_OK);
    ASSERT_EQ(add(set10), QX_OK);
    ASSERT_EQ(add(get12), QX_OK);

    // In order: a stray, a match, its duplicate, garbage, a notification
    // with no hook, the other type with the same correlator.
    reply(TOLK_SET_RESP, 12, "stray");
    reply(TOLK_GET_RESP, 10, "first");
    reply(TOLK_GET_RESP, 10, "duplicate");
    const unsigned char garbage[] = {0x67, 0x52, 0x00, 0x09, 0x01};
    ASSERT_EQ(send(peer, garbage, sizeof garbage, MSG_NOSIGNAL), (ssize_t)sizeof garbage);
    ASSERT_EQ(send(peer, "Zzz", 3, MSG_NOSIGNAL), 3);
    reply(TOLK_NTF, 0);
    reply(TOLK_SET_RESP, 10, "set");
    sync();

    EXPECT_EQ(get10.calls.load(), 1);
    EXPECT_EQ(get10.last_reason(), PDU_RX);
    EXPECT_EQ(get10.got_type, TOLK_GET_RESP);
    EXPECT_EQ(get10.got_corr, 10u);
    EXPECT_EQ(get10.got_value, "first");
    EXPECT_EQ(set10.calls.load(), 1);
    EXPECT_EQ(set10.got_type, TOLK_SET_RESP);
    EXPECT_EQ(set10.got_value, "set");
    EXPECT_EQ(get12.calls.load(), 0);

    reply(TOLK_GET_RESP, 12, "late but pending");
    ASSERT_TRUE(wait_until([&] { return get12.calls.load() == 1; }));
    EXPECT_EQ(get12.got_value, "late but pending");
}

struct NtfRec {
    std::mutex mu;
    std::vector<std::string> seen;
};

void on_ntf(const char *table, int index, const char *field, void *up)
{
    NtfRec *n = static_cast<NtfRec *>(up);
    std::lock_guard<std::mutex> g(n->mu);
    n->seen.push_back(std::string(table) + "/" + std::to_string(index) + "/" + field);
}

TEST_F(EngineTest, HandsNotificationsToTheHook)
{
    NtfRec ntf;
    start(on_ntf, &ntf);
    tolk_pdu n{};
    n.req = TOLK_NTF;
    strcpy(n.tblname, "ports");
    n.index = 7;
    strcpy(n.fldname, "speed");
    ASSERT_EQ(qx_send_pdu(peer, &n), 0);
    n.index = -3;
    strcpy(n.fldname, "");
    ASSERT_EQ(qx_send_pdu(peer, &n), 0);
    sync();
    std::lock_guard<std::mutex> g(ntf.mu);
    EXPECT_THAT(ntf.seen, ::testing::ElementsAre("ports/7/speed", "ports/-3/"));
}

TEST_F(EngineTest, QuietConnectionExpiresAfterDeadline)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &keep = tx("keep", TOLK_SET_RESP, 10);
    auto t0 = Clock::now();
    ASSERT_EQ(add(a, 300), QX_OK);
    ASSERT_EQ(add(keep, 60000), QX_OK);

    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 1; }));
    EXPECT_EQ(a.last_reason(), TIMEOUT);
    EXPECT_FALSE(a.had_pdu);
    EXPECT_GE(a.ended - t0, 300ms);
    EXPECT_LT(a.ended - t0, 300ms + 500ms + 5s);

    // A response after the time-out finds nothing.
    reply(TOLK_GET_RESP, 10, "late");
    sync();
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(keep.calls.load(), 0);
}

TEST_F(EngineTest, TransactionsExpiredTogetherEndInKeyOrder)
{
    start();
    // Registered against key order; the engine is held in a completion
    // until all three deadlines have passed, so one scan finds them all.
    Tx &c = tx("c", TOLK_GET_RESP, 30);
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &b = tx("b", TOLK_GET_RESP, 20);
    auto t0 = Clock::now();
    ASSERT_EQ(add(c, 300), QX_OK);
    ASSERT_EQ(add(a, 300), QX_OK);
    ASSERT_EQ(add(b, 300), QX_OK);
    Tx &blocker = tx("blocker", TOLK_LOCK_RESP, 1);
    blocker.rec = nullptr;
    blocker.hook = [&] {
        while (Clock::now() - t0 < 450ms)
            std::this_thread::sleep_for(5ms);
    };
    ASSERT_EQ(add(blocker), QX_OK);
    reply(TOLK_LOCK_RESP, 1);

    ASSERT_TRUE(
        wait_until([&] { return c.calls.load() == 1 && a.calls.load() == 1 && b.calls.load() == 1; }));
    EXPECT_THAT(rec.snapshot(), ::testing::ElementsAre("a:TIMEOUT", "b:TIMEOUT", "c:TIMEOUT"));
}

TEST_F(EngineTest, ExpiresUnderSteadyTraffic)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    auto t0 = Clock::now();
    ASSERT_EQ(add(a, 300), QX_OK);

    // Strays every 200 ms: no wait of the engine ever runs out.
    std::atomic<bool> traffic_ended{false};
    std::thread traffic([&] {
        auto end = Clock::now() + 8s;
        while (a.calls.load() == 0 && Clock::now() < end) {
            tolk_pdu p = make_resp(TOLK_LOCK_RESP, 999);
            EXPECT_EQ(qx_send_pdu(peer, &p), 0);
            std::this_thread::sleep_for(200ms);
        }
        traffic_ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 1 || traffic_ended.load(); }));
    bool during_traffic = !traffic_ended.load();
    traffic.join();
    ASSERT_EQ(a.calls.load(), 1);
    EXPECT_TRUE(during_traffic);
    EXPECT_EQ(a.last_reason(), TIMEOUT);
    EXPECT_GE(a.ended - t0, 300ms);
    EXPECT_LT(a.ended - t0, 300ms + 500ms + 200ms + 4s);
}

TEST_F(EngineTest, ExpiresOnTimeAcrossClockWrap)
{
    qx_nowms_set_offset(0);
    qx_nowms_set_offset(0xFFFFFFFFu - 1000u - qx_nowms());
    start();
    Tx &soon = tx("soon", TOLK_GET_RESP, 10);
    Tx &later = tx("later", TOLK_GET_RESP, 12);
    auto t0 = Clock::now();
    ASSERT_EQ(add(soon, 1500), QX_OK);
    ASSERT_EQ(add(later, 20000), QX_OK);
    EXPECT_LT(soon.tr.deadline, 1500u); // the deadline itself wrapped

    ASSERT_TRUE(wait_until([&] { return soon.calls.load() == 1; }));
    EXPECT_EQ(soon.last_reason(), TIMEOUT);
    EXPECT_GE(soon.ended - t0, 1500ms);
    EXPECT_LT(soon.ended - t0, 1500ms + 500ms + 5s);
    EXPECT_EQ(later.calls.load(), 0);
    EXPECT_LT(qx_nowms(), 0x80000000u); // the clock has wrapped meanwhile

    stop();
    qx_nowms_set_offset(0);
    EXPECT_EQ(later.last_reason(), SHUTDOWN);
}

TEST_F(EngineTest, TimeLimitsOf2To31OrMoreNeverExpireAtOnce)
{
    start();
    // Smaller keys than the short one: a scan that ended it would have
    // ended them first, had they counted as passed.
    Tx &half = tx("half", TOLK_GET_RESP, 10);
    Tx &max = tx("max", TOLK_GET_RESP, 12);
    Tx &shortone = tx("short", TOLK_GET_RESP, 14);
    ASSERT_EQ(add(half, 0x80000000u), QX_OK);
    ASSERT_EQ(add(max, 0xFFFFFFFFu), QX_OK);
    ASSERT_EQ(add(shortone, 100), QX_OK);
    ASSERT_TRUE(wait_until([&] { return shortone.calls.load() == 1; }));
    EXPECT_EQ(shortone.last_reason(), TIMEOUT);
    EXPECT_EQ(half.calls.load(), 0);
    EXPECT_EQ(max.calls.load(), 0);
    stop();
    EXPECT_EQ(half.last_reason(), SHUTDOWN);
    EXPECT_EQ(max.last_reason(), SHUTDOWN);
}

TEST_F(EngineTest, CancelEndsPendingTransaction)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    ASSERT_EQ(add(a), QX_OK);
    ASSERT_EQ(qxtrans_cancel_transaction(&ctx, &a.tr), QX_OK);
    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 1; }));
    EXPECT_EQ(a.last_reason(), CANCEL);
    EXPECT_FALSE(a.had_pdu);

    reply(TOLK_GET_RESP, 10, "after cancel");
    sync();
    EXPECT_EQ(a.calls.load(), 1);
}

TEST_F(EngineTest, CancelOfEndedTransactionTouchesNothing)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &b = tx("b", TOLK_GET_RESP, 20);
    ASSERT_EQ(add(a), QX_OK);
    reply(TOLK_GET_RESP, 10, "a");
    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 1; }));
    ASSERT_EQ(add(b), QX_OK);

    // The ended record now carries b's key: a cancel that looked it up by
    // key, or ended it unseen, would hit b or end a a second time.
    a.tr.trid = b.tr.trid;
    ASSERT_EQ(qxtrans_cancel_transaction(&ctx, &a.tr), QX_OK);
    sync();
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(b.calls.load(), 0);

    reply(TOLK_GET_RESP, 20, "b");
    ASSERT_TRUE(wait_until([&] { return b.calls.load() == 1; }));
    EXPECT_EQ(b.last_reason(), PDU_RX);
    EXPECT_EQ(a.calls.load(), 1);
}

TEST_F(EngineTest, RegistrationWithPendingKeyEndsAtOnceWithTimeout)
{
    start();
    Tx &first = tx("first", TOLK_GET_RESP, 10);
    Tx &twin = tx("twin", TOLK_GET_RESP, 10);
    auto t0 = Clock::now();
    ASSERT_EQ(add(first, 60000), QX_OK);
    ASSERT_EQ(add(twin, 60000), QX_OK);
    ASSERT_TRUE(wait_until([&] { return twin.calls.load() == 1; }));
    EXPECT_EQ(twin.last_reason(), TIMEOUT);
    EXPECT_LT(twin.ended - t0, 30s);
    EXPECT_EQ(first.calls.load(), 0);

    reply(TOLK_GET_RESP, 10, "for first");
    ASSERT_TRUE(wait_until([&] { return first.calls.load() == 1; }));
    EXPECT_EQ(first.last_reason(), PDU_RX);
    EXPECT_EQ(first.got_value, "for first");
    EXPECT_EQ(twin.calls.load(), 1);
}

// Lets the pending set keep its first four slots but never grow.
void *no_growth(void *p, size_t n)
{
    if (p != nullptr && n > 4 * sizeof(void *))
        return nullptr;
    return realloc(p, n);
}

TEST_F(EngineTest, RegistrationThatTheSetCannotHoldEndsAtOnce)
{
    sortedSet_set_alloc(no_growth);
    start();
    std::vector<Tx *> held;
    for (uint32_t i = 0; i < 4; ++i) {
        held.push_back(&tx("held" + std::to_string(i), TOLK_GET_RESP, 10 + 2 * i));
        ASSERT_EQ(add(*held.back(), 60000), QX_OK);
    }
    Tx &fifth = tx("fifth", TOLK_GET_RESP, 100);
    ASSERT_EQ(add(fifth, 60000), QX_OK);
    ASSERT_TRUE(wait_until([&] { return fifth.calls.load() == 1; }));
    EXPECT_EQ(fifth.last_reason(), TIMEOUT);

    for (Tx *t : held)
        reply(TOLK_GET_RESP, t->tr.trid, t->name);
    for (Tx *t : held) {
        ASSERT_TRUE(wait_until([&] { return t->calls.load() == 1; }));
        EXPECT_EQ(t->last_reason(), PDU_RX);
        EXPECT_EQ(t->got_value, t->name);
    }
    stop();
    sortedSet_set_alloc(nullptr);
}

TEST_F(EngineTest, TerminateEndsPendingInKeyOrderAndReleasesEverything)
{
    int fds_before = qxtest::count_fds();
    start();
    EXPECT_EQ(qxtest::count_library_threads("engine"), 1);
    ErrRec err{&rec, "unexpected"};
    ASSERT_EQ(qxtrans_set_err_cb(&ctx, on_err, &err), QX_OK);

    // Type first, then the wrapping correlator order (0xfffffffe before 2).
    Tx &s2 = tx("set2", TOLK_SET_RESP, 2);
    Tx &g4 = tx("get4", TOLK_GET_RESP, 4);
    Tx &gwrap = tx("getwrap", TOLK_GET_RESP, 0xFFFFFFFEu);
    Tx &i8 = tx("info8", TOLK_INFO_RESP, 8);
    Tx &g2 = tx("get2", TOLK_GET_RESP, 2);
    for (Tx *t : {&s2, &g4, &gwrap, &i8, &g2})
        ASSERT_EQ(add(*t), QX_OK);
    sync();

    qxtrans_terminate(&ctx);
    ASSERT_TRUE(wait_until([&] { return s2.calls.load() == 1; }));
    EXPECT_THAT(rec.snapshot(), ::testing::ElementsAre("info8:SHUTDOWN", "getwrap:SHUTDOWN", "get2:SHUTDOWN",
                                                       "get4:SHUTDOWN", "set2:SHUTDOWN"));

    // Stopped: the daemon sees the end at once, later sends fail with
    // EPIPE, and the descriptor stays ours until the final release.
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);
    EXPECT_EQ(send(sock, "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_NE(fcntl(sock, F_GETFD), -1);
    Tx &refused = tx("refused", TOLK_GET_RESP, 50);
    EXPECT_EQ(add(refused), QX_SHUTDOWN);
    EXPECT_EQ(finalized.load(), 0);

    int engine_sock = sock;
    stop(false);
    EXPECT_EQ(fcntl(engine_sock, F_GETFD), -1);
    EXPECT_EQ(err.calls.load(), 0);
    EXPECT_EQ(refused.calls.load(), 0);
    close(peer);
    peer = -1;
    EXPECT_EQ(qxtest::count_fds(), fds_before);
    EXPECT_TRUE(wait_until([&] { return qxtest::count_library_threads("engine") == 0; }));
}

TEST_F(EngineTest, PeerCloseEndsPendingThenReportsOnce)
{
    start();
    ErrRec old_pair{&rec, "old"};
    ErrRec new_pair{&rec, "new"};
    ASSERT_EQ(qxtrans_set_err_cb(&ctx, on_err, &old_pair), QX_OK);
    ASSERT_EQ(qxtrans_set_err_cb(&ctx, on_err, &new_pair), QX_OK);
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &b = tx("b", TOLK_SET_RESP, 12);
    ASSERT_EQ(add(a), QX_OK);
    ASSERT_EQ(add(b), QX_OK);
    sync();

    close(peer);
    peer = -1;
    ASSERT_TRUE(wait_until([&] { return new_pair.calls.load() == 1; }));
    EXPECT_THAT(rec.snapshot(), ::testing::ElementsAre("a:SHUTDOWN", "b:SHUTDOWN", "err:new"));

    Tx &c = tx("c", TOLK_GET_RESP, 14);
    EXPECT_EQ(add(c), QX_SHUTDOWN);
    EXPECT_EQ(qxtrans_cancel_transaction(&ctx, &a.tr), QX_SHUTDOWN);
    qxtrans_terminate(&ctx); // after the stop: changes nothing
    stop(false);
    EXPECT_EQ(new_pair.calls.load(), 1);
    EXPECT_EQ(old_pair.calls.load(), 0);
    EXPECT_EQ(c.calls.load(), 0);
    EXPECT_EQ(a.calls.load(), 1);
}

void err_a(void *up)
{
    *static_cast<std::atomic<int> *>(up) += 1;
}
void err_b(void *up)
{
    *static_cast<std::atomic<int> *>(up) += 100;
}

TEST_F(EngineTest, ErrorCallbackPairIsNeverMixed)
{
    start();
    std::atomic<int> for_a{0}, for_b{0};
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2)
                qxtrans_set_err_cb(&ctx, err_a, &for_a);
            else
                qxtrans_set_err_cb(&ctx, err_b, &for_b);
        }
    });
    std::this_thread::sleep_for(20ms);
    close(peer);
    peer = -1;
    bool called = wait_until([&] { return for_a.load() + for_b.load() > 0; });
    done = true;
    setter.join();
    ASSERT_TRUE(called);
    // err_a adds 1 to its own counter, err_b 100 to its own.
    EXPECT_TRUE((for_a.load() == 1 && for_b.load() == 0) || (for_a.load() == 0 && for_b.load() == 100))
        << for_a.load() << " " << for_b.load();
    stop(false);
}

class EngineShutdownRace : public EngineTest, public ::testing::WithParamInterface<bool>
{
};

// Registrants keep going while the engine stops (terminate, or the peer
// closing): every accepted registration ends exactly once, and a refused
// one never.
TEST_P(EngineShutdownRace, RegistrationRacingWithShutdown)
{
    const bool by_peer = GetParam();
    start();
    ErrRec err{&rec, "lost"};
    qxtrans_set_err_cb(&ctx, on_err, &err);

    constexpr int kThreads = 4, kPerThread = 1000;
    std::vector<Tx *> pool;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        pool.push_back(&tx("r", TOLK_GET_RESP, 10 + 2 * i));
        pool.back()->rec = nullptr;
    }
    std::vector<qx_error> result(pool.size(), QX_UNKNOWN_ERROR);
    std::vector<char> tried(pool.size(), 0);
    std::atomic<int> progress{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                tried[i] = 1;
                result[i] = add(*pool[i]);
                progress.fetch_add(1);
                if (result[i] == QX_SHUTDOWN)
                    break;
                // Spread out, so that the stop lands among them.
                std::this_thread::sleep_for(1ms);
            }
        });
    ASSERT_TRUE(wait_until([&] { return progress.load() > 200; }));
    if (by_peer) {
        close(peer);
        peer = -1;
    } else {
        qxtrans_terminate(&ctx);
    }
    for (auto &th : threads)
        th.join();

    int accepted = 0, refused = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
        if (!tried[i])
            continue;
        Tx *t = pool[i];
        if (result[i] == QX_OK) {
            ++accepted;
            ASSERT_TRUE(wait_until([&] { return t->calls.load() == 1; })) << i;
            EXPECT_EQ(t->last_reason(), SHUTDOWN) << i;
        } else {
            ++refused;
            EXPECT_EQ(result[i], QX_SHUTDOWN) << i;
        }
    }
    EXPECT_GT(accepted, 200);
    EXPECT_GT(refused, 0);
    stop(false);
    for (size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(pool[i]->calls.load(), result[i] == QX_OK ? 1 : 0) << i;
    EXPECT_EQ(err.calls.load(), by_peer ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Stop, EngineShutdownRace, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "PeerCloses" : "Terminate"; });

// The engine is held inside a completion while its queue fills up with
// cancellations behind an EXIT; cancellers must wait for room without
// holding the engine's mutex, or the shutdown, which takes it right after
// reading the EXIT, waits for them for ever. Registrations do not travel
// through that queue, so a full one holds them up not at all.
TEST_F(EngineTest, FullQueueDelaysCancellationsButNeverFailsOrDeadlocks)
{
    start();
    hold_engine();
    qxtrans_terminate(&ctx);

    constexpr int kThreads = 4, kPerThread = 400;
    std::vector<Tx *> pool;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        pool.push_back(&tx("q", TOLK_GET_RESP, 10 + 2 * i));
        pool.back()->rec = nullptr;
        ASSERT_EQ(add(*pool.back(), 600000), QX_OK);
    }
    std::vector<qx_error> result(pool.size(), QX_UNKNOWN_ERROR);
    std::atomic<int> progress{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                result[i] = qxtrans_cancel_transaction(&ctx, &pool[i]->tr);
                progress.fetch_add(1);
            }
            finished.fetch_add(1);
        });
    // Wait until the cancellers stall on the full queue.
    int last = -1;
    for (int i = 0; i < 100 && progress.load() != last; ++i) {
        last = progress.load();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LT(progress.load(), kThreads * kPerThread);
    Tx &late = tx("late", TOLK_GET_RESP, 1);
    late.rec = nullptr;
    EXPECT_EQ(add(late), QX_OK);

    release_engine();
    if (!wait_until([&] { return finished.load() == kThreads; }, 60s)) {
        fprintf(stderr, "cancellers stuck: the shutdown waits on a full queue\n");
        abort(); // they cannot be joined, and the engine cannot be stopped
    }
    for (auto &th : threads)
        th.join();

    // A cancellation that was queued is handled in the drain; one refused
    // by the stop leaves its transaction to the shutdown.
    int cancelled = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
        ASSERT_TRUE(result[i] == QX_OK || result[i] == QX_SHUTDOWN) << i << " " << result[i];
        ASSERT_TRUE(wait_until([&] { return pool[i]->calls.load() == 1; })) << i;
        EXPECT_EQ(pool[i]->last_reason(), result[i] == QX_OK ? CANCEL : SHUTDOWN) << i;
        cancelled += result[i] == QX_OK;
    }
    EXPECT_GE(cancelled, last);
    ASSERT_TRUE(wait_until([&] { return late.calls.load() == 1; }));
    EXPECT_EQ(late.last_reason(), SHUTDOWN);
    stop(false);
    for (size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(pool[i]->calls.load(), 1) << i;
}

// A cancellation names its record by address only. When the record ends
// before the cancellation is read and is registered anew (as a freed block
// comes back for the next request), that registration came after the
// cancellation and must not be cancelled by it.
TEST_F(EngineTest, CancellationNeverReachesALaterRegistrationOfTheSameRecord)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    ASSERT_EQ(add(a), QX_OK);
    bool registered_again = false; // engine thread only
    a.hook = [&] {
        if (registered_again)
            return;
        registered_again = true;
        a.tr.trid = 12;
        EXPECT_EQ(add(a), QX_OK);
        reply(TOLK_GET_RESP, 12, "second");
    };
    hold_engine();
    ASSERT_EQ(qxtrans_cancel_transaction(&ctx, &a.tr), QX_OK);
    reply(TOLK_GET_RESP, 10, "first");
    release_engine();
    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 2 || a.last_reason() == CANCEL; }));
    sync();
    // Either the cancellation was read first and the answer found nothing,
    // or the answer was (this engine keeps reading answers while anything
    // is pending) and the second registration gets its own.
    std::vector<std::string> log = rec.snapshot();
    if (log.size() == 1)
        EXPECT_THAT(log, ::testing::ElementsAre("a:CANCEL"));
    else
        EXPECT_THAT(log, ::testing::ElementsAre("a:PDU_RX", "a:PDU_RX"));
    EXPECT_EQ(a.got_value, log.size() == 1 ? "" : "second");
}

// A registration queued behind a cancellation that the engine has not read
// yet is still found by its answer, and the cancellation still ends its own
// transaction.
TEST_F(EngineTest, AnswerToARegistrationQueuedBehindACancellationIsMatched)
{
    start();
    Tx &x = tx("x", TOLK_GET_RESP, 30);
    ASSERT_EQ(add(x), QX_OK);
    hold_engine();
    ASSERT_EQ(qxtrans_cancel_transaction(&ctx, &x.tr), QX_OK);
    Tx &b = tx("b", TOLK_GET_RESP, 20);
    ASSERT_EQ(add(b, 2000), QX_OK); // a lost answer shows as TIMEOUT soon
    reply(TOLK_GET_RESP, 20, "b");
    release_engine();
    ASSERT_TRUE(wait_until([&] { return x.calls.load() == 1 && b.calls.load() == 1; }));
    EXPECT_EQ(x.last_reason(), CANCEL);
    EXPECT_EQ(b.last_reason(), PDU_RX);
    EXPECT_EQ(b.got_value, "b");
}

// Registered a second time before the engine took it, in the middle of the
// line and at its end: each record still ends once, and none behind it is
// lost.
TEST_F(EngineTest, RegisteredTwiceBeforeTheEngineTookItEndsOnce)
{
    start();
    hold_engine();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &b = tx("b", TOLK_GET_RESP, 12);
    Tx &c = tx("c", TOLK_GET_RESP, 14);
    for (Tx *t : {&a, &b, &a, &c, &c})
        ASSERT_EQ(add(*t, 2000), QX_OK);
    release_engine();
    for (Tx *t : {&a, &b, &c})
        reply(TOLK_GET_RESP, t->tr.trid, t->name);
    ASSERT_TRUE(wait_until([&] { return a.calls.load() + b.calls.load() + c.calls.load() >= 3; }));
    sync();
    EXPECT_THAT(rec.snapshot(), ::testing::UnorderedElementsAre("a:PDU_RX", "b:PDU_RX", "c:PDU_RX"));
}

// With nothing pending the engine ends up waiting without a time limit; a
// registration must reach it in time to expire whatever the engine was
// doing when it came.
TEST_F(EngineTest, RegistrationExpiresWhateverStateTheEngineIsIn)
{
    struct Case {
        const char *state;
        std::chrono::milliseconds quiet_before;
    } cases[] = {
        {"fresh engine", 0ms},
        {"right after the previous time-out", 0ms},
        {"quiet for two seconds", 2000ms},
    };
    start();
    uint32_t trid = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        std::this_thread::sleep_for(c.quiet_before);
        Tx &t = tx(c.state, TOLK_GET_RESP, trid += 2);
        auto t0 = Clock::now();
        ASSERT_EQ(add(t, 200), QX_OK);
        ASSERT_TRUE(wait_until([&] { return t.calls.load() == 1; }));
        EXPECT_EQ(t.last_reason(), TIMEOUT);
        EXPECT_GE(t.ended - t0, 200ms);
        EXPECT_LT(t.ended - t0, 200ms + 500ms + 5s);
    }
}

// Many threads on one engine, each with a few requests in flight, against
// a peer that answers in shuffled batches.
TEST_F(EngineTest, StressOutOfOrderPeerLosesAndMisdeliversNothing)
{
    start();
    constexpr int kThreads = 32, kRounds = 20, kWindow = 4;
    std::vector<Tx *> pool;
    for (int i = 0; i < kThreads * kRounds * kWindow; ++i) {
        pool.push_back(&tx("s", TOLK_GET_RESP, 10 + 2 * i));
        pool.back()->rec = nullptr;
    }
    auto expected = [](int i) { return "v" + std::to_string(i * 7919); };

    std::atomic<bool> peer_stop{false};
    std::thread responder([&] {
        std::mt19937 rng(20240611);
        std::vector<uint32_t> held;
        while (!peer_stop.load()) {
            tolk_pdu req{};
            int rc = qx_rx_pdu(peer, &req, 5);
            if (rc < 0)
                break;
            if (rc == 1) {
                EXPECT_EQ(req.req, TOLK_GET);
                held.push_back(req.correlator);
                if (held.size() < 24)
                    continue;
            }
            std::shuffle(held.begin(), held.end(), rng);
            for (uint32_t corr : held) {
                int i = static_cast<int>((corr - 10) / 2);
                tolk_pdu p = make_resp(TOLK_GET_RESP, corr, expected(i));
                EXPECT_EQ(qx_send_pdu(peer, &p), 0);
            }
            held.clear();
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                int base = (t * kRounds + r) * kWindow;
                for (int k = 0; k < kWindow; ++k) {
                    Tx *x = pool[base + k];
                    ASSERT_EQ(add(*x), QX_OK);
                    tolk_pdu q{};
                    q.req = TOLK_GET;
                    strcpy(q.tblname, "tab");
                    strcpy(q.fldname, "fld");
                    q.correlator = x->tr.trid;
                    ASSERT_EQ(qx_send_pdu(sock, &q), 0);
                }
                for (int k = 0; k < kWindow; ++k)
                    ASSERT_TRUE(wait_until([&] { return pool[base + k]->calls.load() > 0; }, 60s));
            }
        });
    for (auto &th : threads)
        th.join();
    peer_stop = true;
    responder.join();
    stop();

    for (size_t i = 0; i < pool.size(); ++i) {
        Tx *x = pool[i];
        ASSERT_EQ(x->calls.load(), 1) << i;
        EXPECT_EQ(x->reason, PDU_RX) << i;
        EXPECT_EQ(x->got_corr, x->tr.trid) << i;
        EXPECT_EQ(x->got_value, expected(static_cast<int>(i))) << i;
    }
}

TEST_F(EngineTest, WorksWithDescriptorsAbove1024)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = old;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1200)
        raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    // Occupy every number up to 1100, so the engine's own queue lands high too.
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    std::vector<int> fillers{devnull};
    for (;;) {
        int fd = dup(devnull);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    start();
    for (int fd : fillers)
        close(fd);
    ASSERT_GT(sock, 1024);
    ASSERT_GT(ctx.apiq[0], 1024);

    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &b = tx("b", TOLK_GET_RESP, 12);
    ASSERT_EQ(add(a), QX_OK);
    ASSERT_EQ(add(b, 200), QX_OK);
    reply(TOLK_GET_RESP, 10, "high");
    ASSERT_TRUE(wait_until([&] { return a.calls.load() == 1 && b.calls.load() == 1; }));
    EXPECT_EQ(a.last_reason(), PDU_RX);
    EXPECT_EQ(a.got_value, "high");
    EXPECT_EQ(b.last_reason(), TIMEOUT);
    stop();
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(EngineTest, RefusesNullArguments)
{
    start();
    Tx &a = tx("a", TOLK_GET_RESP, 10);
    Tx &nocb = tx("nocb", TOLK_GET_RESP, 12);
    nocb.tr.trcb = nullptr;
    EXPECT_EQ(qxtrans_add_transaction(nullptr, &a.tr, 100), QX_INVALID_INPUT);
    EXPECT_EQ(qxtrans_add_transaction(&ctx, nullptr, 100), QX_INVALID_INPUT);
    EXPECT_EQ(qxtrans_add_transaction(&ctx, &nocb.tr, 100), QX_INVALID_INPUT);
    EXPECT_EQ(qxtrans_cancel_transaction(&ctx, nullptr), QX_INVALID_INPUT);
    EXPECT_EQ(qxtrans_set_err_cb(nullptr, nullptr, nullptr), QX_INVALID_INPUT);
    sync();
    EXPECT_EQ(a.calls.load(), 0);

    qxtransctx other{};
    qx_refcnt cnt;
    qx_refcnt_init(
        &cnt, [](void *) { ADD_FAILURE() << "released"; }, nullptr);
    EXPECT_EQ(qxtrans_init(&other, -1, &cnt), nullptr);
    EXPECT_EQ(qxtrans_init(&other, sock, nullptr), nullptr);
    EXPECT_EQ(qxtrans_init(nullptr, sock, &cnt), nullptr);
    EXPECT_EQ(qx_atomic_adj(&cnt.cnt, 0), 1);
}

void *fail_all(void *, size_t)
{
    return nullptr;
}

// A failed start leaves nothing behind: no descriptor, no reference, and
// the caller's socket still open.
TEST(EngineInit, FailedStartLeavesNothingBehind)
{
    struct Case {
        const char *message;
        bool no_memory; // else: no descriptor left
    } cases[] = {
        {"transaction store.: ", true},
        {"pipe2 failure: ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        qxtransctx ctx{};
        qx_refcnt cnt;
        qx_refcnt_init(
            &cnt, [](void *) { ADD_FAILURE() << "released"; }, nullptr);
        std::string err;
        void *r;
        {
            qxtest::StderrCapture cap;
            int fds_before = qxtest::count_fds();
            rlimit old{};
            getrlimit(RLIMIT_NOFILE, &old);
            if (c.no_memory) {
                sortedSet_set_alloc(fail_all);
                r = qxtrans_init(&ctx, sv[0], &cnt);
                sortedSet_set_alloc(nullptr);
            } else {
                int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
                close(lowest_free);
                rlimit tight = old;
                tight.rlim_cur = static_cast<rlim_t>(lowest_free);
                setrlimit(RLIMIT_NOFILE, &tight);
                r = qxtrans_init(&ctx, sv[0], &cnt);
                setrlimit(RLIMIT_NOFILE, &old);
            }
            EXPECT_EQ(qxtest::count_fds(), fds_before);
            err = cap.text();
        }
        EXPECT_EQ(r, nullptr);
        EXPECT_THAT(err, ::testing::StartsWith(c.message));
        EXPECT_NE(fcntl(sv[0], F_GETFD), -1);
        EXPECT_EQ(qx_atomic_adj(&cnt.cnt, 0), 1);
        close(sv[0]);
        close(sv[1]);
    }
}

} // namespace
