// SPDX-License-Identifier: MIT
// The daemon's listening socket, guarded by a lock file so that a second
// daemon on the same path neither starts nor removes the running one's
// socket file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlog.h"
#include "qxsocket.h"

namespace
{

// Long enough for any bound path (107 bytes) and ".lock".
constexpr size_t kLockNameSize = 124;
constexpr mode_t kLockFileMode = 0600;
// Owner and group may connect.
constexpr mode_t kSocketMode = 0660;
constexpr int kListenBacklog = 5;

// Closes fd without letting close() overwrite the errno that the caller is
// about to report.
void close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

} // namespace

int qx_server_socket_init(const char *name)
{
    struct sockaddr_un addr;
    int fd = qx_socket_open(name, &addr);
    if (fd < 0)
        return fd;

    // The lock is named after the path as it will be bound (cut to 107
    // bytes), not after the name as given: two names that differ only past
    // byte 107 bind the same socket and must contend for the same lock.
    char lockname[kLockNameSize];
    snprintf(lockname, sizeof lockname, "%s.lock", addr.sun_path);

    // Never closed on success: the lock lives as long as the process.
    int lockfd = open(lockname, O_RDONLY | O_CREAT, kLockFileMode);
    if (lockfd < 0) {
        close_keep_errno(fd);
        qx_log_perror("Failed to open lock file.");
        return QX_SOCK_ERR_LOCK_FILE;
    }
    if (flock(lockfd, LOCK_EX | LOCK_NB) != 0) {
        qx_log_perror("Server already running. (Failed lock)");
        close(fd);
        close(lockfd);
        return QX_SOCK_ERR_LOCK_HELD;
    }

    // Only the lock holder gets here, so this removes a socket file left by
    // a server that has gone, never a running server's.
    unlink(addr.sun_path);

    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        qx_log_perror("bind() error for notify socket");
        close(lockfd);
        close(fd);
        return QX_SOCK_ERR_BIND;
    }
    if (chmod(addr.sun_path, kSocketMode) != 0)
        qx_log_errno(QX_LOG_WARNING, "chmod failed - continuing", errno);
    if (listen(fd, kListenBacklog) != 0) {
        qx_log_perror("listen() error for notify socket");
        close(lockfd);
        close(fd);
        return QX_SOCK_ERR_LISTEN;
    }
    return fd;
}
