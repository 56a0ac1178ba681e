// SPDX-License-Identifier: MIT
// Requests that do not wait (qx_submit), batches (qx_batch) and loop mode
// (qx_open, qx_fd, qx_dispatch), in both modes where it matters: every
// request ends once, with what its blocking call returns, in the order the
// engine ended it; destroy and the daemon's loss end what is in flight.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxlib/qxapi.h"
#include "robust.h"
#include "testdaemon.h"

// Records are written with designated initialisers, which leave every
// other field zero: that is what the record asks for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace qxtest;
using qxrobust::Gate;
using Clock = std::chrono::steady_clock;

namespace
{

enum class Mode { Threads, Loop };

std::string mode_name(const ::testing::TestParamInfo<Mode> &i)
{
    return i.param == Mode::Loop ? "Loop" : "Threads";
}

long long ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

std::string thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Every completion as it ran: the record, its result, the thread.
struct Done {
    std::mutex m;
    std::vector<qx_request *> reqs;
    std::vector<qx_error> results;
    std::vector<std::string> threads;
    std::vector<std::string> events;        // with notifications, when the test records them here too
    std::function<void(qx_request *)> then; // runs inside the completion

    static void cb(qx_request *r, void *up)
    {
        Done *d = static_cast<Done *>(up);
        // Once the completion is recorded, the test may see it and let d
        // go: nothing of d is touched after the lock.
        std::function<void(qx_request *)> then;
        {
            std::lock_guard<std::mutex> g(d->m);
            then = d->then;
            d->reqs.push_back(r);
            d->results.push_back(r->result);
            d->threads.push_back(thread_name());
            d->events.push_back("c" + std::to_string(r->index));
        }
        if (then)
            then(r);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m);
        return reqs.size();
    }
    int times(const qx_request *r)
    {
        std::lock_guard<std::mutex> g(m);
        return int(std::count(reqs.begin(), reqs.end(), r));
    }
};

void note_ntf(const char *, int index, const char *, void *up)
{
    Done *d = static_cast<Done *>(up);
    std::lock_guard<std::mutex> g(d->m);
    d->events.push_back("n" + std::to_string(index));
}

qx_request get_uint(unsigned index, uint32_t *buf, Done *done)
{
    return qx_request{.kind = QX_REQUEST_GET,
                      .type = QX_uint32_TYPE,
                      .table = "t",
                      .index = index,
                      .field = "f",
                      .buf = buf,
                      .done = Done::cb,
                      .up = done};
}

Reply value_reply(uint32_t v, Reply::Action a = Reply::Answer)
{
    Reply r;
    r.action = a;
    r.code = BRUMO_RESP_CODE_OK;
    r.type = QX_uint32_TYPE;
    r.value = image(v);
    return r;
}

void *open_loop(const std::string &path, uint32_t request_timeout_ms = 0)
{
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.loop = true;
    o.request_timeout_ms = request_timeout_ms;
    return qx_open(&o);
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// A handle of the test's mode on the test daemon; in loop mode the test
// thread dispatches while it waits.
class ModeTest : public DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (!loop())
            return;
        qx_destroy(h);
        ASSERT_TRUE(library_threads_gone());
        h = open_loop(d().path());
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(d().wait_accepted(2));
        conn_ = 1;
    }
    virtual Mode mode() const = 0;
    bool loop() const { return mode() == Mode::Loop; }

    // Waits until cond holds, dispatching on this thread in loop mode.
    bool serve_until(const std::function<bool()> &cond,
                     std::chrono::milliseconds tmo = std::chrono::seconds(20))
    {
        if (!loop())
            return wait_until(cond, tmo);
        auto end = Clock::now() + tmo;
        while (!cond()) {
            if (Clock::now() > end)
                return false;
            pollfd p{qx_fd(h), POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                EXPECT_EQ(qx_dispatch(h), QX_OK);
            }
        }
        return true;
    }

    // Where completions must run: a notification thread, or this one.
    void expect_threads(Done &done)
    {
        std::lock_guard<std::mutex> g(done.m);
        for (const std::string &t : done.threads)
            EXPECT_EQ(t, loop() ? thread_name() : std::string("qx-notify"));
    }

    int conn_ = 0;
};

class Async : public ModeTest, public ::testing::WithParamInterface<Mode>
{
  protected:
    Mode mode() const override { return GetParam(); }
};

class LoopMode : public ModeTest
{
  protected:
    Mode mode() const override { return Mode::Loop; }
};

INSTANTIATE_TEST_SUITE_P(Modes, Async, ::testing::Values(Mode::Threads, Mode::Loop), mode_name);

// ---- The same outcome as the blocking call -----------------------------------

// Output storage of one run, pre-filled so that "untouched" shows.
struct Outputs {
    uint8_t buf[24];
    int type;
    uint32_t maxlen;
    char name[12];
    Outputs()
    {
        memset(buf, 0xAA, sizeof buf);
        type = -7;
        maxlen = 0xA5A5A5A5;
        memset(name, 'Z', sizeof name);
    }
    bool operator==(const Outputs &o) const
    {
        return memcmp(buf, o.buf, sizeof buf) == 0 && type == o.type && maxlen == o.maxlen &&
               memcmp(name, o.name, sizeof name) == 0;
    }
};

