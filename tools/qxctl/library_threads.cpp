// SPDX-License-Identifier: MIT
// Compiled in sanitizer builds only.
#include "library_threads.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qxctl
{

namespace
{

bool is_library_thread(const char *task)
{
    std::string path = std::string("/proc/self/task/") + task + "/comm";
    FILE *f = std::fopen(path.c_str(), "r");
    // A thread that left between the listing and the read has no name.
    if (f == nullptr)
        return false;
    char name[32] = "";
    bool named = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    name[std::strcspn(name, "\n")] = '\0';
    return named && (std::strcmp(name, "qx-engine") == 0 || std::strcmp(name, "qx-notify") == 0);
}

bool library_threads_left()
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return false;
    bool left = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && is_library_thread(e->d_name)) {
            left = true;
            break;
        }
    }
    closedir(d);
    return left;
}

} // namespace

void let_library_threads_end()
{
    for (int i = 0; i < 400 && library_threads_left(); ++i)
        usleep(5000);
}

} // namespace qxctl
