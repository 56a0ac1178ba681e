// SPDX-License-Identifier: MIT
#include "service.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace qxd
{

// Sends one datagram to the socket named in the environment and lifts the process's descriptor
// limit, two steps that share no state and give the caller no failure result.
void notify_service_manager(const char *state)
{
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (!where || (where[0] != '/' && where[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(where);
    // A name that exactly fills sun_path is refused too, so a null byte always follows the copied
    // name.
    if (len >= sizeof addr.sun_path) {
        warning("NOTIFY_SOCKET is longer than a socket address; the service manager is not told");
        return;
    }
    std::memcpy(addr.sun_path, where, len);
    if (where[0] == '@')
        addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Counts only the name's own bytes: in an abstract name trailing zeros are significant, so
    // sizeof addr would address a different socket.
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), addr_len) <
        0)
        warning("cannot tell the service manager %s: %s", state, std::strerror(errno));
    close(fd);
}

rlim_t raise_descriptor_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // lim changes only once the kernel accepts the new limit, so the return value is the one
        // in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    return lim.rlim_cur;
}

} // namespace qxd
