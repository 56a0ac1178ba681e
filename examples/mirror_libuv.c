/* SPDX-License-Identifier: MIT */
/*
 * A long-running daemon on libuv that keeps fields of two tables of the
 * example schema current with a mirror, on a handle in loop mode that
 * reconnects: the library re-reads what a loss, a restart of qxd (with or
 * without its state file) or a lost notification may have changed, and
 * this program only prints what it sees. A timer sets a mirrored field
 * (system.boot_count to 1, 2, ...) SETS times, one set every SET_EVERY_MS
 * (default 1000, without end). On SIGTERM or SIGINT it prints every value
 * it holds and ends.
 *
 *   mirror_libuv [SOCKET [SET_EVERY_MS [SETS]]]
 *
 * Output, one line each: "state lost|back", "mirror filling|complete|stale",
 * "changed TABLE[ROW].FIELD = VALUE" (or "... failed: TEXT"), and at the
 * end "final TABLE[ROW].FIELD = VALUE".
 */
/* uv.h needs the POSIX types that strict C99 leaves out. */
#define _POSIX_C_SOURCE 200809L

#include <qxlib/qxapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* One mirrored field and its storage. */
struct kept {
    const char *table;
    unsigned int row;
    const char *field;
    qx_types type;
    union {
        char text[64];
        uint32_t number;
    } v;
    qx_mirror_item *item;
};

static struct kept kept[] = {
    {"wifi", 0, "ssid", QX_string_TYPE, {{0}}, NULL},
    {"wifi", 0, "channel", QX_uint32_TYPE, {{0}}, NULL},
    {"wifi", 1, "ssid", QX_string_TYPE, {{0}}, NULL},
    {"system", 0, "hostname", QX_asciistring_TYPE, {{0}}, NULL},
    {"system", 0, "boot_count", QX_uint32_TYPE, {{0}}, NULL},
};
#define NKEPT (sizeof kept / sizeof kept[0])

static uv_poll_t watch;
static uv_timer_t set_timer;
static uv_signal_t sigterm, sigint;
static qx_mirror *mirror;

/* The timer's set: submitted, so that the loop never waits for it. */
static qx_request set_req;
static uint32_t set_value, sets_done, sets_wanted;
static int set_in_flight;

static void print_value(const char *what, const struct kept *k, const void *v)
{
    if (k->type == QX_uint32_TYPE) {
        uint32_t n;
        memcpy(&n, v, sizeof n);
        printf("%s %s[%u].%s = %u\n", what, k->table, k->row, k->field, (unsigned)n);
    } else {
        printf("%s %s[%u].%s = %.*s\n", what, k->table, k->row, k->field, (int)sizeof k->v.text,
               (const char *)v);
    }
    fflush(stdout);
}

/* Inside qx_dispatch, like every callback of a loop-mode handle: the
 * storage is written only there, so this thread may read it directly. */
static void on_changed(qx_mirror *m, qx_mirror_item *item, qx_error result, void *up)
{
    const struct kept *k = up;
    (void)m;
    (void)item;
    if (result == QX_OK)
        print_value("changed", k, &k->v);
    else
        printf("changed %s[%u].%s failed: %s\n", k->table, k->row, k->field, qx_error_string(result));
    fflush(stdout);
}

static void on_mirror_state(qx_mirror *m, qx_mirror_state state, void *up)
{
    static const char *const names[] = {"filling", "complete", "stale"};
    (void)m;
    (void)up;
    printf("mirror %s\n", names[state]);
    fflush(stdout);
}

static void on_state(const qx_state_report *r, void *up)
{
    (void)up;
    printf("state %s\n", r->state == QX_STATE_LOST ? "lost" : "back");
    fflush(stdout);
}

static void on_set_done(qx_request *req, void *up)
{
    (void)up;
    set_in_flight = 0;
    if (req->result == QX_OK && ++sets_done == sets_wanted) {
        printf("sets done\n");
        fflush(stdout);
    } else if (req->result != QX_OK && req->result != QX_SHUTDOWN) {
        fprintf(stderr, "set: %s\n", qx_error_string(req->result));
    }
}

