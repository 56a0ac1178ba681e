// SPDX-License-Identifier: MIT
// Opening a handle: the options as the caller's version of the record knows
// them, and the handle's start: its queue, its first connection, and the
// threads it runs.

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxlog.h"
#include "qxntf.h"
#include "qxsocket.h"
#include "qxtrans.h"

namespace
{

using namespace qxapi;

constexpr int kFirstTid = 10;

// A field appended later must grow the record: no tail padding to fill.
static_assert(sizeof(qx_options) == offsetof(qx_options, reserved) + sizeof(qx_options::reserved),
              "qx_options ends with its last field");

// The records of the earlier versions: the first ended with socket_path,
// the second with lost_up.
constexpr size_t kFirstOptionsSize = offsetof(qx_options, socket_path) + sizeof(const char *);
constexpr size_t kSecondOptionsSize = offsetof(qx_options, lost_up) + sizeof(void *);

bool known_size(size_t size)
{
    return size == kFirstOptionsSize || size == kSecondOptionsSize || size >= sizeof(qx_options);
}

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Reads opts as the caller's version of the record knows it: fields past
// its size take their defaults; fields past this version's must be zero.
// The defaults of the zero fields are filled in.
bool read_options(const qx_options *opts, qx_options *o)
{
    *o = qx_options{};
    if (opts) {
        // A size between two versions' is no version's record.
        if (!known_size(opts->size))
            return false;
        const size_t known = opts->size < sizeof *o ? opts->size : sizeof *o;
        if (!all_zero(reinterpret_cast<const unsigned char *>(opts) + known, opts->size - known))
            return false;
        memcpy(o, opts, known);
    }
    if (!all_zero(o->reserved, sizeof o->reserved))
        return false;
    if (o->wait_for_daemon && !o->reconnect) {
        qx_log(QX_LOG_ERR, "QXAPI - wait_for_daemon needs reconnect");
        return false;
    }
    o->size = sizeof *o;
    if (o->request_timeout_ms == 0)
        o->request_timeout_ms = QX_REQUEST_TIMEOUT_MS;
    if (o->reconnect_first_ms == 0)
        o->reconnect_first_ms = o->reconnect_max_ms != 0 && o->reconnect_max_ms < QX_RECONNECT_FIRST_MS
                                    ? o->reconnect_max_ms
                                    : QX_RECONNECT_FIRST_MS;
    if (o->reconnect_max_ms == 0)
        o->reconnect_max_ms =
            o->reconnect_first_ms > QX_RECONNECT_MAX_MS ? o->reconnect_first_ms : QX_RECONNECT_MAX_MS;
    return o->reconnect_first_ms <= o->reconnect_max_ms;
}

bool context_init(qxapi_context *ctx)
{
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0)
        return false;
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(&ctx->reconnect_cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    if (!ok)
        return false;
    pthread_mutex_init(&ctx->reconnect_mtx, nullptr);
    pthread_mutex_init(&ctx->conn_mtx, nullptr);
    return true;
}

// The socket of a handle opened before its daemon: one whose peer is
// gone, so that its connection is ended from the start, as the dead one
// is in a gap after a loss, and a request finds its engine stopped.
int stand_in_socket()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        qx_log_perror("socketpair failure");
        return -1;
    }
    close(sv[1]);
    return sv[0];
}

