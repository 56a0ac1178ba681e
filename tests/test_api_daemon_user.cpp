// SPDX-License-Identifier: MIT
// A handle opened with the daemon's user named refuses a daemon of any
// other user.
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qxlib/qxapi.h"
#include "test_api_support.h"
#include "testutil.h"

using namespace apitest;
using namespace qxtest;

namespace
{

// With the daemon's user named, a peer of another user is refused (no
// handle, a line that says why) and one of that user accepted, at opening
// and when reconnecting.
TEST(DaemonUser, RefusesAnyOtherPeer)
{
    TempDir dir;
    Restartable d(dir.file("sock"));
    d.start();
    const std::string path = dir.file("sock");
    const uint32_t me = static_cast<uint32_t>(getuid());
    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.check_daemon_uid = true;
    o.daemon_uid = me + 1;
    std::string err;
    void *h = open_telling(o, err);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "QXAPI - Refused the daemon at " + path + ": it runs as uid " + std::to_string(me) +
                       ", not " + std::to_string(me + 1) + "\n");
    EXPECT_TRUE(wait_until([&] { return d.open_count() == 0; }));

    o.daemon_uid = me;
    h = qx_open(&o);
    ASSERT_NE(h, nullptr);
    uint32_t v;
    EXPECT_EQ(qx_get_uint(h, "t", 0, "f", &v), QX_OK);
    qx_destroy(h);
    d.stop();
    EXPECT_TRUE(library_threads_gone());
}

// A daemon that runs as another user: a child process that has become
// "nobody" before it listens (the peer's credentials are the listener's).
TEST(DaemonUser, ADaemonOfAnotherUserIsTold)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    const uint32_t nobody = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("sock");
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const sockaddr_un a = address_of(path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here: the parent has threads.
        close(done[1]);
        close(ready[0]);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        char c = 1;
        if (setgid(nobody) != 0 || setuid(nobody) != 0 || fd < 0 ||
            bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            _exit(1);
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    qx_options o;
    qx_options_init(&o);
    o.socket_path = path.c_str();
    o.check_daemon_uid = true;
    o.daemon_uid = 0;
    std::string err;
    void *h = open_telling(o, err);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, "QXAPI - Refused the daemon at " + path + ": it runs as uid 65534, not 0\n");
    o.daemon_uid = nobody;
    h = qx_open(&o);
    EXPECT_NE(h, nullptr);
    qx_destroy(h);

    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(library_threads_gone());
}

} // namespace
