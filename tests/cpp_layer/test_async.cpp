// SPDX-License-Identifier: MIT
// Requests that do not wait, batches and loop mode in the C++ layer
// (qxlib/qx/client.hpp, qxlib/qx/batch.hpp): typed results against qxd,
// odd answers and losses against the scriptable test daemon, and the
// lifetime of the callables at close.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "testdaemon.h"

using namespace std::chrono_literals;
using cpplayer::CppLayer;
using cpplayer::Seen;
using qxtest::image;
using qxtest::wait_until;

namespace
{

// What callables were given, from any thread, in the order they ran.
template <class T> struct Log {
    std::mutex m;
    std::vector<T> v;
    std::vector<std::thread::id> threads;

    void add(T x)
    {
        std::lock_guard<std::mutex> g(m);
        v.push_back(std::move(x));
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return v.size();
    }
    std::vector<T> items()
    {
        std::lock_guard<std::mutex> g(m);
        return v;
    }
};

qx::client open_client(const std::string &sock, bool loop)
{
    qx::client_options o;
    o.socket_path = sock;
    o.loop = loop;
    auto c = qx::client::open(o);
    EXPECT_TRUE(c) << c.message();
    return c ? std::move(*c) : qx::client();
}

// The program's loop: polls the client's descriptor and dispatches until
// done() holds (or a bound that only a fault reaches).
bool loop_until(qx::client &c, const std::function<bool()> &done)
{
    auto until = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            (void)c.dispatch();
    }
    return true;
}

// Waits for done() in either mode: by the loop, or for the library's threads.
bool await(qx::client &c, bool loop, const std::function<bool()> &done)
{
    return loop ? loop_until(c, done) : wait_until(done, 120s);
}

TEST_F(CppLayer, AsyncRequestsGiveWhatTheBlockingCallsReturn)
{
    qx::client c = open();
    // Every field of a row of every type, as its own type: each async
    // result must equal the blocking call's.
    ASSERT_TRUE(c.set("system", 0, "uptime", std::uint64_t{1} << 40));
    Log<std::pair<int, qx::result<qx::any_value>>> values;
    Log<qx::result<qx::field_info>> infos;
    std::vector<qx::any_value> expected;
    for (int n = 0;; ++n) {
        auto fi = c.info_by_index("system", 0, n);
        if (!fi)
            break;
        auto v = c.get("system", 0, fi->name, fi->type);
        ASSERT_TRUE(v) << fi->name << ": " << v.message();
        expected.push_back(*v);
        ASSERT_TRUE(c.get_async("system", 0, fi->name, fi->type, [&values, n](qx::result<qx::any_value> r) {
            values.add({n, std::move(r)});
        }));
        ASSERT_TRUE(c.info_by_index_async("system", 0, n, [&infos](auto r) { infos.add(std::move(r)); }));
    }
    ASSERT_EQ(expected.size(), 7u);
    ASSERT_TRUE(
        wait_until([&] { return values.size() == expected.size() && infos.size() == expected.size(); }));
    for (auto &[n, r] : values.items()) {
        ASSERT_TRUE(r) << n << ": " << r.message();
        EXPECT_EQ(*r, expected[static_cast<std::size_t>(n)]) << n;
    }
    // Completions run on the library's threads, never inside the call.
    for (std::thread::id t : values.threads)
        EXPECT_NE(t, std::this_thread::get_id());

    // Typed gets, sets and information by name; a move-only callable.
    Log<qx::result<std::uint32_t>> mtu;
    Log<qx::result<void>> sets;
    Log<qx::result<float>> wrong;
    Log<qx::result<qx::field_info>> by_name;
    auto token = std::make_unique<int>(7);
    ASSERT_TRUE(c.set_async("interfaces", 2, "mtu", 1400u, [&sets](qx::result<void> r) { sets.add(r); }));
    ASSERT_TRUE(c.get_async<std::uint32_t>(
        "interfaces", 2, "mtu", [&mtu, t = std::move(token)](qx::result<std::uint32_t> r) { mtu.add(r); }));
    ASSERT_TRUE(c.get_async<float>("system", 0, "hostname", [&wrong](qx::result<float> r) { wrong.add(r); }));
    ASSERT_TRUE(c.info_async("system", 0, "log_level", [&by_name](auto r) { by_name.add(std::move(r)); }));
    ASSERT_TRUE(c.set_async("wifi", 0, "ssid", "caf\xc3\xa9", [&sets](qx::result<void> r) { sets.add(r); }));
    ASSERT_TRUE(
        c.set_async("wifi", 9, "ssid", std::string_view("x"), [&sets](qx::result<void> r) { sets.add(r); }));
    ASSERT_TRUE(wait_until([&] { return mtu.size() + sets.size() + wrong.size() + by_name.size() == 6; }));
    ASSERT_TRUE(mtu.items()[0]);
    EXPECT_EQ(*mtu.items()[0], 1400u); // the set was sent first, on the same connection
    EXPECT_EQ(wrong.items()[0].error(), QX_WRONG_TYPE);
    ASSERT_TRUE(by_name.items()[0]);
    EXPECT_EQ(by_name.items()[0]->name, "log_level");
    EXPECT_EQ(by_name.items()[0]->enum_values(),
              (std::vector<std::string>{"error", "warning", "info", "debug"}));
    std::map<qx_error, int> set_codes;
    for (auto &r : sets.items())
        ++set_codes[r.error()];
    EXPECT_EQ(set_codes, (std::map<qx_error, int>{{QX_OK, 2}, {QX_NOSUCH_ITEM, 1}}));
    EXPECT_EQ(*c.get<std::string>("wifi", 0, "ssid"), "caf\xc3\xa9");
}

