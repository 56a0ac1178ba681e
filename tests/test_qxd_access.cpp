// SPDX-License-Identifier: MIT
// qxd's access rules, its own tables and its connection limits, against
// the real daemon. Other users are numeric ids: a child process of the
// test that takes the id connects and hands the connection back, so the
// daemon sees that user at the other end (it needs root, as the tests of
// another user do).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"

using namespace qxtest;
using namespace std::chrono_literals;

namespace
{

// The users of the cases: A reads and writes wifi, B reads it through its
// group (primary or supplementary), W only writes it, C has no part in it.
constexpr uid_t A = 4101, B = 4102, W = 4103, C = 4104;
constexpr gid_t G = 4200;

const char *const access_schema = R"({
  "tables": [
    { "name": "open", "fields": [ { "name": "x", "type": "uint32" } ] },
    { "name": "wifi", "read": [4101, "@4200"], "write": [4101, "4103"], "fields": [
        { "name": "ssid", "type": "ascii", "max": 16, "default": "home" },
        { "name": "pass", "type": "ascii", "max": 16, "default": "hunter2", "read": [4101] } ] }
  ],
  "qxd": { "read": [0, 4101] }
})";

struct Peer {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

const Peer root{"root", 0, 0, {}};
const Peer a{"A", A, A, {}};
const Peer b_primary{"B (group as its own)", B, G, {}};
const Peer b_supplementary{"B (group as a supplementary one)", B, B, {G}};
const Peer w{"W", W, W, {}};
const Peer c{"C", C, C, {}};

// One request and its answer.
tolk_pdu ask(RawClient &conn, tolk_pdu req)
{
    static uint32_t corr = 1000;
    req.correlator = ++corr;
    std::vector<tolk_pdu> got = exchange(conn, req);
    return got.empty() ? tolk_pdu{} : got.back();
}

tolk_pdu set_ascii(const char *table, const char *field, const std::string &text)
{
    tolk_pdu p = request(TOLK_SET, table, 0, field, 0);
    p.type = QX_asciistring_TYPE;
    p.value_len = static_cast<uint16_t>(text.size());
    std::copy(text.begin(), text.end(), p.value);
    return p;
}

tolk_pdu with_flag(tolk_pdu p, bool on)
{
    p.onoff = on;
    return p;
}

// An emulator that does not pass SO_PEERGROUPS on leaves qxd the peer's
// own group only.
bool emulated()
{
    return build_program_argv({"x"}).size() > 1;
}

// Starts d with a socket that every user can reach and connect to; what
// they may do is the schema's to say.
void open_to_all(const TempDir &dir, Daemon &d, std::vector<std::string> args = {})
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    args.insert(args.end(), {"--socket-mode", "0666"});
    ASSERT_NO_FATAL_FAILURE(d.start(args));
}

class QxdAccess : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to connect as other users";
        d = std::make_unique<Daemon>(dir, access_schema);
        ASSERT_NO_FATAL_FAILURE(open_to_all(dir, *d));
    }
    std::unique_ptr<RawClient> as(const Peer &p)
    {
        return std::make_unique<RawClient>(connect_as(d->socket(), p.uid, p.gid, p.groups));
    }
    uint64_t stat(const char *counter)
    {
        RawClient r(connect_as(d->socket(), 0, 0));
        tolk_pdu got = ask(r, request(TOLK_GET, "qxd.stats", 0, counter, 0));
        uint64_t v = 0;
        std::memcpy(&v, got.value, sizeof v);
        return v;
    }

    TempDir dir;
    std::unique_ptr<Daemon> d;
};

