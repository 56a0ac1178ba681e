// SPDX-License-Identifier: MIT
// The C++ layer (qx.hpp): address text forms, and the clients against the
// reference daemon qxd, run as a child process on a private socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "qxlib/qx.hpp"
#include "testutil.h"

using namespace std::chrono_literals;
using qxtest::TempDir;
using qxtest::wait_until;
using ::testing::ElementsAre;

namespace
{

// qxd serving examples/schema.json on a private socket; under the cross
// emulator in the ARM build.
class Daemon
{
  public:
    // Keeps just the path; the process is launched by start(), so a fixture can hold a Daemon
    // before it runs.
    explicit Daemon(std::string socket) : socket_(std::move(socket)) {}
    // SIGKILL cannot be caught or ignored, so the wait inside stop() does not depend on the daemon
    // cooperating.
    ~Daemon() { stop(SIGKILL); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // An empty reason from start_qxd means success; otherwise the reason goes to standard error
    // and the caller gets false. The restart tests call this again after stop(), reusing the same
    // socket path and process object.
    bool start()
    {
        std::string why =
            qxtest::start_qxd(proc_, {QX_TEST_QXD, socket_, QX_TEST_SCHEMA, "", {"--quiet"}}, "", "");
        if (!why.empty())
            std::fprintf(stderr, "qxd: %s\n", why.c_str());
        return why.empty();
    }

    void stop(int sig)
    {
        // Signal first, then wait: the wait has no timeout of its own here, so it relies on the
        // signal ending the process.
        proc_.signal(sig);
        proc_.wait();
    }

  private:
    std::string socket_;
    qxtest::ChildProcess proc_;
};

class CppLayer : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a daemon
    // that did not start.
    void SetUp() override { ASSERT_TRUE(daemon_.start()); }

    // A failed open is recorded as a non-fatal failure and yields an empty client, so the test
    // goes on to fail in its own checks instead of dereferencing an error result.
    qx::client open()
    {
        auto c = qx::client::open(sock_);
        EXPECT_TRUE(c) << c.message();
        return c ? std::move(*c) : qx::client();
    }

    // The member order matters: sock_ is built from dir_ and daemon_ from sock_. Destruction runs
    // in reverse, so the daemon is killed before its directory object goes away.
    TempDir dir_;
    std::string sock_ = dir_.file("sock");
    Daemon daemon_{sock_};
};

// Notifications as a callable sees them, from any thread.
struct Seen {
    // Guards v, which the notification callable fills while the test thread polls it through
    // has().
    std::mutex m;
    std::vector<std::tuple<std::string, unsigned, std::string>> v;