TEST_F(CppLayer, RefusedAsyncRequestsNeverCallTheirCallable)
{
    qx::client c = open();
    std::atomic<int> called{0};
    auto note = [&called](auto) { ++called; };
    std::function<void(qx::result<void>)> empty;
    qx::table_lock no_lock;
    const struct {
        const char *what;
        std::function<qx::result<void>()> submit;
        qx_error code;
    } cases[] = {
        {"an empty callable", [&] { return c.set_async("wifi", 0, "channel", 1u, empty); }, QX_INVALID_INPUT},
        {"a null callable pointer",
         [&] { return c.subscribe_async("wifi", static_cast<void (*)(qx::result<void>)>(nullptr)); },
         QX_INVALID_INPUT},
        {"a text with a NUL inside",
         [&] { return c.set_async("wifi", 0, "ssid", std::string("a\0b", 3), note); }, QX_INVALID_INPUT},
        {"a null text",
         [&] { return c.set_async("wifi", 0, "ssid", static_cast<const char *>(nullptr), note); },
         QX_INVALID_INPUT},
        {"a type code outside the ten", [&] { return c.get_async("wifi", 0, "ssid", 10, note); },
         QX_WRONG_TYPE},
        {"a null table", [&] { return c.get_async<bool>(nullptr, 0, "enabled", note); }, QX_INVALID_INPUT},
        {"an empty field name", [&] { return c.get_async<bool>("wifi", 0, "", note); }, QX_INVALID_INPUT},
        {"an empty guard", [&] { return c.unlock_async(no_lock, note); }, QX_INVALID_INPUT},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.submit().error(), k.code) << k.what;

    c.close();
    EXPECT_EQ(c.get_async<bool>("wifi", 0, "enabled", note).error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.lock_async("wifi", note).error(), QX_INVALID_INPUT);
    EXPECT_EQ(called, 0);
}

