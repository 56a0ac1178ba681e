// SPDX-License-Identifier: MIT
// The process's log function: every message of the library goes to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "testutil.h"

using namespace qxtest;

namespace
{

// Every message goes to the log function, with its level and without its
// line end; the default writes the very same line to standard error.
TEST(LogFunction, ReceivesEveryMessageAndTheDefaultIsStderr)
{
    struct Log {
        std::vector<std::pair<int, std::string>> got;
        static void fn(int level, const char *m, void *up)
        {
            static_cast<Log *>(up)->got.emplace_back(level, m);
        }
    } log;
    TempDir dir;
    const std::string missing = dir.file("none");
    const std::string refused = "connect error for client socket: " + std::string(strerror(ENOENT));

    qx_set_log_function(Log::fn, &log);
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(qx_init_ex(missing.c_str()), nullptr);
        // The daemon side's messages too.
        int fd = qx_server_socket_init((dir.path() + "/no/such/dir").c_str());
        EXPECT_LT(fd, 0);
        err = cap.text();
    }
    qx_set_log_function(nullptr, nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_EQ(log.got[0], std::make_pair(QX_LOG_ERR, refused));
    EXPECT_EQ(log.got[1].first, QX_LOG_ERR);
    EXPECT_EQ(log.got[1].second.rfind("Failed to open lock file.: ", 0), 0u) << log.got[1].second;

    {
        StderrCapture cap;
        EXPECT_EQ(qx_init_ex(missing.c_str()), nullptr);
        err = cap.text();
    }
    EXPECT_EQ(err, refused + "\n");
}

} // namespace
