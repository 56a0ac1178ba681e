/* SPDX-License-Identifier: MIT */
/*
 * The program that loop_poll.c and loop_libuv.c run, apart from the loop
 * itself: it reads a few fields of examples/schema.json with one batch at
 * start, subscribes to table wifi, sets wifi[1].channel from the loop's
 * timer and reads it back each time the daemon reports the change. Every
 * request after the start is submitted, so nothing here waits for the
 * daemon; each completion and notification runs from qx_dispatch, on the
 * loop's thread.
 */
#ifndef LOOP_APP_H
#define LOOP_APP_H

/* Opens a handle in loop mode on socket_path (NULL: the default) and makes
 * the start: NULL when that failed (said on standard error). on_end runs
 * once, from a completion or callback, when the program is done, well or
 * not; the loop should stop then. */
void *app_start(const char *socket_path, void (*on_end)(void));

/* The loop's timer, every APP_TICK_MS: the next set, while any is left. */
#define APP_TICK_MS 100
void app_tick(void);

/* 0 when everything went as it should, after on_end. */
int app_failed(void);

/* Every request still in flight ends here, its completion run by qx_destroy. */
void app_close(void);

#endif