    void add(std::string_view table, unsigned index, std::string_view field)
    {
        std::lock_guard<std::mutex> g(m);
        // The tuple holds std::string, so both names are copied here and nothing refers to the
        // callable's arguments after it returns.
        v.emplace_back(table, index, field);
    }
    bool has(const std::string &table, unsigned index, const std::string &field)
    {
        std::lock_guard<std::mutex> g(m);
        return std::find(v.begin(), v.end(), std::make_tuple(table, index, field)) != v.end();
    }
};

TEST(CppAddresses, TextFormsThroughTheLibraryParsers)
{
    // Input on the left, expected text on the right. In the ::ffff: row, c000:201 is the bytes c0
    // 00 02 01, hence 192.0.2.1. In the longest-run row, the runs are two and three groups long,
    // so the second is shortened.
    const std::pair<const char *, const char *> v6[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FE80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // equal runs: the first
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a lone zero group stays
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:c000:201", "::ffff:192.0.2.1"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
    };
    // Parses the input, compares the printed form, then parses that form again; equality with the
    // first result shows that shortening lost nothing.
    for (auto [in, text] : v6) {
        auto a = qx::ipv6_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), text) << in;
        auto back = qx::ipv6_address::parse(std::string(text));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, *a) << text;
    }

    const std::pair<const char *, const char *> v4[] = {
        {"192.168.1.1", "192.168.1.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"010.0.0.255", "10.0.0.255"}, // decimal, whatever the leading zeros
    };
    for (auto [in, text] : v4) {
        auto a = qx::ipv4_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(qx::to_string(*a), text) << in;
    }
    // The constructor takes the octets in the order they are written.
    EXPECT_EQ(qx::ipv4_address(192, 168, 1, 1), *qx::ipv4_address::parse("192.168.1.1"));

    // One-digit groups are padded to two on output and letters come out in lower case; the last
    // row mixes separators and doubles one of them.
    const std::pair<const char *, const char *> macs[] = {
        {"00:11:22:AA:bb:cc", "00:11:22:aa:bb:cc"},
        {"0-1-2-a-b-c", "00:01:02:0a:0b:0c"},
        {"00 11:-22 aa bb cc", "00:11:22:aa:bb:cc"},
    };
    for (auto [in, text] : macs) {
        auto a = qx::mac_address::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), text) << in;
    }

    // Refusals are the library's, reported as invalid input; a view with a
    // NUL inside is refused rather than parsed up to it.
    using namespace std::string_view_literals;
    EXPECT_EQ(qx::ipv4_address::parse("256.1.1.1").error(), QX_INVALID_INPUT);
    // The sv literal keeps the NUL and has length 8. As a plain C string the same text would end
    // at the NUL and read as the valid 1.2.3.4.
    EXPECT_EQ(qx::ipv4_address::parse("1.2.3.4\0"sv).error(), QX_INVALID_INPUT);
    // The cast selects the C string form of parse, so this checks a null pointer rather than an
    // empty view.
    EXPECT_EQ(qx::ipv4_address::parse(static_cast<const char *>(nullptr)).error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv6_address::parse("::g").error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::ipv6_address::parse("1.2.3.4").error(), QX_INVALID_INPUT);
    EXPECT_EQ(qx::mac_address::parse("001122aabbcc").error(), QX_INVALID_INPUT);
    EXPECT_STREQ(qx::mac_address::parse("00:11:22:aa:bb").message(), "Invalid input");
}

TEST(CppAddresses, Ipv6TextMatchesInetNtopAndParsesBack)
{
    // The seed is fixed and the output of mt19937 is set by the standard, so a failing address
    // turns up again on the next run.
    std::mt19937 rng(12345);
    for (int n = 0; n < 5000; ++n) {
        qx::ipv6_address a;
        for (int w = 0; w < 8; ++w) {
            // Mostly zero groups, so that runs of every length and place occur.
            unsigned v = rng() % 3 == 0 ? rng() & 0xffff : 0;
            // High byte first, the network order inet_ntop expects: the group 0x2001 is stored as
            // 0x20, then 0x01.
            a.ip[2 * w] = static_cast<std::uint8_t>(v >> 8);
            a.ip[2 * w + 1] = static_cast<std::uint8_t>(v);
        }
        std::string text = a.to_string();
        auto back = qx::ipv6_address::parse(text);
        ASSERT_TRUE(back) << text;
        ASSERT_EQ(*back, a) << text;

        // glibc writes the deprecated IPv4-compatible form ::a.b.c.d, which
        // RFC 5952 does not ask for.
        bool compat = std::all_of(a.ip, a.ip + 12, [](std::uint8_t b) { return b == 0; });
        // The skipped addresses have twelve leading zero bytes, which includes :: and ::1. They
        // still went through the parse-back check above.
        if (!compat) {
            char ref[INET6_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET6, a.ip, ref, sizeof ref), nullptr);
            ASSERT_EQ(text, ref);
        }
    }
}

// Writes the value and reads it back as the same T. The assertions return from this helper alone,
// so after a failure the caller still goes on to its next field.
template <class T>
void round_trip(qx::client &c, const char *table, unsigned row, const char *field, const T &value)
{
    // Failures are reported from inside the helper, so the trace adds which field was being tried.
    SCOPED_TRACE(std::string(table) + "." + field);
    auto s = c.set(table, row, field, value);
    ASSERT_TRUE(s) << s.message();
    auto g = c.get<T>(table, row, field);
    ASSERT_TRUE(g) << g.message();
    EXPECT_TRUE(*g == value);
}

