// SPDX-License-Identifier: MIT
// The first steps of both ends of the daemon socket: the socket and the
// address, cut the same way on both sides so that they agree on the file.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "qxapi_internal.h"
#include "qxlog.h"
#include "qxsocket.h"

int qx_socket_open(const char *name, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (!name)
        name = QX_DEFAULT_SOCKET_PATH;

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qx_log_perror("socket() error while creating notify socket");
        return QX_SOCK_ERR_SOCKET;
    }
    // A name of 108 bytes or more is cut to 107.
    snprintf(addr->sun_path, sizeof addr->sun_path, "%s", name);
    return fd;
}