// The typed blocking call that a record stands for.
qx_error blocking(void *h, const qx_request &r)
{
    char *text = static_cast<char *>(r.buf);
    const char *in = static_cast<const char *>(r.value);
    switch (r.kind) {
    case QX_REQUEST_GET:
        switch (r.type) {
        case QX_enum_TYPE:
            return qx_get_enum(h, r.table, r.index, r.field, text, r.buflen);
        case QX_string_TYPE:
            return qx_get_string(h, r.table, r.index, r.field, text, r.buflen);
        case QX_asciistring_TYPE:
            return qx_get_ascii(h, r.table, r.index, r.field, text, r.buflen);
        case QX_bool_TYPE:
            return qx_get_bool(h, r.table, r.index, r.field, static_cast<bool *>(r.buf));
        case QX_uint32_TYPE:
            return qx_get_uint(h, r.table, r.index, r.field, static_cast<uint32_t *>(r.buf));
        case QX_uint64_TYPE:
            return qx_get_int64(h, r.table, r.index, r.field, static_cast<int64_t *>(r.buf));
        case QX_float_TYPE:
            return qx_get_float(h, r.table, r.index, r.field, static_cast<float *>(r.buf));
        case QX_mac_TYPE:
            return qx_get_mac(h, r.table, r.index, r.field, static_cast<qx_mac *>(r.buf));
        case QX_ipv4_TYPE:
            return qx_get_ipv4(h, r.table, r.index, r.field, static_cast<qx_ipv4 *>(r.buf));
        case QX_ipv6_TYPE:
            return qx_get_ipv6(h, r.table, r.index, r.field, static_cast<qx_ipv6 *>(r.buf));
        }
        break;
    case QX_REQUEST_SET:
        switch (r.type) {
        case QX_enum_TYPE:
            return qx_set_enum(h, r.table, r.index, r.field, in);
        case QX_string_TYPE:
            return qx_set_string(h, r.table, r.index, r.field, in);
        case QX_asciistring_TYPE:
            return qx_set_ascii(h, r.table, r.index, r.field, in);
        case QX_bool_TYPE:
            return qx_set_bool(h, r.table, r.index, r.field, *static_cast<const bool *>(r.value));
        case QX_uint32_TYPE:
            return qx_set_uint(h, r.table, r.index, r.field, *static_cast<const uint32_t *>(r.value));
        case QX_uint64_TYPE:
            return qx_set_int64(h, r.table, r.index, r.field, *static_cast<const int64_t *>(r.value));
        case QX_float_TYPE:
            return qx_set_float(h, r.table, r.index, r.field, *static_cast<const float *>(r.value));
        case QX_mac_TYPE:
            return qx_set_mac(h, r.table, r.index, r.field, static_cast<const qx_mac *>(r.value));
        case QX_ipv4_TYPE:
            return qx_set_ipv4(h, r.table, r.index, r.field, static_cast<const qx_ipv4 *>(r.value));
        case QX_ipv6_TYPE:
            return qx_set_ipv6(h, r.table, r.index, r.field, static_cast<const qx_ipv6 *>(r.value));
        }
        break;
    case QX_REQUEST_FIELDINFO:
        return qx_get_fieldinfo(h, r.table, r.index, r.field, r.info_type, r.info_maxlen, text, r.buflen);
    case QX_REQUEST_FIELDINFO_BYINDEX:
        return qx_get_fieldinfo_byindex(h, r.table, r.index, r.field_index, r.info_type, r.info_maxlen,
                                        r.info_name, r.info_namelen, text, r.buflen);
    case QX_REQUEST_SUBSCRIBE:
    case QX_REQUEST_UNSUBSCRIBE:
        return qx_subscribe(h, r.table, r.kind == QX_REQUEST_SUBSCRIBE);
    case QX_REQUEST_LOCK:
        return qx_lock_table(h, r.table);
    case QX_REQUEST_UNLOCK:
        return qx_unlock_table(h, r.table);
    }
    ADD_FAILURE() << "no blocking call for kind " << r.kind << " type " << r.type;
    return QX_UNKNOWN_ERROR;
}

// One case: what the daemon answers, and a record whose outputs point into
// an Outputs that the runner supplies.
struct Case {
    const char *what;
    Reply reply;
    std::function<qx_request(Outputs &)> make;
    bool null_handle = false;
};

// The message as the daemon parsed it, its correlator aside; empty when
// none arrived.
std::string message_of(TestDaemon &d, size_t before)
{
    std::vector<Received> got = d.received();
    if (got.size() == before)
        return "";
    EXPECT_EQ(got.size(), before + 1);
    tolk_pdu p = got.back().pdu;
    p.correlator = 0;
    std::string s = hex(Bytes(reinterpret_cast<uint8_t *>(&p), reinterpret_cast<uint8_t *>(&p.value)));
    return s + " | " + hex(Bytes(p.value, p.value + (p.req == TOLK_SET ? p.value_len : 0)));
}

const qx_mac kMac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
const qx_ipv4 kIp4{{192, 168, 1, 2}};
const qx_ipv6 kIp6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const bool kTrue = true;
const uint32_t kU32 = 0xFFFFFFFFu;
const int64_t kI64 = -2;
const float kF = 2.5f;
const std::string kMax(4096, 'w'), kOver(4097, 'v');

Reply answer(int type, Bytes value)
{
    Reply r = Reply::with_code(BRUMO_RESP_CODE_OK);
    r.type = type;
    r.value = std::move(value);
    return r;
}

qx_request get(qx_types type, Outputs &o, uint32_t buflen = 0, const char *field = "f")
{
    return qx_request{.kind = QX_REQUEST_GET,
                      .type = type,
                      .table = "t",
                      .index = 3,
                      .field = field,
                      .buf = o.buf,
                      .buflen = buflen};
}

qx_request set(qx_types type, const void *value, const char *field = "f")
{
    return qx_request{
        .kind = QX_REQUEST_SET, .type = type, .table = "t", .index = 2, .field = field, .value = value};
}

qx_request info(Outputs &o, const char *field, uint32_t xtralen)
{
    return qx_request{.kind = QX_REQUEST_FIELDINFO,
                      .table = "dev",
                      .field = field,
                      .buf = o.buf,
                      .buflen = xtralen,
                      .info_type = &o.type,
                      .info_maxlen = &o.maxlen};
}

qx_request byindex(Outputs &o, int number, uint32_t namelen)
{
    return qx_request{.kind = QX_REQUEST_FIELDINFO_BYINDEX,
                      .table = "dev",
                      .field_index = number,
                      .buf = o.buf,
                      .buflen = 8,
                      .info_type = &o.type,
                      .info_maxlen = &o.maxlen,
                      .info_name = o.name,
                      .info_namelen = namelen};
}

qx_request table(qx_request_kind kind, const char *name = "t")
{
    return qx_request{.kind = kind, .table = name};
}

