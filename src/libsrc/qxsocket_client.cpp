// SPDX-License-Identifier: MIT
// Client end of the daemon socket: one connected sequenced-packet socket
// per handle.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxapi_internal.h"

int qx_client_socket_init(const char *name)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!name)
        name = QX_DEFAULT_SOCKET_PATH;

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket() error while creating notify socket");
        return -1;
    }
    // A name of 108 bytes or more is cut to 107, the same way the server
    // cuts it, so both ends agree on the file.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name);

    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    perror("connect error for client socket");
    close(fd);
    return -3;
}
