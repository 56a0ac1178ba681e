// SPDX-License-Identifier: MIT
#include "procs.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

long rss_bytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace qxbench
