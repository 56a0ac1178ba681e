// SPDX-License-Identifier: MIT
// Mirrors: fields kept current in the program's memory by submitted reads,
// re-read after their notifications, after lost notifications and after
// the daemon's return.
//
// The hooks (qxmirror_hooks.h) run where the library takes a notification
// or tells a loss, often on the engine thread, where no request may wait
// for its send: they only mark fields and queue the mirror's pump, one job
// per mirror at a time, into the handle's callback context (a notification
// thread, or qx_dispatch in loop mode). The pump and the reads' completions
// submit the reads there.
//
// Locks: the registry's lock (the handle's mirrors and tables) before a
// mirror's lock; neither is held while a request is submitted or a
// program's callback runs.
//
// A mirror's record lives until it is destroyed and nothing refers to it:
// no read in flight, no pump queued. A pump the handle's end drops leaves
// its mirror for the handle's final release, which frees every record.

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxlib/qxmirror.h"
#include "qxmirror_hooks.h"
#include "qxntf.h"
#include "qxvalue_size.h"

using namespace qxapi;

namespace qxapi
{

// A table that mirrors keep fields of, or that the program subscribed.
struct mirror_table {
    mirror_table *next;
    char name[TOLK_NAME_SIZE];
    size_t items;            // fields of every mirror of the handle
    bool program_subscribed; // the program's own accepted subscription stands
    bool mirror_subscribed;  // the mirrors asked for it
};

struct mirror_registry {
    pthread_mutex_t mtx;
    qx_mirror *mirrors;
    mirror_table *tables;
    uint32_t last_timer_id; // the mirrors' retry timers, odd ids above the event queue's
};

} // namespace qxapi

struct qx_mirror_item {
    qx_mirror_item *next; // the mirror's list, under its lock
    qx_mirror *m;
    mirror_table *table; // the registry's; lives as long as the handle
    qx_request req;
    void *storage;
    uint32_t size;
    qx_mirror_changed_fn changed;
    void *up;
    int result;
    bool dirty;    // due for a read
    bool busy;     // a read is in flight
    bool removed;  // unlinked; freed when its read ends
    bool stale;    // a loss since the last answer
    bool answered; // a read has ended with the daemon's answer since it was added
    uint64_t updates;
    uint64_t updated_ns;
    char table_name[TOLK_NAME_SIZE];
    char field_name[TOLK_NAME_SIZE];
    // size bytes for the read follow.
};

// A callback of the program's, counted before it runs and until it has
// returned, on the stack of the thread that runs it, so that a removal
// waits for the other threads' callbacks and not for its own thread's.
struct mirror_caller {
    mirror_caller *next;
    pthread_t thread;
};

struct qx_mirror {
    qx_mirror *next; // the registry's list, under its lock
    qxapi_context *ctx;
    qx_mirror_state_fn state_fn;
    void *up;
    pthread_mutex_t mtx;
    pthread_cond_t idle; // a callback ended
    qx_mirror_item *items;
    qx_mirror_state state;
    uint32_t reads;         // reads in flight, removed items' included
    uint32_t stale;         // items of the list marked stale
    uint32_t unanswered;    // items of the list without an answer yet
    mirror_caller *callers; // the program's callbacks counted to run or running
    bool pump_queued;
    bool maybe_due;   // an item may be due for a read with none in flight: the pump looks
    bool retry_armed; // retry is registered with the engine
    bool dead;        // destroyed by the program
    uint32_t holds;   // threads at work on it outside its lock (qx_mirror_destroy, a pump, a read's end)
    bool freeing;     // the last reference decided to free it
    qxevq_call pump_call;
    qxtransaction retry; // posts the pump again after a full queue refused it
};

