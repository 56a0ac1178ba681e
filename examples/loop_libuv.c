/* SPDX-License-Identifier: MIT */
/*
 * The program of loop_app.h on libuv's loop: a uv_poll_t watches the
 * handle's descriptor and calls qx_dispatch, where every completion and
 * notification runs; a uv_timer_t drives the sets. Nothing on the loop
 * waits for the daemon.   usage: loop_libuv [SOCKET]
 */
/* uv.h needs the POSIX types that strict C99 leaves out. */
#define _POSIX_C_SOURCE 200809L

#include "loop_app.h"

#include <qxlib/qxapi.h>

#include <stdio.h>
#include <uv.h>

static uv_poll_t watch;
static uv_timer_t tick_timer, give_up_timer;
static int watching, gave_up;

/* Closes every libuv handle, so that uv_run returns; the library's handle
 * goes after that, its descriptor no longer watched. */
static void on_end(void)
{
    if (!watching)
        return; /* ended during the start: the loop never runs */
    watching = 0;
    uv_close((uv_handle_t *)&watch, NULL);
    uv_close((uv_handle_t *)&tick_timer, NULL);
    uv_close((uv_handle_t *)&give_up_timer, NULL);
}

static void on_readable(uv_poll_t *w, int status, int events)
{
    void *qx = w->data;
    (void)events;
    if (status < 0) {
        fprintf(stderr, "watching the handle: %s\n", uv_strerror(status));
        gave_up = 1;
        on_end();
        return;
    }
    qx_dispatch(qx);
}

static void on_tick(uv_timer_t *t)
{
    (void)t;
    app_tick();
}

/* Only a fault takes this long. */
static void on_give_up(uv_timer_t *t)
{
    (void)t;
    fprintf(stderr, "gave up waiting\n");
    gave_up = 1;
    on_end();
}

int main(int argc, char **argv)
{
    uv_loop_t *loop = uv_default_loop();
    int failed;
    void *qx = app_start(argc > 1 ? argv[1] : NULL, on_end);
    if (qx == NULL)
        return 1;

    if (!app_failed()) {
        uv_poll_init(loop, &watch, qx_fd(qx));
        watch.data = qx;
        uv_poll_start(&watch, UV_READABLE, on_readable);
        uv_timer_init(loop, &tick_timer);
        uv_timer_start(&tick_timer, on_tick, APP_TICK_MS, APP_TICK_MS);
        uv_timer_init(loop, &give_up_timer);
        uv_timer_start(&give_up_timer, on_give_up, 60000, 0);
        watching = 1;
        uv_run(loop, UV_RUN_DEFAULT);
    }
    uv_loop_close(loop);
    failed = gave_up || app_failed();
    app_close();
    return failed;
}
