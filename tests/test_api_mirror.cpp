// SPDX-License-Identifier: MIT
// Mirrors against the real qxd, outside loop mode and in it: changes,
// bursts, lost notifications, losses and returns, restarts without state,
// fields removed or handles destroyed with reads in flight, the program's
// own callback and subscriptions beside the mirror's, and whole values
// read while the library writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testutil.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

// Runs qx_dispatch on a thread of its own for a loop-mode handle, and
// remembers that thread: every callback of the mirror must run on it.
class Dispatcher
{
  public:
    explicit Dispatcher(void *h) : h_(h)
    {
        thr_ = std::thread([this] {
            id_ = std::this_thread::get_id();
            started_ = true;
            while (!stop_) {
                if (paused_) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                pollfd p = {qx_fd(h_), POLLIN, 0};
                if (poll(&p, 1, 20) > 0)
                    qx_dispatch(h_);
            }
        });
        while (!started_)
            std::this_thread::yield();
    }
    ~Dispatcher() { join(); }
    void join()
    {
        stop_ = true;
        if (thr_.joinable())
            thr_.join();
    }
    void pause(bool p) { paused_ = p; }
    std::thread::id id() const { return id_; }

  private:
    void *h_;
    std::thread thr_;
    std::thread::id id_;
    std::atomic<bool> started_{false}, stop_{false}, paused_{false};
};

// What a mirror told: its states, and the changes of each field with the
// thread they ran on.
struct Told {
    std::mutex mtx;
    std::vector<qx_mirror_state> states;
    std::atomic<int> changes{0};
    std::atomic<int> wrong_thread{0};
    std::thread::id expected_thread; // loop mode only
    bool loop = false;

    void on_thread()
    {
        if (loop && std::this_thread::get_id() != expected_thread)
            wrong_thread++;
    }
    static void state_cb(qx_mirror *, qx_mirror_state s, void *up)
    {
        Told *t = static_cast<Told *>(up);
        t->on_thread();
        std::lock_guard<std::mutex> g(t->mtx);
        t->states.push_back(s);
    }
    static void changed_cb(qx_mirror *, qx_mirror_item *, qx_error, void *up)
    {
        Told *t = static_cast<Told *>(up);
        t->on_thread();
        t->changes++;
    }
    qx_mirror_state last()
    {
        std::lock_guard<std::mutex> g(mtx);
        return states.empty() ? QX_MIRROR_COMPLETE : states.back();
    }
};

// Notifications the program's own callback got, by field.
struct Heard {
    std::mutex mtx;
    std::vector<std::string> fields;
    static void cb(const char *table, int, const char *field, void *up)
    {
        Heard *h = static_cast<Heard *>(up);
        std::lock_guard<std::mutex> g(h->mtx);
        h->fields.push_back(std::string(table) + "." + field);
    }
    size_t count(const std::string &f)
    {
        std::lock_guard<std::mutex> g(mtx);
        size_t n = 0;
        for (const auto &x : fields)
            n += x == f;
        return n;
    }
};

// A field to mirror, without callback.
qx_mirror_field field_of(const char *table, unsigned row, const char *field, qx_types type, void *buf,
                         uint32_t buflen = 0)
{
    qx_mirror_field f = {};
    f.table = table;
    f.index = row;
    f.field = field;
    f.type = type;
    f.buf = buf;
    f.buflen = buflen;
    return f;
}

uint32_t read_u32(qx_mirror *m, qx_mirror_item *i, qx_error *e = nullptr)
{
    uint32_t v = 0;
    qx_error r = qx_mirror_read(m, i, &v, sizeof v, nullptr);
    if (e)
        *e = r;
    return r == QX_OK ? v : 0xFFFFFFFFu;
}

