// SPDX-License-Identifier: MIT
// The daemon's floor: a bare poll loop on a sequenced-packet socket that
// answers every packet with the same fixed bytes, a get answer. It does
// what qxd's loop must do at the least (poll, accept, receive, send) and
// nothing of what qxd adds (parsing, lookup, encoding, queueing), with the
// same read budget per connection and pass.
//
// usage: qxbench-responder SOCKET

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "brumoidefs.h"

namespace
{

constexpr int read_budget = 32;

std::vector<uint8_t> fixed_answer()
{
    static tolk_pdu p; // large; not on the stack
    p.req = TOLK_GET_RESP;
    std::snprintf(p.tblname, sizeof p.tblname, "bench");
    std::snprintf(p.fldname, sizeof p.fldname, "u");
    p.index = 1;
    p.correlator = 10;
    p.type = 1;
    p.value_len = 4;
    std::vector<uint8_t> out(TOLK_MAX_PACKET);
    int n = brumo_encode_pdu(out.data(), static_cast<uint32_t>(out.size()), &p);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The answer must not be lost: with a full socket, wait until it drains.
bool answer(int fd, const std::vector<uint8_t> &a)
{
    for (;;) {
        ssize_t n = send(fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qxbench-responder SOCKET\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::vector<uint8_t> reply = fixed_answer();

    int lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) {
        std::perror("qxbench-responder: listen");
        return 1;
    }

    std::vector<int> conns;
    std::vector<pollfd> pfds;
    std::vector<uint8_t> buf(TOLK_MAX_PACKET + 1);
    for (;;) {
        pfds.clear();
        pfds.push_back({lfd, POLLIN, 0});
        for (int c : conns)
            pfds.push_back({c, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("qxbench-responder: poll");
            return 1;
        }
        std::vector<int> gone;
        for (size_t i = 1; i < pfds.size(); ++i) {
            if (!pfds[i].revents)
                continue;
            int fd = pfds[i].fd;
            for (int n = 0; n < read_budget; ++n) {
                ssize_t len = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (len < 0 && errno == EINTR)
                    continue;
                if (len < 0 && errno == EAGAIN)
                    break;
                if (len <= 0 || !answer(fd, reply)) {
                    gone.push_back(fd);
                    break;
                }
            }
        }
        for (int fd : gone) {
            close(fd);
            for (size_t i = 0; i < conns.size(); ++i)
                if (conns[i] == fd) {
                    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
        }
        if (pfds[0].revents & POLLIN) {
            for (;;) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                conns.push_back(fd);
            }
        }
    }
}
