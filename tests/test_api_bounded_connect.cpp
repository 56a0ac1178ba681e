// SPDX-License-Identifier: MIT
// The connect of opening, bounded by the handle's time limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;

namespace
{

// A listener whose queue of connections is full and which never accepts:
// opening fails after the handle's limit, with the line of a failed connect.
TEST(BoundedConnect, AFullListenQueueEndsOpeningWithinTheLimit)
{
    TempDir dir;
    const std::string path = dir.file("sock");
    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un a = address_of(path);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        fillers.push_back(fd);
        ASSERT_LT(fillers.size(), 1000u);
    }
    const int fds = count_fds();
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.request_timeout_ms = 300;
    std::string err;
    auto t = Clock::now();
    void *h = open_telling(o, err);
    long took = ms_since(t);
    EXPECT_EQ(h, nullptr);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, QX_REQUEST_TIMEOUT_MS / 2);
    EXPECT_EQ(err, "connect error for client socket: " + std::string(strerror(ETIMEDOUT)) + "\n");
    EXPECT_TRUE(library_threads_gone());
    EXPECT_EQ(count_fds(), fds);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

} // namespace