TEST_F(CppLayer, EveryValueTypeRoundTrips)
{
    qx::client c = open();
    round_trip(c, "system", 0, "hostname", qx::ascii_string("edge-1"));
    round_trip(c, "system", 0, "description", std::string("Küche, 1. Stock"));
    round_trip(c, "system", 0, "log_level", qx::enum_string("debug"));
    round_trip(c, "system", 0, "maintenance", true);
    // 37.25 has an exact binary form (37 + 1/4), so comparing floats with == is sound here.
    round_trip(c, "system", 0, "temperature", 37.25f);
    // The type is spelled out because the literal would not always deduce the intended one: -5
    // below would become int, not a 64-bit value. 4000000000 lies above 2147483647, so it also
    // uses the top bit.
    round_trip<std::uint32_t>(c, "system", 0, "boot_count", 4000000000u);
    round_trip<std::int32_t>(c, "system", 0, "boot_count", -2);
    round_trip<std::uint64_t>(c, "system", 0, "uptime", 0xfffffffffffffff0u);
    round_trip<std::int64_t>(c, "system", 0, "uptime", -5);
    round_trip(c, "interfaces", 2, "mac", qx::mac_address(0x02, 0x00, 0x5e, 0x10, 0xaa, 0xff));
    round_trip(c, "interfaces", 2, "address", qx::ipv4_address(10, 1, 2, 3));
    round_trip(c, "interfaces", 3, "address6", *qx::ipv6_address::parse("2001:db8::7"));

    // Signed and unsigned share the wire type, as in the C API.
    EXPECT_EQ(c.get<std::uint32_t>("system", 0, "boot_count").value_or(0), 4294967294u);
    // Both unsigned reads depend on the last writes above, -2 and -5: 2^32 - 2 is 4294967294, and
    // 2^64 - 5 is 0xfffffffffffffffb. Another write to these fields in between would break them.
    EXPECT_EQ(c.get<std::uint64_t>("system", 0, "uptime").value_or(0), 0xfffffffffffffffbu);

    // UTF-8 texts also from a C string and a view, up to 4096 bytes of them.
    ASSERT_TRUE(c.set("wifi", 1, "ssid", "qx-5g"));
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or(""), "qx-5g");
    // The view stops after "qx-5g-gu" but the characters behind it go on with "est-network", so
    // the length must come from the view and not from a terminating NUL.
    ASSERT_TRUE(c.set("wifi", 1, "ssid", std::string_view("qx-5g-guest-network").substr(0, 8)));
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or(""), "qx-5g-gu");
    ASSERT_TRUE(c.set("wifi", 1, "ssid", ""));
    // The fallback is "x" so that a failed read cannot pass for the empty text.
    EXPECT_EQ(c.get<std::string>("wifi", 1, "ssid").value_or("x"), "");
}

