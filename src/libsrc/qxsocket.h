/* SPDX-License-Identifier: MIT */
/*
 * The socket set-ups' hidden parts: what the client and the server end
 * share, and the client's connect with a time limit and a check of the
 * daemon's user. Hidden, and not installed.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QXSOCKET_H
#define QXLIB_QXSOCKET_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/un.h>

#include "qxlib/qx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A sequenced-packet socket (close-on-exec) and in *addr the
 * address of name (null: QX_DEFAULT_SOCKET_PATH), cut to 107 bytes. The
 * socket, or QX_SOCK_ERR_SOCKET with its message printed. */
QX_HIDDEN int qx_socket_open(const char *name, struct sockaddr_un *addr);

/* In the client's list (qxapi_internal.h), after every exported number of
 * either list: the daemon answered, but as another user than the one asked
 * for (qx_client_socket_connect). */
#define QX_SOCK_ERR_PEER (-6)

/* qx_client_socket_init with the connect's wait bounded by
 * timeout_ms (0: without limit) and, with check_uid, the daemon's user
 * checked right after connecting: a peer whose user (SO_PEERCRED) is not
 * uid is refused with a message, QX_SOCK_ERR_PEER. */
QX_HIDDEN int qx_client_socket_connect(const char *name, uint32_t timeout_ms, bool check_uid, uint32_t uid);

/* True when name (null: the default) fits a socket address whole;
 * otherwise false, with a message that says so. */
QX_HIDDEN bool qx_client_socket_path_fits(const char *name);

#ifdef __cplusplus
}
#endif

#endif
