// SPDX-License-Identifier: MIT
#include "private_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxd
{

std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string private_dir_fault(const struct stat &st, const std::string &dir, const char *role,
                              const char *doing, const char *option)
{
    const std::string where = std::string("the ") + role + " " + dir;
    const std::string advice =
        std::string("; refusing to ") + doing + " there. Use a directory of your own (" + option + ")";
    if (S_ISLNK(st.st_mode))
        return where + " is a symbolic link; give a real directory";
    if (!S_ISDIR(st.st_mode))
        return where + " is not a directory";
    if (st.st_uid != geteuid())
        return where + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(geteuid()) + ")" + advice;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return where + " can be written by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
               mode + ")" + advice;
    }
    return "";
}

bool prepare_socket_dir(const std::string &socket_path, std::string &err)
{
    std::string dir = dir_of(socket_path);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            err = "cannot examine the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        // EEXIST: someone made it meanwhile; the checks below judge it.
        if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
            err = "cannot create the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            err = "cannot examine the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    err = private_dir_fault(st, dir, "socket directory", "create the socket", "--socket");
    return err.empty();
}

} // namespace qxd