TEST_F(CppLayer, ErrorsCarryTheLibrarysCodeAndText)
{
    qx::client c = open();

    auto wrong = c.get<std::uint32_t>("system", 0, "hostname");
    EXPECT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), QX_WRONG_TYPE);
    EXPECT_STREQ(wrong.message(), "Incorrect type");
    // On an error value_or gives the fallback, which is how the other tests compare a read in one
    // expression.
    EXPECT_EQ(wrong.value_or(7u), 7u);

    EXPECT_EQ(c.get<bool>("system", 0, "nosuch").error(), QX_NOSUCH_ITEM);
    // The field exists but row 7 does not, and the code is the same as for an unknown field name.
    EXPECT_EQ(c.get<bool>("wifi", 7, "enabled").error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(c.set("system", 0, "log_level", qx::enum_string("verbose")).error(), QX_ENCODING);
    EXPECT_EQ(c.set("system", 0, "hostname", qx::ascii_string(std::string(33, 'x'))).error(), QX_TOO_LONG);
    EXPECT_EQ(c.get<bool>(nullptr, 0, "maintenance").error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.set("system", 0, "description", static_cast<const char *>(nullptr)).error(),
              QX_INVALID_INPUT);

    // A NUL inside a text would cut it short on the wire: refused, nothing sent.
    ASSERT_TRUE(c.set("system", 0, "description", "before"));
    // The length 3 is passed because the string constructor would otherwise stop at the NUL and
    // build just "a". Reading "before" afterwards shows that the stored text was left alone.
    EXPECT_EQ(c.set("system", 0, "description", std::string("a\0b", 3)).error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.get<std::string>("system", 0, "description").value_or(""), "before");

    // Empty, moved-from and unreachable clients.
    qx::client moved = std::move(c);
    // Using c after the move is deliberate: a moved-from client is empty, and its calls return an
    // error while the connection lives on in moved.
    EXPECT_EQ(c.get<bool>("system", 0, "maintenance").error(), QX_INVALID_INPUT);
    EXPECT_EQ(c.lock("system").error(), QX_INVALID_INPUT);
    EXPECT_TRUE(moved.get<bool>("system", 0, "maintenance"));
    moved.close();
    EXPECT_EQ(moved.subscribe("system").error(), QX_INVALID_INPUT);
    // Nothing listens at this path; a failed connect has the same code as a connection that was
    // lost.
    EXPECT_EQ(qx::client::open(dir_.file("nothing")).error(), QX_SHUTDOWN);
}

TEST_F(CppLayer, FieldInfoByNameAndByNumber)
{
    qx::client c = open();

    auto security = c.info("wifi", 0, "security");
    ASSERT_TRUE(security) << security.message();
    EXPECT_EQ(security->name, "security");
    EXPECT_EQ(security->type, QX_enum_TYPE);
    // For an enum, max_length is the size of the value list held in extra, not of one value. For a
    // string such as ssid below it is the text limit, 32, and extra is empty.
    EXPECT_EQ(security->max_length, security->extra.size());
    EXPECT_THAT(security->enum_values(), ElementsAre("open", "wpa2-psk", "wpa3-sae"));

    // Field numbers start at 0, so 2 is the third field, and the lookup must agree with the one by
    // name.
    auto third = c.info_by_index("wifi", 0, 2);
    ASSERT_TRUE(third) << third.message();
    EXPECT_EQ(third->name, "security");
    EXPECT_EQ(third->extra, security->extra);

    auto ssid = c.info("wifi", 1, "ssid");
    ASSERT_TRUE(ssid) << ssid.message();
    EXPECT_EQ(ssid->type, QX_string_TYPE);
    EXPECT_EQ(ssid->max_length, 32u);
    EXPECT_TRUE(ssid->extra.empty());

    auto first = c.info_by_index("interfaces", 3, 0);
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(first->name, "name");
    EXPECT_EQ(first->type, qx::wire_type<qx::ascii_string>);

    EXPECT_EQ(c.info("wifi", 0, "nosuch").error(), QX_NOSUCH_ITEM);
    EXPECT_EQ(c.info_by_index("wifi", 0, 200).error(), QX_NOSUCH_ITEM);
}

// Two connections are needed: the lock shuts out b, while its owner a can still write.
TEST_F(CppLayer, TableLockGuardReleasesOnScopeExit)
{
    qx::client a = open();
    qx::client b = open();
    {
        auto guard = a.lock("wifi");
        ASSERT_TRUE(guard) << guard.message();
        EXPECT_TRUE(guard->held());
        EXPECT_EQ(guard->table(), "wifi");
        // The refusal arrives while this same thread still holds the guard, so a write to a locked
        // table fails instead of waiting for the release.
        EXPECT_EQ(b.set("wifi", 0, "channel", 11u).error(), QX_ERROR);
        EXPECT_TRUE(a.set("wifi", 0, "channel", 11u));

        // The move hands over the duty to unlock. At the end of the scope moved releases the
        // table, and guard has nothing left to release.
        qx::table_lock moved = std::move(*guard);
        EXPECT_FALSE(guard->held());
        EXPECT_TRUE(moved.held());
    }
    EXPECT_TRUE(b.set("wifi", 0, "channel", 1u));

    auto again = a.lock("wifi");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unlock());
    // A second unlock is an error of use, unlike the QX_SHUTDOWN below, which says that the
    // connection took the lock with it.
    EXPECT_EQ(again->unlock().error(), QX_INVALID_INPUT);
    EXPECT_TRUE(b.set("wifi", 0, "channel", 6u));

    // The lock goes with its handle; the guard learns it and sends nothing.
    auto last = a.lock("wifi");
    ASSERT_TRUE(last);
    a.close();
    EXPECT_TRUE(last->lost());
    EXPECT_FALSE(last->held());
    EXPECT_EQ(last->unlock().error(), QX_SHUTDOWN);
    // Polled, because the daemon learns of a's disconnect in its own time and may still refuse b
    // for a moment.
    EXPECT_TRUE(wait_until([&] { return static_cast<bool>(b.set("wifi", 0, "channel", 2u)); }));
}

