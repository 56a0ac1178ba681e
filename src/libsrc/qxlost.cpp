// SPDX-License-Identifier: MIT
// Notifications lost to a full queue: counted, and told to the program's
// lost-notification callback as one report for however many were lost
// since the last, on the reconnect thread or, in loop mode, from
// qx_dispatch. Without the callback each loss is a line through the log
// function.

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "qxapi_private.h"
#include "qxevq.h"
#include "qxlib/qxapi.h"
#include "qxmirror_hooks.h"
#include "qxntf.h"

using namespace qxapi;

namespace
{

// Loop mode: from qx_dispatch.
void lost_call_run(void *up, bool run)
{
    qxapi_context *ctx = static_cast<qxapi_context *>(up);
    pthread_mutex_lock(&ctx->reconnect_mtx);
    ctx->lost_call_queued = false;
    if (run)
        report_lost_locked(ctx);
    else
        ctx->lost = lost_summary{};
    pthread_mutex_unlock(&ctx->reconnect_mtx);
}

} // namespace

namespace qxapi
{

void notification_lost(qxapi_context *ctx, const char *tbl, int index, const char *fld)
{
    if (!tbl)
        tbl = "";
    if (!fld)
        fld = "";
    pthread_mutex_lock(&ctx->reconnect_mtx);
    ++ctx->lost_total;
    const bool told = ctx->opts.lost_cb != nullptr;
    if (told) {
        lost_summary *l = &ctx->lost;
        if (l->count++ == 0) {
            snprintf(l->table, sizeof l->table, "%s", tbl);
            snprintf(l->field, sizeof l->field, "%s", fld);
            l->index = index;
        }
        size_t i = 0;
        while (i < l->ntables && strcmp(l->tables[i], tbl) != 0)
            ++i;
        if (i == l->ntables) {
            if (l->ntables < QX_LOST_TABLES_KEPT)
                snprintf(l->tables[l->ntables++], TOLK_NAME_SIZE, "%s", tbl);
            else
                l->incomplete = true;
        }
        if (!ctx->loop) {
            pthread_cond_broadcast(&ctx->reconnect_cond);
        } else if (!ctx->lost_call_queued) {
            ctx->lost_call.fn = lost_call_run;
            ctx->lost_call.up = ctx;
            ctx->lost_call_queued = qxevq_post_call(&ctx->evq, &ctx->lost_call);
        }
    }
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    mirror_lost(ctx, tbl);
    if (!told)
        qxntf_report_lost(tbl, index, fld);
}

void report_lost_locked(qxapi_context *ctx)
{
    if (ctx->lost.count == 0)
        return;
    lost_summary l = ctx->lost;
    ctx->lost = lost_summary{};
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    const char *tables[QX_LOST_TABLES_KEPT];
    for (size_t i = 0; i < l.ntables; ++i)
        tables[i] = l.tables[i];
    qx_lost_report r = {};
    r.count = l.count;
    r.table = l.count == 1 ? l.table : tables[0];
    r.index = l.count == 1 ? l.index : -1;
    r.field = l.count == 1 ? l.field : nullptr;
    r.tables = tables;
    r.ntables = l.ntables;
    r.tables_incomplete = l.incomplete;
    ctx->opts.lost_cb(&r, ctx->opts.lost_up);
    pthread_mutex_lock(&ctx->reconnect_mtx);
}

} // namespace qxapi

qx_error qx_lost_notifications(void *qxh, uint64_t *count)
{
    qxapi_context *ctx = qxh_to_qxcontext(qxh);
    if (!ctx || !count)
        return QX_INVALID_INPUT;
    // Loop mode reads only when asked: what has arrived is taken first, so
    // that the count covers it.
    if (ctx->loop)
        take_arrived(ctx);
    pthread_mutex_lock(&ctx->reconnect_mtx);
    *count = ctx->lost_total;
    pthread_mutex_unlock(&ctx->reconnect_mtx);
    return QX_OK;
}