TEST_F(CppLayer, AsyncSubscriptionsAndLocks)
{
    qx::client a = open();
    qx::client b = open();
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(
        a.on_notify([seen](std::string_view t, unsigned i, std::string_view f) { seen->add(t, i, f); }));

    // The subscription counts by the time its callable runs.
    Log<std::set<std::string>> subs;
    ASSERT_TRUE(a.subscribe_async("wifi", [&](qx::result<void> r) {
        EXPECT_TRUE(r) << r.message();
        subs.add(a.subscriptions());
    }));
    ASSERT_TRUE(wait_until([&] { return subs.size() == 1; }));
    EXPECT_EQ(subs.items()[0], std::set<std::string>{"wifi"});
    ASSERT_TRUE(b.set("wifi", 1, "channel", 36u));
    EXPECT_TRUE(wait_until([&] { return seen->has("wifi", 1, "channel"); }));
    ASSERT_TRUE(a.unsubscribe_async("wifi", [&](qx::result<void> r) {
        subs.add(a.subscriptions());
        (void)r;
    }));
    ASSERT_TRUE(wait_until([&] { return subs.size() == 2; }));
    EXPECT_TRUE(subs.items()[1].empty());

    // A lock taken without waiting: the guard is the callable's to keep.
    std::mutex m;
    std::vector<qx::table_lock> guards;
    ASSERT_TRUE(a.lock_async("wifi", [&](qx::result<qx::table_lock> r) {
        ASSERT_TRUE(r) << r.message();
        std::lock_guard<std::mutex> g(m);
        guards.push_back(std::move(*r));
    }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return guards.size() == 1;
    }));
    EXPECT_TRUE(guards[0].held());
    EXPECT_EQ(b.set("wifi", 0, "channel", 11u).error(), QX_ERROR);
    std::atomic<int> unlocked{0};
    ASSERT_TRUE(a.unlock_async(guards[0], [&](qx::result<void> r) {
        EXPECT_TRUE(r) << r.message();
        ++unlocked;
    }));
    EXPECT_FALSE(guards[0].held()); // emptied at once
    ASSERT_TRUE(wait_until([&] { return unlocked == 1; }));
    EXPECT_TRUE(b.set("wifi", 0, "channel", 11u));
}

// Answers held and released in reverse: every callable still gets its own
// request's value, and in loop mode they run in the order the answers came.
TEST(CppLayerOdd, AnswersOutOfOrderReachTheirOwnCallables)
{
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop mode" : "notification threads");
        qxtest::TempDir dir;
        qxtest::TestDaemon td(dir.file("sock"));
        constexpr unsigned n = 8;
        for (unsigned row = 0; row < n; ++row)
            td.put("t", static_cast<int>(row), "v", QX_uint32_TYPE, image<std::uint32_t>(100 + row));
        td.set_handler([](const qxtest::Received &r) {
            return r.pdu.req == TOLK_GET ? qxtest::Reply::hold() : qxtest::Reply{};
        });
        qx::client c = open_client(td.path(), loop);
        Log<std::pair<unsigned, qx::result<std::uint32_t>>> got;
        for (unsigned row = 0; row < n; ++row)
            ASSERT_TRUE(c.get_async<std::uint32_t>("t", row, "v", [&got, row](auto r) {
                got.add({row, r});
            }));
        ASSERT_TRUE(wait_until([&] { return td.held_count() == n; }));
        EXPECT_EQ(got.size(), 0u);
        td.release_held(true);
        ASSERT_TRUE(await(c, loop, [&] { return got.size() == n; }));
        std::vector<unsigned> order;
        for (auto &[row, r] : got.items()) {
            ASSERT_TRUE(r) << row << ": " << r.message();
            EXPECT_EQ(*r, 100 + row);
            order.push_back(row);
        }
        if (loop) {
            EXPECT_EQ(order, (std::vector<unsigned>{7, 6, 5, 4, 3, 2, 1, 0}));
            for (std::thread::id t : got.threads)
                EXPECT_EQ(t, std::this_thread::get_id());
        }
    }
}