TEST_F(CppLayer, NotificationsReachAnyCallable)
{
    qx::client a = open();
    qx::client b = open();

    // Shared with the callable, so the record stays valid for as long as either side holds it.
    auto seen = std::make_shared<Seen>();
    auto token = std::make_unique<int>(0); // makes the callable move-only
    ASSERT_TRUE(a.on_notify([seen, token = std::move(token)](std::string_view t, unsigned i,
                                                             std::string_view f) { seen->add(t, i, f); }));
    // Subscribing after on_notify means that a callable is in place before the first notification
    // can arrive.
    ASSERT_TRUE(a.subscribe("interfaces"));
    EXPECT_THAT(a.subscriptions(), ElementsAre("interfaces"));

    ASSERT_TRUE(b.set("interfaces", 3, "mtu", 9000u));
    EXPECT_TRUE(wait_until([&] { return seen->has("interfaces", 3, "mtu"); }));

    // A std::function replaces it, and is in force once the call returns.
    auto other = std::make_shared<Seen>();
    std::function<void(std::string_view, unsigned, std::string_view)> fn =
        [other](std::string_view t, unsigned i, std::string_view f) { other->add(t, i, f); };
    ASSERT_TRUE(a.on_notify(fn));
    ASSERT_TRUE(b.set("interfaces", 1, "enabled", false));
    EXPECT_TRUE(wait_until([&] { return other->has("interfaces", 1, "enabled"); }));
    // This means something because other has already received the change: the notification was
    // delivered, and not to the old callable.
    EXPECT_FALSE(seen->has("interfaces", 1, "enabled"));

    ASSERT_TRUE(a.unsubscribe("interfaces"));
    EXPECT_TRUE(a.subscriptions().empty());
}

// The callable sleeps 20 ms while writes come about every millisecond, so close() will very likely
// land during a run. Finding inside at 0 straight afterwards shows that close() waited for it.
TEST_F(CppLayer, NoCallableRunsOnceTheClientIsClosed)
{
    qx::client a = open();
    qx::client b = open();

    // Freed right after close(): a callable run later would touch it.
    auto count = std::make_unique<std::atomic<int>>(0);
    std::atomic<int> inside{0};
    // The callable gets a raw pointer and the test keeps ownership, so count.reset() really frees
    // the counter that a late run would use.
    ASSERT_TRUE(a.on_notify([&inside, p = count.get()](std::string_view, unsigned, std::string_view) {
        ++inside;
        std::this_thread::sleep_for(20ms);
        ++*p;
        --inside;
    }));
    ASSERT_TRUE(a.subscribe("interfaces"));

    std::atomic<bool> stop{false};
    // The writer keeps going after a.close(), so changes are still being made throughout the 200
    // ms in which no callable may run.
    std::thread writer([&] {
        for (std::uint64_t n = 0; !stop; ++n) {
            (void)b.set("interfaces", 0, "rx_bytes", n);
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return *count >= 3; }));
    a.close();
    EXPECT_EQ(inside, 0);
    count.reset();
    std::this_thread::sleep_for(200ms);
    stop = true;
    writer.join();
}

