/* SPDX-License-Identifier: MIT */
// qxd's listening socket, made and removed only through the descriptor of
// its directory (see private_dir.h), so that a directory swapped under the
// running daemon never turns its work onto another file.
//
// The single-instance lock is the one the library's qx_server_socket_init
// takes, PATH.lock under flock, so that qxd and any daemon built on that
// call exclude each other; qxd takes it before it reads its state file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qxd
{

class Listener
{
  public:
    Listener() = default;
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    enum class Locked { yes, held_by_another, failed };
    // Takes dir_fd (the socket's directory, kept open for qxd's life) and
    // locks base + ".lock" in it; err says why not.
    Locked lock(int dir_fd, const std::string &base, std::string &err);

    // Removes a socket file left by an earlier daemon (the lock says that
    // none runs), binds base with the mode and, unless -1, the group, and
    // listens. false with err; a file that is not a socket is left alone.
    bool listen(mode_t mode, gid_t group, std::string &err);
    int fd() const { return fd_; }

    // Removes the socket file this listener made, if the name in its
    // directory still names it, and closes the socket.
    void remove_socket();

  private:
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    int fd_ = -1;
    std::string base_;
    bool bound_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace qxd