namespace
{

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

mirror_registry *registry_peek(qxapi_context *ctx)
{
    return __atomic_load_n(&ctx->mirrors, __ATOMIC_ACQUIRE);
}

mirror_table *table_find(mirror_registry *r, const char *name, bool make);
void registry_free(mirror_registry *r);

// Made with the first mirror: until then no subscription of the program's
// costs anything. What the program subscribed before is known to a handle
// that reconnects (its subscribed set, which no mirror has added to yet);
// a handle that does not keeps no such set.
mirror_registry *registry_of(qxapi_context *ctx)
{
    mirror_registry *r = registry_peek(ctx);
    if (r)
        return r;
    r = static_cast<mirror_registry *>(calloc(1, sizeof *r));
    if (!r)
        return nullptr;
    pthread_mutex_init(&r->mtx, nullptr);
    bool complete = true;
    pthread_mutex_lock(&ctx->reconnect_mtx);
    for (size_t k = 0; k < ctx->subscribed.n && complete; ++k) {
        mirror_table *t = table_find(r, ctx->subscribed.names[k], true);
        if (t)
            t->program_subscribed = true;
        complete = t != nullptr;
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    mirror_registry *expected = nullptr;
    if (complete &&
        __atomic_compare_exchange_n(&ctx->mirrors, &expected, r, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return r;
    registry_free(r);
    return expected;
}

// Under the registry's lock; null without memory.
mirror_table *table_find(mirror_registry *r, const char *name, bool make)
{
    for (mirror_table *t = r->tables; t; t = t->next)
        if (strcmp(t->name, name) == 0)
            return t;
    if (!make)
        return nullptr;
    mirror_table *t = static_cast<mirror_table *>(calloc(1, sizeof *t));
    if (!t)
        return nullptr;
    snprintf(t->name, sizeof t->name, "%s", name);
    t->next = r->tables;
    r->tables = t;
    return t;
}

void free_mirror(qx_mirror *m);

void registry_free(mirror_registry *r)
{
    while (r->mirrors) {
        qx_mirror *m = r->mirrors;
        r->mirrors = m->next;
        free_mirror(m);
    }
    while (r->tables) {
        mirror_table *t = r->tables;
        r->tables = t->next;
        free(t);
    }
    pthread_mutex_destroy(&r->mtx);
    free(r);
}

// The bytes of the program's storage: the type's size (a bool in a bool,
// sizeof(bool) on every target the library supports, as for a GET), or the
// text's buffer.
uint32_t value_size(qx_types type, uint32_t buflen)
{
    static_assert(sizeof(bool) == 1, "a bool is the one byte a bool field travels as");
    const uint32_t fixed = qx_value_size(type);
    const bool text = type == QX_asciistring_TYPE || type == QX_string_TYPE || type == QX_enum_TYPE;
    return text ? buflen : fixed;
}

// Under the mirror's lock; counted, so that a mirror of many fields tells
// its state at no cost per field.
qx_mirror_state state_of(const qx_mirror *m)
{
    if (m->stale > 0)
        return QX_MIRROR_STALE;
    return m->unanswered > 0 ? QX_MIRROR_FILLING : QX_MIRROR_COMPLETE;
}

// Under the mirror's lock, for an item of its list: the flags and their counts.
void mark_stale(qx_mirror *m, qx_mirror_item *i, bool stale)
{
    if (i->stale != stale)
        m->stale += stale ? 1u : static_cast<uint32_t>(-1);
    i->stale = stale;
}

void mark_answered(qx_mirror *m, qx_mirror_item *i)
{
    if (!i->answered)
        --m->unanswered;
    i->answered = true;
}

// Under the mirror's lock: the item leaves the list and its counts.
void uncount(qx_mirror *m, const qx_mirror_item *i)
{
    if (i->stale)
        --m->stale;
    if (!i->answered)
        --m->unanswered;
}

void free_mirror(qx_mirror *m)
{
    while (m->items) {
        qx_mirror_item *i = m->items;
        m->items = i->next;
        free(i);
    }
    pthread_cond_destroy(&m->idle);
    pthread_mutex_destroy(&m->mtx);
    free(m);
}

// Under the mirror's lock: whether the caller is to free it (once).
bool take_free(qx_mirror *m)
{
    if (!m->dead || m->holds > 0 || m->freeing || m->reads > 0 || m->pump_queued || m->retry_armed)
        return false;
    m->freeing = true;
    return true;
}

void unlink_and_free(qx_mirror *m)
{
    mirror_registry *r = registry_peek(m->ctx);
    pthread_mutex_lock(&r->mtx);
    for (qx_mirror **p = &r->mirrors; *p; p = &(*p)->next) {
        if (*p == m) {
            *p = m->next;
            break;
        }
    }
    pthread_mutex_unlock(&r->mtx);
    free_mirror(m);
}

// Ends a hold taken under the mirror's lock; the last reference frees it.
void release_hold(qx_mirror *m)
{
    pthread_mutex_lock(&m->mtx);
    --m->holds;
    const bool free_it = take_free(m);
    pthread_mutex_unlock(&m->mtx);
    if (free_it)
        unlink_and_free(m);
}

void pump_run(qx_mirror *m);

void pump_job(void *up)
{
    pump_run(static_cast<qx_mirror *>(up));
}

void pump_call(void *up, bool run)
{
    qx_mirror *m = static_cast<qx_mirror *>(up);
    if (run) {
        pump_run(m);
        return;
    }
    // Dropped by the handle's end: the final release frees the mirror if
    // it is dead by then.
    pthread_mutex_lock(&m->mtx);
    m->pump_queued = false;
    pthread_mutex_unlock(&m->mtx);
}

// How long a pump that a full queue refused waits before it is posted again.
constexpr uint32_t kRetryMs = 50;

void pump_post(qx_mirror *m);
bool pump_wanted(qx_mirror *m);

// The retry timer ended, on the engine thread: its deadline passed, or the
// engine stopped (then no pump is posted again: the handle is ending or
// reconnecting, and the return marks every field anyway).
void retry_end(transaction_end_reason r, tolk_pdu *, void *up)
{
    qx_mirror *m = static_cast<qx_mirror *>(up);
    pthread_mutex_lock(&m->mtx);
    m->retry_armed = false;
    const bool post = r == TIMEOUT && pump_wanted(m);
    pthread_mutex_unlock(&m->mtx);
    // A dead mirror's last reference may have been this timer; the final
    // release of the handle frees it then.
    if (post)
        pump_post(m);
}

// Without the mirror's lock, after pump_queued was set for this post.
void pump_post(qx_mirror *m)
{
    qxapi_context *ctx = m->ctx;
    bool posted;
    if (ctx->loop) {
        m->pump_call.fn = pump_call;
        m->pump_call.up = m;
        posted = qxevq_post_call(&ctx->evq, &m->pump_call);
    } else {
        posted = qxntf_post_call(&ctx->nCtx, pump_job, m) == 0;
    }
    if (posted)
        return;
    // Loop mode refuses only at the handle's end; a full queue outside it
    // is tried again after a while, and before that by the next
    // notification or read's end of this mirror.
    pthread_mutex_lock(&m->mtx);
    m->pump_queued = false;
    const bool arm = !ctx->loop && !m->retry_armed && !m->dead;
    if (arm)
        m->retry_armed = true;
    pthread_mutex_unlock(&m->mtx);
    if (!arm)
        return;
    connection *conn = handle_live(ctx) ? conn_acquire(ctx) : nullptr;
    const bool armed = conn && qxtrans_add_transaction(&conn->engine, &m->retry, kRetryMs) == QX_OK;
    if (conn)
        qx_refcnt_dec(&conn->ref);
    if (!armed) {
        pthread_mutex_lock(&m->mtx);
        m->retry_armed = false;
        pthread_mutex_unlock(&m->mtx);
    }
}

// Under the mirror's lock: whether a pump is to be posted now.
bool pump_wanted(qx_mirror *m)
{
    if (m->pump_queued || m->dead || !m->maybe_due)
        return false;
    m->pump_queued = true;
    return true;
}

// For every live mirror of the handle, under both locks: the items that
// match are marked stale (stale), due for a read (due), and the pump is
// posted to read them or to tell the state (tell).
template <typename Match> void mark_items(qxapi_context *ctx, bool stale, bool due, bool tell, Match match)
{
    mirror_registry *r = registry_peek(ctx);
    if (!r)
        return;
    pthread_mutex_lock(&r->mtx);
    for (qx_mirror *m = r->mirrors; m; m = m->next) {
        pthread_mutex_lock(&m->mtx);
        bool any = false;
        for (qx_mirror_item *i = m->items; i; i = i->next) {
            if (!match(i))
                continue;
            any = true;
            i->dirty = i->dirty || due;
            m->maybe_due = m->maybe_due || (due && !i->busy);
            if (stale)
                mark_stale(m, i, true);
        }
        bool post = false;
        if (any && !m->dead) {
            post = pump_wanted(m);
            if (!post && tell && !m->pump_queued) {
                m->pump_queued = true;
                post = true;
            }
        }
        pthread_mutex_unlock(&m->mtx);
        if (post)
            pump_post(m);
    }
    pthread_mutex_unlock(&r->mtx);
}

// Under the mirror's lock: a pump is to be posted to tell a new state.
bool pump_to_tell(qx_mirror *m)
{
    if (m->pump_queued || m->dead || state_of(m) == m->state)
        return false;
    m->pump_queued = true;
    return true;
}

void item_done(qx_request *req, void *up);

// Starts the reads of items (marked busy, counted in reads); the ones
// refused are due again. The caller holds the mirror.
void submit_reads(qx_mirror *m, qx_mirror_item **items, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        qx_mirror_item *i = items[k];
        if (qx_submit(m->ctx, &i->req) == QX_OK)
            continue;
        pthread_mutex_lock(&m->mtx);
        i->busy = false;
        --m->reads;
        if (!i->removed) {
            i->dirty = true;
            m->maybe_due = true;
            // No connection: the daemon's return (or nothing, without
            // reconnect) reads it again.
            if (i->req.result == QX_SHUTDOWN)
                mark_stale(m, i, true);
            else
                i->result = i->req.result;
        }
        const bool free_item = i->removed;
        pthread_mutex_unlock(&m->mtx);
        if (free_item)
            free(i);
    }
}

// Under the mirror's lock: counts a callback about to run on this thread,
// which qx_mirror_remove and qx_mirror_destroy wait for on other threads.
bool callback_begin(qx_mirror *m, mirror_caller *c)
{
    if (m->dead)
        return false;
    c->thread = pthread_self();
    c->next = m->callers;
    m->callers = c;
    return true;
}

// Runs a callback counted by callback_begin.
template <typename Call> void callback_run(qx_mirror *m, mirror_caller *c, Call call)
{
    call();
    pthread_mutex_lock(&m->mtx);
    for (mirror_caller **p = &m->callers; *p; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    pthread_cond_broadcast(&m->idle);
    pthread_mutex_unlock(&m->mtx);
}

// Under the mirror's lock: takes the state over; whether to tell it, with
// the callback counted.
bool state_to_tell(qx_mirror *m, qx_mirror_state *now, mirror_caller *c)
{
    *now = state_of(m);
    if (*now == m->state)
        return false;
    m->state = *now;
    return m->state_fn != nullptr && callback_begin(m, c);
}

// In the callback context: reads every field due, then tells a change of
// state. Reads go in one pass, so that their requests are pipelined.
void pump_run(qx_mirror *m)
{
    pthread_mutex_lock(&m->mtx);
    m->pump_queued = false;
    m->maybe_due = false;
    ++m->holds;
    size_t n = 0;
    for (qx_mirror_item *i = m->items; i; i = i->next)
        if (!m->dead && i->dirty && !i->busy)
            ++n;
    qx_mirror_item **due = nullptr;
    if (n > 0) {
        // Only the list of what this pump starts; without it they stay due
        // for the next pump, which the next read's end or loss posts.
        due = static_cast<qx_mirror_item **>(malloc(n * sizeof *due));
        if (!due) {
            n = 0;
            m->maybe_due = true;
        }
    }
    size_t k = 0;
    for (qx_mirror_item *i = m->items; i && k < n; i = i->next) {
        if (i->dirty && !i->busy) {
            i->dirty = false;
            i->busy = true;
            ++m->reads;
            due[k++] = i;
        }
    }
    pthread_mutex_unlock(&m->mtx);
    submit_reads(m, due, k);
    free(due);
    pthread_mutex_lock(&m->mtx);
    qx_mirror_state now = QX_MIRROR_COMPLETE;
    mirror_caller teller;
    const bool tell = state_to_tell(m, &now, &teller);
    pthread_mutex_unlock(&m->mtx);
    if (tell)
        callback_run(m, &teller, [&] { m->state_fn(m, now, m->up); });
    release_hold(m);
}

// A read's end, in the callback context.
void item_done(qx_request *req, void *up)
{
    qx_mirror_item *i = static_cast<qx_mirror_item *>(up);
    qx_mirror *m = i->m;
    const qx_error res = req->result;
    pthread_mutex_lock(&m->mtx);
    i->busy = false;
    --m->reads;
    bool changed = false;
    bool again = false;
    if (!i->removed && !m->dead) {
        if (res == QX_SHUTDOWN) {
            // Asked again at once: refused at once while the handle has no
            // connection (the daemon's return marks it again), read if the
            // return came first.
            i->dirty = true;
            mark_stale(m, i, true);
        } else if (res == QX_TIMEOUT) {
            // No answer: kept as it is until the field's next notification
            // or the daemon's return, never asked again at once.
            changed = i->result != res;
            i->result = res;
        } else {
            const void *read = i + 1;
            if (res == QX_OK)
                changed = i->result != QX_OK || memcmp(i->storage, read, i->size) != 0;
            else
                changed = i->result != res;
            if (res == QX_OK) {
                memcpy(i->storage, read, i->size);
                ++i->updates;
                i->updated_ns = now_ns();
            }
            i->result = res;
            mark_answered(m, i);
            mark_stale(m, i, false);
        }
        // A change that came while the read was in flight.
        if (i->dirty) {
            i->dirty = false;
            i->busy = true;
            ++m->reads;
            again = true;
        }
    }
    const bool free_item = i->removed && !again;
    mirror_caller changer, teller;
    const bool call_changed = changed && i->changed && callback_begin(m, &changer);
    const qx_mirror_changed_fn changed_fn = i->changed;
    void *changed_up = i->up;
    qx_mirror_state now = QX_MIRROR_COMPLETE;
    const bool tell = !again && !m->dead && state_to_tell(m, &now, &teller);
    const bool post = !again && pump_wanted(m);
    ++m->holds;
    pthread_mutex_unlock(&m->mtx);
    if (free_item)
        free(i);
    if (again)
        submit_reads(m, &i, 1);
    if (post)
        pump_post(m);
    if (call_changed)
        callback_run(m, &changer, [&] { changed_fn(m, i, res, changed_up); });
    if (tell)
        callback_run(m, &teller, [&] { m->state_fn(m, now, m->up); });
    if (again) {
        // A refused read may have changed the state: its pump tells.
        pthread_mutex_lock(&m->mtx);
        const bool tell_later = pump_to_tell(m);
        pthread_mutex_unlock(&m->mtx);
        if (tell_later)
            pump_post(m);
    }
    release_hold(m);
}

// The mirrors' own subscriptions end here; the program's are told apart by
// their completion.
void subscription_done(qx_request *req, void *)
{
    free(req);
}

void submit_subscription(qxapi_context *ctx, const char *table, bool on)
{
    qx_request *req = static_cast<qx_request *>(calloc(1, sizeof *req + TOLK_NAME_SIZE));
    if (!req)
        return;
    char *name = reinterpret_cast<char *>(req + 1);
    snprintf(name, TOLK_NAME_SIZE, "%s", table);
    req->kind = on ? QX_REQUEST_SUBSCRIBE : QX_REQUEST_UNSUBSCRIBE;
    req->table = name;
    req->done = subscription_done;
    if (qx_submit(ctx, req) != QX_OK)
        free(req);
}

// Under the mirror's lock: a callback counted on another thread.
bool others_calling(const qx_mirror *m)
{
    for (const mirror_caller *c = m->callers; c; c = c->next)
        if (!pthread_equal(c->thread, pthread_self()))
            return true;
    return false;
}

// Waits until no callback of m runs on another thread.
void wait_callbacks(qx_mirror *m)
{
    pthread_mutex_lock(&m->mtx);
    while (others_calling(m))
        pthread_cond_wait(&m->idle, &m->mtx);
    pthread_mutex_unlock(&m->mtx);
}

// One field fewer for its table: the mirrors' subscription ends with the
// last, unless the program has its own.
void table_release(qxapi_context *ctx, mirror_table *t)
{
    mirror_registry *r = registry_peek(ctx);
    pthread_mutex_lock(&r->mtx);
    bool unsubscribe = false;
    if (--t->items == 0 && t->mirror_subscribed) {
        t->mirror_subscribed = false;
        unsubscribe = !t->program_subscribed;
    }
    pthread_mutex_unlock(&r->mtx);
    if (unsubscribe && handle_live(ctx))
        submit_subscription(ctx, t->name, false);
}

} // namespace

// ---- Hooks --------------------------------------------------------------------

namespace qxapi
{

void mirror_notified(qxapi_context *ctx, const char *table, int index, const char *field)
{
    if (!registry_peek(ctx) || !table || !field)
        return;
    mark_items(ctx, false, true, false, [&](const qx_mirror_item *i) {
        return static_cast<int>(i->req.index) == index && strcmp(i->field_name, field) == 0 &&
               strcmp(i->table_name, table) == 0;
    });
}

void mirror_lost(qxapi_context *ctx, const char *table)
{
    if (!registry_peek(ctx) || !table)
        return;
    mark_items(ctx, true, true, true,
               [&](const qx_mirror_item *i) { return strcmp(i->table_name, table) == 0; });
}

void mirror_state(qxapi_context *ctx, qx_state state)
{
    if (!registry_peek(ctx))
        return;
    mark_items(ctx, true, state == QX_STATE_BACK, true, [](const qx_mirror_item *) { return true; });
}

void mirror_request_ended(qxapi_context *ctx, const tolk_pdu *msg, qx_error verdict, qx_request_done done)
{
    if (msg->req != TOLK_REG || verdict != QX_OK || done == subscription_done)
        return;
    mirror_registry *r = registry_peek(ctx);
    if (!r)
        return;
    pthread_mutex_lock(&r->mtx);
    mirror_table *t = table_find(r, msg->tblname, msg->onoff != 0);
    if (t)
        t->program_subscribed = msg->onoff != 0;
    pthread_mutex_unlock(&r->mtx);
}

void mirror_registry_free(qxapi_context *ctx)
{
    mirror_registry *r = registry_peek(ctx);
    if (!r)
        return;
    registry_free(r);
    ctx->mirrors = nullptr;
}

} // namespace qxapi

// ---- The public calls -----------------------------------------------------------

qx_mirror *qx_mirror_new(void *qxh, qx_mirror_state_fn state_fn, void *up)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx)
        return nullptr;
    mirror_registry *r = registry_of(ctx);
    qx_mirror *m = r ? static_cast<qx_mirror *>(calloc(1, sizeof *m)) : nullptr;
    if (!m)
        return nullptr;
    m->ctx = ctx;
    m->state_fn = state_fn;
    m->up = up;
    m->state = QX_MIRROR_COMPLETE; // nothing to read yet
    pthread_mutex_init(&m->mtx, nullptr);
    pthread_cond_init(&m->idle, nullptr);
    m->retry.req_type = TOLK_INFO_RESP;
    m->retry.trcb = retry_end;
    m->retry.up = m;
    // The handle's memory stays while the mirror may still be destroyed.
    qx_refcnt_inc(&ctx->ref);
    pthread_mutex_lock(&r->mtx);
    m->next = r->mirrors;
    r->mirrors = m;
    // Never the event queue's timer (1) nor a request (even).
    r->last_timer_id = r->last_timer_id < 3 ? 3 : r->last_timer_id + 2;
    m->retry.trid = r->last_timer_id;
    pthread_mutex_unlock(&r->mtx);
    return m;
}

void qx_mirror_destroy(qx_mirror *m)
{
    if (!m)
        return;
    qxapi_context *ctx = m->ctx;
    pthread_mutex_lock(&m->mtx);
    m->dead = true;
    ++m->holds;
    qx_mirror_item *items = m->items;
    m->items = nullptr;
    m->stale = m->unanswered = 0;
    pthread_mutex_unlock(&m->mtx);
    wait_callbacks(m);
    // The items whose read is in flight go at its end.
    while (items) {
        qx_mirror_item *i = items;
        items = i->next;
        table_release(ctx, i->table);
        pthread_mutex_lock(&m->mtx);
        i->removed = true;
        const bool now = !i->busy;
        pthread_mutex_unlock(&m->mtx);
        if (now)
            free(i);
    }
    release_hold(m);
    qx_refcnt_dec(&ctx->ref);
}

qx_error qx_mirror_add(qx_mirror *m, const qx_mirror_field *f, qx_mirror_item **item)
{
    if (!m || !f || !item || !f->table || !f->field || !f->table[0] || !f->field[0] || !f->buf ||
        static_cast<unsigned>(f->type) > QX_ipv6_TYPE)
        return QX_INVALID_INPUT;
    const uint32_t size = value_size(f->type, f->buflen);
    if (size == 0 || size > kMaxValue + 1)
        return QX_INVALID_INPUT;
    qxapi_context *ctx = m->ctx;
    if (!handle_live(ctx))
        return QX_SHUTDOWN;
    qx_mirror_item *i = static_cast<qx_mirror_item *>(calloc(1, sizeof *i + size));
    if (!i)
        return QX_ERROR;
    i->m = m;
    i->storage = f->buf;
    i->size = size;
    i->changed = f->changed;
    i->up = f->up;
    i->result = QX_MIRROR_UNREAD;
    snprintf(i->table_name, sizeof i->table_name, "%s", f->table);
    snprintf(i->field_name, sizeof i->field_name, "%s", f->field);
    i->req.kind = QX_REQUEST_GET;
    i->req.type = f->type;
    i->req.table = i->table_name;
    i->req.index = f->index;
    i->req.field = i->field_name;
    i->req.buf = i + 1;
    i->req.buflen = size;
    i->req.done = item_done;
    i->req.up = i;

    mirror_registry *r = registry_peek(ctx);
    pthread_mutex_lock(&r->mtx);
    mirror_table *t = table_find(r, i->table_name, true);
    bool subscribe = false;
    if (t && t->items++ == 0 && !t->program_subscribed && !t->mirror_subscribed) {
        t->mirror_subscribed = true;
        subscribe = true;
    }
    pthread_mutex_unlock(&r->mtx);
    if (!t) {
        free(i);
        return QX_ERROR;
    }
    i->table = t;
    // The subscription goes first: a change after the read is then told.
    if (subscribe)
        submit_subscription(ctx, t->name, true);

    pthread_mutex_lock(&m->mtx);
    i->next = m->items;
    m->items = i;
    ++m->unanswered;
    i->busy = true;
    ++m->reads;
    pthread_mutex_unlock(&m->mtx);
    *item = i;
    submit_reads(m, &i, 1);
    // The new state is told from the callback context, as every other.
    pthread_mutex_lock(&m->mtx);
    const bool tell = pump_to_tell(m);
    pthread_mutex_unlock(&m->mtx);
    if (tell)
        pump_post(m);
    return QX_OK;
}

qx_error qx_mirror_remove(qx_mirror *m, qx_mirror_item *item)
{
    // Found in the list before it is touched: an item removed already is
    // refused rather than read.
    if (!m || !item)
        return QX_INVALID_INPUT;
    pthread_mutex_lock(&m->mtx);
    bool found = false;
    for (qx_mirror_item **p = &m->items; *p; p = &(*p)->next) {
        if (*p == item) {
            *p = item->next;
            found = true;
            break;
        }
    }
    if (found) {
        item->removed = true;
        uncount(m, item);
    }
    mirror_table *t = found ? item->table : nullptr;
    const bool now = found && !item->busy;
    const bool tell = found && pump_to_tell(m);
    pthread_mutex_unlock(&m->mtx);
    if (!found)
        return QX_INVALID_INPUT;
    wait_callbacks(m);
    if (now)
        free(item);
    table_release(m->ctx, t);
    if (tell)
        pump_post(m);
    return QX_OK;
}

qx_error qx_mirror_read(qx_mirror *m, const qx_mirror_item *item, void *buf, uint32_t buflen,
                        qx_mirror_status *st)
{
    if (!m || !item || !buf || item->m != m || buflen < item->size)
        return QX_INVALID_INPUT;
    pthread_mutex_lock(&m->mtx);
    const int result = item->result;
    if (item->updates > 0)
        memcpy(buf, item->storage, item->size);
    if (st) {
        st->result = result;
        st->stale = item->stale;
        st->updates = item->updates;
        st->updated_ns = item->updated_ns;
    }
    pthread_mutex_unlock(&m->mtx);
    return result == QX_MIRROR_UNREAD ? QX_ERROR : static_cast<qx_error>(result);
}

qx_mirror_state qx_mirror_get_state(qx_mirror *m)
{
    if (!m)
        return QX_MIRROR_STALE;
    pthread_mutex_lock(&m->mtx);
    qx_mirror_state s = state_of(m);
    pthread_mutex_unlock(&m->mtx);
    return s;
}

void qx_mirror_lock(qx_mirror *m)
{
    if (m)
        pthread_mutex_lock(&m->mtx);
}

void qx_mirror_unlock(qx_mirror *m)
{
    if (m)
        pthread_mutex_unlock(&m->mtx);
}