TEST_F(CppLayer, ReconnectingClientSurvivesADaemonRestart)
{
    qx::reconnecting_client rc(sock_);
    // Guards reports, which the reconnect handler appends to; lost needs no lock because it is
    // atomic.
    std::mutex m;
    std::vector<qx::reconnect_report> reports;
    std::atomic<int> lost{0};
    auto seen = std::make_shared<Seen>();
    // The handlers are installed before anything connects, so the first connection is reported as
    // well, as number 1.
    rc.on_reconnect([&](const qx::reconnect_report &r) {
        std::lock_guard<std::mutex> g(m);
        reports.push_back(r);
    });
    rc.on_lost([&] { ++lost; });
    ASSERT_TRUE(
        rc.on_notify([seen](std::string_view t, unsigned i, std::string_view f) { seen->add(t, i, f); }));

    ASSERT_TRUE(rc.subscribe("wifi")); // the first call connects
    auto guard = rc.lock("system");
    ASSERT_TRUE(guard) << guard.message();
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].connection, 1u);
    }

    daemon_.stop(SIGKILL);
    // No call is made on rc after the kill, so the loss has to be noticed and reported without
    // one.
    ASSERT_TRUE(wait_until([&] { return lost == 1; }));
    EXPECT_TRUE(guard->lost());
    EXPECT_FALSE(rc.connected());

    // No daemon: every call fails at once, none hangs for a timeout.
    for (int n = 0; n < 3; ++n) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(rc.get<bool>("wifi", 0, "enabled").error(), QX_SHUTDOWN);
        // 5 s leaves room for a slow machine, yet stays below the 10 s a call waits for an answer,
        // which OldHandleOutlivesTheCallsInsideIt measures.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }

    ASSERT_TRUE(daemon_.start());
    // An ordinary read does the reconnecting. Its report is in by the time the call returns, so
    // the checks below need no polling.
    auto channel = rc.get<std::uint32_t>("wifi", 0, "channel");
    ASSERT_TRUE(channel) << channel.message();
    EXPECT_TRUE(rc.connected());
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].connection, 2u);
        EXPECT_TRUE(reports[1].notify_installed);
        EXPECT_THAT(reports[1].resubscribed, ElementsAre("wifi"));
        // A lock is reported lost rather than taken again, so a caller who still needs the table
        // must lock it anew.
        EXPECT_THAT(reports[1].locks_lost, ElementsAre("system"));
        EXPECT_TRUE(reports[1].dropped.empty());
    }

    // Subscribed again, with the same callable; the lock was not re-taken.
    qx::client other = open();
    ASSERT_TRUE(other.set("wifi", 1, "channel", 36u));
    EXPECT_TRUE(wait_until([&] { return seen->has("wifi", 1, "channel"); }));
    // The write succeeds from another client, which it could not if rc had locked the table again.
    EXPECT_TRUE(other.set("system", 0, "maintenance", true));
    EXPECT_EQ(guard->unlock().error(), QX_SHUTDOWN);

    // Replaces a working connection. The lost lock was already named in report 2, so the list is
    // empty now, and a replacement on request does not count as a loss: lost stays at 1.
    auto forced = rc.reconnect();
    ASSERT_TRUE(forced) << forced.message();
    EXPECT_EQ(forced->connection, 3u);
    EXPECT_THAT(forced->resubscribed, ElementsAre("wifi"));
    EXPECT_TRUE(forced->locks_lost.empty());
    EXPECT_EQ(lost, 1);
}

