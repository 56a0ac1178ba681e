// SPDX-License-Identifier: MIT
// qxctl end to end, against a real qxd on a private socket.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"
#include "testdaemon.h"

using namespace qxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace
{

// Runs the qxctl program as a child process and compares its exit status, standard output and
// standard error with expected text, JSON objects or fragments of them. Tests on the fixture get a
// fresh qxd in a temporary directory; others start their own qxd with a special schema or options,
// or a TestDaemon whose handler picks each reply, to stage silence, floods and endless tables.
// Long-running commands write to files in that directory, and a test polls those files before its
// next step, so that a change or signal cannot come too early. Where a test holds a lock or a
// connection itself, it does so through a library handle that must outlive the commands it is
// meant to affect.
class QxctlTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // No schema is passed, so the tests lean on the harness's default one. Their expectations
        // fix its shape: t has three rows and ten fields numbered 0 to 9 (b, u32, u64, a, s, e, m,
        // f, v4, v6), and other has the single field x. Changing that schema means changing the
        // counts and dumps below.
        d = std::make_unique<Daemon>(dir);
        // A failed ASSERT inside start() returns from start() alone. The wrapper turns it into a
        // return from SetUp as well, and GoogleTest then skips the test body, which would
        // otherwise run against a daemon that is not there.
        ASSERT_NO_FATAL_FAILURE(d->start());
    }
    // Runs one command to its end against the fixture's daemon. Each call is a process and a
    // connection of its own, so a value seen by a later call must have been kept by the daemon and
    // not by the client.
    RunResult ctl(const std::vector<std::string> &args) { return run_qxctl(dir, d->socket(), args); }

    // Starts a long-running qxctl and waits until its output file holds
    // the given text.
    void start_ctl(Process &p, const std::string &name, const std::vector<std::string> &args,
                   const std::string &ready, bool ready_on_stdout)
    {
        // The socket option goes in front of the given words, so a caller may begin args with an
        // option of its own such as --json.
        std::vector<std::string> argv{qxctl_path, "--socket", d->socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The name becomes the stem of both output files, so two processes started in one test
        // need different names, as "plain" and "json" have below.
        p.start(argv, dir.file(name + ".out"), dir.file(name + ".err"));
        std::string file = dir.file(name + (ready_on_stdout ? ".out" : ".err"));
        // The wait also ends when the process exits, so a command that fails at once costs no 120
        // s. That makes a true result ambiguous, and the next assertion settles it.
        ASSERT_TRUE(wait_until(
            [&] { return read_file(file).find(ready) != std::string::npos || !p.running(); }, 120s));
        // Fails both for a process that died without the text and for one that printed it and then
        // ended. Only commands that keep running after their ready text can be started this way;
        // standard error is shown as the reason.
        ASSERT_TRUE(p.running()) << read_file(dir.file(name + ".err"));
    }

    // Declared before the daemon on purpose: members are destroyed in reverse order, so the daemon
    // goes first and the directory with its socket and files is still there while it does.
    TempDir dir;
    std::unique_ptr<Daemon> d;
};

