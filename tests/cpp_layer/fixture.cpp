// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

extern char **environ;

namespace cpplayer
{

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Daemon::start()
{
    std::vector<std::string> args;
    std::istringstream emulator(QX_TEST_EMULATOR);
    for (std::string w; emulator >> w;)
        args.push_back(w);
    for (const char *a : {QX_TEST_QXD, "--socket", socket_.c_str(), "--schema", QX_TEST_SCHEMA, "--quiet"})
        args.emplace_back(a);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    return qxtest::wait_until([&] {
        int fd = connect_to(socket_);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    });
}

void Daemon::stop(int sig)
{
    if (pid_ <= 0)
        return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace cpplayer