class Mirror : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        loop_ = GetParam();
        ASSERT_TRUE(library_threads_gone());
        ASSERT_NO_FATAL_FAILURE(daemon_.start());
        setter_ = qx_init_ex(daemon_.socket().c_str());
        ASSERT_NE(setter_, nullptr);
    }
    void TearDown() override
    {
        close_handle();
        if (setter_)
            qx_destroy(setter_);
        EXPECT_TRUE(library_threads_gone());
        // The callbacks' last writes come before what the fixture frees:
        // their threads are gone, and the locks tell the race detector so.
        {
            std::lock_guard<std::mutex> g(heard_.mtx);
        }
        {
            std::lock_guard<std::mutex> g(told_.mtx);
        }
    }

    // The handle under test, with reconnect when asked.
    void open(bool reconnect = false)
    {
        qx_options o;
        qx_options_init(&o);
        o.socket_path = daemon_.socket().c_str();
        o.loop = loop_;
        o.reconnect = reconnect;
        o.reconnect_first_ms = 10;
        o.reconnect_max_ms = 100;
        h_ = qx_open(&o);
        ASSERT_NE(h_, nullptr);
        if (loop_) {
            disp_ = std::make_unique<Dispatcher>(h_);
            told_.expected_thread = disp_->id();
        }
        told_.loop = loop_;
        ASSERT_EQ(qx_subscribe_cb(h_, Heard::cb, &heard_), QX_OK);
        m_ = qx_mirror_new(h_, Told::state_cb, &told_);
        ASSERT_NE(m_, nullptr);
    }
    void close_handle()
    {
        if (disp_)
            disp_->join();
        if (m_)
            qx_mirror_destroy(m_);
        m_ = nullptr;
        if (h_)
            qx_destroy(h_);
        h_ = nullptr;
        disp_.reset();
        EXPECT_EQ(told_.wrong_thread.load(), 0) << "a mirror callback ran outside qx_dispatch";
    }
    qx_mirror_item *add_u32(const char *table, unsigned row, const char *field, uint32_t *storage)
    {
        qx_mirror_field f = field_of(table, row, field, QX_uint32_TYPE, storage);
        f.changed = Told::changed_cb;
        f.up = &told_;
        qx_mirror_item *it = nullptr;
        EXPECT_EQ(qx_mirror_add(m_, &f, &it), QX_OK);
        return it;
    }
    bool complete()
    {
        return wait_until([&] { return qx_mirror_get_state(m_) == QX_MIRROR_COMPLETE; });
    }

    // Storage the mirrors write, as long as the fixture: the handle and its
    // mirror go only in TearDown.
    uint32_t &u32() { return u32s_.emplace_back(0); }
    char *text() { return texts_.emplace_back(std::array<char, 64>{}).data(); }
    std::deque<uint32_t> u32s_;
    std::deque<std::array<char, 64>> texts_;

    bool loop_ = false;
    TempDir dir_;
    Daemon daemon_{dir_};
    void *setter_ = nullptr;
    void *h_ = nullptr;
    qx_mirror *m_ = nullptr;
    std::unique_ptr<Dispatcher> disp_;
    Told told_;
    Heard heard_;
};