// Splits at newlines and drops them. A newline at the end adds no empty last element, so the size
// is the number of lines: "a\nb\n" gives 2 and an empty text gives 0. A missing final newline is
// not noticed here; tests that care compare the whole text.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Writes each text with set and reads it back with get, so the expected output is the canonical
// form and not always the input: a MAC comes back in lower case with colons and two digits a byte,
// an IPv6 address compressed.
TEST_F(QxctlTest, TextFormsOfEveryTypeRoundTrip)
{
    // Negative input for an unsigned field wraps to the same bits: -1 in u32 is 2^32 - 1 =
    // 4294967295, and -2147483648 is 2^31 = 2147483648. The u64 rows do the same at 64 bits. These
    // are the outermost values accepted; the next test has those one step beyond.
    const struct {
        const char *field;
        const char *in;
        const char *out;
    } cases[] = {
        {"b", "true", "true"},
        {"b", "0", "false"},
        {"u32", "4294967295", "4294967295"},
        {"u32", "-1", "4294967295"},
        {"u32", "-2147483648", "2147483648"},
        {"u64", "18446744073709551615", "18446744073709551615"},
        {"u64", "-9223372036854775808", "9223372036854775808"},
        {"f", "1.5", "1.5"},
        {"f", "0.1", "0.1"},
        {"f", "-3e-05", "-3e-05"},
        {"a", "Hi there", "Hi there"},
        {"s", "Grüße €", "Grüße €"},
        {"s", "", ""},
        {"e", "green", "green"},
        {"m", "02:11:22:AA:BB:CC", "02:11:22:aa:bb:cc"},
        {"m", "0-1-2-3-4-5", "00:01:02:03:04:05"},
        {"v4", "192.168.1.254", "192.168.1.254"},
        {"v6", "FE80:0000::0001", "fe80::1"},
        {"v6", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.in);
        // Every case writes row 1, some to the same field, so a get must follow its set at once. A
        // plain set that succeeds prints nothing, which the empty output below checks.
        RunResult r = ctl({"set", "t", "1", c.field, c.in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        r = ctl({"get", "t", "1", c.field});
        EXPECT_EQ(r.status, 0) << r.err;
        // The newline is part of the expectation, so the empty string case must print exactly one
        // empty line.
        EXPECT_EQ(r.out, std::string(c.out) + "\n");
    }
}

// Status 2 is the one also used for bad arguments, apart from the statuses 13, 14, 17 and 18 for
// what a daemon's answer led to. Here it marks a text that could not be turned into the field's
// type.
TEST_F(QxctlTest, TextsThatDoNotReadAsTheFieldsTypeAreRefusedLocally)
{
    // The numbers lie just outside what the round-trip test accepts: 4294967296 is 2^32, one more
    // than the largest u32, and -2147483649 is one less than -2^31. 1e99 is a well-formed number
    // but far above the largest float, about 3.4e38, hence "out of range" and not "not a number".
    const struct {
        const char *field;
        const char *in;
        const char *why;
    } cases[] = {
        {"u32", "abc", "not a decimal number"}, {"u32", "4294967296", "out of range"},
        {"u32", "-2147483649", "out of range"}, {"u32", "0x10", "not a decimal number"},
        {"u64", "1.5", "not a decimal number"}, {"b", "yes", "not a boolean"},
        {"f", "1,5", "not a number"},           {"f", "1e99", "out of range"},
        {"v4", "1.2.3", "not a dotted IPv4"},   {"v4", "256.1.1.1", "not a dotted IPv4"},
        {"v6", "fe80::g", "not an IPv6"},       {"m", "001122334455", "not a MAC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.in);
        RunResult r = ctl({"set", "t", "0", c.field, c.in});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
    // Four refused texts were aimed at this very field. It still holds 7, the value an untouched
    // row shows, so none of them got through in part, for example as a number cut at the first bad
    // character.
    RunResult r = ctl({"get", "t", "0", "u32"});
    EXPECT_EQ(r.out, "7\n");
}

// Matched as a part of standard error by the test with a daemon that has no qxd tables. Against
// qxd itself the message names the lock's holder, the read-only table or the access refused, so
// this general wording is not expected there.
const char *const refused =
    "Error: refused by the daemon (the table may be locked by another client, or access "
    "refused)";

// Who qxd says holds the lock of table: its pid and program name, as qxctl
// names them.
std::pair<std::string, std::string> holder(void *h, const char *table)
{
    // Walks the rows of qxd.locks until a read fails, which is how the end of the table shows.
    // Unlocked tables have rows too, with pid 0 and an empty program, so for them the result is
    // "0" and "", while a table not listed gives two empty strings.
    for (unsigned row = 0;; ++row) {
        char name[64] = "", program[64] = "";
        uint32_t pid = 0;
        if (qx_get_ascii(h, "qxd.locks", row, "table", name, sizeof name) != QX_OK)
            return {};
        if (std::string(name) != table)
            continue;
        qx_get_uint(h, "qxd.locks", row, "pid", &pid);
        qx_get_string(h, "qxd.locks", row, "program", program, sizeof program);
        return {std::to_string(pid), program};
    }
}

// The message names what was missing, found out after the refusal.
TEST_F(QxctlTest, EachErrorHasItsOwnExitStatus)
{
    // The lock on other is held by this test process, through a handle that stays open across the
    // whole loop. Every qxctl started below is therefore another client, and the holder it names
    // must be this process.
    void *h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    ASSERT_EQ(qx_lock_table(h, "other"), QX_OK);
    auto [pid, program] = holder(h, "other");
    // Checks the helper before its answer is built into the expected messages; an empty or wrong
    // holder would otherwise show up as a puzzling mismatch in several cases.
    ASSERT_EQ(pid, std::to_string(getpid()));
    const std::string locked = "Error: table other is locked by pid " + pid + " (" + program + ")";
    // The statuses group the outcomes: 13 for something missing, 14 for a value too long, 17 for
    // one the field cannot take and 18 for a refusal. "nine byte" has nine bytes where field a
    // holds eight. When the table itself is missing the message says so, whichever row or field
    // was asked for.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {{"get", "nosuch", "0", "x"}, 13, "get nosuch[0].x: Item not found: no table nosuch"},
        {{"get", "nosuch", "2", "x"}, 13, "get nosuch[2].x: Item not found: no table nosuch"},
        {{"get", "t", "3", "b"}, 13, "get t[3].b: Item not found: no row 3 in table t"},
        {{"get", "t", "1", "zz"}, 13, "get t[1].zz: Item not found: no field zz in table t"},
        {{"info", "t", "0", "#10"}, 13, "info t[0].#10: Item not found: no field #10 in table t"},
        {{"set", "t", "7", "b", "1"}, 13, "set t[7].b: Item not found: no row 7 in table t"},
        {{"dump", "nosuch"}, 13, "dump nosuch: Item not found: no table nosuch"},
        {{"dump", "t", "3"}, 13, "dump t[3]: Item not found: no row 3 in table t"},
        {{"watch", "nosuch"}, 13, "watch nosuch: Item not found: no table nosuch"},
        {{"lock", "nosuch"}, 13, "lock nosuch: Item not found: no table nosuch"},
        {{"set", "t", "0", "a", "nine byte"}, 14, "set t[0].a: Value too long"},
        {{"set", "t", "0", "a", "tab\there"}, 17, "set t[0].a: Incompatible value encoding"},
        {{"set", "t", "0", "e", "purple"},
         17,
         "set t[0].e: Incompatible value encoding: \"purple\" is not one of red, green, blue"},
        {{"set", "other", "0", "x", "1"}, 18, "set other[0].x: " + locked},
        {{"lock", "other"}, 18, "lock other: " + locked},
        {{"unlock", "other"}, 18, "unlock other: " + locked},
        {{"set", "qxd.stats", "0", "uptime", "1"},
         18,
         "set qxd.stats[0].uptime: Error: qxd's own tables are read-only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Standard error is compared whole, so an extra line, such as one from the library, fails
        // the case as much as a wrong word does.
        EXPECT_EQ(r.err, "qxctl: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Releases the lock only after the last case that expects it. The command after it uses a path
    // with no daemon and does not depend on the handle.
    qx_destroy(h);

    // The directory of this socket does not exist, so the connection fails and status 3 is
    // expected. The text is searched for and not compared whole, because the library may print a
    // line of its own about the failed connect.
    RunResult r = run_qxctl(dir, dir.file("nowhere/sock"), {"get", "t", "0", "b"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("cannot reach the daemon at " + dir.file("nowhere/sock")), std::string::npos)
        << r.err;
}

// The library's own messages (a failed connect's) stay plain lines;
// qxctl's are JSON objects.
json last_json_line(const std::string &err)
{
    // Keeps the last line that starts with a brace and passes over plain ones. If there is none,
    // the parser gets an empty text and throws, which ends the test as a failure instead of
    // returning an empty object.
    std::string last;
    for (const std::string &l : lines(err))
        if (!l.empty() && l[0] == '{')
            last = l;
    return json::parse(last);
}

// Each failure becomes one object: a message, a code, the exit status again, and the parts of the
// command that were understood. Keys that do not apply are left out: dump without a row has no
// "row", and an unknown command has no "command".
TEST_F(QxctlTest, JsonErrorsAreObjectsOnStandardError)
{
    void *h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    ASSERT_EQ(qx_lock_table(h, "other"), QX_OK);
    auto [pid, program] = holder(h, "other");
    // The pid is converted to a number because the object carries it as one, and a JSON string
    // would not compare equal. The connection is set to 0 here and in the answer alike.
    const json locked_by = {
        {"connection", 0}, {"pid", std::stoul(pid)}, {"uid", geteuid()}, {"program", program}};
    // The JSON option stands before, after and in the middle of the words, and even behind an
    // unknown option or command. The usage errors thus also check that the form of the message is
    // settled although the command line as a whole is refused.
    const struct {
        std::vector<std::string> args;
        json expected;
    } cases[] = {
        {{"get", "t", "3", "b", "--json"},
         {{"error", "Item not found: no row 3 in table t"},
          {"code", "QX_NOSUCH_ITEM"},
          {"status", 13},
          {"command", "get"},
          {"table", "t"},
          {"row", 3},
          {"field", "b"},
          {"missing", "row"}}},
        {{"--json", "dump", "nosuch"},
         {{"error", "Item not found: no table nosuch"},
          {"code", "QX_NOSUCH_ITEM"},
          {"status", 13},
          {"command", "dump"},
          {"table", "nosuch"},
          {"missing", "table"}}},
        {{"info", "-j", "t", "0", "#10"},
         {{"error", "Item not found: no field #10 in table t"},
          {"code", "QX_NOSUCH_ITEM"},
          {"status", 13},
          {"command", "info"},
          {"table", "t"},
          {"row", 0},
          {"field", "#10"},
          {"missing", "field"}}},
        {{"-j", "set", "t", "0", "e", "purple"},
         {{"error", "Incompatible value encoding: \"purple\" is not one of red, green, blue"},
          {"code", "QX_ENCODING"},
          {"status", 17},
          {"command", "set"},
          {"table", "t"},
          {"row", 0},
          {"field", "e"},
          {"values", {"red", "green", "blue"}}}},
        {{"-j", "set", "t", "0", "u32", "many"},
         {{"error", "\"many\" does not read as type uint32 (not a decimal number)"},
          {"code", "bad_value"},
          {"status", 2},
          {"command", "set"},
          {"table", "t"},
          {"row", 0},
          {"field", "u32"},
          {"value", "many"},
          {"type", "uint32"}}},
        {{"-j", "lock", "other"},
         {{"error", "Error: table other is locked by pid " + pid + " (" + program + ")"},
          {"code", "QX_ERROR"},
          {"status", 18},
          {"command", "lock"},
          {"table", "other"},
          {"reason", "locked"},
          {"locked_by", locked_by}}},
        {{"-j", "get", "t", "0"},
         {{"error", "expected get TABLE ROW FIELD"}, {"code", "usage"}, {"status", 2}, {"command", "get"}}},
        {{"frob", "-j"}, {{"error", "unknown command \"frob\""}, {"code", "usage"}, {"status", 2}}},
        {{"--bogus", "-j", "get", "t", "0", "b"},
         {{"error", "unknown option --bogus"}, {"code", "usage"}, {"status", 2}, {"command", "get"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected.dump());
        RunResult r = ctl(c.args);
        EXPECT_EQ(r.status, c.expected["status"]) << r.err;
        // One line is required before the whole of standard error is parsed as a single document.
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        json got = json::parse(r.err);
        // The holder's connection id depends on how many came before.
        if (got.contains("locked_by"))
            got["locked_by"]["connection"] = 0;
        // Compares complete objects: a missing key and an unexpected one both fail, while the
        // order of the keys does not matter.
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(r.out, "");
    }
    qx_destroy(h);

    // Standard error may hold a plain line of the library in front of the object here, so the
    // one-line check of the loop cannot be used and the object is picked out instead.
    RunResult r = run_qxctl(dir, dir.file("nowhere/sock"), {"-j", "get", "t", "0", "b"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(last_json_line(r.err),
              json({{"error", "cannot reach the daemon at " + dir.file("nowhere/sock")},
                    {"code", "no_daemon"},
                    {"status", 3},
                    {"command", "get"},
                    {"socket", dir.file("nowhere/sock")}}));
}

// The commands are pointed at a socket where nothing listens. A command line that passed the
// checks would go on to connect and end with status 3, so status 2 shows that the arguments are
// judged first.
TEST_F(QxctlTest, BadArgumentsGiveTheUsageEvenWithoutADaemon)
{
    // Some rows sit right at a limit: #256 is one past the last field number, 255, and a count or
    // timeout of 0 is refused as well. "set" with #1 fails although info takes such a form, since
    // a field to be written must be named.
    const std::vector<std::string> cases[] = {
        {},
        {"frob"},
        {"get", "t", "0"},
        {"get", "t", "zero", "b"},
        {"get", "t", "-1", "b"},
        {"info", "t", "0", "#256"},
        {"info", "t", "0", "#x"},
        {"set", "t", "0", "#1", "5"},
        {"dump"},
        {"watch"},
        {"watch", "--count", "0", "t"},
        {"lock", "t", "--for", "soon"},
        {"lock", "t", "other"},
        {"unlock"},
        {"--bogus", "get", "t", "0", "b"},
        {"--timeout", "0", "get", "t", "0", "b"},
        {"--timeout", "soon", "get", "t", "0", "b"},
        {"--daemon-user", "no-such-user-here", "get", "t", "0", "b"},
        {"--socket=", "get", "t", "0", "b"},
        {"get", "t", "0", "b", "-s", ""},
    };
    for (const auto &args : cases) {
        RunResult r = run_qxctl(dir, dir.file("nowhere/sock"), args);
        // The first case has no words at all, so the message must not touch args[0] there.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << ": " << r.err;
        EXPECT_NE(r.err.find("usage: qxctl"), std::string::npos) << r.err;
    }
    // Asked for, the usage goes to standard output with status 0; as the answer to a mistake it
    // goes to standard error with status 2.
    RunResult r = run_tool(dir, qxctl_path, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: qxctl"), std::string::npos);
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

// Covers the description of a field, by name and by number, and dumps of one row and of the whole
// table, each in plain and JSON form.
TEST_F(QxctlTest, InfoAndDumpDescribeTheTable)
{
    RunResult r = ctl({"info", "t", "0", "e"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The 15 equals the three names with a zero byte after each: 4 + 6 + 5. Adding a value to the
    // enum changes this number as well as the list.
    EXPECT_EQ(r.out, "field:      e\ntype:       enum\nmax length: 15\nvalues:     red green blue\n");
    // A field given by number is described with an additional "number" line, and its name is
    // looked up. Counting starts at 0, so #3 is a, after b, u32 and u64.
    r = ctl({"info", "t", "2", "#3"});
    EXPECT_EQ(r.out, "field:      a\nnumber:     3\ntype:       ascii\nmax length: 8\n");

    r = ctl({"--json", "info", "t", "0", "#5"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["field"], "e");
    EXPECT_EQ(j["number"], 5);
    EXPECT_EQ(j["max_length"], 15);
    EXPECT_EQ(j["values"], json({"red", "green", "blue"}));

    // Only row 1 gets new values, so its dump shows written values next to defaults, and the
    // fields must still appear in the order of their numbers.
    ASSERT_EQ(ctl({"set", "t", "1", "u64", "18446744073709551615"}).status, 0);
    ASSERT_EQ(ctl({"set", "t", "1", "f", "2.5"}).status, 0);
    r = ctl({"dump", "t", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "t[1].b = false\nt[1].u32 = 7\nt[1].u64 = 18446744073709551615\nt[1].a = hi\nt[1].s = \n"
              "t[1].e = red\nt[1].m = 00:00:00:00:00:00\nt[1].f = 2.5\nt[1].v4 = 0.0.0.0\nt[1].v6 = ::\n");
    r = ctl({"dump", "t"});
    // Three rows of ten fields, one line for each value.
    EXPECT_EQ(lines(r.out).size(), 30u);

    r = ctl({"--json", "dump", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    j = json::parse(r.out);
    ASSERT_EQ(j["rows"].size(), 3u);
    // A reference into j, so j must not be assigned again before the last use of row1.
    const json &row1 = j["rows"][1]["values"];
    EXPECT_EQ(j["rows"][1]["row"], 1);
    EXPECT_EQ(row1["b"], false);
    // The largest u64 comes as a string, because a JSON number of that size would lose digits in
    // many readers. The float below fits and stays a number.
    EXPECT_EQ(row1["u64"], "18446744073709551615");
    EXPECT_EQ(row1["f"], 2.5);
    EXPECT_EQ(row1["a"], "hi");
    EXPECT_EQ(row1["v6"], "::");

    r = ctl({"--json", "get", "t", "0", "u32"});
    EXPECT_EQ(json::parse(r.out),
              json::parse(R"({"table":"t","row":0,"field":"u32","type":"uint32","value":7})"));
}

// Goes through the three ways a watch ends: the count is reached (status 0), the time runs out
// before the count is (status 11), or it is interrupted (status 0).
TEST_F(QxctlTest, WatchPrintsChangesMadeByOtherClients)
{
    Process w;
    // The ready text appears on standard error, which keeps standard output to the changes alone.
    // Waiting for it matters: a value set before the watch has subscribed would not be reported,
    // and the count of two would never be reached.
    ASSERT_NO_FATAL_FAILURE(
        start_ctl(w, "watch", {"watch", "--count", "2", "--for", "120", "t"}, "watching t", false));
    void *h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    EXPECT_EQ(qx_set_uint(h, "t", 1, "u32", 42), QX_OK);
    // A change in a table that is not watched, placed between the two that are. If it were
    // counted, the watch would end early and the expected lines would not match.
    EXPECT_EQ(qx_set_uint(h, "other", 0, "x", 1), QX_OK);
    EXPECT_EQ(qx_set_enum(h, "t", 2, "e", "green"), QX_OK);
    qx_destroy(h);
    EXPECT_EQ(w.wait(), 0) << read_file(dir.file("watch.err"));
    // Notification callbacks run on a small pool, so order is not promised.
    auto got = lines(read_file(dir.file("watch.out")));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"t[1].u32 = 42", "t[2].e = green"}));

    // Without enough changes the time limit ends it, as a timeout.
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = ctl({"watch", "--count", "1", "--for", "1", "other"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 11) << r.err;
    // The lower bound shows that the limit was really waited for. The upper one is wide so that a
    // slow machine does not fail the test, yet it still catches a watch that never ends.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 100s);

    // An interrupt ends it normally.
    Process w2;
    ASSERT_NO_FATAL_FAILURE(start_ctl(w2, "watch2", {"--json", "watch", "other"}, "watching other", false));
    h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    EXPECT_EQ(qx_set_uint(h, "other", 0, "x", 9), QX_OK);
    qx_destroy(h);
    // The interrupt may only be sent once the change has been printed; sent earlier, it could end
    // the watch with an empty output file.
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("watch2.out")).empty(); }, 120s));
    w2.signal(SIGINT);
    EXPECT_EQ(w2.wait(), 0);
    EXPECT_EQ(json::parse(read_file(dir.file("watch2.out"))),
              json::parse(R"({"table":"other","row":0,"field":"x","type":"uint32","value":9})"));
}

// Shows the lock from both sides: other clients are refused while qxctl holds it, and they succeed
// as soon as qxctl has ended, by interrupt or by its own time limit.
TEST_F(QxctlTest, LockIsHeldUntilInterruptedOrForAGivenTime)
{
    Process l;
    // Here the ready text is looked for on standard output, because "locked t" is the command's
    // result. Once it is there the lock is held, and the refused writes below do not race with it.
    ASSERT_NO_FATAL_FAILURE(start_ctl(l, "lock", {"lock", "t"}, "locked t\n", true));
    void *h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    // The library reports the plain refusal as QX_ERROR, and qxctl turns the same situation into
    // status 18.
    EXPECT_EQ(qx_set_bool(h, "t", 0, "b", true), QX_ERROR);
    EXPECT_EQ(ctl({"set", "t", "0", "b", "true"}).status, 18);
    l.signal(SIGINT);
    EXPECT_EQ(l.wait(), 0);
    // The second line shows that an interrupt leads to an orderly release and not to a sudden end.
    // The write that follows uses the handle refused before, so only the lock has changed in
    // between.
    EXPECT_EQ(read_file(dir.file("lock.out")), "locked t\nunlocked t\n");
    EXPECT_EQ(qx_set_bool(h, "t", 0, "b", true), QX_OK);

    auto t0 = std::chrono::steady_clock::now();
    RunResult r = ctl({"lock", "--for", "1", "t"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "locked t\nunlocked t\n");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 100s);
    EXPECT_EQ(qx_set_bool(h, "t", 0, "b", false), QX_OK);
    qx_destroy(h);
}

// Sets an environment variable for the children a test starts, and
// restores it.
class ScopedEnv
{
  public:
    // Only the pointer to the name is kept, so it has to outlive the object; the callers pass
    // string literals.
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable has been changed.
        if (const char *old = getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was unset is removed again and not left behind empty. The optional keeps
        // "unset" and "set to an empty text" apart.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    std::optional<std::string> old_;
};

// Places the socket and JSON options before, between and after the words, in their short, long and
// "=" forms, and then takes the socket from QX_SOCKET. The table read is the same throughout, so
// only the parsing can make a difference.
TEST_F(QxctlTest, OptionsStandAnywhereAndTheSocketComesFromOptionOrEnvironment)
{
    const std::string sock = d->socket();
    const std::string as_json = R"({"table":"t","row":0,"field":"u32","type":"uint32","value":7})"
                                "\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-s", sock, "get", "t", "0", "u32"}, "7\n"},
        {{"get", "t", "0", "u32", "--socket", sock}, "7\n"},
        {{"get", "--socket=" + sock, "t", "0", "u32"}, "7\n"},
        {{"get", "t", "-s", sock, "0", "u32"}, "7\n"},
        {{"--json", "-s", sock, "get", "t", "0", "u32"}, as_json},
        {{"get", "--json", "t", "0", "u32", "-s", sock}, as_json},
        {{"-s", sock, "get", "t", "0", "u32", "-j"}, as_json},
        {{"-s", sock, "--", "get", "t", "0", "u32"}, "7\n"},
    };
    for (const auto &c : cases) {
        // Uses run_tool and not the fixture's ctl(), because the socket must come from the words
        // of the case or from the environment and nowhere else.
        RunResult r = run_tool(dir, qxctl_path, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    {
        // The braces limit the variable's life: it is restored at the end of the block, before the
        // next one sets a different value.
        ScopedEnv env("QX_SOCKET", sock);
        RunResult r = run_tool(dir, qxctl_path, {"get", "t", "0", "u32"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "7\n");
    }
    {
        // The variable names a socket that does not exist while the option names the real one, so
        // success means that the option wins. The same command without the option then fails with
        // status 3, which shows that the variable was being read all along.
        ScopedEnv env("QX_SOCKET", dir.file("nowhere/sock"));
        RunResult r = run_tool(dir, qxctl_path, {"get", "t", "0", "u32", "-s", sock});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_tool(dir, qxctl_path, {"get", "t", "0", "u32"});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("cannot reach the daemon at " + dir.file("nowhere/sock")), std::string::npos)
            << r.err;
    }

    // An option that lacks its value and a switch that is given one are both usage errors, not
    // silently accepted forms.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"get", "t", "0", "u32", "-s"}, {"get", "--json=yes", "t", "0", "u32"}}) {
        RunResult r = run_tool(dir, qxctl_path, args);
        EXPECT_EQ(r.status, 2) << args[args.size() - 1];
        EXPECT_NE(r.err.find("usage: qxctl"), std::string::npos) << r.err;
    }
}

// The daemon of these tests runs as this test's user: a check for that user
// passes, one for any other refuses the daemon, whether the option or the
// environment names it; the option wins over the environment.
TEST_F(QxctlTest, DaemonUserRefusesADaemonOfAnotherUser)
{
    const std::string me = std::to_string(geteuid());
    // Any number other than the caller's own will do. It is passed as a number, and no account of
    // that uid has to exist.
    const std::string other = std::to_string(geteuid() + 4711);
    // A missing environment value leaves the variable alone, while an empty one sets it to the
    // empty text. Both have to be listed, since an empty variable must act like an unset one and
    // not like a user with no name.
    const struct {
        std::optional<std::string> env;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {std::nullopt, {"--daemon-user", me}, 0},
        {std::nullopt, {"--daemon-user=" + other}, 3},
        {other, {}, 3},
        {other, {"--daemon-user", me}, 0},
        {"", {}, 0}, // empty: unset
    };
    for (const auto &c : cases) {
        // Filled only when the case names a value. It is destroyed at the end of each turn of the
        // loop, so one case's variable does not reach the next.
        std::optional<ScopedEnv> env;
        if (c.env)
            env.emplace("QX_DAEMON_USER", *c.env);
        std::vector<std::string> args = c.args;
        for (const char *a : {"get", "t", "0", "u32"})
            args.push_back(a);
        RunResult r = ctl(args);
        SCOPED_TRACE((c.env ? "QX_DAEMON_USER=" + *c.env + " " : "") + (c.args.empty() ? "" : c.args.back()));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out, "7\n");
        else
            EXPECT_NE(r.err.find("does not run as " + other), std::string::npos) << r.err;
    }
}

// --timeout is the time limit of every request: a daemon that never answers
// makes the get a timeout well before the 10 s of the default.
TEST(QxctlHostileDaemon, TimeoutLimitsEveryRequest)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    td.put("t", 0, "x", QX_uint32_TYPE, image<uint32_t>(1));
    // Gets are left without an answer while other requests receive the default reply, which serves
    // the value put in above. The command thus gets as far as its read and then has to wait.
    td.set_handler([](const Received &r) { return r.pdu.req == TOLK_GET ? Reply::never() : Reply{}; });
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_qxctl(dir, td.path(), {"--timeout", "0.2", "get", "t", "0", "x"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 11) << r.err;
    // Both bounds are needed: under 200 ms the command would have given up for another reason, and
    // at 10 s it would have used the default limit. The 9 s leave a slow machine plenty of room.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 9s) << "the default time limit, not the one asked for";
}

// watch started before qxd waits for it, as a service started first at
// boot would: it says so, subscribes once qxd is there, and shows changes.
TEST_F(QxctlTest, WatchStartedBeforeTheDaemonWaitsForIt)
{
    // The fixture has already started a daemon. It is stopped, not destroyed, so that the same
    // object can be started again later in the test.
    EXPECT_EQ(d->stop(), 0);
    Process plain, as_json;
    // The plain form announces the wait on standard error; the JSON form below gives it as an
    // event on standard output, hence the different last argument.
    ASSERT_NO_FATAL_FAILURE(
        start_ctl(plain, "plain", {"watch", "t"}, "qxctl: watch: waiting for the daemon", false));
    ASSERT_NO_FATAL_FAILURE(
        start_ctl(as_json, "json", {"--json", "watch", "--count", "1", "t"}, "\"waiting\"", true));
    ASSERT_NO_FATAL_FAILURE(d->start());
    auto has = [&](const std::string &file, const std::string &text) {
        return wait_until([&] { return read_file(dir.file(file)).find(text) != std::string::npos; }, 120s);
    };
    // Both watches must have subscribed before the value is set. Without these waits the change
    // could come too early, and the JSON watch with its count of one would not end.
    ASSERT_TRUE(has("plain.err", "qxctl: watching t"));
    ASSERT_TRUE(has("json.err", "qxctl: watching t"));
    {
        Handle h(d->socket());
        ASSERT_TRUE(h.h);
        EXPECT_EQ(qx_set_uint(h.h, "t", 1, "u32", 43), QX_OK);
    }
    EXPECT_TRUE(has("plain.out", "t[1].u32 = 43"));
    // Ends by itself after one change. The "waiting" event came earlier and did not count towards
    // --count 1, otherwise the change would be missing from the list below.
    EXPECT_EQ(as_json.wait(), 0) << read_file(dir.file("json.err"));
    std::vector<json> got;
    for (const std::string &l : lines(read_file(dir.file("json.out"))))
        got.push_back(json::parse(l));
    EXPECT_EQ(got, (std::vector<json>{
                       json::parse(R"({"event":"waiting"})"),
                       json::parse(R"({"table":"t","row":1,"field":"u32","type":"uint32","value":43})"),
                   }));
    plain.signal(SIGINT);
    EXPECT_EQ(plain.wait(), 0) << read_file(dir.file("plain.err"));
    EXPECT_EQ(read_file(dir.file("plain.err")).find("back"), std::string::npos)
        << "the first connection is no return";
}

// watch goes on across a restart of qxd: one line (plain) or one object
// (--json) when the daemon is lost and one when it is back, with the
// tables subscribed again (and those the new daemon lacks named), and the
// changes after it are shown as before.
TEST_F(QxctlTest, WatchGoesOnAcrossARestartOfTheDaemon)
{
    Process plain, as_json;
    ASSERT_NO_FATAL_FAILURE(start_ctl(plain, "plain", {"watch", "t", "other"}, "watching t other", false));
    ASSERT_NO_FATAL_FAILURE(start_ctl(as_json, "json", {"--json", "watch", "t"}, "watching t", false));
    // Opens a fresh handle for each write and closes it on return, so no connection of the test
    // has to survive the daemon's restart.
    auto set_u32 = [&](unsigned row, uint32_t v) {
        Handle h(d->socket());
        ASSERT_TRUE(h.h);
        EXPECT_EQ(qx_set_uint(h.h, "t", row, "u32", v), QX_OK);
    };
    auto has = [&](const std::string &file, const std::string &text) {
        return wait_until([&] { return read_file(dir.file(file)).find(text) != std::string::npos; }, 120s);
    };
    // One change is seen through before the restart, so a later failure can be put down to the
    // return and not to the first subscription.
    set_u32(1, 41);
    ASSERT_TRUE(has("plain.out", "t[1].u32 = 41"));
    ASSERT_TRUE(has("json.out", "\"value\":41"));

    EXPECT_EQ(d->stop(), 0);
    EXPECT_TRUE(has("plain.err", "qxctl: watch: the connection to the daemon was lost"));
    EXPECT_TRUE(has("json.out", "{\"event\":\"lost\"}"));
    // Removes the second table from the schema while the daemon is down, and start() then serves
    // the new one. The plain watch asked for t and other, so it must come back with one table
    // watched and one named as refused.
    json schema = json::parse(test_schema);
    schema["tables"].erase(1); // "other"
    d->set_schema(schema.dump());
    ASSERT_NO_FATAL_FAILURE(d->start());
    EXPECT_TRUE(has("plain.err", "qxctl: watch: the daemon is back; watching t; refused: other"));
    EXPECT_TRUE(has("json.out", "\"event\":\"back\""));
    // Row 2 and the value 42 differ from the first change, so these searches cannot be met by
    // output from before the restart.
    set_u32(2, 42);
    EXPECT_TRUE(has("plain.out", "t[2].u32 = 42"));
    EXPECT_TRUE(has("json.out", "\"value\":42"));
    EXPECT_TRUE(plain.running());
    EXPECT_TRUE(as_json.running());

    plain.signal(SIGINT);
    as_json.signal(SIGINT);
    EXPECT_EQ(plain.wait(), 0) << read_file(dir.file("plain.err"));
    EXPECT_EQ(as_json.wait(), 0) << read_file(dir.file("json.err"));
    std::vector<json> got;
    for (const std::string &l : lines(read_file(dir.file("json.out"))))
        got.push_back(json::parse(l));
    // The whole JSON output in order: nothing is repeated and nothing stands between the events.
    // "refused" is empty because this watch asked for t alone.
    EXPECT_EQ(got, (std::vector<json>{
                       json::parse(R"({"table":"t","row":1,"field":"u32","type":"uint32","value":41})"),
                       json::parse(R"({"event":"lost"})"),
                       json::parse(R"({"event":"back","tables":["t"],"refused":[]})"),
                       json::parse(R"({"table":"t","row":2,"field":"u32","type":"uint32","value":42})"),
                   }));
}

// After the command word only qxctl's own options are taken out: any other
// word that starts with one '-' is a word, and "--" makes the rest words.
TEST_F(QxctlTest, WordsThatLookLikeOptionsAreValues)
{
    // The cases depend on their order. The last two are refused with status 2 and must leave field
    // s as the successful case before them set it, at "-s". For u32, -5 wraps to 2^32 - 5 =
    // 4294967291.
    const struct {
        std::vector<std::string> set;
        const char *field;
        int status;
        const char *shown; // by get afterwards
    } cases[] = {
        {{"set", "t", "0", "u32", "-5"}, "u32", 0, "4294967291"},
        {{"set", "t", "0", "f", "-inf"}, "f", 0, "-inf"},
        {{"set", "t", "0", "s", "-"}, "s", 0, "-"},
        {{"set", "t", "0", "s", "-x"}, "s", 0, "-x"},
        {{"set", "t", "0", "s", "--", "-j"}, "s", 0, "-j"},
        {{"set", "t", "0", "s", "--", "--x"}, "s", 0, "--x"},
        {{"--", "set", "t", "0", "s", "-s"}, "s", 0, "-s"},
        // -j is qxctl's --json, which leaves set without its VALUE.
        {{"set", "t", "0", "s", "-j"}, "s", 2, "-s"},
        {{"set", "t", "0", "s", "--x"}, "s", 2, "-s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set.back());
        RunResult r = ctl(c.set);
        EXPECT_EQ(r.status, c.status) << r.err;
        r = ctl({"get", "t", "0", c.field});
        EXPECT_EQ(r.out, std::string(c.shown) + "\n");
    }

    // A time of 0 is allowed for lock: it takes the lock and gives it back at once, so both lines
    // appear.
    RunResult r = ctl({"lock", "--for=0", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "locked t\nunlocked t\n");
}

// Readers that hold numbers as doubles lose digits from 2^53 on.
TEST_F(QxctlTest, JsonKeepsEveryDigitAndNamesTheFloatsItCannotCarry)
{
    // The switch from number to string lies between 2^53 - 1 = 9007199254740991 and 2^53 =
    // 9007199254740992. JSON has no form for nan and the infinities, so they are carried as
    // strings too. A string and a number do not compare equal, so the type is checked along with
    // the value.
    const struct {
        const char *field;
        const char *text;
        json value;
    } cases[] = {
        {"u64", "9007199254740991", 9007199254740991u},
        {"u64", "9007199254740992", "9007199254740992"},
        {"u64", "18446744073709551615", "18446744073709551615"},
        {"u32", "4294967295", 4294967295u},
        {"f", "1.5", 1.5},
        {"f", "nan", "nan"},
        {"f", "inf", "inf"},
        {"f", "-inf", "-inf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(ctl({"set", "t", "2", c.field, c.text}).status, 0);
        RunResult r = ctl({"get", "--json", "t", "2", c.field});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["value"], c.value);
        r = ctl({"dump", "-j", "t", "2"});
        // Dump builds its values inside a larger object, so the same rule is checked there again.
        EXPECT_EQ(json::parse(r.out)["rows"][0]["values"][c.field], c.value);
    }
}

// qxd refuses such names, but another daemon may send them: a name from the
// daemon is never read as "#N", which only the command line uses, whatever
// follows the '#', and the plain output escapes what could drive a terminal.
// Starts qxctl watch (argv in full, output in dir's w.out and w.err) and
// waits until it says it is watching.
void start_watch(Process &w, const TempDir &dir, const std::vector<std::string> &argv)
{
    w.start(argv, dir.file("w.out"), dir.file("w.err"));
    // The wait also ends if the process has exited, and this helper does not report that itself.
    // The callers find out when they check the exit status from wait().
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(dir.file("w.err")).find("qxctl: watching") != std::string::npos || !w.running();
        },
        120s));
}

TEST(QxctlWatch, FieldNamesFromTheDaemonAreNames)
{
    // The raw name is what the daemon sends and what JSON carries; the other text is what the
    // plain output prints. They differ only for the name with control characters.
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"#abc", "#abc"},
        {"#5", "#5"},
        {"#99999999999", "#99999999999"},
        {"\x1b]0;x\x07", "\\x1b]0;x\\x07"},
    };
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    // A decoy: a field whose name is 5, whose number is 5 and whose value is 99. If the name "#5"
    // from a notification were taken as a field number, the watch would read this field and print
    // 99 in place of 1.
    td.put("t", 0, "5", QX_uint32_TYPE, image<uint32_t>(99), -1, 5);
    // The value of each field is its place in the list, so a line of output tells which field was
    // really read.
    for (std::size_t i = 0; i < cases.size(); ++i)
        td.put("t", 0, cases[i].name, QX_uint32_TYPE, image<uint32_t>(static_cast<uint32_t>(i)));

    for (bool json_form : {false, true}) {
        SCOPED_TRACE(json_form ? "--json" : "plain");
        std::vector<std::string> argv{qxctl_path, "--socket", td.path()};
        if (json_form)
            argv.push_back("--json");
        for (std::string a : {std::string("watch"), std::string("--count"), std::to_string(cases.size()),
                              std::string("--for"), std::string("120"), std::string("t")})
            argv.push_back(a);
        Process w;
        ASSERT_NO_FATAL_FAILURE(start_watch(w, dir, argv));
        // Connections are counted from 0 in the order accepted, so the newest one, which is this
        // watch's, has the index accepted() - 1. It must be read after the watch is ready.
        int conn = td.accepted() - 1;
        for (const Case &c : cases)
            td.notify(conn, "t", 0, c.name);
        EXPECT_EQ(w.wait(), 0) << read_file(dir.file("w.err"));
        // Compared without regard to order, as the order in which the changes are shown is not
        // promised; duplicates would still be noticed.
        std::multiset<std::string> got, want;
        for (const std::string &l : lines(read_file(dir.file("w.out")))) {
            if (!json_form) {
                got.insert(l);
                continue;
            }
            json j = json::parse(l);
            // Parsing has undone JSON's own escapes, so this side is compared with the raw name.
            // The plain lines are taken as printed, with the table and row in front and the
            // escapes visible.
            got.insert(j.at("field").get<std::string>() + " = " + std::to_string(j.at("value").get<int>()));
        }
        for (std::size_t i = 0; i < cases.size(); ++i)
            want.insert((json_form ? cases[i].name : "t[0]." + cases[i].shown) + " = " + std::to_string(i));
        EXPECT_EQ(got, want);
    }
}

// A daemon that floods notifications and never answers a get: the watch
// still ends at its time, and of what it cannot take in it keeps at most
// its queue's bound waiting and reports the rest as dropped, whether its
// own queue or the library's dropped them.
TEST(QxctlHostileDaemon, WatchHoldsItsDeadlineAndBoundsItsQueueUnderAFlood)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    td.put("t", 0, "x", QX_uint32_TYPE, image<uint32_t>(1));
    td.set_handler([](const Received &r) { return r.pdu.req == TOLK_GET ? Reply::never() : Reply{}; });
    // Hides the start_watch declared above for the length of this test. This one adds --json
    // itself, takes only the remaining words, and fails if the process has already ended.
    auto start_watch = [&](Process &w, const std::vector<std::string> &args) {
        std::vector<std::string> argv{qxctl_path, "--socket", td.path(), "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        w.start(argv, dir.file("w.out"), dir.file("w.err"));
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(dir.file("w.err")).find("watching t") != std::string::npos || !w.running();
            },
            120s));
        ASSERT_TRUE(w.running()) << read_file(dir.file("w.err"));
    };
    // The dropped notifications reported so far; fails on any other line
    // (no get is answered, so no value is shown).
    auto dropped = [&] {
        // Adds up the counts of all "dropped" events, since the losses may be reported in several
        // lines. The output is read again on each call, so the sum grows while the watch runs.
        unsigned long n = 0;
        for (const std::string &l : lines(read_file(dir.file("w.out")))) {
            json j = json::parse(l, nullptr, false);
            EXPECT_EQ(j.value("event", ""), "dropped") << l;
            if (j.value("event", "") == "dropped")
                n += j.at("count").get<unsigned long>();
        }
        return n;
    };

    {
        SCOPED_TRACE("--for under a flood without end");
        Process w;
        ASSERT_NO_FATAL_FAILURE(start_watch(w, {"watch", "--for", "2", "t"}));
        int conn = td.accepted() - 1;
        // A watch that waited for its queue to empty would run as long as
        // the flood.
        auto flood_end = std::chrono::steady_clock::now() + 120s;
        // Sends without pause until the watch has gone. The cap of 120 s only keeps the test from
        // running forever, and the assertion after the loop tells the two ends apart.
        while (w.running() && std::chrono::steady_clock::now() < flood_end)
            td.notify(conn, "t", 0, "x");
        ASSERT_FALSE(w.running()) << "still watching after the flood";
        // Without --count, the end of the time is the normal end and gives status 0, unlike the
        // watch with an unreached count, which gives 11.
        EXPECT_EQ(w.wait(), 0) << read_file(dir.file("w.err"));
        // Called for the checks inside it; the sum is of no interest here.
        dropped();
    }
    {
        SCOPED_TRACE("the queue's bound");
        Process w;
        // With a time limit of 1 s, each unanswered get soon turns into an error line. The
        // notifications taken from the queue can thus be counted without waiting out the default
        // limit for each.
        ASSERT_NO_FATAL_FAILURE(start_watch(w, {"--timeout", "1", "watch", "t"}));
        int conn = td.accepted() - 1;
        const unsigned long sent = 5000;
        for (unsigned long i = 0; i < sent; ++i)
            td.notify(conn, "t", 0, "x");
        // Each notification is shown (here: a get that times out, an error
        // line), waits in the queue, or is reported dropped.
        auto reads = [&] {
            std::string err = read_file(dir.file("w.err"));
            unsigned long n = 0;
            for (std::size_t at = err.find("\"code\":\"QX_TIMEOUT\""); at != std::string::npos;
                 at = err.find("\"code\":\"QX_TIMEOUT\"", at + 1))
                ++n;
            return n;
        };
        // What is neither dropped nor read must still be waiting. Of 5000 sent, at least 4000 have
        // to be accounted for, so at most 1000 may be held in the queue.
        EXPECT_TRUE(wait_until([&] { return dropped() + reads() + 1000 >= sent; }, 120s))
            << dropped() << " dropped, " << reads() << " read";
        // The other side of the sum: a notification counted both as dropped and as read would push
        // it above 5000.
        EXPECT_LE(dropped() + reads(), sent);
        w.signal(SIGINT);
        EXPECT_EQ(w.wait(), 0) << read_file(dir.file("w.err"));
        EXPECT_EQ(read_file(dir.file("w.err")).find("Lost notification"), std::string::npos)
            << "the library's losses are counted, not each printed";
    }
}

// A daemon that describes every field number it is asked for, of rows 0
// and 1: a dump stops at the last number the wire carries.
TEST(QxctlHostileDaemon, DumpEndsAtTheLastFieldNumberWhenTheDaemonNeverSaysNotFound)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    // Rows from 2 on do not exist, but within rows 0 and 1 no field number is ever answered with
    // "not found". Dump therefore gets no sign from the daemon that the fields have ended and must
    // stop by itself.
    td.set_handler([](const Received &r) {
        Reply rep;
        if (r.pdu.index >= 2) {
            rep.code = BRUMO_RESP_CODE_NOT_FOUND;
        } else if (r.pdu.req == TOLK_INFO) {
            rep.code = BRUMO_RESP_CODE_OK;
            rep.type = QX_uint32_TYPE;
            rep.value_len = 4;
            // An empty name means that the field was asked for by number, so the reply has to
            // supply the name: number 7 becomes "f7".
            if (r.pdu.fldname[0] == '\0')
                rep.fldname = "f" + std::to_string(r.pdu.fldindex);
        } else if (r.pdu.req == TOLK_GET) {
            rep.code = BRUMO_RESP_CODE_OK;
            rep.type = QX_uint32_TYPE;
            rep.value = image<uint32_t>(7);
        }
        return rep;
    });
    RunResult r = run_qxctl(dir, td.path(), {"dump", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    // Field numbers 0 to 255 make 256 fields, and there are two rows. Index 255 below is therefore
    // the last line of row 0, and the line after it starts row 1.
    ASSERT_EQ(got.size(), 2u * 256);
    EXPECT_EQ(got.front(), "t[0].f0 = 7");
    EXPECT_EQ(got[255], "t[0].f255 = 7");
    EXPECT_EQ(got.back(), "t[1].f255 = 7");

    r = run_qxctl(dir, td.path(), {"--json", "dump", "t", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["rows"][0]["values"].size(), 256u);
}

// Dump asks for many requests at once, yet reports as if one by one: the
// rows before the first failure in their order are printed, that failure
// is the one named, and nothing after it counts.
TEST(QxctlHostileDaemon, DumpReportsTheFirstFailureInOrder)
{
    // Each predicate picks the requests that are answered TOO_LONG; the others get the normal
    // reply. The failing requests lie at different stages: reading values, probing for a further
    // row, and learning the fields, where nothing can have been printed yet.
    const struct {
        const char *what;
        std::function<bool(const Received &)> fails; // answered TOO_LONG
        std::string out;
        std::string err;
    } cases[] = {
        {"a get of row 2, and a later one of row 3",
         [](const Received &r) {
             // Row 3 fails as well, and its answer may arrive before that of row 2. The message
             // must still name t[2].b, and the output must end with row 1, without even the good
             // value t[2].a.
             return r.pdu.req == TOLK_GET &&
                    ((r.pdu.index == 2 && std::string(r.pdu.fldname) == "b") || r.pdu.index == 3);
         },
         "t[0].a = 0\nt[0].b = 100\nt[1].a = 1\nt[1].b = 101\n", "dump t[2].b: Value too long"},
        {"the probe of row 1", [](const Received &r) { return r.pdu.req == TOLK_INFO && r.pdu.index == 1; },
         "t[0].a = 0\nt[0].b = 100\n", "dump t[1]: Value too long"},
        {"the description of field 1",
         [](const Received &r) { return r.pdu.req == TOLK_INFO && r.pdu.fldindex == 1; }, "",
         "dump t[0].#1: Value too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TestDaemon td(dir.file("sock"));
        for (int row = 0; row < 4; ++row) {
            // The values encode their place, row in field a and 100 + row in field b, so rows
            // printed in the wrong order would show.
            td.put("t", row, "a", QX_uint32_TYPE, image<uint32_t>(static_cast<uint32_t>(row)), -1, 0);
            td.put("t", row, "b", QX_uint32_TYPE, image<uint32_t>(static_cast<uint32_t>(100 + row)), -1, 1);
        }
        td.set_handler([&](const Received &r) {
            return c.fails(r) ? Reply::with_code(BRUMO_RESP_CODE_TOO_LONG) : Reply{};
        });
        RunResult r = run_qxctl(dir, td.path(), {"dump", "t"});
        EXPECT_EQ(r.status, 14);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "qxctl: " + c.err + "\n");
    }
}

// Sends control characters in a string value, a field name and the names of an enum, and expects
// them as \xNN in get, dump and info. The byte strings above are split into pieces because a hex
// escape in C++ takes in every hex digit that follows, and the "2" of "2J" would become part of
// it.
TEST(QxctlHostileDaemon, PlainOutputEscapesWhatCouldDriveATerminal)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    // CSI as a C1 character, CSI as a lone byte, a byte that is no UTF-8.
    td.put("t", 0, "s", QX_string_TYPE,
           text("a\xc2\x9b"
                "2J\x9b"
                "2J\xff"),
           32, 0);
    td.put("t", 0, "n\xc2\x85", QX_uint32_TYPE, image<uint32_t>(1), -1, 1);
    // The length of 10 is given because the text contains zero bytes, at which a plain C string
    // would end: three bytes and a zero, then five bytes for "café" and a zero. The first name is
    // the field's current value and both are its allowed ones.
    td.put("t", 0, "e", QX_enum_TYPE, text(std::string("\x1b[m\0caf\xc3\xa9\0", 10)), -1, 2);
    const char *const s_shown = "a\\xc2\\x9b2J\\x9b2J\\xff";

    RunResult r = run_qxctl(dir, td.path(), {"get", "t", "0", "s"});
    EXPECT_EQ(r.out, s_shown + std::string("\n"));
    r = run_qxctl(dir, td.path(), {"dump", "t", "0"});
    EXPECT_EQ(r.out, "t[0].s = " + std::string(s_shown) + "\nt[0].n\\xc2\\x85 = 1\nt[0].e = \\x1b[m\n")
        << r.err;
    r = run_qxctl(dir, td.path(), {"info", "t", "0", "#1"});
    EXPECT_EQ(lines(r.out).at(0), "field:      n\\xc2\\x85");
    r = run_qxctl(dir, td.path(), {"info", "t", "0", "#2"});
    // Only what could act on a terminal is escaped: the é is well-formed UTF-8 and stays as it is.
    // The values are the fifth line, after field, number, type and max length.
    EXPECT_EQ(lines(r.out).at(4), "values:     \\x1b[m café");
}

// Only watch and lock wait for a signal; any other command ends on one,
// even while it waits for an answer.
TEST(QxctlHostileDaemon, AnInterruptEndsACommandWaitingForAnAnswer)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    td.put("t", 0, "x", QX_uint32_TYPE, image<uint32_t>(1));
    td.set_handler([](const Received &r) { return r.pdu.req == TOLK_GET ? Reply::never() : Reply{}; });
    Process p;
    p.start({qxctl_path, "--socket", td.path(), "get", "t", "0", "x"}, dir.file("get.out"),
            dir.file("get.err"));
    // Waits until two requests have reached the daemon, so the signal finds qxctl in the middle of
    // its work and not still starting up.
    ASSERT_TRUE(td.wait_received(2, 120s));
    p.signal(SIGINT);
    // Status 128 plus the signal's number, which is 130 for SIGINT. An interrupted watch or lock
    // gives 0 instead.
    EXPECT_EQ(p.wait(), 128 + SIGINT) << read_file(dir.file("get.err"));
}

TEST(QxctlExample, ExampleSchemaUsesEveryTypeAndIsServed)
{
    std::string text = read_file(QX_EXAMPLE_SCHEMA);
    json schema = json::parse(text);
    std::set<std::string> types;
    for (const json &t : schema["tables"])
        for (const json &f : t["fields"])
            types.insert(f["type"].get<std::string>());
    // An exact comparison of sets: it fails when a type disappears from the example, and equally
    // when one not listed here is added.
    EXPECT_EQ(types, (std::set<std::string>{"bool", "uint32", "uint64", "float", "ascii", "string", "enum",
                                            "mac", "ipv4", "ipv6"}));

    TempDir dir;
    Daemon d(dir, text);
    ASSERT_NO_FATAL_FAILURE(d.start());
    for (const json &t : schema["tables"]) {
        std::string name = t["name"];
        RunResult r = run_qxctl(dir, d.socket(), {"dump", name});
        EXPECT_EQ(r.status, 0) << r.err;
        // One line for each field of each row; a table that gives no "rows" counts as having one.
        EXPECT_EQ(lines(r.out).size(), t.value("rows", 1) * t["fields"].size()) << name;
    }
}

} // namespace

namespace
{

// Splits at any run of white space, so the padding between columns does not matter. A cell that is
// empty vanishes, and one that contains a space becomes two words, which shifts the positions
// after it.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

// Sets up one client with a known lock and a known subscription, then checks that each of the
// daemon commands shows it. The handle has to stay open until the last of them has run.
TEST_F(QxctlTest, DaemonCommandsShowTablesFieldsClientsLocksAndStats)
{
    void *h = qx_init_ex(d->socket().c_str());
    ASSERT_TRUE(h);
    ASSERT_EQ(qx_lock_table(h, "other"), QX_OK);
    ASSERT_EQ(qx_subscribe(h, "t", true), QX_OK);
    auto [pid, program] = holder(h, "other");
    // Reading qxd's tables stops at their last rows: a read past one would
    // be refused, logged and counted, so that looking would change what is
    // looked at.
    auto refused_so_far = [&] {
        // The count of "not found" refusals that qxd itself keeps, or -1 if the key is missing. It
        // is taken before and after the commands and must not have moved.
        RunResult s = ctl({"stats", "-j"});
        return json::parse(s.out).value("refused_not_found", -1);
    };
    const int refused_before = refused_so_far();

    RunResult r = ctl({"tables"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // A heading and seven tables: t, other and five of qxd's own. The line for qxd.tables agrees,
    // with 7 rows, one for each table; a new table changes both numbers.
    ASSERT_EQ(out.size(), 8u) << r.out;
    EXPECT_EQ(words(out[0]), (std::vector<std::string>{"TABLE", "ROWS", "FIELDS", "KEPT", "READ", "WRITE"}));
    EXPECT_EQ(words(out[1]), (std::vector<std::string>{"t", "3", "10", "yes", "*", "*"}));
    EXPECT_EQ(words(out[3]), (std::vector<std::string>{"qxd.tables", "7", "7", "no", "*", "-"}));

    r = ctl({"fields", "other"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(words(lines(r.out)[1]),
              (std::vector<std::string>{"0", "x", "uint32", "-", "4", "yes", "*", "*"}));

    r = ctl({"locks"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Table t is not locked, and although qxd.locks has rows for such tables too, the command must
    // leave them out.
    ASSERT_EQ(lines(r.out).size(), 2u) << "only the tables locked: " << r.out;
    std::vector<std::string> lock = words(lines(r.out)[1]);
    ASSERT_EQ(lock.size(), 5u);
    EXPECT_EQ(lock[0], "other");
    EXPECT_EQ(lock[2], pid);
    EXPECT_EQ(lock[4], program);

    r = ctl({"clients"});
    EXPECT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const std::string &l : lines(r.out)) {
        std::vector<std::string> w = words(l);
        // The connection number from the locks line finds the same client in this list. The size
        // is tested first, since the words up to index 7 are read afterwards.
        if (w.size() == 8 && w[0] == lock[1]) {
            found = true;
            EXPECT_EQ(w[1], pid);
            EXPECT_EQ(w[6], "t") << "its subscriptions";
            EXPECT_EQ(w[7], "other") << "its locks";
        }
    }
    EXPECT_TRUE(found) << r.out;

    r = ctl({"-j", "locks"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In JSON form these commands print one object a line. With a single lock there is a single
    // line, so the whole output can be parsed; the output of fields below has to be split first.
    json j = json::parse(r.out);
    EXPECT_EQ(j["table"], "other");
    EXPECT_EQ(j["pid"], std::stoul(pid));
    r = ctl({"fields", "t", "--json"});
    EXPECT_EQ(lines(r.out).size(), 10u);
    EXPECT_EQ(json::parse(lines(r.out)[9]), json::parse(R"({"table":"t","name":"v6","number":9,"type":"ipv6",
        "max":16,"kept":true,"read":"*","write":"*","range":""})"));

    r = ctl({"stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(words(lines(r.out).at(0)).at(0), "uptime");
    r = ctl({"stats", "-j"});
    j = json::parse(r.out);
    EXPECT_GE(j["connections"], 2) << "this test's handle and qxctl itself";
    EXPECT_GE(j["requests_lock"], 1);
    EXPECT_EQ(refused_so_far(), refused_before) << d->log();
    qx_destroy(h);

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } failing[] = {
        {{"fields", "nosuch"}, 13, "qxctl: fields nosuch: Item not found: no table nosuch\n"},
        {{"fields"}, 2, "qxctl: expected fields TABLE\n"},
        {{"tables", "t"}, 2, "qxctl: expected tables\n"},
    };
    for (const auto &f : failing) {
        r = ctl(f.args);
        EXPECT_EQ(r.status, f.status);
        // Only the start is compared, because the two usage errors may be followed by further
        // text.
        EXPECT_EQ(r.err.substr(0, f.err.size()), f.err);
    }
}

// The first and the last default have the same 32 bits: 2^32 - 5 = 4294967291. Only the type from
// the schema can tell them apart. The i64 default is -(2^53 + 1), just beyond what a double holds
// exactly, so JSON must give it as a string.
const char *const signed_schema = R"({"tables": [{"name": "s", "fields": [
    {"name": "i32", "type": "int32", "default": -5},
    {"name": "i64", "type": "int64", "default": -9007199254740993},
    {"name": "u32", "type": "uint32", "default": 4294967291}]}]})";

// The wire has no signed types; qxd's qxd.fields names them.
TEST(QxctlSigned, SignedFieldsPrintSignedWithQxdAndUnsignedWithAnotherDaemon)
{
    TempDir dir;
    Daemon d(dir, signed_schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Runs in order: the set stores -(2^53 - 1), which JSON can carry as a number, and the dump
    // after it shows that value and no longer the default. With -j a set prints the object of the
    // value it stored.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"get", "s", "0", "i32"}, "-5\n"},
        {{"get", "s", "0", "u32"}, "4294967291\n"},
        {{"get", "-j", "s", "0", "i32"},
         R"({"table":"s","row":0,"field":"i32","type":"int32","value":-5})"
         "\n"},
        {{"get", "-j", "s", "0", "i64"},
         R"({"table":"s","row":0,"field":"i64","type":"int64","value":"-9007199254740993"})"
         "\n"},
        {{"set", "-j", "s", "0", "i64", "-9007199254740991"},
         R"({"table":"s","row":0,"field":"i64","type":"int64","value":-9007199254740991})"
         "\n"},
        {{"dump", "s"}, "s[0].i32 = -5\ns[0].i64 = -9007199254740991\ns[0].u32 = 4294967291\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_qxctl(dir, d.socket(), c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    TestDaemon td(dir.file("other.sock"));
    // The same bits as -5, but this daemon has no qxd.fields table to say that the field is
    // signed. The value is therefore printed as the wire's type has it, unsigned.
    td.put("s", 0, "i32", QX_uint32_TYPE, image<uint32_t>(0xFFFFFFFBu));
    RunResult r = run_qxctl(dir, td.path(), {"get", "s", "0", "i32"});
    EXPECT_EQ(r.out, "4294967291\n") << r.err;
}

// Another daemon has no qxd tables to explain an ERROR with.
TEST(QxctlOtherDaemon, AnErrorIsOnlyARefusal)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    td.put("t", 0, "x", QX_uint32_TYPE, image<uint32_t>(1));
    // Set and lock are answered with a bare ERROR; other requests get the default reply from the
    // values put in. Without a locks table to consult, qxctl can only name the possible reasons.
    td.set_handler([](const Received &r) {
        Reply rep;
        if (r.pdu.req == TOLK_SET || r.pdu.req == TOLK_LOCK)
            rep.code = BRUMO_RESP_CODE_ERROR;
        return rep;
    });
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"set", "t", "0", "x", "2"}, {"lock", "t"}}) {
        RunResult r = run_qxctl(dir, td.path(), args);
        EXPECT_EQ(r.status, 18) << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    }
    RunResult r = run_qxctl(dir, td.path(), {"tables"});
    // A command that relies on qxd's own tables fails as any read of a missing table does, with
    // status 13.
    EXPECT_EQ(r.status, 13);
    EXPECT_NE(r.err.find("no table qxd.tables"), std::string::npos) << r.err;
}

// A table given to one user: qxctl as that user and as root, on the real
// binaries, through a socket the user's group may use.
TEST(QxctlAccess, AccessRefusedHasAStatusOfItsOwn)
{
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << user.skip();
    TempDir dir;
    // Others may pass through the directory but not list it. Without that, the test's user could
    // not reach the socket inside, whatever the socket's own group is.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string schema = R"({"tables": [
        {"name": "secret", "read": [")" +
                               user.name() + R"("], "write": [], "fields": [{"name": "x", "type": "uint32"}]},
        {"name": "team", "read": ["@)" +
                               user.name() + R"("], "fields": [{"name": "y", "type": "uint32"}]}]})";
    Daemon d(dir, schema);
    ASSERT_NO_FATAL_FAILURE(d.start({"--socket-group", std::to_string(user.gid())}));
    // Takes the words by value because it puts the program and the socket in front of them before
    // handing them over to be run as the other user.
    auto as_user = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {qxctl_path, "--socket", d.socket()});
        return run_host_tool(dir, user.build(args));
    };
    const std::string uid = std::to_string(user.uid());
    // Root is refused as well, with uid 0 named: being root gives no way around a table's read
    // list. The empty write list of secret stops even the user who may read it, and that covers
    // locking too.
    const struct {
        bool as_user;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {true, {"get", "secret", "0", "x"}, 0, ""},
        {true, {"get", "team", "0", "y"}, 0, ""},
        {true,
         {"set", "secret", "0", "x", "1"},
         20,
         "qxctl: set secret[0].x: Error: access refused: this user (uid " + uid +
             ") may not write secret[0].x\n"},
        {true,
         {"lock", "secret"},
         20,
         "qxctl: lock secret: Error: access refused: this user (uid " + uid +
             ") may not lock table secret\n"},
        {false,
         {"get", "secret", "0", "x"},
         20,
         "qxctl: get secret[0].x: Error: access refused: this user (uid 0) may not read secret[0].x\n"},
        {false,
         {"get", "team", "0", "y"},
         20,
         "qxctl: get team[0].y: Error: access refused: this user (uid 0) may not read team[0].y\n"},
        {false,
         {"watch", "--for", "1", "secret"},
         20,
         "qxctl: watch secret: Error: access refused: this user (uid 0) may not subscribe to table secret\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.as_user ? "as the user: " : "as root: ") + c.args[0] + " " + c.args[1]);
        RunResult r = c.as_user ? as_user(c.args) : run_qxctl(dir, d.socket(), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    RunResult r = run_qxctl(dir, d.socket(), {"-j", "set", "secret", "0", "x", "1"});
    EXPECT_EQ(r.status, 20);
    json j = json::parse(r.err);
    // The code is the same as for a locked table. A program has to tell the two apart by the
    // reason, "access" here and "locked" there, or by the status, 20 against 18.
    EXPECT_EQ(j["code"], "QX_ERROR");
    EXPECT_EQ(j["reason"], "access");
    EXPECT_EQ(j["status"], 20);
    EXPECT_NE(d.log().find("uid " + uid + ", "), std::string::npos) << d.log();
}

// A socket path that the address cannot hold whole is refused at once with
// the reason, never cut: a daemon on its first 107 bytes, where a cut path
// would lead, serves the one path that fits and no other.
TEST(QxctlSocketPath, PathsLongerThanTheAddressAreRefused)
{
    TempDir dir;
    // The path has exactly the greatest length allowed, so the daemon can be reached on it, and a
    // longer path cut to that length would lead here.
    TestDaemon td(socket_path_of_length(dir, kMaxSocketPath));
    td.put("t", 0, "u32", QX_uint32_TYPE, image<uint32_t>(42));
    const struct {
        std::size_t length;
        int status;
    } rows[] = {{kMaxSocketPath, 0}, {kMaxSocketPath + 1, 3}, {131, 3}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.length);
        const std::string path = socket_path_of_length(dir, r.length);
        // Remembered for each row so that the check at the end can show that a refused path caused
        // no connection, not even to the daemon on the shortened path.
        int accepted = td.accepted();
        RunResult plain = run_qxctl(dir, path, {"get", "t", "0", "u32"});
        RunResult as_json = run_qxctl(dir, path, {"-j", "get", "t", "0", "u32"});
        EXPECT_EQ(plain.status, r.status) << plain.err;
        EXPECT_EQ(as_json.status, r.status) << as_json.err;
        if (r.status == 0) {
            EXPECT_EQ(plain.out, "42\n");
            continue;
        }
        const std::string why = "the socket path " + path + " is " + std::to_string(r.length) +
                                " bytes long; a socket address holds at most 107";
        EXPECT_EQ(plain.err, "qxctl: " + why + "\n");
        EXPECT_EQ(json::parse(as_json.err), json({{"error", why},
                                                  {"code", "socket_path_too_long"},
                                                  {"status", 3},
                                                  {"command", "get"},
                                                  {"socket", path}}));
        EXPECT_EQ(td.accepted(), accepted);
    }
}

// A connection beyond qxd's per-user limit is closed at once: qxctl says so,
// and where to look, instead of only that the connection ended.
TEST(QxctlLimits, AConnectionClosedAtOnceIsExplained)
{
    TempDir dir;
    Daemon d(dir);
    ASSERT_NO_FATAL_FAILURE(d.start({"--max-clients-per-user", "1"}));
    // Root and qxd's own user (this one) have a few more: fill them all.
    std::vector<std::unique_ptr<Handle>> held;
    // Opens connections until one is turned away, so the test need not know how many extra ones
    // this user is granted. Each is tried with a get, whose QX_SHUTDOWN marks the one closed by
    // the daemon. The bound of 64 stops the loop if the limit does not work.
    for (;;) {
        ASSERT_LT(held.size(), 64u);
        held.push_back(std::make_unique<Handle>(d.socket()));
        uint32_t v;
        qx_error e = qx_get_uint(held.back()->h, "t", 0, "u32", &v);
        if (e == QX_SHUTDOWN)
            break;
        ASSERT_EQ(e, QX_OK);
    }
    // Drops the handle that was turned away. Those still held fill every place, so the commands
    // below are the ones to be refused.
    held.pop_back();
    const std::string why = "the daemon closed the connection at once, before any answer: qxd does so when "
                            "this user already has as many connections as --max-clients-per-user allows, "
                            "or qxd as many as --max-clients; qxd's log says which";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"get", "t", "0", "u32"}, {"dump", "t"}, {"watch", "--for", "5", "t"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = run_qxctl(dir, d.socket(), args);
        EXPECT_EQ(r.status, 12) << r.err;
        EXPECT_NE(r.err.find("Shutdown: " + why + "\n"), std::string::npos) << r.err;
    }
    RunResult r = run_qxctl(dir, d.socket(), {"-j", "get", "t", "0", "u32"});
    EXPECT_EQ(last_json_line(r.err)["reason"], "closed_at_once") << r.err;
    EXPECT_NE(d.log().find("--max-clients-per-user"), std::string::npos);
    // With a connection free again, the same command is served.
    held.pop_back();
    // Tried repeatedly because the daemon may notice only a moment later that the connection was
    // closed, and until then the place still counts as taken.
    ASSERT_TRUE(wait_until([&] { return run_qxctl(dir, d.socket(), {"get", "t", "0", "u32"}).status == 0; }));
}

// The row of a notification reads the same in both forms: as the record and
// the C callback carry it, signed.
TEST(QxctlWatch, ANegativeRowReadsTheSameInBothForms)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    // The value is stored under row -1 so that the get which follows the notification finds it.
    // Read as unsigned, the row would appear as 4294967295.
    td.put("t", -1, "x", QX_uint32_TYPE, image<uint32_t>(5));
    for (bool json_form : {false, true}) {
        SCOPED_TRACE(json_form ? "--json" : "plain");
        std::vector<std::string> argv{qxctl_path, "--socket", td.path(), "watch", "--count",
                                      "1",        "--for",    "120",     "t"};
        if (json_form)
            argv.push_back("-j");
        Process w;
        ASSERT_NO_FATAL_FAILURE(start_watch(w, dir, argv));
        td.notify(td.accepted() - 1, "t", -1, "x");
        EXPECT_EQ(w.wait(), 0) << read_file(dir.file("w.err"));
        const std::string out = read_file(dir.file("w.out"));
        if (json_form)
            EXPECT_EQ(json::parse(out)["row"], -1) << out;
        else
            EXPECT_EQ(out, "t[-1].x = 5\n");
    }
}

// A daemon whose table never ends: every row it is asked for has one field.
void serve_endless_table(TestDaemon &td)
{
    // Answers by row number alone: field 0 exists in any row and higher field numbers do not, so
    // each row has the one field f. Its value is the row's number, which lets a test recognise
    // rows in the output.
    td.set_handler([](const Received &r) {
        Reply rep;
        rep.code = BRUMO_RESP_CODE_OK;
        rep.type = QX_uint32_TYPE;
        if (r.pdu.req == TOLK_INFO) {
            if (r.pdu.fldindex > 0)
                rep.code = BRUMO_RESP_CODE_NOT_FOUND;
            rep.value_len = 4;
            rep.fldname = "f";
        } else {
            rep.value = image<uint32_t>(static_cast<uint32_t>(r.pdu.index));
        }
        return rep;
    });
}

// --max-rows bounds a dump: at the bound with rows left it stops, says so
// and exits with a status of its own; a table that ends at the bound is
// whole.
TEST(QxctlHostileDaemon, DumpStopsAtItsRowBound)
{
    TempDir dir;
    TestDaemon endless(dir.file("endless"));
    serve_endless_table(endless);
    TestDaemon three(dir.file("three"));
    for (int row = 0; row < 3; ++row)
        three.put("t", row, "f", QX_uint32_TYPE, image<uint32_t>(static_cast<uint32_t>(row)), -1, 0);
    // The daemon with three rows is asked with a bound below, at and above its size. At 3 the dump
    // is complete and ends with 0, so reaching the bound is not enough for status 4; there must be
    // a further row.
    const struct {
        TestDaemon *daemon;
        std::string max_rows;
        std::size_t rows;
        int status;
    } cases[] = {
        {&endless, "5", 5, 4}, {&endless, "1", 1, 4}, {&three, "3", 3, 0},
        {&three, "2", 2, 4},   {&three, "4", 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.daemon->path() + " --max-rows " + c.max_rows);
        RunResult plain = run_qxctl(dir, c.daemon->path(), {"dump", "--max-rows", c.max_rows, "t"});
        RunResult as_json = run_qxctl(dir, c.daemon->path(), {"-j", "dump", "t", "--max-rows=" + c.max_rows});
        EXPECT_EQ(plain.status, c.status) << plain.err;
        EXPECT_EQ(as_json.status, c.status) << as_json.err;
        auto got = lines(plain.out);
        ASSERT_EQ(got.size(), c.rows);
        // Rows are numbered from 0 and hold their own number, so with a bound of 5 the last line
        // is "t[4].f = 4".
        EXPECT_EQ(got.back(), "t[" + std::to_string(c.rows - 1) + "].f = " + std::to_string(c.rows - 1));
        json j = json::parse(as_json.out);
        ASSERT_EQ(j["rows"].size(), c.rows);
        EXPECT_EQ(j["rows"].back(), json({{"row", c.rows - 1}, {"values", {{"f", c.rows - 1}}}}));
        if (c.status == 0) {
            EXPECT_EQ(plain.err, "");
            continue;
        }
        // The rows read before the stop have been printed; this line comes in addition. The noun
        // follows the number, "1 row" but "5 rows".
        EXPECT_EQ(plain.err, "qxctl: dump t: stopped after " + c.max_rows + (c.rows == 1 ? " row" : " rows") +
                                 ", the most --max-rows allows; the table has more\n");
        json e = last_json_line(as_json.err);
        EXPECT_EQ(e["code"], "max_rows");
        EXPECT_EQ(e["status"], 4);
    }
    // The largest of these is 2^31 + 1. The next test passes 2^31 = 2147483648 and is served, so
    // that is where the accepted range ends.
    for (const char *bad : {"0", "-1", "x", "2147483649"}) {
        RunResult r = run_qxctl(dir, endless.path(), {"dump", "--max-rows", bad, "t"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--max-rows takes a number of rows"), std::string::npos) << r.err;
    }
}

// --json prints a dump as it reads it: rows are out while the dump still
// runs, and the object closes at whatever end it comes to.
TEST(QxctlHostileDaemon, JsonDumpIsPrintedAsItIsRead)
{
    TempDir dir;
    TestDaemon td(dir.file("sock"));
    serve_endless_table(td);
    Process p;
    // The bound is the highest that is accepted, and the table has no end, so the dump is certain
    // to be still busy when its first rows are looked for.
    p.start({qxctl_path, "--socket", td.path(), "-j", "dump", "--max-rows", "2147483648", "t"},
            dir.file("d.out"), dir.file("d.err"));
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(dir.file("d.out")).find("{\"row\":2000,") != std::string::npos || !p.running();
        },
        120s));
    // Row 2000 is in the file while the process still runs, which could not be if the rows were
    // gathered and printed at the end.
    EXPECT_TRUE(p.running()) << read_file(dir.file("d.err"));
    // Searching backwards from position 0 can only match at the very start, so this compares the
    // beginning of the file without reading on through it.
    EXPECT_EQ(
        read_file(dir.file("d.out")).rfind("{\"table\":\"t\",\"rows\":[{\"row\":0,\"values\":{\"f\":0}},", 0),
        0u);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 128 + SIGINT);
}