TEST_F(CppLayer, ConcurrentCallersShareOneReconnect)
{
    qx::reconnecting_client rc(sock_);
    std::atomic<int> reports{0};
    rc.on_reconnect([&](const qx::reconnect_report &) { ++reports; });
    // Makes the first connection before the threads start, which accounts for one of the two
    // reports expected at the end.
    ASSERT_TRUE(rc.get<bool>("wifi", 0, "enabled"));

    std::atomic<bool> restarted{false};
    std::atomic<int> ok_after{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            bool counted = false;
            while (!counted) {
                // Read before the call on purpose. If it were read afterwards, an answer from the
                // old daemon could be counted once the flag had changed in the meantime.
                bool after = restarted;
                auto r = rc.get<std::uint32_t>("interfaces", static_cast<unsigned>(t % 4), "mtu");
                // A failure here ends this thread alone; ok_after then falls short of 8 and the
                // final check fails too.
                ASSERT_TRUE(r || r.error() == QX_SHUTDOWN) << r.message();
                if (r && after) {
                    ++ok_after;
                    counted = true;
                } else if (!r) {
                    // Each attempt without a daemon prints the library's connect error.
                    std::this_thread::sleep_for(5ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    daemon_.stop(SIGKILL);
    // Leaves the callers time to fail repeatedly with no daemon; failed attempts must not add to
    // the reports.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(daemon_.start());
    restarted = true;
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(ok_after, 8);
    // One report for the first connection and one for the restart, although eight threads ran into
    // the loss.
    EXPECT_EQ(reports, 2);
}

// A peer that accepts connections and reads them, but never answers.
class SilentPeer
{
  public:
    // The socket is listening before the thread starts, so a client can connect as soon as the
    // constructor returns. After a failure there is no thread, which the destructor allows for.
    explicit SilentPeer(const std::string &path)
    {
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 5) != 0 ||
            pipe(stop_) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentPeer()
    {
        // The thread polls without a timeout, so a byte in the pipe wakes it. It must be joined
        // before the descriptors it uses are closed.
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {lfd_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    int packets() const { return packets_; }
    int closed() const { return closed_; }

  private:
    void run()
    {
        // Entry 0 is the stop pipe, entry 1 the listening socket, and accepted connections follow
        // from index 2.
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
        char buf[TOLK_MAX_PACKET];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN)
                fds.push_back({accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            // A connection accepted just above still has revents 0 and waits for the next poll. A
            // failed accept leaves -1, which is skipped here.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !fds[i].revents)
                    continue;
                // SOCK_SEQPACKET keeps message boundaries, so one successful recv is one packet.
                // Zero or an error is taken as the end of the connection.
                if (recv(fds[i].fd, buf, sizeof buf, 0) > 0) {
                    ++packets_;
                } else {
                    ++closed_;
                    close(fds[i].fd);
                    // poll ignores negative descriptors, so the entry can stay and the others keep
                    // their places.
                    fds[i].fd = -1;
                }
            }
        }
        // Connections still open at the stop are closed without being counted, so closed()
        // reflects hang-ups by the client.
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].fd >= 0)
                close(fds[i].fd);
    }

    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    // Written by the peer's thread and read by the test while it runs, hence atomic.
    std::atomic<int> packets_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

TEST(CppReconnect, OldHandleOutlivesTheCallsInsideIt)
{
    TempDir dir;
    SilentPeer peer(dir.file("sock"));
    qx::reconnecting_client rc(dir.file("sock"));
    // Connecting needs no answer from the peer, so this succeeds and becomes connection 1.
    ASSERT_TRUE(rc.reconnect());

    auto t0 = std::chrono::steady_clock::now();
    // A plain variable is enough: the caller thread writes it, and the test reads it after the
    // join.
    qx_error got = QX_OK;
    std::thread caller([&] { got = rc.get<bool>("wifi", 0, "enabled").error(); });
    // The packet's arrival proves that the request went out on the old handle. Without this wait
    // the reconnect could come first and the call would use the new one.
    ASSERT_TRUE(wait_until([&] { return peer.packets() == 1; }));

    // Replacing the handle must not destroy it under the waiting call: that
    // would end the call with QX_SHUTDOWN at once.
    auto rep = rc.reconnect();
    ASSERT_TRUE(rep) << rep.message();
    EXPECT_EQ(rep->connection, 2u);
    caller.join();
    EXPECT_EQ(got, QX_TIMEOUT);
    // The clock started before the caller thread did, so 10 s or more shows that the call waited
    // out its full timeout across the reconnect.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
    // Once the call has left, the old handle is closed.
    EXPECT_TRUE(wait_until([&] { return peer.closed() == 1; }));
}

} // namespace
