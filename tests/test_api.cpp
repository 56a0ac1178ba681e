// SPDX-License-Identifier: MIT
// The handle: opening and its clean-up paths, closing, bad handles, the
// error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "testutil.h"

using namespace qxtest;

TEST(ApiHandle, ErrorTexts)
{
    const std::pair<qx_error, const char *> texts[] = {
        {QX_OK, "No error"},
        {QX_TIMEOUT, "Timeout"},
        {QX_SHUTDOWN, "Shutdown"},
        {QX_NOSUCH_ITEM, "Item not found"},
        {QX_TOO_LONG, "Value too long"},
        {QX_INVALID_INPUT, "Invalid input"},
        {QX_WRONG_TYPE, "Incorrect type"},
        {QX_ENCODING, "Incompatible value encoding"},
        {QX_ERROR, "Error"},
        {QX_UNKNOWN_ERROR, "Unknown Error"},
        {QX_QUEUE_FULL, "Send queue full"},
    };
    for (auto &t : texts)
        EXPECT_STREQ(qx_error_string(t.first), t.second) << t.first;
}

TEST(ApiHandle, ErrorTextOfAnUnknownValue)
{
#ifdef NDEBUG
    EXPECT_STREQ(qx_error_string(static_cast<qx_error>(QX_QUEUE_FULL + 1)), "Unknown Error");
#else
    // "fast" (fork) style: the re-exec of the "threadsafe" style fails
    // under user-mode emulation, and no thread runs here.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(qx_error_string(static_cast<qx_error>(QX_QUEUE_FULL + 1)),
                 "\"Unhandled qx_error.\" == NULL");
    EXPECT_DEATH(qx_error_string(static_cast<qx_error>(-1)), "qx_error_string");
#endif
}

TEST(ApiHandle, NoDaemonLeavesNothingBehind)
{
    TempDir dir;
    StderrCapture err;
    int fds = count_fds();
    EXPECT_EQ(qx_init_ex(dir.file("nobody").c_str()), nullptr);
    EXPECT_NE(err.text().find("connect error for client socket"), std::string::npos);
    EXPECT_EQ(count_fds(), fds);
    EXPECT_EQ(count_library_threads(), 0);
}

// A path the address cannot hold whole is refused, never cut: cut, it
// would reach the socket at its first 107 bytes, which a listener holds
// here, as a user who may create that path could.
TEST(ApiHandle, SocketPathsLongerThanTheAddressAreRefusedNotCut)
{
    TempDir dir;
    const std::string cut = socket_path_of_length(dir, kMaxSocketPath);
    int lfd = qx_server_socket_init(cut.c_str());
    ASSERT_GE(lfd, 0);
    const struct {
        std::size_t length;
        bool opens;
    } rows[] = {{kMaxSocketPath, true}, {kMaxSocketPath + 1, false}, {131, false}, {4096, false}};
    for (const auto &r : rows) {
        const std::string path = socket_path_of_length(dir, r.length);
        qx_options o;
        qx_options_init(&o);
        o.socket_path = path.c_str();
        for (bool with_options : {false, true}) {
            SCOPED_TRACE(std::to_string(r.length) + (with_options ? " qx_open" : " qx_init_ex"));
            // The handle of the row before lets its descriptors go last.
            ASSERT_TRUE(library_threads_gone());
            int fds = count_fds();
            std::string text;
            void *h;
            {
                StderrCapture err;
                h = with_options ? qx_open(&o) : qx_init_ex(path.c_str());
                text = err.text();
            }
            EXPECT_EQ(h != nullptr, r.opens) << text;
            if (h) {
                qx_destroy(h);
                int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                EXPECT_GE(conn, 0);
                close(conn);
                continue;
            }
            EXPECT_EQ(text, "QXAPI - Refused the socket path " + path + ": " + std::to_string(r.length) +
                                " bytes, longer than the 107 a socket address holds\n");
            // Nothing reached the listener at the shorter path.
            pollfd p = {lfd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0);
            EXPECT_EQ(count_fds(), fds);
        }
    }
    close(lfd);
}

// The lowest descriptor numbers that are free; with RLIMIT_NOFILE set to
// one past the n-th, exactly n more descriptors can be opened.
static rlim_t limit_for_free_fds(int n)
{
    for (int fd = 0;; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && --n == 0)
            return rlim_t(fd) + 1;
}

// The dispatcher's queue, then the engine's queue, cannot be created: the
// connected socket and everything else acquired so far are released.
TEST(ApiHandle, FailedStartReleasesEverything)
{
    TempDir dir;
    std::string path = dir.file("sock");
    // A listener that never accepts: connect still succeeds, and no daemon
    // thread competes for the few descriptors left.
    int lfd = qx_server_socket_init(path.c_str());
    ASSERT_GE(lfd, 0);
    struct Row {
        int free_fds;
        const char *message;
    } rows[] = {
        {1, "socketpair creation failed"}, // only the client socket fits
        {3, "pipe2 failure"},              // the dispatcher's pair fits, the engine's does not
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        int fds = count_fds();
        std::string text;
        {
            StderrCapture err;
            rlimit saved;
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
            rlimit low = saved;
            low.rlim_cur = limit_for_free_fds(r.free_fds);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            void *h = qx_init_ex(path.c_str());
            setrlimit(RLIMIT_NOFILE, &saved);
            EXPECT_EQ(h, nullptr);
            if (h)
                qx_destroy(h);
            text = err.text();
        }
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        EXPECT_EQ(count_fds(), fds);
        EXPECT_EQ(count_library_threads(), 0);
    }
    close(lfd);
}

TEST(ApiHandle, DestroyIgnoresWhatIsNotALiveHandle)
{
    qx_destroy(nullptr);
    uint32_t words[16] = {0x12345678};
    qx_destroy(words);
    EXPECT_EQ(words[0], 0x12345678u);
    words[0] = 0x5E1B7A41; // a destroyed handle's marker
    qx_destroy(words);
    EXPECT_EQ(words[0], 0x5E1B7A41u);
}