// One change, then a burst of changes to one field: the mirror ends on the
// last value, and the program's own callback got every notification.
TEST_P(Mirror, FollowsChangesAndBurstsBesideTheProgramsCallback)
{
    ASSERT_NO_FATAL_FAILURE(open());
    uint32_t &a = u32(), &b = u32();
    qx_mirror_item *ia = add_u32("t", 1, "u32", &a);
    qx_mirror_item *ib = add_u32("t", 2, "u32", &b);
    ASSERT_TRUE(ia && ib);
    ASSERT_TRUE(complete());
    EXPECT_EQ(read_u32(m_, ia), 7u) << "the schema's default";
    EXPECT_EQ(read_u32(m_, ib), 7u);
    // The state callback runs where the handle's callbacks run: told once
    // it has run, not when the state changed.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(told_.mtx);
        return !told_.states.empty() && told_.states.back() == QX_MIRROR_COMPLETE;
    }));
    {
        std::lock_guard<std::mutex> g(told_.mtx);
        ASSERT_FALSE(told_.states.empty());
        EXPECT_EQ(told_.states.front(), QX_MIRROR_FILLING);
        EXPECT_EQ(told_.states.back(), QX_MIRROR_COMPLETE);
    }

    ASSERT_EQ(qx_set_uint(setter_, "t", 1, "u32", 41), QX_OK);
    EXPECT_TRUE(wait_until([&] { return read_u32(m_, ia) == 41u; }));

    const uint32_t burst = slow_machine() ? 100 : 500;
    for (uint32_t v = 1; v <= burst; ++v)
        ASSERT_EQ(qx_set_uint(setter_, "t", 2, "u32", 1000 + v), QX_OK);
    EXPECT_TRUE(wait_until([&] { return read_u32(m_, ib) == 1000 + burst; }));
    EXPECT_TRUE(wait_until([&] { return heard_.count("t.u32") == 1 + burst; }))
        << "the program's callback must get every notification; got " << heard_.count("t.u32");
    // No read goes on by itself: at most the first and one per notification.
    std::this_thread::sleep_for(100ms);
    qx_mirror_status st;
    uint32_t v;
    ASSERT_EQ(qx_mirror_read(m_, ib, &v, sizeof v, &st), QX_OK);
    EXPECT_LE(st.updates, 1 + burst);
    EXPECT_EQ(qx_mirror_get_state(m_), QX_MIRROR_COMPLETE);
}

// A daemon restarted without its state goes back to the schema's defaults;
// one restarted with it keeps the values, and a value set before the
// mirror's handle is back is read too. Both times the mirror reports the
// loss (stale) and ends equal to what a get reads.
TEST_P(Mirror, LossesAndReturnsWithAndWithoutState)
{
    ASSERT_NO_FATAL_FAILURE(open(true));
    uint32_t &a = u32();
    char *s = text();
    qx_mirror_item *ia = add_u32("t", 1, "u32", &a);
    qx_mirror_field f = field_of("t", 1, "a", QX_asciistring_TYPE, s, 9);
    qx_mirror_item *is = nullptr;
    ASSERT_EQ(qx_mirror_add(m_, &f, &is), QX_OK);
    ASSERT_TRUE(complete());
    ASSERT_EQ(qx_set_uint(setter_, "t", 1, "u32", 99), QX_OK);
    ASSERT_EQ(qx_set_ascii(setter_, "t", 1, "a", "set"), QX_OK);
    ASSERT_TRUE(wait_until([&] { return read_u32(m_, ia) == 99u; }));

    // Without state: back to the defaults.
    qx_destroy(setter_);
    setter_ = nullptr;
    daemon_.stop();
    EXPECT_TRUE(wait_until([&] { return told_.last() == QX_MIRROR_STALE; }));
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
    EXPECT_TRUE(wait_until([&] { return read_u32(m_, ia) == 7u; }));
    ASSERT_TRUE(complete());
    char got[9] = {};
    ASSERT_EQ(qx_mirror_read(m_, is, got, sizeof got, nullptr), QX_OK);
    EXPECT_STREQ(got, "hi");
    setter_ = qx_init_ex(daemon_.socket().c_str());
    ASSERT_NE(setter_, nullptr);
    uint32_t now = 0;
    ASSERT_EQ(qx_get_uint(setter_, "t", 1, "u32", &now), QX_OK);
    EXPECT_EQ(read_u32(m_, ia), now);
}