std::vector<Case> equivalence_cases()
{
    Reply plain;
    const Reply nf = Reply::with_code(BRUMO_RESP_CODE_NOT_FOUND);
    Reply enum_info = answer(QX_enum_TYPE, text("a,b,c"));
    return {
        // Gets: fit, type check, short buffer, the bool byte, every type.
        {"uint fits", answer(QX_uint32_TYPE, {7, 8}), [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"uint wrong type, written", answer(QX_float_TYPE, image(1.5f)),
         [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"uint too long", answer(QX_uint32_TYPE, Bytes(8, 1)),
         [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"uint too long, wrong type", answer(QX_uint64_TYPE, Bytes(8, 1)),
         [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"uint not found", nf, [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"uint code 6", Reply::with_code(6), [](Outputs &o) { return get(QX_uint32_TYPE, o); }},
        {"bool byte 2 is true", answer(QX_bool_TYPE, {2}), [](Outputs &o) { return get(QX_bool_TYPE, o); }},
        {"bool empty is false", answer(QX_bool_TYPE, {}), [](Outputs &o) { return get(QX_bool_TYPE, o); }},
        {"bool too long", answer(QX_bool_TYPE, {1, 1}), [](Outputs &o) { return get(QX_bool_TYPE, o); }},
        {"bool wrong type, written", answer(QX_uint32_TYPE, {5}),
         [](Outputs &o) { return get(QX_bool_TYPE, o); }},
        {"string exact: no terminator", answer(QX_string_TYPE, text("abc")),
         [](Outputs &o) { return get(QX_string_TYPE, o, 3); }},
        {"string zero-filled", answer(QX_string_TYPE, text("abc")),
         [](Outputs &o) { return get(QX_string_TYPE, o, 9); }},
        {"string short buffer", answer(QX_string_TYPE, text("abcdef")),
         [](Outputs &o) { return get(QX_string_TYPE, o, 4); }},
        {"enum", answer(QX_enum_TYPE, text("on")), [](Outputs &o) { return get(QX_enum_TYPE, o, 5); }},
        {"ascii", answer(QX_asciistring_TYPE, text("x")),
         [](Outputs &o) { return get(QX_asciistring_TYPE, o, 2); }},
        {"int64", answer(QX_uint64_TYPE, image(kI64)), [](Outputs &o) { return get(QX_uint64_TYPE, o); }},
        {"float", answer(QX_float_TYPE, image(kF)), [](Outputs &o) { return get(QX_float_TYPE, o); }},
        {"mac", answer(QX_mac_TYPE, image(kMac)), [](Outputs &o) { return get(QX_mac_TYPE, o); }},
        {"ipv4", answer(QX_ipv4_TYPE, image(kIp4)), [](Outputs &o) { return get(QX_ipv4_TYPE, o); }},
        {"ipv6", answer(QX_ipv6_TYPE, image(kIp6)), [](Outputs &o) { return get(QX_ipv6_TYPE, o); }},
        // Sets of every type, the limits, a verdict.
        {"set string", plain, [](Outputs &) { return set(QX_string_TYPE, "text"); }},
        {"set empty enum", plain, [](Outputs &) { return set(QX_enum_TYPE, ""); }},
        {"set ascii 4096", plain, [](Outputs &) { return set(QX_asciistring_TYPE, kMax.c_str()); }},
        {"set 4097: too long", plain, [](Outputs &) { return set(QX_string_TYPE, kOver.c_str()); }},
        {"set bool", plain, [](Outputs &) { return set(QX_bool_TYPE, &kTrue); }},
        {"set uint", plain, [](Outputs &) { return set(QX_uint32_TYPE, &kU32); }},
        {"set int64", plain, [](Outputs &) { return set(QX_uint64_TYPE, &kI64); }},
        {"set float", plain, [](Outputs &) { return set(QX_float_TYPE, &kF); }},
        {"set mac", plain, [](Outputs &) { return set(QX_mac_TYPE, &kMac); }},
        {"set ipv4", plain, [](Outputs &) { return set(QX_ipv4_TYPE, &kIp4); }},
        {"set ipv6", plain, [](Outputs &) { return set(QX_ipv6_TYPE, &kIp6); }},
        {"set refused encoding", Reply::with_code(BRUMO_RESP_CODE_ENCODING),
         [](Outputs &) { return set(QX_string_TYPE, "\xff"); }},
        // Field information: outputs whatever the code.
        {"info enum with extra bytes", enum_info, [](Outputs &o) { return info(o, "mode", 8); }},
        {"info extra buffer too small", enum_info, [](Outputs &o) { return info(o, "mode", 5); }},
        {"info by number 0", enum_info, [](Outputs &o) { return info(o, nullptr, 8); }},
        {"info not found", nf, [](Outputs &o) { return info(o, "x", 8); }},
        {"byindex 300 asks for 44", enum_info, [](Outputs &o) { return byindex(o, 300, 12); }},
        {"byindex namelen 1", enum_info, [](Outputs &o) { return byindex(o, 2, 1); }},
        // Tables.
        {"subscribe", plain, [](Outputs &) { return table(QX_REQUEST_SUBSCRIBE); }},
        {"unsubscribe", plain, [](Outputs &) { return table(QX_REQUEST_UNSUBSCRIBE); }},
        {"unsubscribe refused", nf, [](Outputs &) { return table(QX_REQUEST_UNSUBSCRIBE); }},
        {"lock", plain, [](Outputs &) { return table(QX_REQUEST_LOCK); }},
        {"unlock refused", Reply::with_code(BRUMO_RESP_CODE_ERROR),
         [](Outputs &) { return table(QX_REQUEST_UNLOCK); }},
        // Refused before anything is sent, in the blocking call's order.
        {"get text buflen 0, null handle", plain, [](Outputs &o) { return get(QX_string_TYPE, o, 0); }, true},
        {"get null buffer", plain,
         [](Outputs &o) {
             qx_request r = get(QX_uint32_TYPE, o);
             r.buf = nullptr;
             return r;
         }},
        {"get empty field", plain, [](Outputs &o) { return get(QX_bool_TYPE, o, 0, ""); }},
        {"get null field", plain, [](Outputs &o) { return get(QX_mac_TYPE, o, 0, nullptr); }},
        {"get null handle", plain, [](Outputs &o) { return get(QX_uint32_TYPE, o); }, true},
        {"set null text", plain, [](Outputs &) { return set(QX_string_TYPE, nullptr); }},
        {"set null mac", plain, [](Outputs &) { return set(QX_mac_TYPE, nullptr); }},
        {"set null field", plain, [](Outputs &) { return set(QX_uint32_TYPE, &kU32, nullptr); }},
        {"set 4097, null handle", plain, [](Outputs &) { return set(QX_string_TYPE, kOver.c_str()); }, true},
        {"info null type", plain,
         [](Outputs &o) {
             qx_request r = info(o, "mode", 8);
             r.info_type = nullptr;
             return r;
         },
         true},
        {"info empty field", plain, [](Outputs &o) { return info(o, "", 8); }},
        {"byindex null maxlen", plain,
         [](Outputs &o) {
             qx_request r = byindex(o, 1, 4);
             r.info_maxlen = nullptr;
             return r;
         }},
        {"subscribe null handle", plain, [](Outputs &) { return table(QX_REQUEST_SUBSCRIBE); }, true},
        {"unsubscribe null table", plain, [](Outputs &) { return table(QX_REQUEST_UNSUBSCRIBE, nullptr); }},
        {"lock null table", plain, [](Outputs &) { return table(QX_REQUEST_LOCK, nullptr); }},
    };
}

} // namespace

// Every case through the blocking call, qx_submit and qx_batch: the same
// result, the same outputs, the same message (or none), and a completion
// exactly when qx_submit accepted.
TEST_P(Async, SameOutcomeAsTheBlockingCall)
{
    d().put("dev", 0, "mode", QX_enum_TYPE, text("a,b,c"));
    for (const Case &c : equivalence_cases()) {
        SCOPED_TRACE(c.what);
        d().set_handler([&](const Received &) { return c.reply; });
        void *hh = c.null_handle ? nullptr : h;

        Outputs want_out;
        qx_request want_req = c.make(want_out);
        size_t before = d().received_count();
        qx_error want = blocking(hh, want_req);
        std::string want_msg = message_of(d(), before);

        Outputs out;
        Done done;
        qx_request r = c.make(out);
        r.done = Done::cb;
        r.up = &done;
        before = d().received_count();
        qx_error submitted = qx_submit(hh, &r);
        if (submitted == QX_OK) {
            ASSERT_TRUE(serve_until([&] { return done.count() == 1; }));
            EXPECT_EQ(done.times(&r), 1);
        } else {
            EXPECT_EQ(submitted, want);
            EXPECT_EQ(done.count(), 0u);
        }
        EXPECT_EQ(r.result, want);
        EXPECT_TRUE(out == want_out) << hex(Bytes(out.buf, out.buf + 8)) << " vs "
                                     << hex(Bytes(want_out.buf, want_out.buf + 8));
        EXPECT_EQ(message_of(d(), before), want_msg);
        expect_threads(done);

        Outputs batch_out;
        qx_request b = c.make(batch_out);
        before = d().received_count();
        EXPECT_EQ(qx_batch(hh, &b, 1), want);
        EXPECT_EQ(b.result, want);
        EXPECT_TRUE(batch_out == want_out);
        EXPECT_EQ(message_of(d(), before), want_msg);
    }
}

template <typename E> void store_number(E *field, int32_t v)
{
    static_assert(sizeof(E) == sizeof v);
    memcpy(field, &v, sizeof v);
}

// What only a record can get wrong, refused before anything is sent or
// numbered: the next request that goes out still carries id 10.
TEST_P(Async, RefusedRecordsSendNothingAndRunNoCompletion)
{
    uint32_t u = 0;
    Done done;
    struct Row {
        const char *what;
        std::function<void(qx_request &)> spoil;
    } rows[] = {
        {"null done", [](qx_request &r) { r.done = nullptr; }},
        {"reserved word set", [](qx_request &r) { r.reserved2 = &r; }},
        // As a C program may store them: the numbers, not C++ enumerators.
        {"unknown kind", [](qx_request &r) { store_number(&r.kind, 8); }},
        {"unknown type", [](qx_request &r) { store_number(&r.type, 10); }},
        {"unknown type of a set",
         [](qx_request &r) {
             r.kind = QX_REQUEST_SET;
             store_number(&r.type, -1);
             r.value = &r;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        qx_request r = get_uint(0, &u, &done);
        row.spoil(r);
        r.result = QX_OK;
        EXPECT_EQ(qx_submit(h, &r), QX_INVALID_INPUT);
        EXPECT_EQ(r.result, QX_INVALID_INPUT);
        if (r.done) {
            r.done = nullptr;
            EXPECT_EQ(qx_batch(h, &r, 1), QX_INVALID_INPUT);
        }
    }
    EXPECT_EQ(qx_submit(h, nullptr), QX_INVALID_INPUT);
    EXPECT_EQ(qx_batch(h, nullptr, 1), QX_INVALID_INPUT);
    EXPECT_EQ(qx_batch(h, nullptr, 0), QX_OK);
    // A record for a handle that is gone.
    int x = 0;
    qx_request r = get_uint(0, &u, &done);
    EXPECT_EQ(qx_submit(&x, &r), QX_INVALID_INPUT);

    d().put("t", 0, "f", QX_uint32_TYPE, image(uint32_t(5)));
    r = get_uint(0, &u, &done);
    ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return done.count() == 1; }));
    EXPECT_EQ(r.result, QX_OK);
    EXPECT_EQ(u, 5u);
    std::vector<Received> got = d().received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pdu.correlator, 10u);
}

// Answers held and released in reverse, late, twice, and strays around
// them: each request gets its own answer, once; in loop mode in the order
// the answers came.
TEST_P(Async, AnswersOutOfOrderLateDuplicatedAndStray)
{
    constexpr unsigned kHeld = 20;
    d().set_handler([](const Received &r) {
        if (r.pdu.index == 0) {
            // Late, twice, after strays: an unparsable packet, an answer for
            // no request, and the right id with the wrong type.
            Reply rep = value_reply(777);
            rep.times = 2;
            rep.delay = std::chrono::milliseconds(200);
            rep.before = {
                Bytes{'Z', 'T', 0},
                Wire('g').num('R', 0).str('T', "t").num('C', 9999).str('F', "f").num('Y', 1).raw('V',
                                                                                                 image(5u)),
                Wire('s').num('R', 0).str('T', "t").num('C', r.pdu.correlator).str('F', "f").raw('V', {}),
            };
            return rep;
        }
        return value_reply(r.pdu.index * 10, Reply::Hold);
    });
    Done done;
    std::vector<uint32_t> values(kHeld + 1, 0);
    std::vector<qx_request> reqs;
    reqs.reserve(kHeld + 1);
    for (unsigned i = 1; i <= kHeld; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(wait_until([&] { return d().held_count() == kHeld; }));
    EXPECT_EQ(done.count(), 0u);
    reqs.push_back(get_uint(0, &values[0], &done));
    ASSERT_EQ(qx_submit(h, &reqs.back()), QX_OK);
    ASSERT_TRUE(serve_until([&] { return done.count() == 1; }));
    EXPECT_EQ(values[0], 777u);
    EXPECT_EQ(d().release_held(true), kHeld);

    ASSERT_TRUE(serve_until([&] { return done.count() == kHeld + 1; }));
    for (unsigned i = 0; i <= kHeld; ++i) {
        EXPECT_EQ(done.times(&reqs[i]), 1) << i;
        EXPECT_EQ(reqs[i].result, QX_OK);
        EXPECT_EQ(values[i], i == 0 ? 777u : i * 10);
    }
    if (loop()) {
        std::lock_guard<std::mutex> g(done.m);
        for (unsigned k = 1; k <= kHeld; ++k)
            EXPECT_EQ(done.reqs[k], &reqs[kHeld - k]) << k;
    }
    expect_threads(done);
    // The duplicate matched nothing: the handle goes on.
    uint32_t u = 0;
    d().set_handler(nullptr);
    d().put("t", 0, "g", QX_uint32_TYPE, image(uint32_t(12)));
    EXPECT_EQ(qx_get_uint(h, "t", 0, "g", &u), QX_OK);
    EXPECT_EQ(u, 12u);
}

// An answer that never comes: the completion says QX_TIMEOUT after the
// request's time limit, not before.
TEST_P(Async, UnansweredRequestEndsWithItsTimeLimit)
{
    d().set_handler([](const Received &) { return Reply::never(); });
    Done done;
    uint32_t u = 0xA5A5A5A5;
    qx_request r = get_uint(0, &u, &done);
    auto t0 = Clock::now();
    ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return done.count() == 1; }, std::chrono::seconds(40)));
    EXPECT_GE(ms_since(t0), QX_REQUEST_TIMEOUT_MS);
    EXPECT_EQ(r.result, QX_TIMEOUT);
    EXPECT_EQ(u, 0xA5A5A5A5u);
}

