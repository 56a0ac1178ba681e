// SPDX-License-Identifier: MIT
// Client end of the daemon socket: one connected sequenced-packet socket
// per handle.
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxsocket.h"

int qx_client_socket_init(const char *name)
{
    struct sockaddr_un addr;
    int fd = qx_socket_open(name, &addr);
    if (fd < 0)
        return fd;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    perror("connect error for client socket");
    close(fd);
    return QX_SOCK_ERR_CONNECT;
}
