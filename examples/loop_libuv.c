/* SPDX-License-Identifier: MIT */
/*
 * A libuv program: reads a few fields of examples/schema.json with one
 * batch at start, then, on libuv's loop, subscribes to a table, sets a
 * field from a uv_timer_t and reads it back each time the daemon reports
 * the change. The handle's descriptor is watched by a uv_poll_t whose
 * callback calls qx_dispatch, where every completion and notification
 * runs; nothing on the loop waits for the daemon.   usage: loop_libuv [SOCKET]
 */
/* uv.h needs the POSIX types that strict C99 leaves out. */
#define _POSIX_C_SOURCE 200809L

#include <qxlib/qxapi.h>

#include <stdio.h>
#include <string.h>
#include <uv.h>

/* Each tick sets the next of these channels; done once the last one set is
 * read back after its change was reported. */
static const uint32_t channels[] = {149, 153, 157};
#define CHANNELS (sizeof channels / sizeof channels[0])

static void *qx;
static uv_poll_t watch;
static uv_timer_t tick_timer, give_up_timer;
static int failed;
static size_t ticks;

static qx_request subscribe_req, set_req, readback_req, unsubscribe_req;
static uint32_t set_value, readback_value;
static int set_busy, readback_busy, readback_again;

/* Stops every libuv handle, so that uv_run returns; the library's handle
 * goes after that, its descriptor no longer watched. Once only: the
 * completions that qx_destroy runs may fail too. */
static void stop(void)
{
    static int stopped;
    if (stopped)
        return;
    stopped = 1;
    uv_close((uv_handle_t *)&watch, NULL);
    uv_close((uv_handle_t *)&tick_timer, NULL);
    uv_close((uv_handle_t *)&give_up_timer, NULL);
}

static void fail(const char *what, qx_error e)
{
    fprintf(stderr, "%s: %s\n", what, qx_error_string(e));
    failed = 1;
    stop();
}

static void submit(qx_request *req, const char *what)
{
    if (qx_submit(qx, req) != QX_OK)
        fail(what, req->result);
}

static void unsubscribed(qx_request *req, void *up)
{
    (void)up;
    if (req->result != QX_OK)
        fail("unsubscribe", req->result);
    else
        stop();
}

static void read_back(void);

static void readback_done(qx_request *req, void *up)
{
    (void)up;
    readback_busy = 0;
    if (req->result != QX_OK) {
        fail("read back", req->result);
        return;
    }
    printf("wifi[1].channel is %u\n", (unsigned)readback_value);
    if (ticks == CHANNELS && readback_value == channels[CHANNELS - 1] && unsubscribe_req.done == NULL) {
        unsubscribe_req = (qx_request){.kind = QX_REQUEST_UNSUBSCRIBE, .table = "wifi", .done = unsubscribed};
        submit(&unsubscribe_req, "unsubscribe");
    } else if (readback_again) {
        read_back();
    }
}

static void read_back(void)
{
    if (readback_busy) {
        readback_again = 1; /* asked for again when the read out now ends */
        return;
    }
    readback_busy = 1;
    readback_again = 0;
    readback_req = (qx_request){.kind = QX_REQUEST_GET,
                                .type = QX_uint32_TYPE,
                                .table = "wifi",
                                .index = 1,
                                .field = "channel",
                                .buf = &readback_value,
                                .done = readback_done};
    submit(&readback_req, "read back");
}

static void on_change(const char *table, int index, const char *field, void *up)
{
    (void)up;
    printf("changed: %s[%d].%s\n", table, index, field);
    if (strcmp(table, "wifi") == 0 && index == 1 && strcmp(field, "channel") == 0)
        read_back();
}

static void on_loss(void *up)
{
    (void)up;
    fail("daemon", QX_SHUTDOWN);
}

static void plain_done(qx_request *req, void *up)
{
    if (req->result != QX_OK)
        fail((const char *)up, req->result);
}

static void set_done(qx_request *req, void *up)
{
    set_busy = 0;
    plain_done(req, up);
}