// Notifications sent just before each answer: dispatch runs them and the
// completions in exactly the order they arrived. (Outside loop mode the
// order of taking is kept; tests/robust shows it with one notification
// thread.)
TEST_F(LoopMode, NotificationsAndCompletionsInOneOrder)
{
    constexpr unsigned kN = 30;
    Done done;
    ASSERT_EQ(qx_subscribe_cb(h, note_ntf, &done), QX_OK);
    d().set_handler([](const Received &r) {
        Reply rep = value_reply(r.pdu.index);
        rep.before = {notification_bytes("t", int(r.pdu.index) + 1000, "f")};
        return rep;
    });
    std::vector<uint32_t> values(kN);
    std::vector<qx_request> reqs;
    for (unsigned i = 0; i < kN; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return done.count() == kN; }));
    std::vector<std::string> want;
    for (unsigned i = 0; i < kN; ++i) {
        want.push_back("n" + std::to_string(i + 1000));
        want.push_back("c" + std::to_string(i));
    }
    std::lock_guard<std::mutex> g(done.m);
    EXPECT_EQ(done.events, want);
}

// qx_destroy with requests in flight: each completion runs once, with
// QX_SHUTDOWN, before qx_destroy returns; the threads go.
TEST_P(Async, DestroyEndsWhatIsInFlight)
{
    constexpr unsigned kN = 50;
    d().set_handler([](const Received &) { return Reply::hold(); });
    Done done;
    std::vector<uint32_t> values(kN, 0xA5A5A5A5);
    std::vector<qx_request> reqs;
    for (unsigned i = 0; i < kN; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(wait_until([&] { return d().held_count() == kN; }));
    qx_destroy(h);
    h = nullptr;
    ASSERT_EQ(done.count(), kN);
    for (qx_request &r : reqs) {
        EXPECT_EQ(done.times(&r), 1);
        EXPECT_EQ(r.result, QX_SHUTDOWN);
    }
    for (uint32_t v : values)
        EXPECT_EQ(v, 0xA5A5A5A5u);
    if (loop()) {
        // Nothing dispatched: all ran on the destroying thread.
        std::lock_guard<std::mutex> g(done.m);
        for (const std::string &t : done.threads)
            EXPECT_EQ(t, thread_name());
    }
    EXPECT_TRUE(library_threads_gone());
}

// A completion may start the next request, and the last one destroys the
// handle while others are still in flight: they end inside that destroy.
TEST_P(Async, CompletionsSubmitAndDestroy)
{
    constexpr unsigned kChain = 20;
    d().set_handler(
        [](const Received &r) { return r.pdu.index >= 1000 ? Reply::hold() : value_reply(r.pdu.index + 1); });
    Done held_done;
    std::vector<uint32_t> held_values(3);
    std::vector<qx_request> held;
    for (unsigned i = 0; i < 3; ++i)
        held.push_back(get_uint(1000 + i, &held_values[i], &held_done));
    for (qx_request &r : held)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(wait_until([&] { return d().held_count() == 3; }));

    Done done;
    uint32_t u = 0;
    qx_request r = get_uint(0, &u, &done);
    std::atomic<bool> destroyed{false};
    std::vector<qx_error> after_destroy;
    done.then = [&](qx_request *req) {
        if (req->result != QX_OK || u != req->index + 1)
            return;
        if (req->index + 1 < kChain) {
            req->index += 1;
            EXPECT_EQ(qx_submit(h, req), QX_OK); // the same record, again
            return;
        }
        void *hh = h;
        qx_destroy(hh);
        // The held ones ended inside; the handle is refused from now on.
        EXPECT_EQ(held_done.count(), 3u);
        uint32_t v;
        qx_request late = get_uint(0, &v, &done);
        after_destroy.push_back(qx_submit(hh, &late));
        destroyed = true;
    };
    ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return destroyed.load(); }));
    h = nullptr;
    EXPECT_EQ(done.count(), kChain);
    EXPECT_EQ(after_destroy, std::vector<qx_error>{QX_INVALID_INPUT});
    for (qx_request &q : held) {
        EXPECT_EQ(held_done.times(&q), 1);
        EXPECT_EQ(q.result, QX_SHUTDOWN);
    }
    EXPECT_TRUE(library_threads_gone());
}

