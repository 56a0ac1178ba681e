// SPDX-License-Identifier: MIT
// A handle that reconnects: the subscriptions and locks it keeps in mind,
// the reconnect thread, and the reports of the loss and the return.

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxlog.h"
#include "qxmirror_hooks.h"
#include "qxsocket.h"
#include "qxthread.h"

using namespace qxapi;

namespace
{

bool name_set_has(const name_set *s, const char *name, size_t *at)
{
    for (size_t i = 0; i < s->n; ++i)
        if (strncmp(s->names[i], name, TOLK_NAME_SIZE) == 0) {
            if (at)
                *at = i;
            return true;
        }
    return false;
}

void name_set_add(name_set *s, const char *name)
{
    if (name_set_has(s, name, nullptr))
        return;
    if (s->n == s->cap) {
        size_t cap = s->cap ? 2 * s->cap : 8;
        void *p = realloc(s->names, cap * sizeof *s->names);
        if (!p) {
            qx_log(QX_LOG_ERR, "QXAPI - No memory to keep the table %s in mind for a reconnect", name);
            return;
        }
        s->names = static_cast<char(*)[TOLK_NAME_SIZE]>(p);
        s->cap = cap;
    }
    snprintf(s->names[s->n++], TOLK_NAME_SIZE, "%s", name);
}

void name_set_remove(name_set *s, const char *name)
{
    size_t at;
    if (!name_set_has(s, name, &at))
        return;
    memmove(s->names[at], s->names[at + 1], (s->n - at - 1) * sizeof *s->names);
    --s->n;
}

} // namespace

