// SPDX-License-Identifier: MIT
// qxd as a device's store, end to end on the real binaries: fields that are
// not kept, saves coalesced over an interval, SIGHUP, recovery from a
// damaged state file, values the schema has no place for, the state file's
// lock, and a state file that nobody else can touch.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"

using namespace qxtest;
using namespace std::chrono_literals;
using nlohmann::json;

namespace
{

// Table t puts kept and unkept fields side by side, while live is unkept as a whole. The default
// of 5 in live tells a fresh start from both zero and a saved value. A table without "rows", as
// here, has one row.
const char *const store_schema = R"({
  "tables": [
    { "name": "t", "rows": 2, "fields": [
        { "name": "kept",    "type": "uint32" },
        { "name": "counter", "type": "uint64", "persist": false },
        { "name": "s",       "type": "string", "max": 16 } ] },
    { "name": "live", "persist": false, "fields": [ { "name": "n", "type": "uint32", "default": 5 } ] }
  ]
})";

// The saved document, or null while there is none that parses.
json saved(const std::string &path)
{
    // The last argument turns exceptions off, so text that does not parse gives a discarded value
    // instead of a throw. A null document can still be indexed, each missing step giving null, so
    // a poll such as saved(path)["tables"]["t"][0]["kept"] == 1 is simply false until the file is
    // there.
    std::string text = read_file(path);
    return text.empty() ? json() : json::parse(text, nullptr, false);
}

uint32_t get_u32(const std::string &socket, const char *table, unsigned row, const char *field)
{
    // Each call opens a connection of its own, so it also shows that the daemon still accepts new
    // clients. EXPECT is used because ASSERT works only in functions returning void; on failure
    // the odd start value is returned, and the caller's comparison fails as well.
    Handle c(socket);
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(c.h);
    if (c.h) {
        EXPECT_EQ(qx_get_uint(c.h, table, row, field, &v), QX_OK) << table << "[" << row << "]." << field;
    }
    return v;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not, and a FIFO is never opened. Any failure, such as a missing parent directory, reads
    // as not existing.
    return lstat(path.c_str(), &st) == 0;
}

class QxdStore : public testing::Test
{
  protected:
    TempDir dir;

    // qxd with this test's state file, run to its end.
    RunResult run_qxd(const std::vector<std::string> &extra, const std::string &state)
    {
        // The schema file must already be in the directory, put there by a Daemon made on it or by
        // the test itself.
        std::vector<std::string> args{
            "--socket", dir.file("run/sock"), "--schema", dir.file("schema.json"), "--state", state};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(dir, qxd_path, args);
    }
};