namespace
{

struct ErrCount {
    std::atomic<int> calls{0};
    std::atomic<size_t> completions_before{0};
    std::string thread;
    Done *done = nullptr;
};

void count_err(void *up)
{
    ErrCount *e = static_cast<ErrCount *>(up);
    e->thread = thread_name();
    if (e->done)
        e->completions_before = e->done->count();
    e->calls.fetch_add(1);
}

} // namespace

// The daemon goes with a hundred requests in flight: each ends once with
// QX_SHUTDOWN and the error callback runs once (in loop mode from
// qx_dispatch, after those completions); later records are refused at once.
TEST_P(Async, LossEndsEveryRequestOnceAndTellsOnce)
{
    constexpr unsigned kN = 100;
    d().set_handler([](const Received &) { return Reply::hold(); });
    Done done;
    ErrCount errs;
    errs.done = &done;
    ASSERT_EQ(qx_error_cb(h, count_err, &errs), QX_OK);
    std::vector<uint32_t> values(kN);
    std::vector<qx_request> reqs;
    for (unsigned i = 0; i < kN; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(wait_until([&] { return d().held_count() == kN; }));
    d().close_connections();
    ASSERT_TRUE(serve_until([&] { return done.count() == kN && errs.calls.load() == 1; }));
    for (qx_request &r : reqs) {
        EXPECT_EQ(done.times(&r), 1);
        EXPECT_EQ(r.result, QX_SHUTDOWN);
    }
    expect_threads(done);
    if (loop()) {
        EXPECT_EQ(errs.completions_before.load(), kN);
        EXPECT_EQ(errs.thread, thread_name());
    } else {
        EXPECT_EQ(errs.thread, "qx-engine");
    }
    uint32_t u;
    qx_request late = get_uint(0, &u, &done);
    EXPECT_EQ(qx_submit(h, &late), QX_SHUTDOWN);
    EXPECT_EQ(late.result, QX_SHUTDOWN);
    serve_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(done.count(), kN);
    EXPECT_EQ(errs.calls.load(), 1);
    // The ended connection no longer wakes the program's loop.
    if (loop()) {
        EXPECT_FALSE(readable(qx_fd(h)));
    }
}

// A batch of mixed kinds with members that fail, answered out of order:
// each has its own result, in list order, and its completion runs on the
// calling thread, in list order, as it ends. Also inside a completion.
TEST_P(Async, BatchKeepsListOrderAndRunsEveryMember)
{
    d().put("t", 1, "a", QX_uint32_TYPE, image(uint32_t(11)));
    d().put("t", 2, "b", QX_string_TYPE, text("bee"));
    // Every other answer waits a little: later members end first.
    d().set_handler([](const Received &r) {
        Reply rep;
        if (r.pdu.index % 2 == 1)
            rep.delay = std::chrono::milliseconds(100);
        return rep;
    });
    uint32_t a = 0;
    char b[8] = {};
    uint32_t missing = 0xA5A5A5A5;
    const uint32_t v = 99;
    Done done;
    std::vector<qx_request> list = {
        {.kind = QX_REQUEST_GET, .type = QX_uint32_TYPE, .table = "t", .index = 1, .field = "a", .buf = &a},
        {.kind = QX_REQUEST_GET,
         .type = QX_uint32_TYPE,
         .table = "t",
         .index = 5,
         .field = "none",
         .buf = &missing},
        {.kind = QX_REQUEST_SET, .type = QX_uint32_TYPE, .table = "t", .index = 3, .field = "c", .value = &v},
        {.kind = QX_REQUEST_GET,
         .type = QX_string_TYPE,
         .table = "t",
         .index = 2,
         .field = "b",
         .buf = b,
         .buflen = 0},
        {.kind = QX_REQUEST_GET,
         .type = QX_string_TYPE,
         .table = "t",
         .index = 2,
         .field = "b",
         .buf = b,
         .buflen = 8},
        {.kind = QX_REQUEST_LOCK, .table = "t"},
    };
    for (qx_request &r : list) {
        r.done = Done::cb;
        r.up = &done;
        r.result = QX_UNKNOWN_ERROR;
    }
    EXPECT_EQ(qx_batch(h, list.data(), list.size()), QX_NOSUCH_ITEM);
    const std::vector<qx_error> want = {QX_OK, QX_NOSUCH_ITEM, QX_OK, QX_INVALID_INPUT, QX_OK, QX_OK};
    std::vector<qx_error> got;
    for (qx_request &r : list)
        got.push_back(r.result);
    EXPECT_EQ(got, want);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(missing, 0xA5A5A5A5u);
    EXPECT_STREQ(b, "bee");
    ASSERT_EQ(d().stored("t", 3, "c")->second, image(v));
    {
        std::lock_guard<std::mutex> g(done.m);
        ASSERT_EQ(done.reqs.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(done.reqs[i], &list[i]);
            EXPECT_EQ(done.results[i], want[i]);
            EXPECT_EQ(done.threads[i], thread_name());
        }
    }

    // More members than are in flight at once, from inside a completion.
    constexpr unsigned kMany = 300;
    d().set_handler([](const Received &r) { return value_reply(r.pdu.index * 3); });
    std::vector<uint32_t> values(kMany);
    std::vector<qx_request> many;
    for (unsigned i = 0; i < kMany; ++i)
        many.push_back({.kind = QX_REQUEST_GET,
                        .type = QX_uint32_TYPE,
                        .table = "t",
                        .index = i,
                        .field = "f",
                        .buf = &values[i]});
    Done outer;
    qx_error batch = QX_UNKNOWN_ERROR;
    std::atomic<bool> over{false};
    outer.then = [&](qx_request *) {
        batch = qx_batch(h, many.data(), many.size());
        over = true;
    };
    uint32_t u;
    qx_request r = get_uint(1, &u, &outer);
    ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return over.load(); }));
    EXPECT_EQ(batch, QX_OK);
    for (unsigned i = 0; i < kMany; ++i) {
        EXPECT_EQ(many[i].result, QX_OK) << i;
        EXPECT_EQ(values[i], i * 3) << i;
    }
}

