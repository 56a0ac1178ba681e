// SPDX-License-Identifier: MIT
#include "listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxd
{

namespace
{

// Connections not yet accepted, which all users share. Under a flood of
// connections (one user's churn) the queue stays full, and a newcomer
// waits for the whole queue ahead of it: the longer the queue, the longer
// the wait (75 ms at the system's 4096, 2 ms at 64, in the benchmark's
// churn rows). A short queue and a small accept budget per pass (server)
// keep every user's connect quick.
constexpr int kBacklog = 64;

std::string errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// bind() takes a path, not a directory descriptor: the name is bound
// relative to the directory, made the current one for that call only. qxd
// has no other thread yet, so nothing else sees the change.
int bind_in(int dir_fd, int fd, const std::string &base)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (base.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, base.c_str(), base.size() + 1);
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0)
        return -1;
    int r = fchdir(dir_fd);
    if (r == 0) {
        r = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        int saved = errno;
        if (fchdir(here) != 0 && r == 0) {
            saved = errno;
            r = -1;
        }
        errno = saved;
    }
    int saved = errno;
    close(here);
    errno = saved;
    return r;
}

} // namespace

Listener::~Listener()
{
    if (fd_ >= 0)
        close(fd_);
    // The lock ends with its descriptor.
    if (lock_fd_ >= 0)
        close(lock_fd_);
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

Listener::Locked Listener::lock(int dir_fd, const std::string &base, std::string &err)
{
    dir_fd_ = dir_fd;
    base_ = base;
    const std::string name = base + ".lock";
    lock_fd_ = openat(dir_fd_, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        err = errtext("cannot open the lock file " + name);
        return Locked::failed;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Locked::held_by_another;
        err = errtext("cannot lock " + name);
        return Locked::failed;
    }
    return Locked::yes;
}

bool Listener::listen(mode_t mode, gid_t group, std::string &err)
{
    struct stat st;
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = base_ + " is in the socket's place and is not a socket; remove it";
            return false;
        }
        if (unlinkat(dir_fd_, base_.c_str(), 0) != 0) {
            err = errtext("cannot remove the old socket " + base_);
            return false;
        }
    }
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        err = errtext("cannot create a socket");
        return false;
    }
    // Made with its mode at once: there is no moment in which the socket
    // takes connections that its mode would refuse.
    mode_t old = umask(~mode & 0777);
    int r = bind_in(dir_fd_, fd_, base_);
    int saved = errno;
    umask(old);
    errno = saved;
    if (r != 0) {
        err = errtext("cannot bind the socket");
        return false;
    }
    bound_ = true;
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errtext("cannot examine the socket");
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (group != static_cast<gid_t>(-1) &&
        fchownat(dir_fd_, base_.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errtext("cannot give the socket its group");
        return false;
    }
    if (::listen(fd_, kBacklog) != 0) {
        err = errtext("cannot listen on the socket");
        return false;
    }
    return true;
}

void Listener::remove_socket()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!bound_)
        return;
    bound_ = false;
    // The directory can only be written by root and qxd's user, so the name
    // found here is the one removed.
    struct stat st;
    if (fstatat(dir_fd_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
        unlinkat(dir_fd_, base_.c_str(), 0);
}

} // namespace qxd