static void on_readable(uv_poll_t *w, int status, int events)
{
    (void)w;
    (void)events;
    if (status < 0) {
        fprintf(stderr, "watching the handle: %s\n", uv_strerror(status));
        failed = 1;
        stop();
        return;
    }
    qx_dispatch(qx);
}

static void on_tick(uv_timer_t *t)
{
    (void)t;
    if (ticks == CHANNELS || set_busy)
        return;
    set_busy = 1;
    set_value = channels[ticks++];
    set_req = (qx_request){.kind = QX_REQUEST_SET,
                           .type = QX_uint32_TYPE,
                           .table = "wifi",
                           .index = 1,
                           .field = "channel",
                           .value = &set_value,
                           .done = set_done,
                           .up = "set channel"};
    printf("setting wifi[1].channel to %u\n", (unsigned)set_value);
    submit(&set_req, "set channel");
}

/* Only a fault takes this long. */
static void on_give_up(uv_timer_t *t)
{
    (void)t;
    fprintf(stderr, "gave up: %u of %u channels set, the last not read back\n", (unsigned)ticks,
            (unsigned)CHANNELS);
    failed = 1;
    stop();
}

/* At start, before the loop runs: a few values in one round of messages. */
static int read_start_values(void)
{
    char hostname[33];
    uint32_t boot_count;
    qx_mac bssid;
    char log_level[16];
    qx_request r[] = {
        {.kind = QX_REQUEST_GET,
         .type = QX_asciistring_TYPE,
         .table = "system",
         .field = "hostname",
         .buf = hostname,
         .buflen = sizeof hostname},
        {.kind = QX_REQUEST_GET,
         .type = QX_uint32_TYPE,
         .table = "system",
         .field = "boot_count",
         .buf = &boot_count},
        {.kind = QX_REQUEST_GET,
         .type = QX_enum_TYPE,
         .table = "system",
         .field = "log_level",
         .buf = log_level,
         .buflen = sizeof log_level},
        {.kind = QX_REQUEST_GET,
         .type = QX_mac_TYPE,
         .table = "wifi",
         .index = 1,
         .field = "bssid",
         .buf = &bssid},
    };
    size_t i;
    if (qx_batch(qx, r, sizeof r / sizeof r[0]) != QX_OK) {
        for (i = 0; i < sizeof r / sizeof r[0]; ++i)
            if (r[i].result != QX_OK)
                fprintf(stderr, "%s.%s: %s\n", r[i].table, r[i].field, qx_error_string(r[i].result));
        return 0;
    }
    printf("hostname %s, boot %u, log level %s, wifi[1] bssid %02x:%02x:%02x:%02x:%02x:%02x\n", hostname,
           (unsigned)boot_count, log_level, bssid.mac[0], bssid.mac[1], bssid.mac[2], bssid.mac[3],
           bssid.mac[4], bssid.mac[5]);
    return 1;
}

int main(int argc, char **argv)
{
    uv_loop_t *loop = uv_default_loop();
    qx_options opts;

    qx_options_init(&opts);
    opts.loop = 1;
    opts.socket_path = argc > 1 ? argv[1] : NULL;
    qx = qx_open(&opts);
    if (qx == NULL) {
        fprintf(stderr, "cannot reach the daemon\n");
        return 1;
    }
    if (!read_start_values()) {
        qx_destroy(qx);
        return 1;
    }

    qx_subscribe_cb(qx, on_change, NULL);
    qx_error_cb(qx, on_loss, NULL);
    uv_poll_init(loop, &watch, qx_fd(qx));
    uv_poll_start(&watch, UV_READABLE, on_readable);
    uv_timer_init(loop, &tick_timer);
    uv_timer_start(&tick_timer, on_tick, 100, 100);
    uv_timer_init(loop, &give_up_timer);
    uv_timer_start(&give_up_timer, on_give_up, 60000, 0);

    subscribe_req =
        (qx_request){.kind = QX_REQUEST_SUBSCRIBE, .table = "wifi", .done = plain_done, .up = "subscribe"};
    submit(&subscribe_req, "subscribe");

    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    /* Whatever is still in flight ends here, its completion run by this call. */
    qx_destroy(qx);
    return failed;
}
