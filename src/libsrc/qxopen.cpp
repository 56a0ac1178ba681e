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
#include <time.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxntf.h"
#include "qxsocket.h"

namespace
{

using namespace qxapi;

constexpr int kFirstTid = 10;

// A field appended later must grow the record: no tail padding to fill.
static_assert(sizeof(qx_options) == offsetof(qx_options, lost_up) + sizeof(void *),
              "qx_options ends with its last field");

// The record of the first version ended with socket_path.
constexpr size_t kFirstOptionsSize = offsetof(qx_options, socket_path) + sizeof(const char *);

// Reads opts as the caller's version of the record knows it: fields past
// its size take their defaults; fields past this version's must be zero.
// The defaults of the zero fields are filled in.
bool read_options(const qx_options *opts, qx_options *o)
{
    *o = qx_options{};
    if (opts) {
        // A size between two versions' is no version's record.
        if (opts->size != kFirstOptionsSize && opts->size < sizeof *o)
            return false;
        const size_t known = opts->size < sizeof *o ? opts->size : sizeof *o;
        const unsigned char *tail = reinterpret_cast<const unsigned char *>(opts) + known;
        for (size_t i = 0; i < opts->size - known; ++i)
            if (tail[i] != 0)
                return false;
        memcpy(o, opts, known);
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
    ctx->send_queue_limit = QX_SEND_QUEUE_LIMIT;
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
    pthread_mutex_unlock(&ctx->conn_mtx);
    if (ctx->conn) {
        qxevq_set_engine(&ctx->evq, &ctx->conn->engine);
        if ((ctx->loop && conn_watch(ctx, ctx->conn) != 0) ||
            (ctx->has_reconnect_thread && !reconnect_thread_start(ctx))) {
            conn_discard(ctx->conn);
            ctx->conn = nullptr;
        }
    }
    if (!ctx->conn) {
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