TEST_F(QxdStore, FieldsNotKeptStartFromTheirDefaultsAndNeverCauseASave)
{
    Daemon d(dir, store_schema, true);
    // Set up before the daemon starts, so that no save is missed. It counts renames onto
    // state.json, which is how a finished save appears in the directory.
    RenameWatch saves(dir.path(), "state.json");
    ASSERT_TRUE(saves.ok()) << std::strerror(errno);
    // With an interval of 0, the absence of saves below cannot be put down to one still waiting
    // for its time.
    ASSERT_NO_FATAL_FAILURE(d.start({"--save-interval", "0"}));
    {
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        for (int i = 1; i <= 50; ++i) {
            ASSERT_EQ(qx_set_int64(c.h, "t", 0, "counter", i), QX_OK);
            ASSERT_EQ(qx_set_uint(c.h, "live", 0, "n", i), QX_OK);
        }
        // The signal doubles as a meeting point: once its answer is in the log, the daemon has
        // looked for changes and found none. Checking the count straight after the sets could pass
        // merely by being early.
        d.signal(SIGHUP);
        ASSERT_TRUE(wait_until([&] {
            return d.log().find("SIGHUP: no changes to save") != std::string::npos;
        })) << d.log();
        EXPECT_EQ(saves.count(), 0);
        EXPECT_FALSE(exists(d.state_path()));
        // The one change to a kept field in this run, so exactly one save must follow, at the
        // latest when the daemon stops.
        ASSERT_EQ(qx_set_uint(c.h, "t", 1, "kept", 3), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(saves.count(), 1);

    json doc = saved(d.state_path());
    // The whole row is compared, so a stray counter key would fail the test. The untouched field s
    // is saved too, with its default.
    EXPECT_EQ(doc["tables"]["t"][1], json::parse(R"({"kept": 3, "s": ""})"));
    EXPECT_FALSE(doc["tables"].contains("live"));
    EXPECT_EQ(doc["types"]["t"], json::parse(R"({"kept": "uint32", "s": "string"})"));

    // A file that still holds values of fields now not kept: they are
    // dropped with a line, and gone after the next save.
    doc["tables"]["t"][0]["counter"] = 4;
    doc["tables"]["live"] = json::parse(R"([{"n": 9}])");
    // Written while the daemon is down. It now holds a counter of 4 and an n of 9, both of which
    // differ from the defaults checked after the start.
    write_file(d.state_path(), doc.dump());
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_EQ(get_u32(d.socket(), "t", 1, "kept"), 3u);
    EXPECT_EQ(get_u32(d.socket(), "live", 0, "n"), 5u);
    {
        Handle c(d.socket());
        int64_t counter = -1;
        ASSERT_EQ(qx_get_int64(c.h, "t", 0, "counter", &counter), QX_OK);
        EXPECT_EQ(counter, 0);
        // Dropping the values is not itself relied on to cause a save. This change to a kept field
        // does that, so the file read below is a fresh one.
        ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 1), QX_OK);
    }
    std::string log = d.log();
    EXPECT_NE(log.find("t[0].counter is not kept (\"persist\": false); its saved values are dropped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("table live is not kept"), std::string::npos) << log;
    EXPECT_EQ(d.stop(), 0);
    doc = saved(d.state_path());
    EXPECT_FALSE(doc["tables"]["t"][0].contains("counter"));
    EXPECT_FALSE(doc["tables"].contains("live"));
}

TEST_F(QxdStore, AFloodOfSetsCostsOneWritePerInterval)
{
    Daemon d(dir, store_schema, true);
    RenameWatch saves(dir.path(), "state.json");
    ASSERT_TRUE(saves.ok()) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(d.start({"--save-interval", "1"}));
    // Started after the daemon is up, so the time taken by its start does not loosen the limit on
    // writes below.
    auto began = std::chrono::steady_clock::now();
    uint32_t sets = 0;
    {
        Handle c(d.socket());
        ASSERT_TRUE(c.h);
        // 2.5 seconds is longer than two intervals, so saves must happen while sets are still
        // arriving. Each set stores a new number, so none of them can be passed over as no change.
        while (std::chrono::steady_clock::now() - began < 2500ms)
            ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", ++sets), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    // Measured after the stop, so the final save falls inside the time that the limit is worked
    // out from.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // At most one save per second while the sets came, and the last at the
    // stop; at least that one and one during the flood.
    int writes = saves.count();
    EXPECT_GE(writes, 2);
    // Over 2.6 seconds, for example, the cast gives 2 and the limit is 4: saves near 0, 1 and 2
    // seconds and one more at the stop. Thousands of sets must still fit in that.
    EXPECT_LE(writes, static_cast<int>(seconds) + 2) << sets << " sets in " << seconds << " s";
    EXPECT_EQ(saved(d.state_path())["tables"]["t"][0]["kept"], sets) << "the stop saved the last one";
}

TEST_F(QxdStore, HangUpSavesAtOnceAndServingGoesOn)
{
    Daemon d(dir, store_schema, true);
    // An hour is far longer than the test, so once the first save is done, only the signal can
    // explain the second.
    ASSERT_NO_FATAL_FAILURE(d.start({"--save-interval", "3600"}));
    Handle c(d.socket());
    ASSERT_TRUE(c.h);
    // The first change is saved soon; the next waits for the interval.
    ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 1), QX_OK);
    ASSERT_TRUE(wait_until([&] { return saved(d.state_path())["tables"]["t"][0]["kept"] == 1; }));
    ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 2), QX_OK);
    // Sent while the value 2 is still waiting for the interval, and the file must show it without
    // the daemon being stopped.
    d.signal(SIGHUP);
    EXPECT_TRUE(wait_until([&] { return saved(d.state_path())["tables"]["t"][0]["kept"] == 2; }));
    EXPECT_NE(d.log().find("SIGHUP: saving the state now"), std::string::npos) << d.log();

    ASSERT_TRUE(d.running());
    EXPECT_TRUE(exists(d.socket()));
    ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 3), QX_OK);
    EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 3u) << "a new connection is served";

    // Without a state file there is nothing to save, and no reason to stop.
    TempDir other;
    // This daemon has a directory of its own, so its socket and files do not meet those of the one
    // still running above.
    Daemon plain(other, store_schema);
    ASSERT_NO_FATAL_FAILURE(plain.start());
    plain.signal(SIGHUP);
    EXPECT_TRUE(wait_until([&] { return plain.log().find("SIGHUP: no state file") != std::string::npos; }));
    EXPECT_EQ(get_u32(plain.socket(), "live", 0, "n"), 5u);
}

