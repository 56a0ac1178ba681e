// SPDX-License-Identifier: MIT
#include "sockdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxd
{

// Derives the directory from the socket path, creates it if nothing is there, then puts it, new or
// old, through the same checks of kind, owner and mode, stopping at the first failure with its
// reason in err.
bool prepare_socket_dir(const std::string &socket_path, std::string &err)
{
    auto slash = socket_path.rfind('/');
    // "qxd.sock" gives ".", "/qxd.sock" gives "/", and "/run/qxd/qxd.sock" gives "/run/qxd".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socket_path.substr(0, slash);

    struct stat st;
    // lstat describes a link itself; stat would follow it, and the link check below could never
    // match.
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            err = "cannot examine the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        // EEXIST: someone made it meanwhile; the checks below judge it.
        if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
            // mkdir makes only the last component, so a missing parent ends here.
            err = "cannot create the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        // The first lstat left st unfilled, and the checks below need the entry as it now stands.
        if (lstat(dir.c_str(), &st) != 0) {
            err = "cannot examine the socket directory " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        err = "the socket directory " + dir + " is a symbolic link; give a real directory";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = "the socket directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        err = "the socket directory " + dir + " belongs to uid " + std::to_string(st.st_uid) +
              ", not to this user (uid " + std::to_string(geteuid()) +
              "); refusing to create the socket there. Use a directory of your own (--socket)";
        return false;
    }
    // Mode 0755 passes; 0775 fails on the group bit, and 1777 fails despite its sticky bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = "the socket directory " + dir + " can be written by " +
              ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " + mode +
              "); refusing to create the socket there. Use a directory of your own (--socket)";
        return false;
    }
    return true;
}

} // namespace qxd