TEST_F(QxdAccess, ListsDecideWhoReadsWritesDescribesSubscribesAndLocks)
{
    const int OK = BRUMO_RESP_CODE_OK, ERR = BRUMO_RESP_CODE_ERROR;
    const tolk_pdu get_ssid = request(TOLK_GET, "wifi", 0, "ssid", 0);
    const tolk_pdu get_pass = request(TOLK_GET, "wifi", 0, "pass", 0);
    const tolk_pdu info_ssid = request(TOLK_INFO, "wifi", 0, "ssid", 0);
    const tolk_pdu info_pass = request(TOLK_INFO, "wifi", 0, "pass", 0);
    const tolk_pdu sub_wifi = with_flag(request(TOLK_REG, "wifi", 0, "", 0), true);
    const tolk_pdu lock_wifi = with_flag(request(TOLK_LOCK, "wifi", 0, "", 0), true);
    const tolk_pdu unlock_wifi = with_flag(request(TOLK_LOCK, "wifi", 0, "", 0), false);
    const struct {
        const char *what;
        const Peer &peer;
        tolk_pdu req;
        int code;
    } cases[] = {
        {"root is not special", root, get_ssid, ERR},
        {"root may not subscribe either", root, sub_wifi, ERR},
        {"a listed user reads", a, get_pass, OK},
        {"a member of a listed group reads", b_primary, get_ssid, OK},
        {"a field's list narrows the table's", b_primary, get_pass, ERR},
        {"a reader describes what it reads", b_primary, info_ssid, OK},
        {"nor read nor write, not even described", b_primary, info_pass, ERR},
        {"a reader does not write", b_primary, set_ascii("wifi", "ssid", "x"), ERR},
        {"a reader does not lock", b_primary, lock_wifi, ERR},
        {"a reader subscribes", b_primary, sub_wifi, OK},
        {"a writer that does not read", w, get_ssid, ERR},
        {"a writer describes what it writes", w, info_ssid, OK},
        {"a writer writes", w, set_ascii("wifi", "ssid", "guest"), OK},
        {"a writer locks", w, lock_wifi, OK},
        {"and unlocks", w, unlock_wifi, OK},
        {"an outsider does not subscribe", c, sub_wifi, ERR},
        {"an outsider does not unlock", c, unlock_wifi, ERR},
        {"a table without lists is open to all", c, request(TOLK_GET, "open", 0, "x", 0), OK},
        {"an outsider reads no qxd table", c, request(TOLK_GET, "qxd.stats", 0, "uptime", 0), ERR},
        {"a user of the qxd list reads them", a, request(TOLK_GET, "qxd.tables", 0, "name", 0), OK},
        {"nobody writes them", a, request(TOLK_SET, "qxd.stats", 0, "uptime", 0), ERR},
        {"nobody locks them", a, with_flag(request(TOLK_LOCK, "qxd.locks", 0, "", 0), true), ERR},
    };
    int refused = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.what) + " (" + k.peer.name + ")");
        auto conn = as(k.peer);
        tolk_pdu got = ask(*conn, k.req);
        EXPECT_EQ(got.resp_code, k.code);
        if (k.code != OK) {
            ++refused;
            EXPECT_EQ(got.value_len, 0) << "a refused request carries no value";
        }
    }
    if (!emulated()) {
        auto conn = as(b_supplementary);
        EXPECT_EQ(ask(*conn, get_ssid).resp_code, OK) << "a supplementary group counts";
    }
    // Each refusal is counted by its reason: the qxd tables' two are
    // read-only ones, the others access ones.
    EXPECT_EQ(stat("refused_access"), static_cast<uint64_t>(refused - 2));
    EXPECT_EQ(stat("refused_read_only"), 2u);

    // One line each, with the peer and the list that kept it out; the
    // refused value appears nowhere.
    std::string log = d->log();
    EXPECT_NE(log.find(", uid 4102, "), std::string::npos) << log;
    EXPECT_NE(
        log.find("get wifi[0].pass refused (ERROR): access refused: uid 4102 is not in the read list of "
                 "field wifi.pass"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("get wifi[0].ssid refused (ERROR): access refused: uid 0 is not in the read list of table "
                 "wifi"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(QxdAccess, NotificationsGoOnlyToSubscribersThatMayReadTheField)
{
    auto reader = as(b_primary), owner = as(a), outsider = as(c), setter = as(w);
    for (RawClient *r : {reader.get(), owner.get()})
        ASSERT_EQ(ask(*r, with_flag(request(TOLK_REG, "wifi", 0, "", 0), true)).resp_code,
                  BRUMO_RESP_CODE_OK);
    ASSERT_EQ(ask(*outsider, with_flag(request(TOLK_REG, "open", 0, "", 0), true)).resp_code,
              BRUMO_RESP_CODE_OK);
    ASSERT_EQ(ask(*setter, set_ascii("wifi", "pass", "s3cret")).resp_code, BRUMO_RESP_CODE_OK);
    ASSERT_EQ(ask(*setter, set_ascii("wifi", "ssid", "cafe")).resp_code, BRUMO_RESP_CODE_OK);

    // The answer to a probe comes after every notification sent before it.
    auto fields_notified = [](RawClient &r) {
        std::vector<std::string> seen;
        for (const tolk_pdu &p : exchange(r, request(TOLK_GET, "open", 0, "x", 77)))
            if (p.req == TOLK_NTF)
                seen.push_back(p.fldname);
        return seen;
    };
    EXPECT_EQ(fields_notified(*reader), std::vector<std::string>{"ssid"})
        << "nothing of pass, not even a change";
    EXPECT_EQ(fields_notified(*owner), (std::vector<std::string>{"pass", "ssid"}));
    EXPECT_TRUE(fields_notified(*outsider).empty());
    EXPECT_EQ(stat("notifications_withheld"), 1u);
    EXPECT_EQ(stat("notifications_sent"), 3u);
}

// Found: locking needed only the table's write list, so a user who may
// write one open field of a table locked it, and root's sets of its other
// fields (and root's unlock) failed for as long as that connection lived.
// A lock needs the write list of every field; an operator breaks one by
// writing 0 to its holder in qxd.locks.
TEST(QxdLocks, ALockNeedsEveryFieldsWriteListAndAnOperatorBreaksOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as other users";
    constexpr uid_t U = 4105, V = 4106; // U writes vault.open only, V every field
    const Peer u{"U", U, U, {}}, v{"V", V, V, {}};
    TempDir dir;
    Daemon d(dir, R"({"tables": [{"name": "vault", "write": [0, 4105, 4106], "fields": [
        {"name": "open", "type": "uint32"}, {"name": "secret", "type": "uint32", "write": [0, 4106]}]}]})");
    ASSERT_NO_FATAL_FAILURE(open_to_all(dir, d));
    auto number = [](const char *table, const char *field, int type, uint64_t value) {
        tolk_pdu p = request(TOLK_SET, table, 0, field, 0);
        p.type = static_cast<uint16_t>(type);
        p.value_len = type == QX_uint64_TYPE ? 8 : 4;
        if (type == QX_uint64_TYPE)
            std::memcpy(p.value, &value, 8);
        else {
            uint32_t v32 = static_cast<uint32_t>(value);
            std::memcpy(p.value, &v32, 4);
        }
        return p;
    };
    const tolk_pdu lock = with_flag(request(TOLK_LOCK, "vault", 0, "", 0), true);
    const tolk_pdu unlock = with_flag(request(TOLK_LOCK, "vault", 0, "", 0), false);
    const tolk_pdu set_secret = number("vault", "secret", QX_uint32_TYPE, 7);
    const tolk_pdu free_vault = number("qxd.locks", "connection", QX_uint64_TYPE, 0);
    const int OK = BRUMO_RESP_CODE_OK, ERR = BRUMO_RESP_CODE_ERROR;
    // In order, each peer on one connection of its own for the whole test.
    const struct {
        const char *what;
        const Peer &peer;
        tolk_pdu req;
        int code;
    } steps[] = {
        {"a writer of one field does not lock", u, lock, ERR},
        {"nor unlock", u, unlock, ERR},
        {"a writer of every field locks", v, lock, OK},
        {"root's set waits for the lock", root, set_secret, ERR},
        {"a user breaks no lock", u, free_vault, ERR},
        {"nor does the holder, who unlocks instead", v, free_vault, ERR},
        {"the other fields of qxd.locks stay read-only", root, number("qxd.locks", "pid", QX_uint32_TYPE, 0),
         ERR},
        {"a holder is not one to be set", root, number("qxd.locks", "connection", QX_uint64_TYPE, 5),
         BRUMO_RESP_CODE_ENCODING},
        {"root breaks the lock", root, free_vault, OK},
        {"and sets", root, set_secret, OK},
        {"the holder's unlock finds nothing to drop", v, unlock, OK},
    };
    std::map<uid_t, std::unique_ptr<RawClient>> conns;
    for (const auto &k : steps) {
        SCOPED_TRACE(std::string(k.what) + " (" + k.peer.name + ")");
        auto &conn = conns[k.peer.uid];
        if (!conn)
            conn = std::make_unique<RawClient>(connect_as(d.socket(), k.peer.uid, k.peer.gid));
        EXPECT_EQ(ask(*conn, k.req).resp_code, k.code);
    }
    std::string log = d.log();
    EXPECT_NE(
        log.find("lock vault refused (ERROR): access refused: uid 4105 is not in the write list of field "
                 "vault.secret"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("broke the lock on vault held by connection"), std::string::npos) << log;

    // The same through qxctl, as an operator would.
    ASSERT_EQ(ask(*conns[V], lock).resp_code, OK);
    RunResult r = run_qxctl(dir, d.socket(), {"set", "qxd.locks", "0", "connection", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ask(*conns[0], set_secret).resp_code, OK);
    RawClient reader(d.socket());
    tolk_pdu holder = ask(reader, request(TOLK_GET, "qxd.locks", 0, "connection", 0));
    EXPECT_EQ(holder.resp_code, OK);
    EXPECT_EQ(holder.value[0], 0);
    EXPECT_EQ(ask(reader, request(TOLK_GET, "qxd.fields", 0, "write", 0)).resp_code, OK);
}

// Found: qxd.stats was open to all, and a subscriber that may not read
// vault.secret saw notifications_withheld (and requests_set) count root's
// sets of it exactly. Unless the schema names the readers of qxd's tables,
// the counters are for root and qxd's own user; the other tables stay open.
TEST(QxdStats, CountersOfEveryonesActivityAreTheOperatorsByDefault)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as other users";
    TempDir dir;
    Daemon d(dir, R"({"tables": [{"name": "vault", "fields": [
        {"name": "open", "type": "uint32"}, {"name": "secret", "type": "uint32", "read": [0]}]}]})");
    ASSERT_NO_FATAL_FAILURE(open_to_all(dir, d));
    RawClient watcher(connect_as(d.socket(), 4107, 4107));
    ASSERT_EQ(ask(watcher, with_flag(request(TOLK_REG, "vault", 0, "", 0), true)).resp_code,
              BRUMO_RESP_CODE_OK);
    RawClient operator_conn(d.socket());
    for (uint32_t i = 1; i <= 3; ++i) {
        tolk_pdu set = request(TOLK_SET, "vault", 0, "secret", 0);
        set.type = QX_uint32_TYPE;
        set.value_len = 4;
        std::memcpy(set.value, &i, 4);
        ASSERT_EQ(ask(operator_conn, set).resp_code, BRUMO_RESP_CODE_OK);
    }
    const struct {
        const char *table, *field;
        int code; // for the watcher
    } reads[] = {
        {"qxd.stats", "notifications_withheld", BRUMO_RESP_CODE_ERROR},
        {"qxd.stats", "requests_set", BRUMO_RESP_CODE_ERROR},
        {"qxd.tables", "name", BRUMO_RESP_CODE_OK},
        {"qxd.clients", "connection", BRUMO_RESP_CODE_OK},
        {"qxd.locks", "connection", BRUMO_RESP_CODE_OK},
    };
    for (const auto &k : reads) {
        SCOPED_TRACE(std::string(k.table) + "." + k.field);
        tolk_pdu got = ask(watcher, request(TOLK_GET, k.table, 0, k.field, 0));
        EXPECT_EQ(got.resp_code, k.code);
        EXPECT_EQ(ask(operator_conn, request(TOLK_GET, k.table, 0, k.field, 0)).resp_code,
                  BRUMO_RESP_CODE_OK);
    }
    tolk_pdu withheld = ask(operator_conn, request(TOLK_GET, "qxd.stats", 0, "notifications_withheld", 0));
    uint64_t n = 0;
    std::memcpy(&n, withheld.value, sizeof n);
    EXPECT_EQ(n, 3u);
    // Row 5: vault, then qxd.tables, qxd.fields, qxd.clients, qxd.locks, qxd.stats.
    tolk_pdu list = ask(operator_conn, request(TOLK_GET, "qxd.tables", 5, "read", 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.value), list.value_len), "0");
}