TEST_F(QxdStore, RecoverKeepsEachBadFileAndStartsFromTheDefaults)
{
    Daemon d(dir, store_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        // A value other than the default, so that the 0 read after each recovery shows nothing was
        // salvaged from the damaged file.
        ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 77), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    const std::string whole = read_file(d.state_path());
    ASSERT_FALSE(whole.empty());

    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF is one.
    const char garbled[] = "\x7f"
                           "ELF\x01\x02\x00\xff\xfe{\"qxd-state\": 2\x1b[2J";
    // The garbled text contains a zero byte, so its length comes from sizeof, less the closing
    // zero; building the string from the pointer alone would stop at that byte.
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"garbled", std::string(garbled, sizeof garbled - 1)},
    };
    std::vector<std::string> copies;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(d.state_path(), k.text);
        // First without --recover: the start must fail, name the option and leave the file as it
        // was, before the next start is allowed to move it aside.
        RunResult r = run_qxd({}, d.state_path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("run qxd with --recover"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(d.state_path()), k.text) << "untouched without --recover";

        ASSERT_NO_FATAL_FAILURE(d.start({"--recover"}));
        // The name is built before it is added, so copies.size() still counts the earlier ones:
        // first ".bad", then ".bad.1", then ".bad.2".
        copies.push_back(d.state_path() + ".bad" +
                         (copies.empty() ? "" : "." + std::to_string(copies.size())));
        EXPECT_NE(d.log().find("kept as " + copies.back() + ", starting from the schema's defaults"),
                  std::string::npos)
            << d.log();
        EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 0u);
        EXPECT_EQ(d.stop(), 0);
    }
    // Compared after all three rounds, since a later recovery that reused an earlier name would go
    // unseen if each copy were checked at once.
    for (size_t i = 0; i < copies.size(); ++i)
        EXPECT_EQ(read_file(copies[i]), cases[i].text) << copies[i] << " is never overwritten";

    // With every copy taken, qxd does not start rather than lose one.
    for (int i = 3; i <= 9; ++i)
        write_file(d.state_path() + ".bad." + std::to_string(i), "old");
    // The rounds above took .bad, .bad.1 and .bad.2, and the loop here fills 3 to 9, so all ten
    // names are in use. The lone brace does not parse and would need another.
    write_file(d.state_path(), "{");
    RunResult r = run_qxd({"--recover"}, d.state_path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("all exist"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d.state_path()), "{");
}