// A schema with what a table's shape tells beyond the wire: ranges, a
// signed field and a field that nobody may read (an empty read list).
const char *const shape_schema = R"({"tables": [
    {"name": "net", "rows": 2, "fields": [
        {"name": "mtu", "type": "uint32", "default": 1500, "range": [68, 9000]},
        {"name": "secret", "type": "string", "max": 16, "read": []},
        {"name": "metric", "type": "int32", "default": -1, "range": [-1, 1000]},
        {"name": "name", "type": "ascii", "max": 8}]},
    {"name": "free", "rows": 3, "fields": [
        {"name": "x", "type": "int64", "default": -7},
        {"name": "f", "type": "float", "range": [-1.5, 2.25]}]}]})";

// The lines of qxd's log that tell of a refusal.
// The words of a command line, for a trace.
std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Keeps the order of the log, so a caller can note the size before a command and then look at just
// the entries added since.
std::vector<std::string> refusals(const std::string &log)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(log))
        if (l.find(" refused (") != std::string::npos)
            out.push_back(l);
    return out;
}

// Dump takes the table's shape from qxd's own tables: it probes nothing,
// so qxd logs no refusal for it; a field this user may not read is
// printed as refused in its place, and the rest of the dump goes on.
TEST(QxctlShape, DumpReadsQxdsTablesAndGoesOnPastARefusedField)
{
    TempDir dir;
    Daemon d(dir, shape_schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    const std::string uid = std::to_string(getuid());
    // Both rows of net as they are shown to a user who may not read secret. The refused field
    // keeps its place between its neighbours, with a colon and no value, so it cannot be taken for
    // a field whose value is "refused".
    const std::string net_rows =
        "net[0].mtu = 1500\nnet[0].secret: refused\nnet[0].metric = -1\nnet[0].name = \n"
        "net[1].mtu = 1500\nnet[1].secret: refused\nnet[1].metric = -1\nnet[1].name = \n";
    // The refusals match the reads of secret: two for both rows of net, one for a single row, none
    // where that field does not occur. Status 20 comes with complete output here, unlike a failure
    // that cuts a dump short. A row of qxd.locks for an unlocked table shows zeros and empty text.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::size_t refusals; // lines qxd logs for it: the refused reads only
    } cases[] = {
        {{"dump", "free"},
         0,
         "free[0].x = -7\nfree[0].f = 0\nfree[1].x = -7\nfree[1].f = 0\nfree[2].x = -7\nfree[2].f = 0\n",
         "",
         0},
        {{"-j", "dump", "free", "1"},
         0,
         R"({"table":"free","rows":[{"row":1,"values":{"x":-7,"f":0}}]})"
         "\n",
         "",
         0},
        {{"dump", "--max-rows", "2", "free"},
         4,
         "free[0].x = -7\nfree[0].f = 0\nfree[1].x = -7\nfree[1].f = 0\n",
         "qxctl: dump free: stopped after 2 rows, the most --max-rows allows; the table has more\n",
         0},
        {{"dump", "qxd.locks", "1"},
         0,
         "qxd.locks[1].table = free\nqxd.locks[1].connection = 0\nqxd.locks[1].pid = 0\nqxd.locks[1].uid = "
         "0\n"
         "qxd.locks[1].program = \n",
         "",
         0},
        {{"dump", "net"},
         20,
         net_rows,
         "qxctl: dump net: Error: access refused: this user (uid " + uid +
             ") may not read 2 fields, printed as refused\n",
         2},
        {{"-j", "dump", "net", "1"},
         20,
         R"({"table":"net","rows":[{"row":1,"values":{"mtu":1500,"metric":-1,"name":""},"refused":["secret"]}]})"
         "\n",
         R"({"error":"Error: access refused: this user (uid )" + uid +
             R"() may not read 1 field, printed as refused","code":"QX_ERROR","status":20,"command":"dump","table":"net","refused":1,"reason":"access"})"
             "\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The daemon and its log are shared by all cases, so each one is judged only by what it
        // adds.
        std::size_t before = refusals(d.log()).size();
        RunResult r = run_qxctl(dir, d.socket(), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> logged = refusals(d.log());
        ASSERT_EQ(logged.size() - before, c.refusals) << d.log();
        for (std::size_t i = before; i < logged.size(); ++i)
            EXPECT_NE(logged[i].find(".secret refused (ERROR): access refused"), std::string::npos)
                << logged[i];
    }
}

