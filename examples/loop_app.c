/* SPDX-License-Identifier: MIT */
/* The program of the loop examples: see loop_app.h. */
#include "loop_app.h"

#include <qxlib/qxapi.h>

#include <stdio.h>
#include <string.h>

/* The timer sets these channels in turn; the program is done once the last
 * one is read back after its change was reported. */
static const uint32_t channels[] = {36, 40, 44};
#define CHANNELS (sizeof channels / sizeof channels[0])

static void *qx;
static void (*end_cb)(void);
/* Both only go from 0 to 1: ended keeps end_cb to a single call, and failed keeps the first
   failure from being forgotten. */
static int ended, failed;
/* Also the index of the next channel to set, from 0 up to CHANNELS. */
static size_t ticks; /* sets started */

/* One record per request that can be in flight; each is the library's
 * from qx_submit until its completion starts. */
static qx_request subscribe_req, set_req, readback_req, unsubscribe_req;
/* The requests hold pointers to these, so they must outlive the function that submits; a busy flag
   keeps each from being reused in flight. */
static uint32_t set_value, readback_value;
static int set_busy, readback_busy, readback_again;

/* A failure after the end is still recorded: end(0) and then end(1) leaves failed at 1 without a
   second end_cb. */
static void end(int bad)
{
    failed = failed || bad;
    if (!ended) {
        ended = 1;
        end_cb();
    }
}

static void fail(const char *what, qx_error e)
{
    fprintf(stderr, "%s: %s\n", what, qx_error_string(e));
    end(1);
}

/* A refused submit ends the program with the code found in the request's result. */
static void submit(qx_request *req, const char *what)
{
    if (qx_submit(qx, req) != QX_OK)
        fail(what, req->result);
}

/* The completion of the requests whose result is all that matters; up
 * names the request. */
static void checked(qx_request *req, void *up)
{
    if (req->result != QX_OK)
        fail((const char *)up, req->result);
}

/* checked goes first, so a failed unsubscribe has set failed before end_cb runs; end(0) then
   changes nothing. */
static void unsubscribed(qx_request *req, void *up)
{
    checked(req, up);
    end(0);
}

static void read_back(void);

static void readback_done(qx_request *req, void *up)
{
    (void)up;
    /* Cleared before anything else, since read_back below would otherwise only note the wish and
       start no request. */
    readback_busy = 0;
    if (req->result != QX_OK) {
        fail("read back", req->result);
        return;
    }
    printf("wifi[1].channel is %u\n", (unsigned)readback_value);
    /* The value alone is not enough: a 44 read while ticks is still 1 must not end the run. The
       done test works because the static record starts zeroed, so a non-NULL done means the
       unsubscribe was already submitted and its record may be in use. */
    if (ticks == CHANNELS && readback_value == channels[CHANNELS - 1] && unsubscribe_req.done == NULL) {
        unsubscribe_req = (qx_request){
            .kind = QX_REQUEST_UNSUBSCRIBE, .table = "wifi", .done = unsubscribed, .up = "unsubscribe"};
        submit(&unsubscribe_req, "unsubscribe");
    } else if (readback_again) {
        /* The value just read may be older than the change reported meanwhile, so one more read
           follows. Several changes during one read collapse into that single repeat. */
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

/* The report names the field but carries no value, which is why the channel has to be read back.
   Other fields of the table are only printed. */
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

/* The flag drops on failure too, but checked then ends the program and app_tick starts no more
   sets. */
static void set_done(qx_request *req, void *up)
{
    set_busy = 0;
    checked(req, up);
}

void app_tick(void)
{
    /* A tick that finds a set in flight is skipped, not queued; the same channel is tried on a
       later tick. */
    if (ended || ticks == CHANNELS || set_busy)
        return;
    set_busy = 1;
    /* The first call takes channels[0], 36, and leaves ticks at 1; the third takes 44 and leaves
       it at 3, which stops further sets. */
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

/* A few values in one round of messages, before the loop runs. */
static int read_start_values(void)
{
    char hostname[33];
    uint32_t mtu;
    float tx_power;
    char security[16];
    qx_mac bssid;
    /* Members left out are zero, so hostname is read from row 0. The text fields also give the
       size of their buffer. */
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
        {.kind = QX_REQUEST_GET,
         .type = QX_mac_TYPE,
         .table = "wifi",
         .index = 1,
         .field = "bssid",
         .buf = &bssid},
    };
    size_t i;
    /* The records and buffers are locals, which works because the batch is complete when this call
       returns. */
    if (qx_batch(qx, r, sizeof r / sizeof r[0]) != QX_OK) {
        /* Each request has its own result, so every field that failed is named, not just the
           first. */
        for (i = 0; i < sizeof r / sizeof r[0]; ++i)
            if (r[i].result != QX_OK)
                fprintf(stderr, "%s.%s: %s\n", r[i].table, r[i].field, qx_error_string(r[i].result));
        return 0;
    }
    printf("hostname %s, interfaces[1].mtu %u, wifi[1]: %.1f dBm, %s, bssid %02x:%02x:%02x:%02x:%02x:%02x\n",
           hostname, (unsigned)mtu, tx_power, security, bssid.mac[0], bssid.mac[1], bssid.mac[2],
           bssid.mac[3], bssid.mac[4], bssid.mac[5]);
    return 1;
}

void *app_start(const char *socket_path, void (*on_end)(void))
{
    qx_options opts;
    /* Fills in the defaults, so it has to come before the two members set here. */
    qx_options_init(&opts);
    opts.loop = true;
    opts.socket_path = socket_path;
    qx = qx_open(&opts);
    if (qx == NULL) {
        fprintf(stderr, "cannot reach the daemon\n");
        return NULL;
    }
    if (!read_start_values()) {
        /* The caller gets NULL and has no handle to close, so it is released here. */
        qx_destroy(qx);
        return NULL;
    }
    /* Must be set before the first submit, because a refused one calls it straight away. on_end
       can therefore run before this function returns, and the handle is still returned; callers
       check app_failed before starting their loop. */
    end_cb = on_end;
    /* Both take effect at once; the callbacks run inside qx_dispatch. */
    qx_subscribe_cb(qx, on_change, NULL);
    qx_error_cb(qx, on_loss, NULL);
    subscribe_req =
        (qx_request){.kind = QX_REQUEST_SUBSCRIBE, .table = "wifi", .done = checked, .up = "subscribe"};
    submit(&subscribe_req, "subscribe");
    return qx;
}

int app_failed(void)
{
    return failed;
}

void app_close(void)
{
    /* Completions run from here can still set failed, so callers take app_failed's answer first. */
    qx_destroy(qx);
}
