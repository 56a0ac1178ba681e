// SPDX-License-Identifier: MIT
// The time limit a handle is opened with bounds its calls.
#include <gtest/gtest.h>

#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testdaemon.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;

namespace
{

// A 200 ms limit against a daemon that does not answer: the call ends
// after the limit and long before the default one.
TEST(TimeLimit, EndsTheCallAfterTheHandlesLimit)
{
    TempDir dir;
    TestDaemon d(dir.file("sock"));
    d.set_handler([](const Received &) { return Reply::never(); });
    qx_options o;
    qx_options_init(&o);
    o.socket_path = d.path().c_str();
    o.request_timeout_ms = 200;
    void *h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    uint32_t v;
    auto t = Clock::now();
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_TIMEOUT);
    long took = ms_since(t);
    EXPECT_GE(took, 199);
    EXPECT_LT(took, QX_REQUEST_TIMEOUT_MS / 2);
    qx_destroy(h);
}

} // namespace