// Restarted with its state file, a value changed while the mirror's handle
// was away is read after its return.
TEST_P(Mirror, ValueChangedDuringTheLossIsReadOnReturn)
{
    TempDir dir;
    Daemon d(dir, test_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    qx_options o;
    qx_options_init(&o);
    o.socket_path = d.socket().c_str();
    o.loop = loop_;
    o.reconnect = true;
    // Long enough that the setter below gets in first.
    o.reconnect_first_ms = 400;
    o.reconnect_max_ms = 400;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    qx_mirror *m = nullptr;
    std::unique_ptr<Dispatcher> disp;
    struct End {
        std::function<void()> f;
        ~End() { f(); }
    } end{[&] {
        if (disp)
            disp->join();
        qx_mirror_destroy(m);
        qx_destroy(h);
    }};
    if (loop_)
        disp = std::make_unique<Dispatcher>(h);
    m = qx_mirror_new(h, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    uint32_t &a = u32();
    qx_mirror_field f = field_of("other", 0, "x", QX_uint32_TYPE, &a);
    qx_mirror_item *it = nullptr;
    ASSERT_EQ(qx_mirror_add(m, &f, &it), QX_OK);
    ASSERT_TRUE(wait_until([&] { return qx_mirror_get_state(m) == QX_MIRROR_COMPLETE; }));
    EXPECT_EQ(read_u32(m, it), 0u);
    EXPECT_EQ(d.stop(), 0);
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle setter(d.socket());
        ASSERT_NE(setter.h, nullptr);
        ASSERT_EQ(qx_set_uint(setter.h, "other", 0, "x", 314), QX_OK);
    }
    EXPECT_TRUE(wait_until([&] { return read_u32(m, it) == 314u; }));
    EXPECT_TRUE(wait_until([&] { return qx_mirror_get_state(m) == QX_MIRROR_COMPLETE; }));
}

// Notifications lost to a full queue still bring the mirror to the last
// value, and it says it was stale meanwhile. Outside loop mode the
// program's own callback holds every notification thread while more
// arrive than the queue takes; in loop mode nobody dispatches meanwhile.
TEST_P(Mirror, LostNotificationsAreMadeGood)
{
    ASSERT_NO_FATAL_FAILURE(open());
    uint32_t &a = u32();
    qx_mirror_item *ia = add_u32("t", 2, "u32", &a);
    ASSERT_TRUE(complete());
    apitest::Gate gate;
    if (loop_)
        disp_->pause(true);
    else
        ASSERT_EQ(qx_subscribe_cb(h_, apitest::Gate::cb, &gate), QX_OK);
    std::vector<qx_request> reqs(QX_LOOP_NOTIFICATION_LIMIT + 200);
    std::vector<uint32_t> values(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        values[i] = static_cast<uint32_t>(i + 1);
        reqs[i] = qx_request{};
        reqs[i].kind = QX_REQUEST_SET;
        reqs[i].type = QX_uint32_TYPE;
        reqs[i].table = "t";
        reqs[i].index = 2;
        reqs[i].field = "u32";
        reqs[i].value = &values[i];
    }
    ASSERT_EQ(qx_batch(setter_, reqs.data(), reqs.size()), QX_OK);
    uint64_t lost = 0;
    if (!loop_) {
        EXPECT_TRUE(wait_until([&] { return qx_lost_notifications(h_, &lost) == QX_OK && lost > 0; }));
        // Told once a notification thread is free again; asked now.
        EXPECT_TRUE(wait_until([&] { return qx_mirror_get_state(m_) == QX_MIRROR_STALE; }));
        gate.open();
    } else {
        disp_->pause(false);
    }
    EXPECT_TRUE(wait_until([&] { return read_u32(m_, ia) == reqs.size(); }));
    EXPECT_TRUE(complete());
    EXPECT_TRUE(wait_until([&] { return told_.last() == QX_MIRROR_COMPLETE; }));
    if (!loop_) {
        ASSERT_EQ(qx_subscribe_cb(h_, nullptr, nullptr), QX_OK);
        EXPECT_TRUE(wait_until([&] { return gate.all_left(); }));
    }
}

// Removing fields: the last field of a table the mirror subscribed ends the
// subscription; a table the program subscribed itself stays subscribed. A
// field removed, or the whole handle destroyed, while reads are in flight
// leaves nothing behind (the sanitizers and valgrind check the memory).
TEST_P(Mirror, RemovalsAndSubscriptions)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(qx_subscribe(h_, "t", true), QX_OK);
    uint32_t &x = u32(), &u = u32();
    qx_mirror_item *ix = add_u32("other", 0, "x", &x);
    qx_mirror_item *iu = add_u32("t", 1, "u32", &u);
    ASSERT_TRUE(complete());
    ASSERT_EQ(qx_set_uint(setter_, "other", 0, "x", 5), QX_OK);
    ASSERT_TRUE(wait_until([&] { return heard_.count("other.x") == 1; }));
    EXPECT_EQ(qx_mirror_remove(m_, ix), QX_OK);
    EXPECT_EQ(qx_mirror_remove(m_, iu), QX_OK);
    EXPECT_EQ(qx_mirror_remove(m_, iu), QX_INVALID_INPUT) << "removed already";
    // The unsubscription is submitted: a later set shows it is in force.
    ASSERT_TRUE(wait_until([&] {
        size_t before = heard_.count("other.x");
        qx_set_uint(setter_, "other", 0, "x", 6 + static_cast<uint32_t>(before));
        std::this_thread::sleep_for(50ms);
        return heard_.count("other.x") == before;
    }));
    ASSERT_EQ(qx_set_uint(setter_, "t", 1, "u32", 8), QX_OK);
    EXPECT_TRUE(wait_until([&] { return heard_.count("t.u32") == 1; })) << "the program's own subscription";

    // Removed with its read in flight; then many in flight at the handle's end.
    for (int k = 0; k < 20; ++k) {
        qx_mirror_item *it = add_u32("t", 2, "u32", &u);
        EXPECT_EQ(qx_mirror_remove(m_, it), QX_OK);
    }
    std::vector<uint32_t> many(60);
    for (size_t k = 0; k < many.size(); ++k)
        add_u32(k % 2 ? "t" : "other", k % 2 ? static_cast<unsigned>(k % 3) : 0, k % 2 ? "u32" : "x",
                &many[k]);
    if (disp_)
        disp_->join();
    qx_destroy(h_);
    h_ = nullptr;
    // The mirror outlives its handle and is destroyed after it.
    EXPECT_EQ(qx_mirror_get_state(m_) == QX_MIRROR_COMPLETE || qx_mirror_get_state(m_) == QX_MIRROR_FILLING ||
                  qx_mirror_get_state(m_) == QX_MIRROR_STALE,
              true);
}

