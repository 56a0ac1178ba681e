// SPDX-License-Identifier: MIT
// examples/mirror_libuv, the long-running daemon on libuv, across restarts
// of qxd with and without its state file: what it prints at each loss and
// return, and at its end every value it holds equals what qxctl reads.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "qxd_harness.h"
#include "testutil.h"

using namespace qxtest;

namespace
{

#ifdef QX_MIRROR_EXAMPLE
const char *const example_path = QX_MIRROR_EXAMPLE;
#else
const char *const example_path = nullptr;
#endif

// The value a "final" line gives for table[row].field, or "?" when none.
std::string final_value(const std::string &out, const std::string &name)
{
    const std::string key = "final " + name + " = ";
    size_t at = out.find(key);
    if (at == std::string::npos)
        return "?";
    at += key.size();
    return out.substr(at, out.find('\n', at) - at);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ExampleMirror : public ::testing::TestWithParam<bool>
{
};

TEST_P(ExampleMirror, SurvivesRestartsAndEndsEqualToTheDaemon)
{
    if (!example_path)
        GTEST_SKIP()
            << "libuv (libuv1-dev) is not installed for this target: examples/mirror_libuv was not built";
    const bool with_state = GetParam();
    TempDir dir;
    Daemon d(dir, read_file(QX_EXAMPLE_SCHEMA), with_state);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_EQ(run_qxctl(dir, d.socket(), {"set", "wifi", "0", "ssid", "before"}).status, 0);

    Process ex;
    const std::string out = dir.file("example.out");
    ASSERT_NO_FATAL_FAILURE(ex.start({example_path, d.socket(), "50", "3"}, out, dir.file("example.err")));
    auto seen = [&](const std::string &what, size_t times = 1) {
        return wait_until([&] { return count_of(read_file(out), what) >= times; }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(seen("mirror complete")) << read_file(out);
    ASSERT_TRUE(seen("changed wifi[0].ssid = before")) << read_file(out);
    ASSERT_TRUE(seen("sets done")) << read_file(out);
    ASSERT_TRUE(seen("changed system[0].boot_count = 3")) << read_file(out);

    // A restart: with the state file the values stay, without it they go
    // back to the schema's defaults; the mirror says which.
    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(seen("state lost")) << read_file(out);
    ASSERT_TRUE(seen("mirror stale")) << read_file(out);
    ASSERT_NO_FATAL_FAILURE(d.start());
    ASSERT_TRUE(seen("state back")) << read_file(out);
    ASSERT_TRUE(seen("mirror complete", 2)) << read_file(out);
    if (!with_state) {
        EXPECT_TRUE(seen("changed wifi[0].ssid = qx-net")) << read_file(out);
        EXPECT_TRUE(seen("changed system[0].boot_count = 0")) << read_file(out);
    }
    // A change after the return is followed as before.
    ASSERT_EQ(run_qxctl(dir, d.socket(), {"set", "wifi", "0", "channel", "11"}).status, 0);
    ASSERT_TRUE(seen("changed wifi[0].channel = 11")) << read_file(out);

    ex.signal(SIGTERM);
    ASSERT_EQ(ex.wait(), 0) << read_file(dir.file("example.err"));
    const std::string text = read_file(out);
    struct Field {
        const char *table, *row, *field;
    } fields[] = {{"wifi", "0", "ssid"},
                  {"wifi", "0", "channel"},
                  {"wifi", "1", "ssid"},
                  {"system", "0", "hostname"},
                  {"system", "0", "boot_count"}};
    for (const Field &f : fields) {
        RunResult r = run_qxctl(dir, d.socket(), {"get", f.table, f.row, f.field});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(final_value(text, std::string(f.table) + "[" + f.row + "]." + f.field), want)
            << f.table << "[" << f.row << "]." << f.field << "\n"
            << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Restarts, ExampleMirror, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "WithState" : "WithoutState";
                         });

} // namespace