// A schema's lists name users and groups by name too; a name the system
// does not know stops the start.
TEST(QxdAccessSchema, NamesAreLookedUpAndUnknownOnesRefused)
{
    TempDir dir;
    const struct {
        const char *list;
        const char *report; // empty: served
    } cases[] = {
        {R"(["root", "@root", 0, "@0"])", ""},
        {"[]", ""},
        {R"(["no-such-user-qx"])", "tables[0] (t).read[0]: no user \"no-such-user-qx\" on this system"},
        {R"(["@no-such-group-qx"])", "tables[0] (t).read[0]: no group \"no-such-group-qx\" on this system"},
        {R"("root")", "tables[0] (t).read: must be a list"},
        {R"([-1])", "tables[0] (t).read[0]: must be a user name"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.list);
        std::string schema = std::string(R"({"tables":[{"name":"t","read":)") + k.list +
                             R"(,"fields":[{"name":"x","type":"bool"}]}]})";
        write_file(dir.file("s.json"), schema);
        if (*k.report == 0) {
            Daemon d(dir, schema);
            ASSERT_NO_FATAL_FAILURE(d.start());
            continue;
        }
        RunResult r =
            run_tool(dir, qxd_path, {"--socket", dir.file("run/sock"), "--schema", dir.file("s.json")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(k.report), std::string::npos) << r.err;
    }
}

// The rows of qxd.clients and qxd.locks as raw gets read them.
class QxdOwnTables : public testing::Test
{
  protected:
    void SetUp() override
    {
        d = std::make_unique<Daemon>(dir);
        ASSERT_NO_FATAL_FAILURE(d->start());
        reader = std::make_unique<RawClient>(d->socket());
    }
    tolk_pdu get(const char *table, int row, const char *field)
    {
        return ask(*reader, request(TOLK_GET, table, row, field, 0));
    }
    uint64_t number(const char *table, int row, const char *field)
    {
        tolk_pdu p = get(table, row, field);
        EXPECT_EQ(p.resp_code, BRUMO_RESP_CODE_OK) << table << "[" << row << "]." << field;
        // Read at its own width: a uint32's bytes copied into a uint64
        // would be its top half on a big-endian machine.
        if (p.value_len == sizeof(uint32_t)) {
            uint32_t v = 0;
            std::memcpy(&v, p.value, sizeof v);
            return v;
        }
        uint64_t v = 0;
        EXPECT_EQ(p.value_len, sizeof v) << table << "[" << row << "]." << field;
        std::memcpy(&v, p.value, std::min<size_t>(p.value_len, sizeof v));
        return v;
    }
    std::string text(const char *table, int row, const char *field)
    {
        tolk_pdu p = get(table, row, field);
        return std::string(reinterpret_cast<const char *>(p.value), p.value_len);
    }
    // The connection ids of qxd.clients' rows, 0 for a free one.
    std::vector<uint64_t> client_rows()
    {
        std::vector<uint64_t> ids;
        for (int r = 0; get("qxd.clients", r, "connection").resp_code == BRUMO_RESP_CODE_OK; ++r)
            ids.push_back(number("qxd.clients", r, "connection"));
        return ids;
    }
    // Waits until the daemon counts this many connections (it learns of a
    // closed one in its own time).
    bool connections_are(uint64_t n)
    {
        return wait_until([&] { return number("qxd.stats", 0, "connections") == n; });
    }

    TempDir dir;
    std::unique_ptr<Daemon> d;
    std::unique_ptr<RawClient> reader;
};

TEST_F(QxdOwnTables, TablesAndFieldsDescribeTheSchema)
{
    const std::vector<std::string> tables = {"t",           "other",     "qxd.tables", "qxd.fields",
                                             "qxd.clients", "qxd.locks", "qxd.stats"};
    for (size_t i = 0; i < tables.size(); ++i)
        EXPECT_EQ(text("qxd.tables", static_cast<int>(i), "name"), tables[i]);
    EXPECT_EQ(get("qxd.tables", static_cast<int>(tables.size()), "name").resp_code,
              BRUMO_RESP_CODE_NOT_FOUND);
    EXPECT_EQ(number("qxd.tables", 0, "rows"), 3u);
    EXPECT_EQ(number("qxd.tables", 1, "first_field"), 10u);
    EXPECT_EQ(text("qxd.fields", 10, "table"), "other");
    EXPECT_EQ(text("qxd.fields", 4, "name"), "s");
    EXPECT_EQ(text("qxd.fields", 4, "type"), "string");
    EXPECT_EQ(number("qxd.fields", 4, "max"), 16u);
    EXPECT_EQ(text("qxd.fields", 4, "read"), "*");
    // Field information of qxd's tables is that of ordinary fields.
    int type = -1;
    uint32_t max = 0;
    Handle h(d->socket());
    ASSERT_EQ(qx_get_fieldinfo(h.h, "qxd.clients", 0, "connection", &type, &max, nullptr, 0), QX_OK);
    EXPECT_EQ(type, QX_uint64_TYPE);
}

TEST_F(QxdOwnTables, ClientsKeepTheirRowsAndLocksNameTheirHolder)
{
    ASSERT_TRUE(connections_are(1));
    auto first = std::make_unique<RawClient>(d->socket());
    RawClient second(d->socket());
    ASSERT_TRUE(connections_are(3));
    // Ids grow with each connection: the two largest are first and second.
    std::vector<uint64_t> rows = client_rows();
    auto row_of = [](const std::vector<uint64_t> &ids, uint64_t id) {
        return static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    std::vector<uint64_t> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_GE(sorted.size(), 3u);
    const uint64_t second_id = sorted.back(), first_id = sorted[sorted.size() - 2];
    const size_t second_row = row_of(rows, second_id), first_row = row_of(rows, first_id);

    // A row freed stays free where it is, the other rows do not move, and
    // the next connection takes the first free one.
    first.reset();
    ASSERT_TRUE(connections_are(2));
    rows = client_rows();
    EXPECT_EQ(rows.at(second_row), second_id);
    EXPECT_TRUE(first_row >= rows.size() || rows[first_row] == 0);
    const size_t free_row = row_of(rows, 0);
    RawClient third(d->socket());
    ASSERT_TRUE(connections_are(3));
    rows = client_rows();
    const uint64_t third_id = *std::max_element(rows.begin(), rows.end());
    EXPECT_EQ(row_of(rows, third_id), free_row);
    EXPECT_EQ(rows.at(second_row), second_id);

    ASSERT_EQ(ask(second, with_flag(request(TOLK_LOCK, "other", 0, "", 0), true)).resp_code,
              BRUMO_RESP_CODE_OK);
    ASSERT_EQ(ask(second, with_flag(request(TOLK_REG, "t", 0, "", 0), true)).resp_code, BRUMO_RESP_CODE_OK);
    const int r2 = static_cast<int>(second_row);
    EXPECT_EQ(text("qxd.clients", r2, "locks"), "other");
    EXPECT_EQ(text("qxd.clients", r2, "subscriptions"), "t");
    EXPECT_EQ(number("qxd.clients", r2, "pid"), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(number("qxd.clients", r2, "uid"), static_cast<uint64_t>(geteuid()));
    const std::string program = text("qxd.clients", r2, "program");
    EXPECT_FALSE(program.empty() || program == "?") << program;
    EXPECT_EQ(number("qxd.locks", 0, "connection"), 0u) << "t is free";
    EXPECT_EQ(text("qxd.locks", 1, "table"), "other");
    EXPECT_EQ(number("qxd.locks", 1, "connection"), second_id);
    EXPECT_EQ(number("qxd.locks", 1, "pid"), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(text("qxd.locks", 1, "program"), program);

    // A refused set is noted in the connection's row; a refused get after
    // it is not, so that gets can read the note.
    tolk_pdu set = request(TOLK_SET, "other", 0, "x", 0);
    set.type = QX_uint32_TYPE;
    set.value_len = 4;
    EXPECT_EQ(ask(third, set).resp_code, BRUMO_RESP_CODE_ERROR);
    EXPECT_EQ(ask(third, request(TOLK_GET, "nosuch", 0, "x", 0)).resp_code, BRUMO_RESP_CODE_NOT_FOUND);
    EXPECT_EQ(text("qxd.clients", static_cast<int>(free_row), "last_refusal"), "locked");
    EXPECT_EQ(text("qxd.clients", r2, "last_refusal"), "");
}

TEST_F(QxdOwnTables, CountersCountRequestsRefusalsAndSaves)
{
    const uint64_t before = number("qxd.stats", 0, "requests_get");
    for (int i = 0; i < 5; ++i)
        get("t", 0, "u32");
    get("nosuch", 0, "x");
    // The reads of the counter count too: this one and the first.
    EXPECT_EQ(number("qxd.stats", 0, "requests_get"), before + 7);
    EXPECT_GE(number("qxd.stats", 0, "refused_not_found"), 1u);
    EXPECT_GE(number("qxd.stats", 0, "connections_total"), 1u);
    EXPECT_EQ(number("qxd.stats", 0, "saves"), 0u) << "no state file";

    Daemon kept(dir, test_schema, true);
    d->stop();
    ASSERT_NO_FATAL_FAILURE(kept.start({"--save-interval", "0"}));
    RawClient r(kept.socket());
    tolk_pdu set = request(TOLK_SET, "t", 0, "u32", 0);
    set.type = QX_uint32_TYPE;
    set.value_len = 4;
    set.value[0] = 9;
    ASSERT_EQ(ask(r, set).resp_code, BRUMO_RESP_CODE_OK);
    EXPECT_TRUE(wait_until([&] {
        tolk_pdu p = ask(r, request(TOLK_GET, "qxd.stats", 0, "saves", 0));
        uint64_t saves = 0;
        std::memcpy(&saves, p.value, sizeof saves);
        return saves == 1;
    }));
}

// Found: one client opening connections until qxd's descriptors ran out
// locked every other client out.
TEST(QxdLimits, PerUserCapHoldsWhileOtherUsersStillConnect)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as other users";
    TempDir dir;
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(open_to_all(dir, d, {"--max-clients-per-user", "2", "--max-clients", "4"}));
    // Root's connections beyond the limits come from its reserve; the
    // daemon's own probe at its start is gone first.
    Handle watcher(d.socket());
    ASSERT_TRUE(watcher.h);
    auto connections = [&] {
        uint32_t n = 0;
        qx_get_uint(watcher.h, "qxd.stats", 0, "connections", &n);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return connections() == 1; }));

    auto served = [](RawClient &r) {
        std::vector<tolk_pdu> got = exchange(r, request(TOLK_GET, "other", 0, "x", 5));
        return !got.empty() && got.back().resp_code == BRUMO_RESP_CODE_OK;
    };
    std::vector<std::unique_ptr<RawClient>> kept;
    const auto t0 = std::chrono::steady_clock::now();
    int refused = 0;
    const struct {
        uid_t uid;
        bool admitted;
    } steps[] = {
        {4301, true},  {4301, true},  {4301, false}, // the user's limit
        {4302, true},  {4301, false},                // another user still gets in
        {4303, false}, {4303, false}, {4303, false}, // all four others' slots are taken
    };
    for (const auto &s : steps) {
        SCOPED_TRACE("uid " + std::to_string(s.uid));
        auto r = std::make_unique<RawClient>(connect_as(d.socket(), s.uid, s.uid));
        if (s.admitted) {
            EXPECT_TRUE(served(*r));
            kept.push_back(std::move(r));
        } else {
            EXPECT_TRUE(r->closed());
            ++refused;
        }
    }
    RawClient root_too(d.socket());
    EXPECT_TRUE(served(root_too)) << "root has slots beyond the limits";
    const auto took = std::chrono::steady_clock::now() - t0;

    uint64_t counted = 0;
    ASSERT_EQ(
        qx_get_int64(watcher.h, "qxd.stats", 0, "connections_refused", reinterpret_cast<int64_t *>(&counted)),
        QX_OK);
    EXPECT_EQ(counted, static_cast<uint64_t>(refused));
    // Told once a second at most.
    size_t lines = 0;
    std::string log = d.log();
    for (size_t at = 0; (at = log.find("connection refused (pid", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines,
              1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 1)
        << log;
}

} // namespace