// The daemon goes with a hundred requests in flight: each callable runs
// once with QX_SHUTDOWN, then the loss callable once (in loop mode from
// dispatch(), after them).
TEST(CppLayerOdd, LossOfTheDaemonEndsEveryRequestOnce)
{
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop mode" : "notification threads");
        qxtest::TempDir dir;
        qxtest::TestDaemon td(dir.file("sock"));
        td.set_handler([](const qxtest::Received &r) {
            return r.pdu.req == TOLK_GET ? qxtest::Reply::never() : qxtest::Reply{};
        });
        qx::client c = open_client(td.path(), loop);
        constexpr int n = 100;
        std::vector<std::atomic<int>> ends(n);
        std::atomic<int> ended{0}, lost{0}, ended_before_lost{-1};
        c.on_lost([&] {
            ended_before_lost = ended.load();
            ++lost;
        });
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(c.get_async<bool>("t", static_cast<unsigned>(i), "b", [&, i](qx::result<bool> r) {
                EXPECT_EQ(r.error(), QX_SHUTDOWN);
                ++ends[static_cast<std::size_t>(i)];
                ++ended;
            }));
        ASSERT_TRUE(td.wait_received(static_cast<std::size_t>(n)));
        td.close_connections();
        ASSERT_TRUE(await(c, loop, [&] { return ended == n && lost == 1; }));
        if (loop) {
            EXPECT_EQ(ended_before_lost, n);
        }
        c.close();
        EXPECT_EQ(lost, 1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(ends[static_cast<std::size_t>(i)], 1) << i;
    }
}

// close() with requests in flight, from the program and from a callable:
// every callable has run once (QX_SHUTDOWN) by the time close() returns,
// or, closed from inside dispatch(), is dropped; none runs afterwards.
TEST(CppLayerOdd, ClosingWithRequestsInFlight)
{
    for (bool loop : {false, true})
        for (bool from_callable : {false, true}) {
            SCOPED_TRACE(std::string(loop ? "loop mode" : "notification threads") +
                         (from_callable ? ", closed by a callable" : ", closed by the program"));
            qxtest::TempDir dir;
            qxtest::TestDaemon td(dir.file("sock"));
            td.put("t", 0, "b", QX_bool_TYPE, image<bool>(true));
            // Row 0 is answered, every other row never.
            td.set_handler([](const qxtest::Received &r) {
                return r.pdu.req == TOLK_GET && r.pdu.index != 0 ? qxtest::Reply::never() : qxtest::Reply{};
            });
            qx::client c = open_client(td.path(), loop);
            constexpr int n = 20;
            auto ends = std::make_shared<std::vector<std::atomic<int>>>(n);
            std::atomic<bool> closed{false}, late{false};
            for (int i = 1; i < n; ++i)
                ASSERT_TRUE(
                    c.get_async<bool>("t", static_cast<unsigned>(i), "b", [&, ends, i](qx::result<bool> r) {
                        EXPECT_EQ(r.error(), QX_SHUTDOWN);
                        late = late || closed;
                        ++(*ends)[static_cast<std::size_t>(i)];
                    }));
            ASSERT_TRUE(td.wait_received(static_cast<std::size_t>(n - 1)));
            std::atomic<bool> first_done{false};
            if (from_callable) {
                ASSERT_TRUE(c.get_async<bool>("t", 0, "b", [&](qx::result<bool> r) {
                    EXPECT_TRUE(r) << r.message();
                    c.close();
                    EXPECT_EQ(c.get<bool>("t", 0, "b").error(), QX_INVALID_INPUT);
                    closed = true;
                    first_done = true;
                }));
                ASSERT_TRUE(await(c, loop, [&] { return first_done.load(); }));
            } else {
                c.close();
                closed = true;
            }
            // Closed from inside dispatch(), the handle goes once dispatch()
            // returns and takes the callables with it; otherwise each ran.
            int expect = from_callable && loop ? 0 : 1;
            for (int i = 1; i < n; ++i)
                EXPECT_EQ((*ends)[static_cast<std::size_t>(i)], expect) << i;
            EXPECT_FALSE(late);
            // Run or dropped, no callable is kept: what they hold is freed.
            EXPECT_EQ(ends.use_count(), 1);
            EXPECT_EQ(c.dispatch().error(), QX_INVALID_INPUT);
            EXPECT_EQ(c.fd(), -1);
        }
}

