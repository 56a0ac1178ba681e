// SPDX-License-Identifier: MIT
// The library's messages and the process-wide function they go to.
//
// By default a message is written to standard error as the line the library
// has always printed there, in one write (fprintf to the unbuffered stream,
// as perror does). The pair of a log function and its pointer is read under
// a read lock held for the call, so that once qx_set_log_function has
// returned no message goes to the pair it replaced.

#include "qxlog.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qxapi_internal.h"

namespace
{

// Most messages fit; a longer one (long names given to the daemon side's
// calls) is formatted into the heap.
constexpr size_t kLineBytes = 256;

pthread_rwlock_t sink_lock = PTHREAD_RWLOCK_INITIALIZER;
qx_log_function sink_fn = nullptr; // null: standard error
void *sink_up = nullptr;

// Initial-exec: no call into the dynamic loader for each message.
__thread qxlog_repeats *thread_repeats __attribute__((tls_model("initial-exec"))) = nullptr;

void to_stderr(const char *message)
{
    fprintf(stderr, "%s\n", message);
}

void deliver(int level, const char *message)
{
    pthread_rwlock_rdlock(&sink_lock);
    if (sink_fn != nullptr)
        sink_fn(level, message, sink_up);
    else
        to_stderr(message);
    pthread_rwlock_unlock(&sink_lock);
}

void deliver_counted(int level, const char *message, uint32_t times)
{
    char line[kLineBytes + 32];
    snprintf(line, sizeof line, "%s (repeated %u times)", message, times);
    deliver(level, line);
}

// Written, counted, or written with the count of its repeats.
void through_repeats(qxlog_repeats *r, int level, const char *message)
{
    uint32_t now = qx_nowms();
    bool same = r->any && strncmp(r->last, message, sizeof r->last) == 0;
    if (same) {
        ++r->suppressed;
        if (now - r->written_at < QX_LOG_REPEAT_MS)
            return;
        deliver_counted(level, message, r->suppressed);
        r->suppressed = 0;
        r->written_at = now;
        return;
    }
    if (r->any && r->suppressed > 0)
        deliver_counted(r->level, r->last, r->suppressed);
    snprintf(r->last, sizeof r->last, "%s", message);
    r->level = level;
    r->suppressed = 0;
    r->written_at = now;
    r->any = true;
    deliver(level, message);
}

void hand_on(int level, const char *message)
{
    qxlog_repeats *r = thread_repeats;
    if (r != nullptr)
        through_repeats(r, level, message);
    else
        deliver(level, message);
}

} // namespace

void qx_set_log_function(qx_log_function fn, void *up)
{
    pthread_rwlock_wrlock(&sink_lock);
    sink_fn = fn;
    sink_up = fn != nullptr ? up : nullptr;
    pthread_rwlock_unlock(&sink_lock);
}

void qx_log(int level, const char *fmt, ...)
{
    int saved = errno;
    char line[kLineBytes];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= sizeof line) {
        char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            va_start(ap, fmt);
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
            va_end(ap);
            hand_on(level, big);
            free(big);
            errno = saved;
            return;
        }
    }
    if (n >= 0)
        hand_on(level, line);
    errno = saved;
}

void qx_log_errno(int level, const char *msg, int err)
{
    char text[128];
    // The GNU form: the result may or may not be the buffer.
    const char *s = strerror_r(err, text, sizeof text);
    qx_log(level, "%s: %s", msg, s);
}

void qx_log_perror(const char *msg)
{
    int saved = errno;
    qx_log_errno(QX_LOG_ERR, msg, saved);
    errno = saved;
}

void qxlog_repeats_begin(qxlog_repeats *r)
{
    memset(r, 0, sizeof *r);
    thread_repeats = r;
}

void qxlog_repeats_end(qxlog_repeats *r)
{
    if (r->any && r->suppressed > 0)
        deliver_counted(r->level, r->last, r->suppressed);
    thread_repeats = nullptr;
}