// A batch takes its members' ends in list order however the answers come:
// all held and released last first, or every third one late, past the
// window of members in flight. Each member gets its own answer once.
TEST_P(Async, BatchMembersAnsweredInAnyOrder)
{
    const struct {
        const char *what;
        unsigned n;
        bool hold_all;
    } cases[] = {{"all held, released last first", 100, true},
                 {"every third late, past the window", 300, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d().set_handler([&c](const Received &r) {
            Reply rep = value_reply(r.pdu.index * 7 + 1, c.hold_all ? Reply::Hold : Reply::Answer);
            if (!c.hold_all && r.pdu.index % 3 == 0)
                rep.delay = std::chrono::milliseconds(20);
            return rep;
        });
        std::vector<uint32_t> values(c.n, 0);
        std::vector<qx_request> list;
        Done done;
        for (unsigned i = 0; i < c.n; ++i)
            list.push_back(get_uint(i, &values[i], &done));
        qx_error got = QX_UNKNOWN_ERROR;
        std::thread batch([&] { got = qx_batch(h, list.data(), list.size()); });
        if (c.hold_all) {
            ASSERT_TRUE(wait_until([&] { return d().held_count() == c.n; }));
            EXPECT_EQ(done.count(), 0u);
            EXPECT_EQ(d().release_held(true), c.n);
        }
        batch.join();
        EXPECT_EQ(got, QX_OK);
        std::lock_guard<std::mutex> g(done.m);
        ASSERT_EQ(done.reqs.size(), c.n);
        for (unsigned i = 0; i < c.n; ++i) {
            EXPECT_EQ(done.reqs[i], &list[i]) << i;
            EXPECT_EQ(list[i].result, QX_OK) << i;
            EXPECT_EQ(values[i], i * 7 + 1) << i;
        }
    }
}

// ---- Loop mode ----------------------------------------------------------------

// No notification thread, ever; the descriptor is readable exactly while
// something waits; qx_dispatch runs what was queued when it was called;
// the callback pair applies to what it runs from then on.
TEST_F(LoopMode, OneDescriptorAndNoNotificationThread)
{
    const int fd = qx_fd(h);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(qx_dispatch(h), QX_OK); // nothing queued

    Done first, second;
    ASSERT_EQ(qx_subscribe_cb(h, note_ntf, &first), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    d().notify(1, "t", 1, "f");
    d().notify(1, "t", 2, "f");
    ASSERT_TRUE(wait_until([&] { return readable(fd); }));
    // The pair is read as each one is taken.
    ASSERT_EQ(qx_subscribe_cb(h, note_ntf, &second), QX_OK);
    // An accepted unsubscribe finds earlier notifications queued already,
    // and does not wait for a dispatch.
    d().set_handler([](const Received &) {
        Reply rep;
        rep.before = {notification_bytes("t", 3, "f")};
        return rep;
    });
    ASSERT_EQ(qx_subscribe(h, "t", false), QX_OK);
    d().set_handler(nullptr);

    // The last of the three queued waits until one more has arrived: that
    // one is run by this dispatch, which takes what has arrived once the
    // queue is through, or by the next.
    struct Hook {
        Done *seen;
        std::function<void(int)> after;
    };
    auto wait_more = [](const char *t, int index, const char *f, void *up) {
        Hook *hook = static_cast<Hook *>(up);
        note_ntf(t, index, f, hook->seen);
        hook->after(index);
    };
    Hook hook{&second, [&](int index) {
                  if (index != 3)
                      return;
                  d().notify(1, "t", 4, "f");
                  EXPECT_TRUE(wait_until([&] { return readable(fd); }));
              }};
    ASSERT_EQ(qx_subscribe_cb(h, wait_more, &hook), QX_OK);
    EXPECT_EQ(qx_dispatch(h), QX_OK);
    {
        std::lock_guard<std::mutex> g(second.m);
        ASSERT_GE(second.events.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(second.events.begin(), second.events.begin() + 3),
                  (std::vector<std::string>{"n1", "n2", "n3"}));
    }
    EXPECT_EQ(first.events.size(), 0u);
    if (second.events.size() == 3) {
        EXPECT_TRUE(readable(fd));
        EXPECT_EQ(qx_dispatch(h), QX_OK);
    }
    EXPECT_FALSE(readable(fd));
    {
        std::lock_guard<std::mutex> g(second.m);
        EXPECT_EQ(second.events, (std::vector<std::string>{"n1", "n2", "n3", "n4"}));
    }
    // A null callback drops what it takes.
    ASSERT_EQ(qx_subscribe_cb(h, nullptr, nullptr), QX_OK);
    d().notify(1, "t", 5, "f");
    ASSERT_TRUE(wait_until([&] { return readable(fd); }));
    EXPECT_EQ(qx_dispatch(h), QX_OK);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(second.events.size(), 4u);

    // Loop mode runs no library thread at all: the program's loop drives it.
    EXPECT_EQ(count_library_threads("notify"), 0);
    EXPECT_EQ(count_library_threads("engine"), 0);

    // A handle outside loop mode has neither.
    void *threads = qx_init_ex(d().path().c_str());
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(qx_fd(threads), -1);
    EXPECT_EQ(qx_dispatch(threads), QX_INVALID_INPUT);
    qx_destroy(threads);
    EXPECT_EQ(qx_fd(nullptr), -1);
    EXPECT_EQ(qx_dispatch(nullptr), QX_INVALID_INPUT);
}

// More submissions than the connection holds, none dispatched meanwhile:
// the daemon stops reading while its answers cannot go, so the sends wait,
// and the answers are taken off the connection all the same. Every request
// ends with its own answer.
TEST_F(LoopMode, SubmissionsThatOutrunTheConnectionAllEnd)
{
    constexpr unsigned kN = 2000;
    d().set_handler([](const Received &r) { return value_reply(r.pdu.index); });
    Done done;
    std::vector<uint32_t> values(kN);
    std::vector<qx_request> reqs;
    reqs.reserve(kN);
    for (unsigned i = 0; i < kN; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    ASSERT_TRUE(serve_until([&] { return done.count() == kN; }, std::chrono::seconds(60)));
    for (unsigned i = 0; i < kN; ++i) {
        EXPECT_EQ(reqs[i].result, QX_OK) << i;
        EXPECT_EQ(values[i], i);
    }
}

// A program that does not dispatch for longer than the time limit of its
// requests: their answers came at once, so they end with those answers,
// not QX_TIMEOUT.
TEST_F(LoopMode, AnswersLeftUndispatchedEndBeforeTheirTimeLimit)
{
    constexpr uint32_t kLimitMs = 2000;
    qx_destroy(h);
    h = open_loop(d().path(), kLimitMs);
    ASSERT_NE(h, nullptr);
    d().set_handler([](const Received &r) { return value_reply(r.pdu.index + 100); });
    Done done;
    uint32_t values[8];
    std::vector<qx_request> reqs;
    for (unsigned i = 0; i < 8; ++i)
        reqs.push_back(get_uint(i, &values[i], &done));
    for (qx_request &r : reqs)
        ASSERT_EQ(qx_submit(h, &r), QX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + kLimitMs / 2));
    EXPECT_EQ(done.count(), 0u);
    ASSERT_TRUE(serve_until([&] { return done.count() == 8; }));
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(reqs[i].result, QX_OK);
        EXPECT_EQ(values[i], i + 100);
    }
}

// Notifications nobody dispatches: the queue keeps the documented number,
// the rest are lost with their line; nothing else is lost.
TEST_F(LoopMode, NotificationLimit)
{
    Done seen;
    ASSERT_EQ(qx_subscribe_cb(h, note_ntf, &seen), QX_OK);
    constexpr int kOver = 5;
    std::string err;
    {
        StderrCapture cap;
        d().set_handler([](const Received &) {
            Reply rep;
            for (int i = 0; i < QX_LOOP_NOTIFICATION_LIMIT + kOver; ++i)
                rep.before.push_back(notification_bytes("t", i, "f"));
            return rep;
        });
        // Its answer comes after all of them: they have reached the queue.
        uint32_t u;
        Done done;
        qx_request r = get_uint(0, &u, &done);
        EXPECT_EQ(qx_batch(h, &r, 1), QX_NOSUCH_ITEM);
        err = cap.text();
    }
    std::string want;
    for (int i = QX_LOOP_NOTIFICATION_LIMIT; i < QX_LOOP_NOTIFICATION_LIMIT + kOver; ++i)
        want += "QXAPI - Lost notification t[" + std::to_string(i) + "].f\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(qx_dispatch(h), QX_OK);
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(seen.events.size(), size_t(QX_LOOP_NOTIFICATION_LIMIT));
    EXPECT_EQ(seen.events.front(), "n0");
    EXPECT_EQ(seen.events.back(), "n" + std::to_string(QX_LOOP_NOTIFICATION_LIMIT - 1));
}

using OpenOptions = DaemonTest;

// The options record: null and a default record open a handle outside loop
// mode; a record shorter than this version's, or one with an unknown
// option set, opens nothing; unknown trailing zeros are fine.
TEST_F(OpenOptions, Record)
{
    struct Longer {
        qx_options known;
        uint64_t later;
    };
    const std::string path = d().path();
    qx_options o;
    qx_options_init(&o);
    EXPECT_EQ(o.size, sizeof(qx_options));
    EXPECT_EQ(o.socket_path, nullptr);
    EXPECT_FALSE(o.loop);
    o.socket_path = path.c_str();
    void *a = qx_open(&o);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qx_fd(a), -1);
    qx_destroy(a);

    Longer l;
    memset(&l, 0, sizeof l);
    l.known = o;
    l.known.size = sizeof l;
    l.known.loop = true;
    void *b = qx_open(&l.known);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(qx_fd(b), 0);
    qx_destroy(b);
    l.later = 1;
    EXPECT_EQ(qx_open(&l.known), nullptr);
    // The first version's record (size, loop, socket_path) takes the
    // defaults of the rest, whatever lies beyond it; a size between two
    // versions' is refused.
    Longer first;
    memset(&first, 0xA5, sizeof first);
    first.known.size = offsetof(qx_options, socket_path) + sizeof(const char *);
    first.known.loop = false;
    first.known.socket_path = path.c_str();
    void *c = qx_open(&first.known);
    ASSERT_NE(c, nullptr);
    qx_destroy(c);
    o.size = sizeof o - 1;
    EXPECT_EQ(qx_open(&o), nullptr);
    o.size = 0;
    EXPECT_EQ(qx_open(&o), nullptr);
    // Only the fixture's handle is left.
    EXPECT_TRUE(d().wait_accepted(4));
    EXPECT_TRUE(wait_until([] { return count_library_threads("engine") == 1; }));
}

