// SPDX-License-Identifier: MIT
// A handle that reconnects: the subscriptions and locks it keeps in mind,
// the reconnect thread, the reports of the loss and the return, and
// qx_reconnect.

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
    // Read here: qx_open marks it under conn_mtx, maybe after its engine began.
    const bool stand_in = conn->stand_in;
    pthread_mutex_unlock(&ctx->conn_mtx);
    conn->ended = true;
    if (stand_in) {
        // Its end is no loss: the first connect was due from the start.
        // qx_open waits for it, so that no request tries its socket.
        pthread_cond_broadcast(&ctx->reconnect_cond);
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        return;
    }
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
// reports the return. The same steps serve a handle opened before its
// daemon (its first connect, with no loss to report) and qx_reconnect (one
// attempt on demand, the connection it replaces retired, not dropped).
// qx_destroy sets stopping and wakes it from any wait.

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

// How often the thread looks whether a retiring connection has no request
// left in it.
constexpr uint32_t kRetireLookMs = 20;

// The monotonic clock ms from now.
struct timespec time_after(uint32_t ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool time_before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Under reconnect_mtx, which it lets go to stop the connection: the one
// that qx_reconnect replaced stops once no request is left in it (its
// references are then this thread's and its engine's), or once every
// request that could still be in it has met its time limit. true when it
// stopped.
bool retire_if_done(qxapi_context *ctx)
{
    connection *old = ctx->retiring;
    const bool empty = qx_atomic_adj(&old->ref.cnt, 0) <= 2;
    if (!empty && static_cast<int32_t>(qx_nowms() - ctx->retire_until) < 0)
        return false;
    ctx->retiring = nullptr;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    conn_discard(old);
    pthread_mutex_lock(&ctx->reconnect_mtx);
    return true;
}

// Under reconnect_mtx: waits until stopping, or until ms have passed (0:
// until a reconnect is due); either ends early when qx_reconnect asks for an
// attempt. true when stopping. Reports of lost notifications run meanwhile,
// and a retiring connection stops when its time comes.
bool reconnect_thread_wait(qxapi_context *ctx, uint32_t ms)
{
    const struct timespec until = time_after(ms);
    for (;;) {
        if (ctx->stopping)
            return true;
        if (!ctx->loop && ctx->opts.lost_cb && ctx->lost.count > 0) {
            report_lost_locked(ctx);
            continue;
        }
        if (ctx->retiring && retire_if_done(ctx))
            continue;
        if (ctx->replace_asked || (ms == 0 && ctx->reconnect_due))
            return false;
        struct timespec wake = until;
        if (ctx->retiring) {
            struct timespec look = time_after(kRetireLookMs);
            if (ms == 0 || time_before(look, wake))
                wake = look;
        } else if (ms == 0) {
            pthread_cond_wait(&ctx->reconnect_cond, &ctx->reconnect_mtx);
            continue;
        }
        if (pthread_cond_timedwait(&ctx->reconnect_cond, &ctx->reconnect_mtx, &wake) == ETIMEDOUT &&
            ms != 0 && !time_before(time_after(0), until))
            return ctx->stopping;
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
    transCtx *tc = request_start_on(ctx, conn, &c, nullptr, nullptr, nullptr, &e, true);
    if (!tc)
        return e;
    e = request_wait_end(tc, e);
    qx_refcnt_dec(&tc->trref);
    return e;
}

// Whether a subscription's answer fails the attempt it is part of: the
// connection ended, gave no answer in time, or could not take the request.
// Any other answer is the daemon refusing that one table.
bool fails_attempt(qx_error e)
{
    return e == QX_SHUTDOWN || e == QX_TIMEOUT || e == QX_ERROR || e == QX_INVALID_INPUT;
}

// Subscribes again on conn to every table in the set. QX_OK, with the
// daemon's refusals in j's report and the refused tables out of the set;
// otherwise the answer that failed the attempt (QX_ERROR: no memory).
qx_error resubscribe(qxapi_context *ctx, connection *conn, state_job *j)
{
    size_t n;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    const char *const *tables = names_of(&ctx->subscribed, &n);
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (n == 0)
        return QX_OK;
    const char **refused = texts_new(n);
    qx_error *results = static_cast<qx_error *>(calloc(n, sizeof *results));
    qx_error failed = tables && refused && results ? QX_OK : QX_ERROR;
    size_t nrefused = 0;
    for (size_t i = 0; failed == QX_OK && i < n; ++i) {
        qx_error e = subscribe_on(ctx, conn, tables[i]);
        if (fails_attempt(e)) {
            failed = e;
        } else if (e != QX_OK) {
            memcpy(const_cast<char *>(refused[nrefused]), tables[i], TOLK_NAME_SIZE);
            results[nrefused++] = e;
        }
    }
    free(const_cast<const char **>(tables));
    if (failed == QX_OK && nrefused > 0) {
        pthread_mutex_lock(&ctx->reconnect_mtx);
        for (size_t i = 0; i < nrefused; ++i)
            name_set_remove(&ctx->subscribed, refused[i]);
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        j->report.refused = refused;
        j->report.refused_result = results;
        j->report.nrefused = nrefused;
        return QX_OK;
    }
    free(refused);
    free(results);
    return failed;
}

// Makes conn, which the thread has set up and subscribed again (e: how
// that went), the handle's connection, unless the attempt failed, the
// connection ended meanwhile or qx_destroy came. QX_OK with *old the
// connection it replaced, whose reference is now the caller's; otherwise
// the attempt's failure, conn gone and nothing else changed.
qx_error make_current(qxapi_context *ctx, connection *conn, qx_error e, connection **old)
{
    // In the program's set before it is the handle's, so that its first
    // answers wake the program's loop at once.
    const bool watched = e == QX_OK && ctx->loop && conn_watch(ctx, conn) == 0;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    ctx->pending = nullptr;
    if (e == QX_OK && (ctx->stopping || conn->ended))
        e = QX_SHUTDOWN;
    if (e == QX_OK) {
        pthread_mutex_lock(&ctx->conn_mtx);
        *old = ctx->conn;
        ctx->conn = conn;
        pthread_mutex_unlock(&ctx->conn_mtx);
        ctx->reconnect_due = false;
        ctx->first_connect_due = false;
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (e != QX_OK) {
        if (watched)
            conn_unwatch(ctx, conn);
        conn_discard(conn);
        return e;
    }
    qxevq_set_engine(&ctx->evq, &conn->engine);
    if (ctx->loop && !(*old)->stand_in)
        conn_unwatch(ctx, *old);
    return QX_OK;
}

// One connect attempt: a new connection, subscribed again (what the daemon
// refused goes into back's report), made the handle's. QX_OK with *old
// the connection it replaced, as make_current gives it; otherwise the
// attempt's failure (QX_SHUTDOWN: no daemon took the connect).
qx_error connect_once(qxapi_context *ctx, state_job *back, connection **old)
{
    const qx_options *o = &ctx->opts;
    int fd =
        qx_client_socket_connect(o->socket_path, o->request_timeout_ms, o->check_daemon_uid, o->daemon_uid);
    if (fd < 0)
        return QX_SHUTDOWN;
    connection *conn = conn_new(ctx, fd);
    if (!conn)
        return QX_ERROR;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    bool stopping = ctx->stopping;
    if (!stopping)
        ctx->pending = conn;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (stopping) {
        conn_discard(conn);
        return QX_SHUTDOWN;
    }
    return make_current(ctx, conn, resubscribe(ctx, conn, back), old);
}

// The locks the current connection held, taken over: they go with it.
name_set take_locks(qxapi_context *ctx)
{
    pthread_mutex_lock(&ctx->reconnect_mtx);
    name_set locks = ctx->locked;
    ctx->locked = name_set{};
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    return locks;
}

void report_lost(qxapi_context *ctx, const name_set *locks)
{
    state_job *j = static_cast<state_job *>(calloc(1, sizeof *j));
    if (j) {
        state_job_fill(ctx, j, QX_STATE_LOST, locks);
        deliver_state(ctx, j);
    }
}

void report_back(qxapi_context *ctx, state_job *b, const name_set *locks, uint32_t attempts)
{
    state_job_fill(ctx, b, QX_STATE_BACK, locks);
    b->report.attempts = attempts;
    deliver_state(ctx, b);
}

// Tells a qx_reconnect that waits how its attempt went.
void answer_replace(qxapi_context *ctx, qx_error e)
{
    pthread_mutex_lock(&ctx->reconnect_mtx);
    if (ctx->replace_asked) {
        ctx->replace_asked = false;
        ctx->replace_result = e;
        pthread_cond_broadcast(&ctx->reconnect_cond);
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
}

// A connection that a return replaced: it had ended, or never had a daemon.
void drop_replaced(connection *old)
{
    if (old->stand_in)
        conn_discard(old); // its engine may not have seen its end yet
    else
        qx_refcnt_dec(&old->ref);
}

// From the loss of the current connection to the return of the handle, or
// to qx_destroy. first: the handle was opened before its daemon, and this
// is its first connect; no loss to report, and qx_open's attempt counts.
void reconnect(qxapi_context *ctx, bool first)
{
    name_set locks = take_locks(ctx);
    if (!first)
        report_lost(ctx, &locks);

    // The connect's failure is the same at every attempt: written once,
    // then with its count now and then.
    qxlog_repeats repeats;
    qxlog_repeats_begin(&repeats);
    uint32_t wait = ctx->opts.reconnect_first_ms;
    uint32_t attempts = first ? 1 : 0;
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
        connection *old = nullptr;
        qx_error e = b ? connect_once(ctx, b, &old) : QX_ERROR;
        if (e == QX_OK) {
            drop_replaced(old);
            back = true;
            break;
        }
        answer_replace(ctx, e);
        if (b)
            state_job_clear(b);
        wait = wait > ctx->opts.reconnect_max_ms / 2 ? ctx->opts.reconnect_max_ms : 2 * wait;
    }
    qxlog_repeats_end(&repeats);
    if (back) {
        report_back(ctx, b, &locks, attempts);
        answer_replace(ctx, QX_OK);
    } else if (b) {
        state_job_free(b);
    }
    name_set_free(&locks);
}

// Puts old out of service: it takes no new request, and stops once the
// requests inside it have ended. One retires at a time: one still retiring
// from an earlier replacement stops now.
void retire(qxapi_context *ctx, connection *old)
{
    pthread_mutex_lock(&ctx->reconnect_mtx);
    connection *earlier = ctx->retiring;
    ctx->retiring = old;
    const uint32_t limit = ctx->opts.request_timeout_ms;
    ctx->retire_until = qx_nowms() + limit + limit / 2 + 100;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (earlier)
        conn_discard(earlier);
}

// qx_reconnect's attempt on a handle whose connection serves: a new one
// in its place, then the reports of a loss and a return, the old
// connection's locks lost.
void replace_connection(qxapi_context *ctx)
{
    state_job *b = static_cast<state_job *>(calloc(1, sizeof *b));
    connection *old = nullptr;
    qx_error e = b ? connect_once(ctx, b, &old) : QX_ERROR;
    if (e != QX_OK) {
        if (b)
            state_job_free(b);
        answer_replace(ctx, e);
        return;
    }
    name_set locks = take_locks(ctx);
    retire(ctx, old);
    report_lost(ctx, &locks);
    report_back(ctx, b, &locks, 1);
    name_set_free(&locks);
    answer_replace(ctx, QX_OK);
}

void *reconnect_thread_main(void *arg)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(arg);
    pthread_mutex_lock(&ctx->reconnect_mtx);
    while (!reconnect_thread_wait(ctx, 0)) {
        const bool due = ctx->reconnect_due;
        const bool first = ctx->first_connect_due;
        ctx->reconnect_due = false;
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        if (due)
            reconnect(ctx, first);
        else
            replace_connection(ctx);
        pthread_mutex_lock(&ctx->reconnect_mtx);
    }
    // qx_destroy has stopped what this thread had in hand; a qx_reconnect
    // still waiting (it overlaps qx_destroy) is let go.
    if (ctx->replace_asked) {
        ctx->replace_asked = false;
        ctx->replace_result = QX_SHUTDOWN;
        pthread_cond_broadcast(&ctx->reconnect_cond);
    }
    // One retired after qx_destroy stopped the others.
    connection *retiring = ctx->retiring;
    ctx->retiring = nullptr;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (retiring)
        conn_discard(retiring);
    qx_refcnt_dec(&ctx->ref);
    return nullptr;
}

} // namespace

namespace qxapi
{

bool reconnect_thread_start(qxapi_context *ctx)
{
    qx_refcnt_inc(&ctx->ref);
    // Under reconnect_mtx: the thread may be asked for work before this
    // returns, and qx_reconnect reads the id.
    pthread_mutex_lock(&ctx->reconnect_mtx);
    int rc =
        qx_thread_start(&ctx->reconnect_tid, reconnect_thread_main, ctx, QX_THREAD_NAME_PREFIX "reconnect");
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (rc == 0)
        return true;
    errno = rc;
    qx_log_perror("thread creation failure");
    qx_refcnt_dec(&ctx->ref);
    return false;
}

} // namespace qxapi

namespace qxapi
{

void reconnect_stop(qxapi_context *ctx)
{
    pthread_mutex_lock(&ctx->reconnect_mtx);
    ctx->stopping = true;
    pthread_cond_broadcast(&ctx->reconnect_cond);
    connection *pending = ctx->pending;
    if (pending)
        qx_refcnt_inc(&pending->ref);
    connection *retiring = ctx->retiring;
    ctx->retiring = nullptr;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    if (pending) {
        conn_stop(pending);
        qx_refcnt_dec(&pending->ref);
    }
    if (retiring)
        conn_discard(retiring);
}

} // namespace qxapi

qx_error qx_reconnect(void *qxh)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx || !ctx->opts.reconnect)
        return QX_INVALID_INPUT;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    // The thread runs the callbacks outside loop mode: it cannot wait for itself.
    if (pthread_equal(pthread_self(), ctx->reconnect_tid)) {
        pthread_mutex_unlock(&ctx->reconnect_mtx);
        return QX_INVALID_INPUT;
    }
    // Held while it waits: the thread lets go of the handle only after
    // answering, and qx_destroy must not free it under this wait.
    qx_refcnt_inc(&ctx->ref);
    while (ctx->replace_busy && !ctx->stopping)
        pthread_cond_wait(&ctx->reconnect_cond, &ctx->reconnect_mtx);
    qx_error e = QX_SHUTDOWN;
    if (!ctx->stopping) {
        ctx->replace_busy = true;
        ctx->replace_asked = true;
        pthread_cond_broadcast(&ctx->reconnect_cond);
        while (ctx->replace_asked && !ctx->stopping)
            pthread_cond_wait(&ctx->reconnect_cond, &ctx->reconnect_mtx);
        if (!ctx->replace_asked)
            e = ctx->replace_result;
        ctx->replace_asked = false;
        ctx->replace_busy = false;
        pthread_cond_broadcast(&ctx->reconnect_cond);
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    qx_refcnt_dec(&ctx->ref);
    return e;
}