// Through a reconnecting client: subscriptions changed without waiting
// count among the tables subscribed again, when the daemon comes back and
// on a new handle. A lock taken without waiting belongs to the session it
// was granted in: lost with it, its unlock never sent on the next one, and
// a lock taken after the return is held and released.
TEST_F(CppLayer, ReconnectingClientKeepsWhatAsyncRequestsChanged)
{
    qx::reconnecting_client rc(cpplayer::fast_reconnect(sock_));
    Log<qx::reconnect_report> reports;
    rc.on_reconnect([&reports](const qx::reconnect_report &r) { reports.add(r); });
    Log<qx::result<void>> changes;
    auto note = [&changes](qx::result<void> r) { changes.add(r); };
    ASSERT_TRUE(rc.subscribe_async("wifi", note));
    ASSERT_TRUE(rc.subscribe_async("system", note));
    ASSERT_TRUE(wait_until([&] { return changes.size() == 2; }));
    ASSERT_TRUE(rc.unsubscribe_async("system", note));
    ASSERT_TRUE(wait_until([&] { return changes.size() == 3; }));
    for (auto &r : changes.items())
        EXPECT_TRUE(r) << r.message();
    auto lock_now = [&rc](const char *table) {
        auto got = std::make_shared<Log<qx::result<qx::table_lock>>>();
        EXPECT_TRUE(rc.lock_async(table, [got](qx::result<qx::table_lock> r) { got->add(std::move(r)); }));
        EXPECT_TRUE(wait_until([&] { return got->size() == 1; }));
        std::lock_guard<std::mutex> g(got->m);
        return got->v.empty() ? qx::result<qx::table_lock>(qx::failure{QX_TIMEOUT}) : std::move(got->v[0]);
    };
    auto held = lock_now("interfaces");
    ASSERT_TRUE(held) << held.message();
    EXPECT_TRUE(held->held());

    daemon_.stop(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return held->lost(); }));
    ASSERT_TRUE(daemon_.start());
    ASSERT_TRUE(wait_until([&] { return reports.size() == 2; }));
    qx::reconnect_report back = reports.items()[1];
    EXPECT_EQ(back.resubscribed, std::vector<std::string>{"wifi"});
    EXPECT_EQ(back.locks_lost, std::vector<std::string>{"interfaces"});
    EXPECT_EQ(rc.subscriptions(), std::set<std::string>{"wifi"});

    // The lost lock's unlock is not sent on the connection that came back;
    // a lock taken on that one is held, and its unlock releases it.
    std::atomic<int> unlocks{0};
    EXPECT_EQ(rc.unlock_async(*held, [&unlocks](qx::result<void>) { ++unlocks; }).error(), QX_SHUTDOWN);
    auto again = lock_now("interfaces");
    ASSERT_TRUE(again) << again.message();
    EXPECT_TRUE(again->held());
    Log<qx::result<void>> released;
    ASSERT_TRUE(rc.unlock_async(*again, [&released](qx::result<void> r) { released.add(r); }));
    ASSERT_TRUE(wait_until([&] { return released.size() == 1; }));
    EXPECT_TRUE(released.items()[0]) << released.items()[0].message();
    qx::client other = open();
    EXPECT_TRUE(other.lock("interfaces"));
    EXPECT_EQ(unlocks, 0);

    auto report = rc.reconnect();
    ASSERT_TRUE(report) << report.message();
    EXPECT_EQ(report->resubscribed, std::vector<std::string>{"wifi"});
    EXPECT_TRUE(report->locks_lost.empty());

    Log<qx::result<std::uint32_t>> mtu;
    ASSERT_TRUE(rc.get_async<std::uint32_t>("interfaces", 1, "mtu",
                                            [&mtu](qx::result<std::uint32_t> r) { mtu.add(r); }));
    ASSERT_TRUE(wait_until([&] { return mtu.size() == 1; }));
    ASSERT_TRUE(mtu.items()[0]) << mtu.items()[0].message();
    EXPECT_EQ(*mtu.items()[0], 1500u);
}