// Without reconnect the daemon's loss leaves the mirror stale for good,
// with the values it had.
TEST_P(Mirror, LossWithoutReconnectStaysStale)
{
    ASSERT_NO_FATAL_FAILURE(open());
    uint32_t &a = u32();
    qx_mirror_item *ia = add_u32("t", 1, "u32", &a);
    ASSERT_TRUE(complete());
    ASSERT_EQ(qx_set_uint(setter_, "t", 1, "u32", 12), QX_OK);
    ASSERT_TRUE(wait_until([&] { return read_u32(m_, ia) == 12u; }));
    qx_destroy(setter_);
    setter_ = nullptr;
    daemon_.stop();
    EXPECT_TRUE(wait_until([&] { return qx_mirror_get_state(m_) == QX_MIRROR_STALE; }));
    EXPECT_TRUE(wait_until([&] { return told_.last() == QX_MIRROR_STALE; }));
    EXPECT_EQ(read_u32(m_, ia), 12u) << "the last value stays";
    ASSERT_NO_FATAL_FAILURE(daemon_.start());
}

// Whole values only: a reader thread copies a text that the library keeps
// rewriting, every copy all one letter (TSan checks the accesses).
TEST_P(Mirror, ReadsAreWholeWhileTheLibraryWrites)
{
    ASSERT_NO_FATAL_FAILURE(open());
    char *s = text();
    qx_mirror_field f = field_of("t", 1, "s", QX_string_TYPE, s, 17);
    qx_mirror_item *it = nullptr;
    ASSERT_EQ(qx_mirror_add(m_, &f, &it), QX_OK);
    ASSERT_TRUE(complete());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, seen{0};
    std::thread reader([&] {
        while (!stop) {
            char copy[17];
            if (qx_mirror_read(m_, it, copy, sizeof copy, nullptr) != QX_OK || copy[0] == 0)
                continue;
            seen++;
            for (int k = 1; k < 16; ++k)
                if (copy[k] != copy[0])
                    torn++;
            // The storage itself, under the mirror's lock.
            qx_mirror_lock(m_);
            for (int k = 1; k < 16 && s[0] != 0; ++k)
                if (s[k] != s[0])
                    torn++;
            qx_mirror_unlock(m_);
            // Valgrind runs one thread at a time: a reader that never lets
            // go would leave the library no turn.
            if (under_valgrind())
                std::this_thread::yield();
        }
    });
    const int sets = slow_machine() ? 100 : 400;
    int k = 0;
    while (k < sets &&
           qx_set_string(setter_, "t", 1, "s", k % 2 ? "aaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbb") == QX_OK)
        ++k;
    EXPECT_EQ(k, sets) << "a set failed";
    EXPECT_TRUE(wait_until([&] {
        char copy[17] = {};
        return qx_mirror_read(m_, it, copy, sizeof copy, nullptr) == QX_OK &&
               std::string(copy, 16) == (k % 2 ? "bbbbbbbbbbbbbbbb" : "aaaaaaaaaaaaaaaa");
    }));
    // However the threads were scheduled, the reader has read some value.
    EXPECT_TRUE(wait_until([&] { return seen.load() > 0; }));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Bad arguments: a clear code, nothing started.
TEST_P(Mirror, RefusesBadFields)
{
    ASSERT_NO_FATAL_FAILURE(open());
    uint32_t &v = u32();
    qx_mirror_item *it = nullptr;
    struct Case {
        const char *what;
        qx_mirror_field f;
    } cases[] = {
        {"null table", {nullptr, 1, "u32", QX_uint32_TYPE, &v, 0, nullptr, nullptr}},
        {"empty field", {"t", 1, "", QX_uint32_TYPE, &v, 0, nullptr, nullptr}},
        {"null storage", {"t", 1, "u32", QX_uint32_TYPE, nullptr, 0, nullptr, nullptr}},
        {"type outside the list", {"t", 1, "u32", static_cast<qx_types>(10), &v, 4, nullptr, nullptr}},
        {"text without a length", {"t", 1, "s", QX_string_TYPE, &v, 0, nullptr, nullptr}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_mirror_add(m_, &c.f, &it), QX_INVALID_INPUT) << c.what;
    EXPECT_EQ(qx_mirror_add(nullptr, &cases[0].f, &it), QX_INVALID_INPUT);
    EXPECT_EQ(qx_mirror_new(nullptr, nullptr, nullptr), nullptr);
    qx_mirror_item *good = add_u32("t", 1, "u32", &v);
    ASSERT_TRUE(complete());
    EXPECT_EQ(qx_mirror_read(m_, good, &v, 2, nullptr), QX_INVALID_INPUT) << "short buffer";
    // A field the daemon does not know: told per field, not retried.
    qx_mirror_item *missing = add_u32("t", 1, "nope", &v);
    ASSERT_TRUE(complete());
    qx_mirror_status st;
    EXPECT_EQ(qx_mirror_read(m_, missing, &v, sizeof v, &st), QX_NOSUCH_ITEM);
    EXPECT_EQ(st.updates, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Mirror, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Loop" : "Threads";
                         });

} // namespace
