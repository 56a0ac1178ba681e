/* SPDX-License-Identifier: MIT */
/*
 * The program of loop_app.h on a plain poll() loop of its own: one thread
 * that waits only in poll, on the handle's descriptor and the timer's
 * deadline, and runs the library's completions and notifications with
 * qx_dispatch whenever the descriptor is readable.   usage: loop_poll [SOCKET]
 */
#define _POSIX_C_SOURCE 200809L

#include "loop_app.h"

#include <qxlib/qxapi.h>

#include <poll.h>
#include <stdio.h>
#include <time.h>

/* Only a fault takes this long. */
#define GIVE_UP_MS 60000

static int running = 1;

static void on_end(void)
{
    running = 0;
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char **argv)
{
    long long next_tick, give_up;
    struct pollfd pfd;
    int failed;
    void *qx = app_start(argc > 1 ? argv[1] : NULL, on_end);
    if (qx == NULL)
        return 1;

    pfd.fd = qx_fd(qx);
    pfd.events = POLLIN;
    next_tick = now_ms() + APP_TICK_MS;
    give_up = now_ms() + GIVE_UP_MS;
    while (running) {
        long long now = now_ms();
        if (now >= give_up) {
            fprintf(stderr, "gave up waiting\n");
            break;
        }
        if (poll(&pfd, 1, next_tick > now ? (int)(next_tick - now) : 0) > 0 && (pfd.revents & POLLIN))
            qx_dispatch(qx);
        if (now_ms() >= next_tick) {
            app_tick();
            next_tick += APP_TICK_MS;
        }
    }
    failed = running || app_failed();
    app_close();
    return failed;
}
