// SPDX-License-Identifier: MIT
#include "procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qxbench
{

namespace
{

// Directories of earlier runs that were killed before they could remove
// their own: each holds the pid of the run that made it.
void remove_stale_dirs()
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("qxbench.", 0) != 0)
            continue;
        std::ifstream in(e.path() / "pid");
        long pid = 0;
        bool dead;
        if (in >> pid && pid > 0) {
            dead = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        } else {
            // No pid yet: a run that is just starting, unless it is old.
            auto age = std::filesystem::file_time_type::clock::now() -
                       std::filesystem::last_write_time(e.path(), ec);
            dead = !ec && age > std::chrono::minutes(10);
        }
        if (dead)
            std::filesystem::remove_all(e.path(), ec);
    }
}

} // namespace

WorkDir::WorkDir()
{
    remove_stale_dirs();
    char tmpl[] = "/tmp/qxbench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    path_ = tmpl;
    std::ofstream(file("pid")) << getpid() << "\n";
}

WorkDir::~WorkDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace
{

int connect_any(const std::string &path, int type)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int connect_seqpacket(const std::string &path)
{
    return connect_any(path, SOCK_SEQPACKET);
}

bool Child::start(const std::vector<std::string> &argv, const std::string &log,
                  const std::string &socket_path, bool stream)
{
    log_ = log;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        std::perror("fork");
        return false;
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connect_any(socket_path, stream ? SOCK_STREAM : SOCK_SEQPACKET);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    std::fprintf(stderr, "%s did not come up on %s:\n%s\n", argv[0].c_str(), socket_path.c_str(),
                 text.str().c_str());
    stop();
    return false;
}

void Child::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

int count_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

int count_threads()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

long rss_bytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

bool on_path(const std::string &prog)
{
    const char *p = std::getenv("PATH");
    std::stringstream ss(p ? p : "");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0)
            return true;
    return false;
}

} // namespace qxbench