// ---- A full notification queue (outside loop mode) -----------------------------

namespace
{

// Every notification thread held in the gate and the dispatcher's queue
// full: a notification is being lost.
class FullQueue : public DaemonTest
{
  protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        ASSERT_EQ(qx_subscribe_cb(h, Gate::cb, &gate_), QX_OK);
        // One at a time: a post that finds no thread waiting starts one.
        for (int i = 0; i < 3; ++i) {
            d().notify(0, "t", i, "held");
            ASSERT_TRUE(wait_until([&] { return gate_.entered.load() == i + 1; }));
        }
        cap_ = std::make_unique<StderrCapture>();
        // However many the queue holds: until one is lost.
        for (int round = 0; cap_->text().find("Lost notification") == std::string::npos; ++round) {
            ASSERT_LT(round, 1000);
            for (int k = 0; k < 16; ++k)
                d().notify(0, "t", round * 16 + k, "flood");
            // Answered behind them: they have been handed over.
            ASSERT_EQ(qx_lock_table(h, "t"), QX_OK);
        }
    }
    void TearDown() override
    {
        gate_.release();
        cap_.reset();
        DaemonTest::TearDown();
    }

    // n gets answered at once with 100 + index, and held more that stay
    // unanswered, submitted; a blocking call behind the answered ones
    // returns once the engine has ended them all.
    void submit(unsigned n, unsigned held = 0)
    {
        d().set_handler([n](const Received &r) {
            return uint32_t(r.pdu.index) >= n ? Reply::hold() : value_reply(100 + r.pdu.index);
        });
        values_.assign(n + held, 0);
        reqs_.clear();
        for (unsigned i = 0; i < n + held; ++i)
            reqs_.push_back(get_uint(i, &values_[i], &done_));
        for (qx_request &r : reqs_)
            ASSERT_EQ(qx_submit(h, &r), QX_OK);
        ASSERT_TRUE(wait_until([&] { return d().held_count() == held; }));
        ASSERT_EQ(qx_lock_table(h, "t"), QX_OK);
    }

