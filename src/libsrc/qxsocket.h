/* SPDX-License-Identifier: MIT */
/*
 * What the client and the server end of the daemon socket share. Not
 * exported, and not installed: reached only by the two socket sources.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXSOCKET_H
#define QXLIB_QXSOCKET_H

#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hidden. A sequenced-packet socket (close-on-exec) and in *addr the
 * address of name (null: QX_DEFAULT_SOCKET_PATH), cut to 107 bytes. The
 * socket, or QX_SOCK_ERR_SOCKET with its message printed. */
int qx_socket_open(const char *name, struct sockaddr_un *addr);

#ifdef __cplusplus
}
#endif

#endif