// Every command shows what the shape tells: the schema's type (int32 and
// int64 signed), the range, and after ENCODING the range that a set left.
TEST(QxctlShape, CommandsShowSchemaTypesAndRanges)
{
    TempDir dir;
    Daemon d(dir, shape_schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // Values one step outside the ranges, 9001 and -2, are refused, while 1000 is accepted, so the
    // upper end belongs to the range. The order matters: the dump of row 1 shows the metric of
    // 1000 that the set before it stored, and not the refused -2.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"info", "net", "0", "metric"},
         0,
         "field:      metric\ntype:       int32\nrange:      [-1, 1000]\nmax length: 4\n",
         ""},
        {{"info", "free", "0", "#0"},
         0,
         "field:      x\nnumber:     0\ntype:       int64\nmax length: 8\n",
         ""},
        {{"-j", "info", "net", "0", "mtu"},
         0,
         R"({"table":"net","row":0,"field":"mtu","type":"uint32","max_length":4,"range":[68,9000]})"
         "\n",
         ""},
        {{"-j", "info", "free", "0", "f"},
         0,
         R"({"table":"free","row":0,"field":"f","type":"float","max_length":4,"range":[-1.5,2.25]})"
         "\n",
         ""},
        {{"get", "free", "2", "x"}, 0, "-7\n", ""},
        {{"set", "net", "0", "mtu", "9001"},
         17,
         "",
         "qxctl: set net[0].mtu: Incompatible value encoding: 9001 is outside the field's range [68, "
         "9000]\n"},
        {{"set", "net", "1", "metric", "-2"},
         17,
         "",
         "qxctl: set net[1].metric: Incompatible value encoding: -2 is outside the field's range [-1, "
         "1000]\n"},
        {{"-j", "set", "free", "0", "f", "3"},
         17,
         "",
         R"({"error":"Incompatible value encoding: 3 is outside the field's range [-1.5, 2.25]","code":"QX_ENCODING",)"
         R"("status":17,"command":"set","table":"free","row":0,"field":"f","range":[-1.5,2.25]})"
         "\n"},
        {{"set", "net", "1", "metric", "1000"}, 0, "", ""},
        {{"dump", "net", "1"},
         20,
         "net[1].mtu = 1500\nnet[1].secret: refused\nnet[1].metric = 1000\nnet[1].name = \n",
         "qxctl: dump net: Error: access refused: this user (uid " + std::to_string(getuid()) +
             ") may not read 1 field, printed as refused\n"},
        // Named by number, named by name in the message.
        {{"get", "net", "0", "#1"},
         20,
         "",
         "qxctl: get net[0].secret: Error: access refused: this user (uid " + std::to_string(getuid()) +
             ") may not read net[0].secret\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        RunResult r = run_qxctl(dir, d.socket(), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    RunResult r = run_qxctl(dir, d.socket(), {"fields", "net"});
    // A heading and four fields, secret among them: not being allowed to read a field's value does
    // not hide that the field exists.
    ASSERT_EQ(lines(r.out).size(), 5u) << r.out;
    EXPECT_EQ(words(lines(r.out)[0]),
              (std::vector<std::string>{"NUMBER", "FIELD", "TYPE", "RANGE", "MAX", "KEPT", "READ", "WRITE"}));
    EXPECT_EQ(words(lines(r.out)[3]),
              (std::vector<std::string>{"2", "metric", "int32", "[-1,", "1000]", "4", "yes", "*", "*"}));
    r = run_qxctl(dir, d.socket(), {"-j", "fields", "free"});
    // Here the range is the text as the daemon's table holds it, while the JSON form of info gives
    // an array of two numbers.
    EXPECT_EQ(json::parse(lines(r.out).at(1))["range"], "[-1.5, 2.25]");
}

} // namespace