// A wrong schema loses nothing: what it has no place for stays in the
// file, and the right schema finds it again.
TEST_F(QxdStore, AnotherSchemaKeepsTheValuesItHasNoPlaceFor)
{
    Daemon d(dir, store_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        // The three values are chosen to lose their place in different ways: row 1 goes when the
        // table shrinks to one row, and the field kept in row 0 goes when the schema no longer has
        // it.
        ASSERT_EQ(qx_set_uint(c.h, "t", 1, "kept", 5), QX_OK);
        ASSERT_EQ(qx_set_string(c.h, "t", 1, "s", "row one"), QX_OK);
        ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 4), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);

    // One row fewer and field "kept" gone; then no table t at all.
    d.set_schema(R"({"tables": [
        {"name": "t", "fields": [{"name": "s", "type": "string", "max": 16}, {"name": "new", "type": "uint32"}]},
        {"name": "u", "fields": [{"name": "x", "type": "uint32"}]}]})");
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        // A change is needed so that the file is written anew under this schema; only then is it
        // shown that the values without a place are carried over.
        ASSERT_EQ(qx_set_uint(c.h, "t", 0, "new", 8), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    std::string log = d.log();
    EXPECT_NE(log.find("t[0].kept is not in the schema; its values are kept in the state file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("table t now has 1 rows; the values of row 1 are kept in the state file"),
              std::string::npos)
        << log;
    json doc = saved(d.state_path());
    // JSON objects compare without regard to key order. Row 0 mixes live fields with the kept
    // value set aside, and row 1, which the schema no longer has, is carried over whole.
    EXPECT_EQ(doc["tables"]["t"][0], json::parse(R"({"s": "", "new": 8, "kept": 4})"));
    EXPECT_EQ(doc["tables"]["t"][1], json::parse(R"({"kept": 5, "s": "row one"})"));
    // The type has to be carried along with the value, since a later start reads the saved number
    // by it.
    EXPECT_EQ(doc["types"]["t"]["kept"], "uint32");

    d.set_schema(R"({"tables": [{"name": "u", "fields": [{"name": "x", "type": "uint32"}]}]})");
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        // Again a change that forces a save, this time with the whole of table t set aside. It
        // also gives table u a value to look for once the first schema is back.
        ASSERT_EQ(qx_set_uint(c.h, "u", 0, "x", 1), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.log().find("table t is not in the schema; its values are kept"), std::string::npos)
        << d.log();

    d.set_schema(store_schema);
    ASSERT_NO_FATAL_FAILURE(d.start());
    // The values have been through two schemas that had no place for them, and two saves, before
    // being read here.
    EXPECT_EQ(get_u32(d.socket(), "t", 1, "kept"), 5u);
    EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 4u);
    {
        Handle c(d.socket());
        char s[32];
        ASSERT_EQ(qx_get_string(c.h, "t", 1, "s", s, sizeof s), QX_OK);
        EXPECT_STREQ(s, "row one");
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(saved(d.state_path())["tables"]["u"], json::parse(R"([{"x": 1}])"))
        << "and now table u is the one kept aside";

    // --prune-state drops what the schema has no place for.
    d.set_schema(R"({"tables": [{"name": "t", "fields": [{"name": "s", "type": "string", "max": 16}]}]})");
    ASSERT_NO_FATAL_FAILURE(d.start({"--prune-state"}));
    {
        Handle c(d.socket());
        // The set makes the daemon write the file again, and what was dropped at the start must be
        // missing from it.
        ASSERT_EQ(qx_set_string(c.h, "t", 0, "s", "pruned"), QX_OK);
    }
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.log().find("dropped (--prune-state)"), std::string::npos) << d.log();
    doc = saved(d.state_path());
    // The whole object is compared: table u, row 1 and the fields kept and new must all be gone,
    // together with their types below.
    EXPECT_EQ(doc["tables"], json::parse(R"({"t": [{"s": "pruned"}]})"));
    EXPECT_EQ(doc["types"], json::parse(R"({"t": {"s": "string"}})"));
}

TEST_F(QxdStore, SecondDaemonOnTheSameStateFileIsRefusedBeforeItTouchesAnything)
{
    Daemon d(dir, store_schema, true);
    ASSERT_NO_FATAL_FAILURE(d.start());
    {
        Handle c(d.socket());
        ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 6), QX_OK);
    }
    // The file must have settled before it is read for comparison; a save arriving later would
    // look like damage done by the second daemon.
    ASSERT_TRUE(wait_until([&] { return saved(d.state_path())["tables"]["t"][0]["kept"] == 6; }));
    const std::string before = read_file(d.state_path());

    // The second daemon gets another socket, so the state file is the only thing the two share. It
    // is given the two options that change a state file, to show that the refusal comes before
    // either of them acts.
    RunResult r = run_tool(dir, qxd_path,
                           {"--socket", dir.file("other/sock"), "--schema", dir.file("schema.json"),
                            "--state", d.state_path(), "--recover", "--prune-state"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another qxd (pid "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is using the state file " + d.state_path()), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.file("other"))) << "not even the socket's directory is made";
    EXPECT_EQ(read_file(d.state_path()), before);
    EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 6u);
}