static void on_set_timer(uv_timer_t *t)
{
    void *qx = t->data;
    if (set_in_flight || (sets_wanted > 0 && sets_done == sets_wanted))
        return;
    set_value = sets_done + 1;
    memset(&set_req, 0, sizeof set_req);
    set_req.kind = QX_REQUEST_SET;
    set_req.type = QX_uint32_TYPE;
    set_req.table = "system";
    set_req.index = 0;
    set_req.field = "boot_count";
    set_req.value = &set_value;
    set_req.done = on_set_done;
    /* During a loss the handle refuses at once; the next tick tries again. */
    if (qx_submit(qx, &set_req) == QX_OK)
        set_in_flight = 1;
}

static void on_readable(uv_poll_t *w, int status, int events)
{
    (void)events;
    if (status < 0) {
        fprintf(stderr, "watching the handle: %s\n", uv_strerror(status));
        uv_stop(w->loop);
        return;
    }
    qx_dispatch(w->data);
}

static void on_signal(uv_signal_t *s, int signum)
{
    (void)signum;
    uv_stop(s->loop);
}

int main(int argc, char **argv)
{
    const char *sock = argc > 1 ? argv[1] : NULL;
    const unsigned long set_every_ms = argc > 2 ? strtoul(argv[2], NULL, 10) : 1000;
    sets_wanted = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 10) : 0;
    qx_options o;
    qx_options_init(&o);
    o.loop = true;
    o.socket_path = sock;
    o.reconnect = true;
    o.reconnect_first_ms = 50;
    o.reconnect_max_ms = 1000;
    o.state_cb = on_state;
    void *qx = qx_open(&o);
    if (!qx) {
        fprintf(stderr, "no daemon at %s\n", sock ? sock : QX_DEFAULT_SOCKET_PATH);
        return 1;
    }
    mirror = qx_mirror_new(qx, on_mirror_state, NULL);
    if (!mirror) {
        qx_destroy(qx);
        return 1;
    }
    for (size_t i = 0; i < NKEPT; ++i) {
        qx_mirror_field f;
        memset(&f, 0, sizeof f);
        f.table = kept[i].table;
        f.index = kept[i].row;
        f.field = kept[i].field;
        f.type = kept[i].type;
        f.buf = &kept[i].v;
        f.buflen = kept[i].type == QX_uint32_TYPE ? 4 : (uint32_t)sizeof kept[i].v.text;
        f.changed = on_changed;
        f.up = &kept[i];
        qx_error e = qx_mirror_add(mirror, &f, &kept[i].item);
        if (e != QX_OK) {
            fprintf(stderr, "mirror %s.%s: %s\n", f.table, f.field, qx_error_string(e));
            return 1;
        }
    }

    uv_loop_t *loop = uv_default_loop();
    uv_poll_init(loop, &watch, qx_fd(qx));
    watch.data = qx;
    uv_poll_start(&watch, UV_READABLE, on_readable);
    uv_timer_init(loop, &set_timer);
    set_timer.data = qx;
    uv_timer_start(&set_timer, on_set_timer, set_every_ms, set_every_ms);
    uv_signal_init(loop, &sigterm);
    uv_signal_start(&sigterm, on_signal, SIGTERM);
    uv_signal_init(loop, &sigint);
    uv_signal_start(&sigint, on_signal, SIGINT);
    uv_run(loop, UV_RUN_DEFAULT);

    for (size_t i = 0; i < NKEPT; ++i) {
        union {
            char text[64];
            uint32_t number;
        } v;
        memset(&v, 0, sizeof v);
        if (qx_mirror_read(mirror, kept[i].item, &v, sizeof v, NULL) == QX_OK)
            print_value("final", &kept[i], &v);
    }
    uv_close((uv_handle_t *)&watch, NULL);
    uv_close((uv_handle_t *)&set_timer, NULL);
    uv_close((uv_handle_t *)&sigterm, NULL);
    uv_close((uv_handle_t *)&sigint, NULL);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    qx_mirror_destroy(mirror);
    qx_destroy(qx);
    return 0;
}
