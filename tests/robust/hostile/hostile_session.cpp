// SPDX-License-Identifier: MIT
// A session from start to end: the handle and its connection, the client
// threads against the script, the wind-down that lets every call return,
// the daemon's departure, then the checks.
#include "hostile_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "checks.h"
#include "client_driver.h"
#include "hostile_daemon.h"
#include "input.h"
#include "session_state.h"
#include "testutil.h"

namespace qxhostile
{

namespace
{

using namespace std::chrono_literals;

constexpr int kClients = 3;
constexpr int kMaxSteps = 400;

uint32_t hash(const uint8_t *d, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ d[i]) * 16777619u;
    return h;
}

// A handle on the hostile daemon's socket, its connection accepted and
// both callbacks set; false (with the violation) when there is none.
bool open_handle(Session &s)
{
    int lfd;
    const std::string &path = listen_path(&lfd);
    s.h = qx_init_ex(path.c_str());
    if (!s.h) {
        s.fail("qx_init_ex failed");
        return false;
    }
    s.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s.fd < 0) {
        s.fail("accept failed");
        qx_destroy(s.h);
        return false;
    }
    qx_error_cb(s.h, err_cb, &s);
    if (qx_subscribe_cb(s.h, ntf_cb, &s) != QX_OK)
        s.fail("qx_subscribe_cb failed");
    return true;
}

void run_script(Session &s, Input &in)
{
    for (int i = 0; i < kMaxSteps && !in.empty(); ++i) {
        step(s, in);
        std::lock_guard<std::mutex> g(s.mu);
        watchdog(s);
        if (s.ended)
            break;
    }
}

// Every request is answered as a success from now on; then a request of
// our own passes behind every packet sent, and a callback change behind
// every notification queued.
void wind_down(Session &s, Input &in, std::vector<std::thread> &clients)
{
    s.stop = true;
    serve_until(s, in, [&] { return s.clients_done.load() == kClients; });
    for (auto &t : clients)
        t.join();
    CallRec *barrier = new_call(s, LOCK, "barrier", 0, 0);
    std::thread bt([&] { perform(s, barrier); });
    serve_until(s, in, [&] { return barrier->done; });
    bt.join();
    if (qx_subscribe_cb(s.h, ntf_cb, &s) != QX_OK)
        s.fail("qx_subscribe_cb failed at the end");
    qxtest::wait_until([&] { return s.inside.load() == 0; }, 20s);
}

// The daemon goes: the engine stops and says so once.
void leave(Session &s)
{
    shutdown(s.fd, SHUT_RDWR);
    qxtest::wait_until([&] { return s.errcb.load() != 0; }, 20s);
    qx_destroy(s.h);
    // Only this session's handle had threads of the library.
    if (!qxtest::library_threads_gone())
        s.fail("threads left after qx_destroy: " + std::to_string(qxtest::count_library_threads()));
    if (s.errcb.load() != 1)
        s.fail("error callback ran " + std::to_string(s.errcb.load()) + " times");
    close(s.fd);
}

} // namespace

Outcome run_session(const uint8_t *data, size_t size)
{
    Session s;
    s.seed = hash(data, size);
    if (!open_handle(s))
        return s.out;

    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(run_client, std::ref(s), i);
    Input in(data, size);
    run_script(s, in);
    wind_down(s, in, clients);
    leave(s);

    std::lock_guard<std::mutex> g(s.mu);
    s.out.calls = int(s.calls.size());
    check_calls(s);
    check_notifications(s);
    return s.out;
}

} // namespace qxhostile