TEST_F(QxdStore, StateDirectoryMustBeQxdsOwn)
{
    // No Daemon is made in this test, so the schema that run_qxd passes has to be written here.
    write_file(dir.file("schema.json"), store_schema);
    std::string target = dir.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    struct Case {
        const char *what;
        // A std::function, because the link case captures target while the others capture nothing.
        // The cases call chmod as well as mkdir because the umask takes bits off the mode given to
        // mkdir, and the exact mode is quoted in the report.
        std::function<int(const std::string &)> make;
        const char *report;
    };
    std::vector<Case> cases = {
        {"writable by others, like /tmp",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) | chmod(p.c_str(), 01777); },
         "the state directory DIR can be written by others (mode 1777); refusing to keep the state there"},
        {"writable by its group",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) | chmod(p.c_str(), 0770); },
         "can be written by its group (mode 0770)"},
        {"a symbolic link", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()); },
         "the state directory DIR is a symbolic link"},
        {"a plain file", [](const std::string &p) { return close(creat(p.c_str(), 0600)); },
         "the state directory DIR is not a directory"},
    };
    // Only root can give a directory away, so this case is added only when the test runs as root.
    if (geteuid() == 0)
        cases.push_back(
            {"another user's",
             [](const std::string &p) { return mkdir(p.c_str(), 0755) | chown(p.c_str(), 65534, 65534); },
             "the state directory DIR belongs to uid 65534"});
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new name, d0, d1 and so on, because the step that makes it fails if
        // something is already there.
        std::string sub = dir.file("d" + std::to_string(n++));
        ASSERT_EQ(c.make(sub), 0);
        RunResult r = run_qxd({}, sub + "/state.json");
        EXPECT_EQ(r.status, 1);
        std::string report = c.report;
        // DIR stands for a path known only now. A report without it, such as the one for the group
        // case, is used as it is.
        if (auto at = report.find("DIR"); at != std::string::npos)
            report.replace(at, 3, sub);
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
        // The lock file sits beside the state file, so its absence shows that the directory is
        // judged before the lock is made, and the next check that this comes before the socket
        // too.
        EXPECT_FALSE(exists(sub + "/state.json.lock")) << "nothing made in a refused directory";
        EXPECT_FALSE(exists(dir.file("run"))) << "refused before the socket";
    }
}

// Found: a state.json planted by another user in a directory others could
// write was loaded and served; a linked one echoed its target into the
// log; a FIFO blocked the start; a planted temporary stopped every save.
// The directory check refuses all of these; a file of another user found
// in a directory that was open to others before is never read either.
TEST_F(QxdStore, FilesPlantedByAnotherUserAreNeverReadNorFollowed)
{
    // The case needs a second user on the machine; where one cannot be set up, the test is skipped
    // rather than failed.
    TestUser other;
    if (!other.made())
        GTEST_SKIP() << other.skip();
    // The execute bit alone lets the other user pass through to a path it knows, without listing
    // what else is here.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0) << "the other user must reach the directory below";
    write_file(dir.file("schema.json"), store_schema);
    const std::string secret = dir.file("secret");
    // The text holds a distinctive word that the checks below look for in the error output, so
    // even a quoted fragment containing it would be noticed.
    const std::string secret_text = "root-only passphrase hunter2";
    write_file(secret, secret_text);
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);

    const struct {
        const char *what;
        // The links are relative to the shared directory, so ../secret is the file written above.
        const char *plant; // a shell command, run as the other user in the directory
        const char *report;
    } cases[] = {
        {"a state file", R"(printf '{"qxd-state": 2, "tables": {"t": [{"kept": 99}]}}' > state.json)",
         "state.json belongs to uid UID, not to this user"},
        {"a link to a file of root's", "ln -s ../secret state.json", "state.json is a symbolic link"},
        {"a FIFO", "mkfifo state.json", "state.json is a FIFO, not a regular file"},
        {"a linked temporary", "ln -s ../secret state.json.tmp", "state.json.tmp belongs to uid UID"},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string shared = dir.file("shared" + std::to_string(n++));
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // World-writable with the sticky bit, as /tmp is, so the other user can create files here.
        // The mode is set apart from mkdir because the umask would cut it.
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        RunResult p =
            run_host_tool(dir, other.host({"sh", "-c", std::string("cd ") + shared + " && " + k.plant}));
        ASSERT_EQ(p.status, 0) << p.err;
        const std::string state = shared + "/state.json";

        // The first run meets the open directory and stops there, before the planted file is
        // considered.
        RunResult r = run_qxd({}, state);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("can be written by others (mode 1777)"), std::string::npos) << r.err;

        // Now private to root, with the other user's file still in it.
        ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
        // With the directory closed, the planted file itself has to be refused. Both options are
        // tried because they are the ones that would change or move a state file.
        for (const char *recover : {"--prune-state", "--recover"}) {
            r = run_qxd({recover}, state);
            EXPECT_EQ(r.status, 1);
            std::string report = k.report;
            if (auto at = report.find("UID"); at != std::string::npos)
                report.replace(at, 3, std::to_string(other.uid()));
            // In the last case there is no state.json at all, only the planted temporary, and that
            // alone must stop the start.
            EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "nothing of the target in the log";
            EXPECT_FALSE(exists(state + ".bad")) << "a file that is not qxd's is not moved either";
        }
        // Either name will do, because the last case plants only the temporary.
        EXPECT_TRUE(exists(state) || exists(state + ".tmp")) << "the other user's file is left to its owner";
        // Shows that nothing was written through the links either.
        EXPECT_EQ(read_file(secret), secret_text);
        EXPECT_FALSE(exists(dir.file("run/sock")));
    }
}

