/* SPDX-License-Identifier: MIT */
/*
 * Reads and writes a few fields of examples/schema.json and watches a
 * table, through the C API.   usage: c_example [SOCKET]
 */
#define _POSIX_C_SOURCE 200809L

#include <qxlib/qxapi.h>

#include <pthread.h>
#include <stdio.h>
#include <time.h>

static pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t seen_cond = PTHREAD_COND_INITIALIZER;
static int seen;

/* Runs on one of the library's notification threads. */
static void on_change(const char *table, int index, const char *field, void *up)
{
    (void)up;
    printf("changed: %s[%d].%s\n", table, index, field);
    pthread_mutex_lock(&seen_lock);
    seen = 1;
    pthread_cond_signal(&seen_cond);
    pthread_mutex_unlock(&seen_lock);
}

static int ok(qx_error e, const char *what)
{
    if (e != QX_OK)
        fprintf(stderr, "%s: %s\n", what, qx_error_string(e));
    return e == QX_OK;
}

/* Waits up to ten seconds for the first notification. */
static int wait_for_change(void)
{
    struct timespec until;
    int rc = 0;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&seen_lock);
    while (!seen && rc == 0)
        rc = pthread_cond_timedwait(&seen_cond, &seen_lock, &until);
    pthread_mutex_unlock(&seen_lock);
    return seen;
}

int main(int argc, char **argv)
{
    /* The field holds at most 32 bytes: one more keeps the text terminated. */
    char hostname[33];
    uint32_t mtu;
    qx_ipv4 address;
    int good;
    void *qx = qx_init_ex(argc > 1 ? argv[1] : NULL);
    if (qx == NULL) {
        fprintf(stderr, "cannot reach the daemon\n");
        return 1;
    }

    good = ok(qx_get_ascii(qx, "system", 0, "hostname", hostname, sizeof hostname), "get hostname") &&
           ok(qx_get_uint(qx, "interfaces", 1, "mtu", &mtu), "get mtu");
    if (good)
        printf("hostname %s, interfaces[1].mtu %u\n", hostname, (unsigned)mtu);

    if (good && qx_string2ipv4("192.168.7.1", &address) != 0) {
        fprintf(stderr, "not an address\n");
        good = 0;
    }
    good = good && ok(qx_set_ipv4(qx, "interfaces", 1, "address", &address), "set address");

    /* The daemon notifies every subscriber of a changed table, this
     * connection included. */
    good = good && ok(qx_subscribe_cb(qx, on_change, NULL), "set callback") &&
           ok(qx_subscribe(qx, "wifi", true), "subscribe") &&
           ok(qx_set_uint(qx, "wifi", 0, "channel", 11), "set channel");
    if (good && !wait_for_change()) {
        fprintf(stderr, "no notification\n");
        good = 0;
    }
    good = good && ok(qx_subscribe(qx, "wifi", false), "unsubscribe");

    qx_destroy(qx);
    return good ? 0 : 1;
}
