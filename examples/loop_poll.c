/* SPDX-License-Identifier: MIT */
/*
 * A single-threaded program with a plain poll() loop of its own: reads a
 * few fields of examples/schema.json with one batch at start, subscribes to
 * a table, sets a field from a timer and reads it back each time the
 * daemon reports the change. The loop never waits on the library: every
 * request inside it is submitted, and its completion runs from qx_dispatch
 * when the handle's descriptor is readable.   usage: loop_poll [SOCKET]
 */
#define _POSIX_C_SOURCE 200809L

#include <qxlib/qxapi.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define TICK_MS 100
/* Each tick sets the next of these channels; done once the last one set is
 * read back after its change was reported. */
static const uint32_t channels[] = {36, 40, 44};
#define CHANNELS (sizeof channels / sizeof channels[0])

/* Only a fault takes this long. */
#define GIVE_UP_MS 60000

static void *qx;
static int running = 1;
static int failed;
static size_t ticks; /* sets started */
static int set_busy;

/* One record per request kind that can be in flight; each is the library's
 * from qx_submit until its completion starts. */
static qx_request subscribe_req, set_req, readback_req, unsubscribe_req;
static uint32_t set_value, readback_value;
static int readback_busy, readback_again;

static void fail(const char *what, qx_error e)
{
    fprintf(stderr, "%s: %s\n", what, qx_error_string(e));
    failed = 1;
    running = 0;
}

static void submit(qx_request *req, const char *what)
{
    if (qx_submit(qx, req) != QX_OK)
        fail(what, req->result);
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void unsubscribed(qx_request *req, void *up)
{
    (void)up;
    if (req->result != QX_OK)
        fail("unsubscribe", req->result);
    running = 0;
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
        return;
    }
    /* A change reported while this read was out asks for another. */
    if (readback_again)
        read_back();
}

static void read_back(void)
{
    if (readback_busy) {
        readback_again = 1;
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

/* Runs inside qx_dispatch, on this thread, like every completion. */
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

static void set_done(qx_request *req, void *up)
{
    (void)up;
    set_busy = 0;
    if (req->result != QX_OK)
        fail("set channel", req->result);
}

static void subscribed(qx_request *req, void *up)
{
    (void)up;
    if (req->result != QX_OK)
        fail("subscribe", req->result);
}

/* The timer: the next channel, unless the previous set is still out. */
static void tick(void)
{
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
                           .done = set_done};
    printf("setting wifi[1].channel to %u\n", (unsigned)set_value);
    submit(&set_req, "set channel");
}

/* At start, before the loop runs: a few values in one round of messages. */
static int read_start_values(void)
{
    char hostname[33];
    uint32_t mtu;
    float tx_power;
    char security[16];
    qx_request r[] = {
        {.kind = QX_REQUEST_GET,
         .type = QX_asciistring_TYPE,
         .table = "system",
         .field = "hostname",
         .buf = hostname,
         .buflen = sizeof hostname},
        {.kind = QX_REQUEST_GET,
         .type = QX_uint32_TYPE,
         .table = "interfaces",
         .index = 1,
         .field = "mtu",
         .buf = &mtu},
        {.kind = QX_REQUEST_GET,
         .type = QX_float_TYPE,
         .table = "wifi",
         .index = 1,
         .field = "tx_power",
         .buf = &tx_power},
        {.kind = QX_REQUEST_GET,
         .type = QX_enum_TYPE,
         .table = "wifi",
         .index = 1,
         .field = "security",
         .buf = security,
         .buflen = sizeof security},
    };
    size_t i;
    if (qx_batch(qx, r, sizeof r / sizeof r[0]) != QX_OK) {
        for (i = 0; i < sizeof r / sizeof r[0]; ++i)
            if (r[i].result != QX_OK)
                fprintf(stderr, "%s.%s: %s\n", r[i].table, r[i].field, qx_error_string(r[i].result));
        return 0;
    }
    printf("hostname %s, interfaces[1].mtu %u, wifi[1] %.1f dBm, %s\n", hostname, (unsigned)mtu, tx_power,
           security);
    return 1;
}

int main(int argc, char **argv)
{
    qx_options opts;
    long long next_tick, give_up;
    struct pollfd pfd;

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
    subscribe_req = (qx_request){.kind = QX_REQUEST_SUBSCRIBE, .table = "wifi", .done = subscribed};
    submit(&subscribe_req, "subscribe");

    pfd.fd = qx_fd(qx);
    pfd.events = POLLIN;
    next_tick = now_ms() + TICK_MS;
    give_up = now_ms() + GIVE_UP_MS;
    while (running) {
        long long now = now_ms();
        int wait = next_tick > now ? (int)(next_tick - now) : 0;
        if (now >= give_up) {
            fprintf(stderr, "gave up: %u of %u channels set, the last not read back\n", (unsigned)ticks,
                    (unsigned)CHANNELS);
            failed = 1;
            break;
        }
        if (poll(&pfd, 1, wait) > 0 && (pfd.revents & POLLIN))
            qx_dispatch(qx);
        if (now_ms() >= next_tick) {
            tick();
            next_tick += TICK_MS;
        }
    }

    /* Whatever is still in flight ends here, its completion run by this call. */
    qx_destroy(qx);
    return failed;
}