    void expect_each_once(unsigned answered)
    {
        for (unsigned i = 0; i < reqs_.size(); ++i) {
            EXPECT_EQ(done_.times(&reqs_[i]), 1) << i;
            if (i < answered) {
                EXPECT_EQ(reqs_[i].result, QX_OK) << i;
                EXPECT_EQ(values_[i], 100 + i);
            } else {
                EXPECT_EQ(reqs_[i].result, QX_SHUTDOWN) << i;
            }
        }
    }

    Gate gate_;
    std::unique_ptr<StderrCapture> cap_;
    Done done_;
    std::vector<uint32_t> values_;
    std::vector<qx_request> reqs_;
};

} // namespace

// The ended requests cannot be announced while the queue is full, and after
// the gate opens nothing else happens on the connection: they still all
// complete, once each.
TEST_F(FullQueue, CompletionsAreNotLostAndComeWhenTheQueueHasRoom)
{
    constexpr unsigned kN = 20;
    submit(kN);
    EXPECT_EQ(done_.count(), 0u);
    gate_.release();
    ASSERT_TRUE(wait_until([&] { return done_.count() == kN; }));
    expect_each_once(kN);
    std::lock_guard<std::mutex> g(done_.m);
    for (const std::string &t : done_.threads)
        EXPECT_EQ(t, "qx-notify");
}

// The daemon goes while the ended requests wait for room, with more still
// in flight: every request ends once, the error callback runs once, after
// the background thread has handed them all over.
TEST_F(FullQueue, LossWhileCompletionsWaitForRoom)
{
    constexpr unsigned kAnswered = 20, kHeld = 80;
    ErrCount errs;
    errs.done = &done_;
    ASSERT_EQ(qx_error_cb(h, count_err, &errs), QX_OK);
    submit(kAnswered, kHeld);
    d().close_connections();
    gate_.release();
    ASSERT_TRUE(wait_until([&] { return done_.count() == kAnswered + kHeld && errs.calls.load() == 1; }));
    expect_each_once(kAnswered);
    EXPECT_EQ(errs.thread, "qx-engine");
}

// qx_destroy while the notification threads are held and the ended
// requests wait for room: it runs their completions itself.
TEST_F(FullQueue, DestroyRunsWhatWaitsForRoom)
{
    constexpr unsigned kN = 20;
    submit(kN);
    qx_destroy(h);
    h = nullptr;
    ASSERT_EQ(done_.count(), kN);
    expect_each_once(kN);
    std::lock_guard<std::mutex> g(done_.m);
    for (const std::string &t : done_.threads)
        EXPECT_EQ(t, thread_name());
}