namespace qxapi
{

void name_set_free(name_set *s)
{
    free(s->names);
    *s = name_set{};
}

void track_request(qxapi_context *ctx, const tolk_pdu *msg)
{
    name_set *s = msg->req == TOLK_REG ? &ctx->subscribed : msg->req == TOLK_LOCK ? &ctx->locked : nullptr;
    if (!s)
        return;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    if (msg->onoff)
        name_set_add(s, msg->tblname);
    else
        name_set_remove(s, msg->tblname);
    pthread_mutex_unlock(&ctx->reconnect_mtx);
}

// Only the handle's current connection is a loss to tell; one that the
// reconnect thread is still setting up is only marked.
void connection_lost(void *up)
{
    connection *conn = static_cast<connection *>(up);
    qxapi_context *ctx = conn->ctx;
    // A handle that reconnects tells its mirrors with its state reports.
    if (!ctx->opts.reconnect)
        mirror_state(ctx, QX_STATE_LOST);
    if (!ctx->has_reconnect_thread) {
        qxevq_connection_lost(&ctx->evq);
        return;
    }
    // Under reconnect_mtx, as the reconnect thread makes a connection the
    // handle's: either it sees this one ended, or this sees it current.
    pthread_mutex_lock(&ctx->reconnect_mtx);
    pthread_mutex_lock(&ctx->conn_mtx);
    const bool current = ctx->conn == conn || ctx->conn == nullptr;
    pthread_mutex_unlock(&ctx->conn_mtx);
    conn->ended = true;
    if (current && ctx->opts.reconnect) {
        ctx->reconnect_due = true;
        pthread_cond_broadcast(&ctx->reconnect_cond);
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (current)
        qxevq_connection_lost(&ctx->evq);
}

} // namespace qxapi

namespace
{

// ---- The reconnect thread ------------------------------------------------------
//
// One per handle that reconnects, or that tells lost notifications outside
// loop mode; it holds a reference on the handle while it runs. It waits
// under reconnect_mtx for work: a report of lost notifications to run, or the
// loss of the current connection, after which it reports the loss, connects
// again with a growing wait between attempts, subscribes again on the new
// connection before anything else may use it, makes it the handle's and
// reports the return. qx_destroy sets stopping and wakes it from any wait.

// A snapshot of a name set as the report's array of texts: one block.
const char *const *names_of(const name_set *s, size_t *n)
{
    *n = 0;
    if (s->n == 0)
        return nullptr;
    size_t bytes = s->n * (sizeof(char *) + TOLK_NAME_SIZE);
    char **v = static_cast<char **>(malloc(bytes));
    if (!v)
        return nullptr;
    char *text = reinterpret_cast<char *>(v + s->n);
    for (size_t i = 0; i < s->n; ++i) {
        v[i] = text + i * TOLK_NAME_SIZE;
        memcpy(v[i], s->names[i], TOLK_NAME_SIZE);
    }
    *n = s->n;
    return v;
}

// A report and the blocks it points into; in loop mode it waits in the
// event queue as the call it begins with.
struct state_job {
    qxevq_call call; // first
    qxapi_context *ctx;
    qx_state_report report;
};

// Lets the report's blocks go; the report is empty again.
void state_job_clear(state_job *j)
{
    free(const_cast<const char **>(j->report.tables));
    free(const_cast<const char **>(j->report.refused));
    free(const_cast<qx_error *>(j->report.refused_result));
    free(const_cast<const char **>(j->report.locks_lost));
    j->report = qx_state_report{};
}

void state_job_free(state_job *j)
{
    state_job_clear(j);
    free(j);
}

void state_job_run(void *up, bool run)
{
    state_job *j = static_cast<state_job *>(up);
    if (run && j->ctx->opts.state_cb)
        j->ctx->opts.state_cb(&j->report, j->ctx->opts.state_up);
    state_job_free(j);
}

// Runs j where the handle's callbacks run, and lets it go.
void deliver_state(qxapi_context *ctx, state_job *j)
{
    mirror_state(ctx, j->report.state);
    if (!ctx->opts.state_cb) {
        state_job_free(j);
        return;
    }
    if (!ctx->loop) {
        state_job_run(j, true);
        return;
    }
    j->call.fn = state_job_run;
    j->call.up = j;
    if (!qxevq_post_call(&ctx->evq, &j->call))
        state_job_free(j);
}

// Fills what both reports carry: the subscribed tables, the locks lost.
void state_job_fill(qxapi_context *ctx, state_job *j, qx_state state, const name_set *locks)
{
    j->ctx = ctx;
    j->report.state = state;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    j->report.tables = names_of(&ctx->subscribed, &j->report.ntables);
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    j->report.locks_lost = names_of(locks, &j->report.nlocks_lost);
}

// Under reconnect_mtx: waits until stopping, or until ms have passed (0: until
// a reconnect is due); true when stopping. Reports of lost notifications
// run meanwhile.
bool reconnect_thread_wait(qxapi_context *ctx, uint32_t ms)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    for (;;) {
        if (ctx->stopping)
            return true;
        if (!ctx->loop && ctx->opts.lost_cb && ctx->lost.count > 0) {
            report_lost_locked(ctx);
            continue;
        }
        if (ms == 0) {
            if (ctx->reconnect_due)
                return false;
            pthread_cond_wait(&ctx->reconnect_cond, &ctx->reconnect_mtx);
        } else if (pthread_cond_timedwait(&ctx->reconnect_cond, &ctx->reconnect_mtx, &until) == ETIMEDOUT) {
            return ctx->stopping;
        }
    }
}

// A block of n texts of up to TOLK_NAME_SIZE bytes and the array of
// pointers to them, which frees both.
const char **texts_new(size_t n)
{
    char **v = static_cast<char **>(calloc(n, sizeof(char *) + TOLK_NAME_SIZE));
    if (!v)
        return nullptr;
    char *text = reinterpret_cast<char *>(v + n);
    for (size_t i = 0; i < n; ++i)
        v[i] = text + i * TOLK_NAME_SIZE;
    return const_cast<const char **>(v);
}

// The blocking subscription of table on conn.
qx_error subscribe_on(qxapi_context *ctx, connection *conn, const char *table)
{
    request_call c;
    c.msg = request_args{};
    c.msg.type = TOLK_REG;
    c.msg.table = table;
    c.msg.onoff = true;
    c.out.kind = OUTPUTS_NONE;
    qx_error e;
    transCtx *tc = request_start_on(ctx, conn, &c, nullptr, nullptr, nullptr, &e);
    if (!tc)
        return e;
    e = request_wait_end(tc, e);
    qx_refcnt_dec(&tc->trref);
    return e;
}

// Subscribes again on conn to every table in the set. false: the
// connection failed (it ended, an answer did not come in time, or no
// memory); otherwise the daemon's refusals are in j's report, and the
// refused tables leave the set.
bool resubscribe(qxapi_context *ctx, connection *conn, state_job *j)
{
    size_t n;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    const char *const *tables = names_of(&ctx->subscribed, &n);
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (n == 0)
        return true;
    const char **refused = texts_new(n);
    qx_error *results = static_cast<qx_error *>(calloc(n, sizeof *results));
    bool ok = tables && refused && results;
    size_t nrefused = 0;
    for (size_t i = 0; ok && i < n; ++i) {
        qx_error e = subscribe_on(ctx, conn, tables[i]);
        if (e == QX_SHUTDOWN || e == QX_TIMEOUT || e == QX_ERROR || e == QX_INVALID_INPUT) {
            ok = false;
        } else if (e != QX_OK) {
            memcpy(const_cast<char *>(refused[nrefused]), tables[i], TOLK_NAME_SIZE);
            results[nrefused++] = e;
        }
    }
    free(const_cast<const char **>(tables));
    if (ok && nrefused > 0) {
        pthread_mutex_lock(&ctx->reconnect_mtx);
        for (size_t i = 0; i < nrefused; ++i)
            name_set_remove(&ctx->subscribed, refused[i]);
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        j->report.refused = refused;
        j->report.refused_result = results;
        j->report.nrefused = nrefused;
        return true;
    }
    free(refused);
    free(results);
    return ok;
}

// One connect attempt; the new connection, subscribed again, is the
// handle's when this returns true.
bool reconnect_once(qxapi_context *ctx, state_job *back)
{
    const qx_options *o = &ctx->opts;
    int fd =
        qx_client_socket_connect(o->socket_path, o->request_timeout_ms, o->check_daemon_uid, o->daemon_uid);
    if (fd < 0)
        return false;
    connection *conn = conn_new(ctx, fd);
    if (!conn)
        return false;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    bool stopping = ctx->stopping;
    if (!stopping)
        ctx->pending = conn;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (stopping) {
        conn_discard(conn);
        return false;
    }
    bool ok = resubscribe(ctx, conn, back);
    connection *old = nullptr;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    ctx->pending = nullptr;
    ok = ok && !ctx->stopping && !conn->ended;
    if (ok) {
        pthread_mutex_lock(&ctx->conn_mtx);
        old = ctx->conn;
        ctx->conn = conn;
        pthread_mutex_unlock(&ctx->conn_mtx);
        ctx->reconnect_due = false;
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (!ok) {
        conn_discard(conn);
        return false;
    }
    qxevq_set_engine(&ctx->evq, &conn->engine);
    if (ctx->loop) {
        // Unwatched, the new connection's answers still come, through its
        // engine and the queue, one hand-over later.
        qxevq_watch(&ctx->evq, conn->sock);
        qxevq_unwatch(&ctx->evq, old->sock);
    }
    qx_refcnt_dec(&old->ref);
    return true;
}

// From the loss of the current connection to the return of the handle, or
// to qx_destroy.
void reconnect(qxapi_context *ctx)
{
    pthread_mutex_lock(&ctx->reconnect_mtx);
    name_set locks = ctx->locked;
    ctx->locked = name_set{};
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    state_job *j = static_cast<state_job *>(calloc(1, sizeof *j));
    if (j) {
        state_job_fill(ctx, j, QX_STATE_LOST, &locks);
        deliver_state(ctx, j);
    }

    // The connect's failure is the same at every attempt: written once,
    // then with its count now and then.
    qxlog_repeats repeats;
    qxlog_repeats_begin(&repeats);
    uint32_t wait = ctx->opts.reconnect_first_ms;
    uint32_t attempts = 0;
    bool back = false;
    state_job *b = nullptr;
    for (;;) {
        pthread_mutex_lock(&ctx->reconnect_mtx);
        bool stopping = reconnect_thread_wait(ctx, wait);
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        if (stopping)
            break;
        ++attempts;
        if (!b)
            b = static_cast<state_job *>(calloc(1, sizeof *b));
        if (b && reconnect_once(ctx, b)) {
            back = true;
            break;
        }
        if (b)
            state_job_clear(b);
        wait = wait > ctx->opts.reconnect_max_ms / 2 ? ctx->opts.reconnect_max_ms : 2 * wait;
    }
    qxlog_repeats_end(&repeats);
    if (back) {
        state_job_fill(ctx, b, QX_STATE_BACK, &locks);
        b->report.attempts = attempts;
        deliver_state(ctx, b);
    } else if (b) {
        state_job_free(b);
    }
    name_set_free(&locks);
}

void *reconnect_thread_main(void *arg)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(arg);
    pthread_mutex_lock(&ctx->reconnect_mtx);
    while (!reconnect_thread_wait(ctx, 0)) {
        ctx->reconnect_due = false;
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        reconnect(ctx);
        pthread_mutex_lock(&ctx->reconnect_mtx);
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    qx_refcnt_dec(&ctx->ref);
    return nullptr;
}

} // namespace

namespace qxapi
{

bool reconnect_thread_start(qxapi_context *ctx)
{
    pthread_t tid;
    qx_refcnt_inc(&ctx->ref);
    int rc = qx_thread_start(&tid, reconnect_thread_main, ctx, QX_THREAD_NAME_PREFIX "reconnect");
    if (rc == 0)
        return true;
    errno = rc;
    qx_log_perror("thread creation failure");
    qx_refcnt_dec(&ctx->ref);
    return false;
}

} // namespace qxapi