// Until the stand-in's engine has seen its end (bounded by the time limit),
// so that a request finds it stopped rather than trying its socket.
void await_stand_in_end(qxapi_context *ctx, connection *conn)
{
    // Loop mode's engine has no thread: its first step here meets the end.
    if (conn->params.driven) {
        qxtrans_step(&conn->params);
        return;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ctx->opts.request_timeout_ms / 1000 + 1;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    while (!conn->ended &&
           pthread_cond_timedwait(&ctx->reconnect_cond, &ctx->reconnect_mtx, &until) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
}

void *open_handle(const qx_options *o)
{
    if (!qx_client_socket_path_fits(o->socket_path))
        return nullptr;
    // Zeroed, so a context that fails half-way never holds the live word.
    qxapi_context *ctx = static_cast<qxapi_context *>(calloc(1, sizeof *ctx));
    if (!ctx)
        return nullptr;
    qx_refcnt_init(&ctx->ref, qx_finalize, ctx);
    qx_atomic_init(&ctx->last_tid, kFirstTid);
    ctx->opts = *o;
    // The program's text need not outlive the call: reconnects use a copy.
    if (o->socket_path) {
        snprintf(ctx->path, sizeof ctx->path, "%s", o->socket_path);
        ctx->opts.socket_path = ctx->path;
    }
    o = &ctx->opts;
    ctx->loop = o->loop;
    ctx->has_reconnect_thread = o->reconnect || (o->lost_cb && !o->loop);
    if (!context_init(ctx)) {
        qx_atomic_destroy(&ctx->last_tid);
        qx_refcnt_destroy(&ctx->ref);
        free(ctx);
        return nullptr;
    }
    if (qxevq_init(&ctx->evq, ctx->loop, nullptr, ctx->loop ? nullptr : &ctx->nCtx, run_completion) != 0) {
        pthread_cond_destroy(&ctx->reconnect_cond);
        pthread_mutex_destroy(&ctx->reconnect_mtx);
        pthread_mutex_destroy(&ctx->conn_mtx);
        qx_atomic_destroy(&ctx->last_tid);
        qx_refcnt_destroy(&ctx->ref);
        free(ctx);
        return nullptr;
    }

    int sock =
        qx_client_socket_connect(o->socket_path, o->request_timeout_ms, o->check_daemon_uid, o->daemon_uid);
    const bool stand_in = sock < 0 && o->wait_for_daemon;
    if (stand_in)
        sock = stand_in_socket();
    if (sock < 0) {
        context_free(ctx);
        return nullptr;
    }
    // Loop mode has no notification threads, nor their queue.
    if (!ctx->loop && qxntf_init(&ctx->nCtx, &ctx->ref) != 0) {
        close(sock);
        context_free(ctx);
        return nullptr;
    }
    // Under conn_mtx: a loss before the handle has it is the handle's.
    pthread_mutex_lock(&ctx->conn_mtx);
    ctx->conn = conn_new(ctx, sock);
    if (ctx->conn && stand_in) {
        ctx->conn->stand_in = true;
        ctx->reconnect_due = true;
        ctx->first_connect_due = true;
    }
    // Once the reconnect thread runs it may replace ctx->conn: from here on
    // only this copy is read.
    connection *conn = ctx->conn;
    pthread_mutex_unlock(&ctx->conn_mtx);
    if (conn && stand_in)
        await_stand_in_end(ctx, conn);
    if (conn) {
        qxevq_set_engine(&ctx->evq, &conn->engine);
        if ((ctx->loop && !stand_in && conn_watch(ctx, conn) != 0) ||
            (ctx->has_reconnect_thread && !reconnect_thread_start(ctx))) {
            // No reconnect thread has run: the handle's connection is still conn.
            conn_discard(conn);
            ctx->conn = conn = nullptr;
        }
    }
    if (!conn) {
        // The engine's reference goes with its thread, the dispatcher's
        // with its stop, the handle's last.
        if (!ctx->loop)
            qxntf_terminate(&ctx->nCtx);
        qx_refcnt_dec(&ctx->ref);
        return nullptr;
    }
    __atomic_store_n(&ctx->magic, kMagicLive, __ATOMIC_RELEASE);
    return ctx;
}

} // namespace

void *qx_init(void)
{
    return qx_init_ex(nullptr);
}

void *qx_init_ex(const char *sockname)
{
    qx_options o;
    read_options(nullptr, &o);
    o.socket_path = sockname;
    return open_handle(&o);
}

void *qx_open(const qx_options *opts)
{
    qx_options o;
    if (!read_options(opts, &o))
        return nullptr;
    return open_handle(&o);
}
