// SPDX-License-Identifier: MIT
#include "abuse.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qxtest
{

namespace
{

sockaddr_un address(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// In the child, between fork and the end: system calls only.
bool become(Abuser who, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return false;
    if (geteuid() != 0)
        return true;
    return setgroups(0, nullptr) == 0 && setresgid(who.gid, who.gid, who.gid) == 0 &&
           setresuid(who.uid, who.uid, who.uid) == 0;
}

void kill_and_reap(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::string Churners::start(const std::string &socket, int n, Abuser who)
{
    const sockaddr_un a = address(socket);
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid < 0)
            return std::string("fork: ") + std::strerror(errno);
        if (pid == 0) {
            if (!become(who, parent))
                _exit(1);
            for (;;) {
                int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    _exit(2);
                (void)!connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
                close(fd);
            }
        }
        pids_.push_back(pid);
    }
    return "";
}

void Churners::stop()
{
    for (pid_t pid : pids_)
        kill_and_reap(pid);
    pids_.clear();
}

std::string DeafConnections::start(const std::string &socket, int conns,
                                   const std::vector<std::vector<uint8_t>> &packets, Abuser who)
{
    const sockaddr_un a = address(socket);
    const pid_t parent = getpid();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid_ == 0) {
        close(report[0]);
        long counts[2] = {0, 0}; // connections, packets sent
        if (become(who, parent)) {
            for (int i = 0; i < conns; ++i) {
                int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
                    break;
                ++counts[0];
                for (const std::vector<uint8_t> &p : packets)
                    if (send(fd, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(p.size()))
                        ++counts[1];
            }
        }
        (void)!write(report[1], counts, sizeof counts);
        for (;;)
            pause();
    }
    close(report[1]);
    long counts[2] = {0, 0};
    ssize_t got = read(report[0], counts, sizeof counts);
    close(report[0]);
    connected_ = static_cast<int>(counts[0]);
    sent_ = counts[1];
    if (got != sizeof counts)
        return "the connecting process ended before it reported";
    if (connected_ < conns)
        return std::to_string(connected_) + " of " + std::to_string(conns) + " connections made";
    return "";
}

void DeafConnections::stop()
{
    if (pid_ > 0)
        kill_and_reap(pid_);
    pid_ = -1;
}

long resident_bytes(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

long peak_resident_bytes(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6) * 1024;
    return 0;
}

} // namespace qxtest
