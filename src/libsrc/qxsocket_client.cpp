// SPDX-License-Identifier: MIT
// Client end of the daemon socket: one connected sequenced-packet socket
// per handle, its connect bounded in time, and optionally a check of the
// user who serves it.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlog.h"
#include "qxsocket.h"

namespace
{

void set_send_timeout(int fd, uint32_t ms)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A Unix-domain connect waits for room in the listener's queue for as long
// as the socket's send time-out, and with none set for ever: a daemon that
// stopped accepting would hold the caller without end. The time-out is set
// for the connect only; the requests' sends never block on it (they do not
// wait in the kernel at all). 0, or -1 with errno (ETIMEDOUT once the queue
// stayed full for the whole limit).
int connect_within(int fd, const struct sockaddr_un *addr, uint32_t timeout_ms)
{
    const uint32_t deadline = qx_nowms() + timeout_ms;
    int rc;
    for (;;) {
        int32_t left = static_cast<int32_t>(deadline - qx_nowms());
        if (timeout_ms != 0 && left <= 0) {
            errno = ETIMEDOUT;
            rc = -1;
            break;
        }
        if (timeout_ms != 0)
            set_send_timeout(fd, static_cast<uint32_t>(left));
        rc = connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof *addr);
        if (rc == 0 || errno != EINTR)
            break;
    }
    int err = errno;
    if (timeout_ms != 0)
        set_send_timeout(fd, 0);
    // The kernel's word for a queue still full when the time ran out.
    if (rc != 0 && timeout_ms != 0 && err == EAGAIN)
        err = ETIMEDOUT;
    errno = err;
    return rc;
}

// True when the peer of fd runs as uid; otherwise says why it is refused.
bool peer_is(int fd, uint32_t uid, const char *path)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        qx_log_perror("SO_PEERCRED of the daemon's socket");
        return false;
    }
    if (static_cast<uint32_t>(cred.uid) == uid)
        return true;
    qx_log(QX_LOG_ERR, "QXAPI - Refused the daemon at %s: it runs as uid %u, not %u", path,
           static_cast<unsigned>(cred.uid), static_cast<unsigned>(uid));
    return false;
}

} // namespace

bool qx_client_socket_path_fits(const char *name)
{
    if (!name)
        return true;
    size_t len = strlen(name);
    if (len < sizeof(sockaddr_un::sun_path))
        return true;
    qx_log(QX_LOG_ERR,
           "QXAPI - Refused the socket path %s: %zu bytes, longer than the %zu a socket address holds", name,
           len, sizeof(sockaddr_un::sun_path) - 1);
    return false;
}

int qx_client_socket_connect(const char *name, uint32_t timeout_ms, bool check_uid, uint32_t uid)
{
    // Cut to what the address holds, the name would reach another socket,
    // one that whoever may create the shorter path could serve.
    if (!qx_client_socket_path_fits(name)) {
        errno = ENAMETOOLONG;
        return QX_SOCK_ERR_CONNECT;
    }
    struct sockaddr_un addr;
    int fd = qx_socket_open(name, &addr);
    if (fd < 0)
        return fd;
    if (connect_within(fd, &addr, timeout_ms) != 0) {
        qx_log_perror("connect error for client socket");
        close(fd);
        return QX_SOCK_ERR_CONNECT;
    }
    if (check_uid && !peer_is(fd, uid, addr.sun_path)) {
        close(fd);
        return QX_SOCK_ERR_PEER;
    }
    return fd;
}

int qx_client_socket_init(const char *name)
{
    return qx_client_socket_connect(name, QX_REQUEST_TIMEOUT_MS, false, 0);
}