// A client in loop mode that reconnects in the background: the loss, the
// return and the notifications after it all run inside dispatch(), on the
// same descriptor; a reconnecting client refuses loop mode.
TEST_F(CppLayer, LoopModeClientOutlivesTheDaemon)
{
    qx::client_options o = cpplayer::fast_reconnect(sock_);
    o.reconnect = true;
    o.loop = true;
    auto opened = qx::client::open(o);
    ASSERT_TRUE(opened) << opened.message();
    qx::client &c = *opened;
    const int fd = c.fd();
    ASSERT_GE(fd, 0);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> lost{0}, off_thread{0};
    Log<qx::reconnect_report> reports;
    c.on_lost([&] {
        off_thread += std::this_thread::get_id() != me;
        ++lost;
    });
    c.on_reconnect([&](const qx::reconnect_report &r) {
        off_thread += std::this_thread::get_id() != me;
        reports.add(r);
    });
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(c.on_notify([&, seen](std::string_view t, unsigned i, std::string_view f) {
        off_thread += std::this_thread::get_id() != me;
        seen->add(t, i, f);
    }));
    std::atomic<bool> subscribed{false};
    ASSERT_TRUE(c.subscribe_async("wifi", [&](qx::result<void> r) {
        EXPECT_TRUE(r) << r.message();
        subscribed = true;
    }));
    ASSERT_TRUE(loop_until(c, [&] { return subscribed.load(); }));

    daemon_.stop(SIGKILL);
    ASSERT_TRUE(loop_until(c, [&] { return lost == 1; }));
    ASSERT_TRUE(daemon_.start());
    ASSERT_TRUE(loop_until(c, [&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.items()[0].resubscribed, std::vector<std::string>{"wifi"});
    EXPECT_EQ(c.fd(), fd);
    qx::client writer = open();
    ASSERT_TRUE(writer.set("wifi", 1, "channel", 44u));
    ASSERT_TRUE(loop_until(c, [&] { return seen->has("wifi", 1, "channel"); }));
    EXPECT_EQ(off_thread, 0);

    qx::reconnecting_client refused(o);
    EXPECT_EQ(refused.get<std::uint32_t>("wifi", 1, "channel").error(), QX_INVALID_INPUT);
}

// In loop mode: nothing runs outside dispatch(); a callable may start the
// next request and run a batch; notifications run there too, in line.
TEST_F(CppLayer, LoopModeRunsEverythingOnTheProgramsThread)
{
    qx::client plain = open();
    EXPECT_EQ(plain.fd(), -1);
    EXPECT_EQ(plain.dispatch().error(), QX_INVALID_INPUT);

    qx::client c = open_client(sock_, true);
    ASSERT_GE(c.fd(), 0);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> done{0}, off_thread{0};
    std::function<void(qx::result<std::uint64_t>)> next = [&](qx::result<std::uint64_t> r) {
        EXPECT_TRUE(r) << r.message();
        off_thread += std::this_thread::get_id() != me;
        if (++done == 50)
            return;
        ASSERT_TRUE(c.set_async(
            "interfaces", 0, "rx_bytes", static_cast<std::uint64_t>(done), [&](qx::result<void> s) {
                EXPECT_TRUE(s);
                ASSERT_TRUE(c.get_async<std::uint64_t>("interfaces", 0, "rx_bytes", next));
            }));
    };
    ASSERT_TRUE(c.get_async<std::uint64_t>("interfaces", 0, "rx_bytes", next));
    // Nothing ran yet: the ends wait for dispatch().
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 120000), 1);
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(loop_until(c, [&] { return done == 50; }));
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(*c.get<std::uint64_t>("interfaces", 0, "rx_bytes"), 49u);

    // Notifications on the loop, beside a batch run from a callable.
    auto seen = std::make_shared<Seen>();
    ASSERT_TRUE(c.on_notify([&, seen](std::string_view t, unsigned i, std::string_view f) {
        off_thread += std::this_thread::get_id() != me;
        seen->add(t, i, f);
    }));
    std::atomic<bool> subscribed{false};
    ASSERT_TRUE(c.subscribe_async("wifi", [&](qx::result<void> r) {
        ASSERT_TRUE(r);
        qx::batch b;
        auto ch = b.get<std::uint32_t>("wifi", 1, "channel");
        (void)b.set("wifi", 1, "channel", 100u);
        EXPECT_TRUE(c.run(b));
        EXPECT_TRUE(b[ch]);
        subscribed = true;
    }));
    ASSERT_TRUE(loop_until(c, [&] { return subscribed && seen->has("wifi", 1, "channel"); }));
    EXPECT_EQ(off_thread, 0);
}