// qxd as an ordinary user, as on a device that gives it a user of its own:
// it keeps its state, and refuses a file in its place that it did not make.
TEST_F(QxdStore, QxdAsAnOrdinaryUserRefusesAStateFileOfAnotherUser)
{
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << user.skip();
    // The user must pass through this directory to reach its home, and the schema below is made
    // readable to it for the same reason.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    // The new directory belongs to whoever runs the test, and qxd refuses a state directory of
    // another user, so it has to be handed over first.
    ASSERT_EQ(chown(home.c_str(), user.uid(), user.gid()), 0);
    write_file(dir.file("schema.json"), store_schema);
    ASSERT_EQ(chmod(dir.file("schema.json").c_str(), 0644), 0);
    const std::string socket = home + "/run/sock", state = home + "/state.json";
    // The full command, wrapped to run as the user. It is kept because the same command is run
    // again on the replaced file below.
    const std::vector<std::string> qxd =
        user.build({qxd_path, "--socket", socket, "--schema", dir.file("schema.json"), "--state", state});

    {
        ChildProcess p;
        const std::string log = dir.file("user-qxd.log");
        ASSERT_EQ(p.start(qxd, log, log, true), "");
        // Nothing may connect until the socket is listening; if that fails, the daemon's own log
        // is shown.
        ASSERT_EQ(wait_listening(p, socket), "") << read_file(log);
        {
            Handle c(socket);
            ASSERT_TRUE(c.h);
            ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 12), QX_OK);
        }
        p.signal(SIGTERM);
        // The exit is awaited before the file is looked at, since the stop may still be saving the
        // value just set.
        EXPECT_EQ(p.wait(), 0) << read_file(log);
    }
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    // Only the owner may read or write the saved state, whatever the umask was.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(saved(state)["tables"]["t"][0]["kept"], 12);

    // Root's file in its place: refused, and left as it is.
    const std::string roots = R"({"qxd-state": 2, "tables": {"t": [{"kept": 13}]}})";
    // Removed first, because writing into the existing file would leave it owned by the user; a
    // newly created one belongs to root.
    ASSERT_EQ(unlink(state.c_str()), 0);
    write_file(state, roots);
    RunResult r = run_host_tool(dir, qxd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("state.json belongs to uid 0, not to this user (uid " + std::to_string(user.uid())),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(state), roots);
}

