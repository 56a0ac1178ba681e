// SPDX-License-Identifier: MIT
// One version, set in CMakeLists.txt, told the same way by the headers, the
// library at run time and the programs.
#include <string>

#include <gtest/gtest.h>

#include "qxd_harness.h"
#include "qxlib/qxapi.h"
#include "version.h"

namespace
{

TEST(Version, HeadersLibraryAndBuildAgree)
{
    // Joins the three header numbers into the dotted form in which the build passes its version.
    std::string from_headers = std::to_string(QX_VERSION_MAJOR) + "." + std::to_string(QX_VERSION_MINOR) +
                               "." + std::to_string(QX_VERSION_PATCH);
    EXPECT_EQ(from_headers, QX_TEST_PROJECT_VERSION);
    // Asks the library actually loaded, which can differ from the headers compiled against. STREQ
    // compares the characters, not the pointers.
    EXPECT_STREQ(qx_version(), QX_TEST_PROJECT_VERSION);
}

TEST(Version, ToolsNameTheLibraryOnlyWhenItIsAnother)
{
    // Both versions are parameters of version_text, so a mismatch can be tested without a second
    // library.
    struct Case {
        const char *built, *loaded, *text;
    } cases[] = {
        {"1.0.0", "1.0.0", "qxd 1.0.0\n"},
        {"1.0.0", "1.2.0", "qxd 1.0.0 (libqxlib 1.2.0)\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxtools::version_text("qxd", c.built, c.loaded), c.text) << c.built << " with " << c.loaded;
}

TEST(Version, QxdAndQxctlPrintTheirVersion)
{
    qxtest::TempDir dir;
    // Starts with a blank because the tool's name is put before it. It has no library part, so the
    // tools must also have loaded a library of their own version.
    const std::string expected = std::string(" ") + QX_TEST_PROJECT_VERSION + "\n";
    for (const char *tool : {qxtest::qxd_path, qxtest::qxctl_path}) {
        qxtest::RunResult r = qxtest::run_tool(dir, tool, {"--version"});
        // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, name + expected);
    }
}

} // namespace