TEST_F(CppLayer, BatchMembersOfMixedKindsInListOrder)
{
    qx::client c = open();
    qx::batch b;
    EXPECT_TRUE(c.run(b)); // empty
    auto set_mtu = b.set("interfaces", 3, "mtu", 1280u);
    auto mtu = b.get<std::uint32_t>("interfaces", 3, "mtu"); // after the set, on the same connection
    auto missing = b.get<std::uint32_t>("interfaces", 3, "nosuch");
    auto nul = b.set("wifi", 0, "ssid", std::string("a\0b", 3)); // refused, never sent
    auto host = b.get<qx::ascii_string>("system", 0, "hostname");
    auto mode = b.info("interfaces", 3, "mode");
    auto first = b.info_by_index("interfaces", 3, 0);
    auto any = b.get("interfaces", 3, "address", QX_ipv4_TYPE);
    auto wrong = b.get<bool>("interfaces", 3, "mtu");
    EXPECT_EQ(b[mtu].error(), QX_INVALID_INPUT); // not run yet
    EXPECT_EQ(b.size(), 9u);
    EXPECT_EQ(mode.index(), 5u);

    auto r = c.run(b);
    EXPECT_EQ(r.error(), QX_NOSUCH_ITEM); // the first failure in list order
    EXPECT_TRUE(b[set_mtu]);
    ASSERT_TRUE(b[mtu]);
    EXPECT_EQ(*b[mtu], 1280u);
    EXPECT_EQ(b[missing].error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(b[nul].error(), QX_INVALID_INPUT);
    EXPECT_EQ(*b[host], *c.get<qx::ascii_string>("system", 0, "hostname"));
    EXPECT_EQ(b[mode]->enum_values(), (std::vector<std::string>{"dhcp", "static", "disabled"}));
    EXPECT_EQ(b[first]->name, "name");
    EXPECT_EQ(std::get<qx::ipv4_address>(*b[any]).to_string(), "0.0.0.0");
    EXPECT_EQ(b[wrong].error(), QX_WRONG_TYPE);
    std::vector<qx_error> codes;
    for (std::size_t i = 0; i < b.size(); ++i)
        codes.push_back(b.error(i));
    EXPECT_EQ(codes, (std::vector<qx_error>{QX_OK, QX_OK, QX_NOSUCH_ITEM, QX_INVALID_INPUT, QX_OK, QX_OK,
                                            QX_OK, QX_OK, QX_WRONG_TYPE}));

    // Run again: every result is replaced.
    ASSERT_TRUE(c.set("system", 0, "hostname", qx::ascii_string("other")));
    EXPECT_EQ(c.run(b).error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(*b[host], "other");
    c.close();
    EXPECT_EQ(c.run(b).error(), QX_INVALID_INPUT);
    EXPECT_EQ(b[host].error(), QX_INVALID_INPUT);
    EXPECT_EQ(b[nul].error(), QX_INVALID_INPUT);
}

} // namespace