// Whatever a damaged file holds, the message about it is one short line
// of plain text: no control bytes, no bytes above ASCII, a bounded length.
TEST_F(QxdStore, MessagesQuoteOnlyAShortEscapedExcerptOfABadFile)
{
    // Never started: it is here for the schema and the path of the state file, while run_qxd does
    // the runs.
    Daemon d(dir, store_schema, true);
    // Placed behind the long filling in the cases, so finding it in a message would mean that the
    // excerpt was not cut short.
    const std::string tail = "SECRET-TAIL";
    const struct {
        const char *what;
        std::string text;
        const char *fault; // what the message must still say
    } cases[] = {
        {"a long value that does not read",
         R"({"qxd-state": 2, "tables": {"t": [{"kept": ")" + std::string(5000, 'A') + tail + R"("}]}})",
         "AAA... does not read as type uint32"},
        {"a long token at a syntax error",
         R"({"qxd-state": 2, "tables": {"t": [{"kept": "\u001b[31m)" + std::string(5000, 'B') + "\n",
         "control character U+000A (LF) must be escaped"},
        {"control bytes and binary",
         "{\"qxd-state\": 2, \"tables\": {\"t\": [\x1b]0;title\x07\xc3\xa9\xff" + tail,
         "near \"-state\": 2, \"tables\": {\"t\": [\\x1b\""},
        {"a long table name",
         R"({"qxd-state": 2, "tables": {")" + std::string(3000, 'n') + tail + R"(": 5}})",
         "nnnn... is not a list of rows"},
        {"an unknown version", R"({"qxd-state": ")" + std::string(3000, 'v') + tail + R"(", "tables": {}})",
         "state file version \"vvvv"},
        {"no version at all", R"({"qxd-state": null, "tables": {}})", "state file version null"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        write_file(d.state_path(), k.text);
        RunResult r = run_qxd({}, d.state_path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not starting"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(k.fault), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(tail), std::string::npos) << r.err;
        // Length and bytes are checked line by line, because the newlines between messages are
        // themselves control bytes and would fail the check.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LT(line.size(), 500u) << line;
            // Unsigned, so that a byte above 0x7f is printed as its real value in the failure text
            // and not as a negative number.
            for (unsigned char c : line)
                ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " in: " << line;
        }
    }
}

// Arrays and objects nested without end once overflowed qxd's stack as it
// read, printed or freed them. However deep, a schema or state file is
// refused with the place named, the state file kept aside under --recover;
// up to the limit a value the schema lacks is kept and saved back.
TEST_F(QxdStore, DeeplyNestedFilesAreRefusedWithThePlaceNamed)
{
    auto arrays = [](size_t n, const std::string &inner) {
        return std::string(n, '[') + inner + std::string(n, ']');
    };
    auto objects = [](size_t n, const std::string &inner) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "{\"a\": ";
        return s + inner + std::string(n, '}');
    };
    // Each document holds `levels` arrays and objects in all, counting the
    // few around the deep value.
    auto state_value = [&](const char *field, size_t levels) {
        return R"({"qxd-state": 2, "tables": {"t": [{"kept": 4, ")" + std::string(field) + R"(": )" +
               arrays(levels - 4, "1") + "}]}}";
    };
    auto state_types = [&](size_t levels) {
        return R"({"qxd-state": 2, "types": {"t": {"kept": "uint32", "gone": )" + objects(levels - 3, "1") +
               R"(}}, "tables": {"t": [{"kept": 4}]}})";
    };
    auto schema_comment = [&](size_t levels) {
        return R"({"tables": [{"name": "t", "fields": [{"name": "kept", "type": "uint32", "comment": )" +
               objects(levels - 5, "1") + "}]}]}";
    };
    const size_t limit = 64;
    const struct {
        const char *what;
        bool schema; // the schema is deep, not the state file
        std::string text;
        const char *place; // where the refusal says the limit was passed; null: read
        const char *kept;  // in the state file: the deep value, saved back
    } cases[] = {
        {"a value the schema lacks, at the limit", false, state_value("gone", limit), nullptr,
         "/tables/t/0/gone"},
        {"a value the schema lacks, past it", false, state_value("gone", limit + 1),
         "tables.t[0].gone[0][0][0][0]...", nullptr},
        {"a field's value 100,000 deep", false, state_value("s", 100000), "tables.t[0].s[0][0][0][0]...",
         nullptr},
        {"types of a field the schema lacks, at the limit", false, state_types(limit), nullptr,
         "/types/t/gone"},
        {"types 100,000 deep", false, state_types(100000), "types.t.gone.a.a.a.a.a...", nullptr},
        {"a schema's comment at the limit", true, schema_comment(limit), nullptr, nullptr},
        {"a schema's comment past it", true, schema_comment(limit + 1),
         "tables[0].fields[0].comment.a.a.a...", nullptr},
        {"a schema 100,000 deep", true, arrays(100000, ""), "[0][0][0][0][0][0][0][0]...", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Daemon d(dir, k.schema ? k.text : store_schema, true);
        const std::string state = d.state_path();
        const std::string refusal = std::string(k.place ? k.place : "") +
                                    ": arrays and objects nested more than " + std::to_string(limit) +
                                    " deep";
        for (const char *recover : {"", "--recover"}) {
            SCOPED_TRACE(recover);
            std::vector<std::string> extra;
            if (*recover)
                extra.push_back(recover);
            unlink(state.c_str());
            unlink((state + ".bad").c_str());
            if (!k.schema)
                write_file(state, k.text);
            if (!k.place) {
                ASSERT_NO_FATAL_FAILURE(d.start(extra));
                if (k.kept) {
                    EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 4u);
                    Handle c(d.socket());
                    ASSERT_EQ(qx_set_uint(c.h, "t", 0, "kept", 5), QX_OK);
                }
                EXPECT_EQ(d.stop(), 0);
                if (k.kept) {
                    const json::json_pointer at(k.kept);
                    json doc = saved(state);
                    EXPECT_EQ(doc["tables"]["t"][0]["kept"], 5);
                    EXPECT_EQ(doc.value(at, json()), json::parse(k.text)[at]) << "kept and saved back whole";
                }
                EXPECT_FALSE(exists(state + ".bad"));
                continue;
            }
            if (k.schema || !*recover) {
                RunResult r = run_qxd(extra, state);
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(
                    r.err.find(k.schema ? "schema error: " + d.schema_path() + ": " + refusal : refusal),
                    std::string::npos)
                    << r.err.substr(0, 2000);
                if (!k.schema) {
                    EXPECT_EQ(read_file(state), k.text) << "untouched without --recover";
                }
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(d.start(extra));
            EXPECT_NE(
                d.log().find(refusal + "); kept as " + state + ".bad, starting from the schema's defaults"),
                std::string::npos)
                << d.log().substr(0, 2000);
            EXPECT_EQ(get_u32(d.socket(), "t", 0, "kept"), 0u);
            EXPECT_EQ(d.stop(), 0);
            EXPECT_EQ(read_file(state + ".bad"), k.text);
        }
    }
}

// The peak resident memory of qxd, in bytes, once it serves the socket with
// this state file (empty: none), under a sanitizer too: ASan's quarantine
// would otherwise hold every freed block.
long qxd_peak_rss(const TempDir &dir, const std::string &schema, const std::string &state)
{
    const char *old = std::getenv("ASAN_OPTIONS");
    const std::string saved_options = old ? old : "";
    setenv("ASAN_OPTIONS", (saved_options + ":quarantine_size_mb=0").c_str(), 1);
    ChildProcess qxd;
    std::string why = start_qxd(qxd, {qxd_path, dir.file("run/sock"), schema, state, {}}, dir.file("qxd.out"),
                                dir.file("qxd.err"));
    if (old)
        setenv("ASAN_OPTIONS", saved_options.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(why, "") << read_file(dir.file("qxd.err"));
    long kb = -1;
    std::istringstream status(read_file("/proc/" + std::to_string(qxd.pid()) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            kb = std::stol(line.substr(6));
    qxd.signal(SIGTERM);
    EXPECT_EQ(qxd.wait(), 0) << read_file(dir.file("qxd.err"));
    return kb * 1024;
}

// A state file is read a piece and a row at a time: a file of tens of
// megabytes, of values that are not kept, costs qxd a small part of its
// size. So does one without "types", which is read twice rather than held.
TEST_F(QxdStore, ALargeStateFileIsReadWithinAMemoryBound)
{
    // Not fewer under emulation: there the peak counts the emulator's own
    // memory too, which a file of a few megabytes would not outweigh.
    const uint32_t rows = 4096;
    const std::string pad(4000, 'x');
    write_file(dir.file("schema.json"), R"({"tables": [{"name": "big", "rows": )" + std::to_string(rows) +
                                            R"(, "fields": [{"name": "n", "type": "uint32"},
        {"name": "a", "type": "string", "max": 4096, "persist": false},
        {"name": "b", "type": "string", "max": 4096, "persist": false}]}]})");
    const long base = qxd_peak_rss(dir, dir.file("schema.json"), dir.file("none.json"));
    ASSERT_GT(base, 0);
    for (bool with_types : {true, false}) {
        SCOPED_TRACE(with_types ? "with types" : "without types");
        std::string text = R"({"qxd-state": 2,)";
        text += with_types ? R"( "types": {"big": {"n": "uint32"}},)" : "";
        text += "\n \"tables\": {\"big\": [\n";
        for (uint32_t r = 0; r < rows; ++r)
            text += (r ? ",\n  {\"n\": " : "  {\"n\": ") + std::to_string(r) + R"(, "a": ")" + pad +
                    R"(", "b": ")" + pad + "\"}";
        text += "\n]}}\n";
        write_file(dir.file("state.json"), text);
        const long peak = qxd_peak_rss(dir, dir.file("schema.json"), dir.file("state.json"));
        EXPECT_LT(peak - base, static_cast<long>(text.size() / 4))
            << "peak " << peak << " B against " << base << " B without a state file, for a file of "
            << text.size() << " B";
    }
}

} // namespace
