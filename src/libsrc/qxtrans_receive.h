// SPDX-License-Identifier: MIT
// The engine's steps as every thread that reads a connection runs them
// (the engine thread, a caller that waits for its own answer, a loop
// program's dispatch), and the record they run on. Hidden and not
// installed; C++ only, shared by the engine's sources.
#ifndef QXLIB_QXTRANS_RECEIVE_H
#define QXLIB_QXTRANS_RECEIVE_H

#include <poll.h>
#include <stdint.h>

#include "qxapi_internal.h"
#include "qxlib/qx_export.h"
#include "qxtrans.h"

namespace qxtrans
{

// Then the wait again, where the queue (the stop above all) and the scan
// clock get their turn even while answers keep coming.
constexpr int kPacketsPerPass = 64;
// The two items of the engine thread's epoll set.
constexpr uint32_t kQueueItem = 0;
constexpr uint32_t kConnectionItem = 1;

// Why the loop ends. The first reason counts: the error callback runs only
// when the daemon was lost, never after qxtrans_terminate.
enum engine_state { ENGINE_RUNNING, ENGINE_STOP_ASKED, ENGINE_CONNECTION_LOST };

// The record a step runs on: the engine thread's own, on its stack, or one
// made for a step on another thread. No other thread sees it.
struct engine {
    qxtransctx *ctx;
    qxtrans_params *p; // the owner's, or the thread's own when it has none
    int sock;          // the connection; ctx->sock is the gate registrants test under mtx
    pollfd fds[2];     // the queue, then the connection (an engine thread without an epoll set)
    // Bounded waits go on for one quiet period after the last transaction,
    // so a caller that issues requests back to back never has to ring.
    bool linger;
    engine_state state;
    uint32_t period_ms; // the bounded wait, and the spacing of expiry scans
};

// One message and the buffer it is received into.
struct rx_area {
    tolk_pdu pdu; // the parser writes all of it
    uint8_t buf[TOLK_MAX_PACKET];
};

QX_HIDDEN void stop_for(engine *e, engine_state why);
QX_HIDDEN bool engine_running(const engine *e);
// Under the step lock: a stop that another thread met.
QX_HIDDEN void adopt_stop(engine *e);

// Reads one event from the queue and acts on it. False when none could be
// read: the queue is empty, or reading failed (the event is lost, as a
// NOOP), so that no loop over the queue spins on a broken one.
QX_HIDDEN bool take_event(engine *e);
// Every registration made so far becomes pending (see the source).
QX_HIDDEN void take_all_registrations(engine *e);

enum drain_result { DRAIN_EMPTY, DRAIN_MORE };
// How far a drain goes: one pass (up to 64 messages, stopping once w's end
// has come or nothing more is owed), or everything the connection holds,
// its end included (before an expiry, at a hang-up), up to its buffer.
enum drain_reach { DRAIN_ONE_PASS, DRAIN_ALL };
// Receives what the connection holds without waiting, so that a burst of
// answers costs one wait. DRAIN_EMPTY when the connection was found empty
// (or ended: the stop is recorded); DRAIN_MORE when it stopped early (the
// reach, w's end, nothing more owed). taken (null: not wanted) counts the
// messages received.
QX_HIDDEN drain_result drain(engine *e, rx_area *a, drain_reach reach, const qxtrans_waiter *w, int *taken);
// The expiry scan; whatever the connection holds is taken first.
QX_HIDDEN void expire_due(engine *e, rx_area *a);
// Steady traffic never lets a wait run out, so deadlines are also checked
// by the clock.
QX_HIDDEN bool scan_due(engine *e);

// After a change of the leader, the listening, the waiting senders or the
// output queue: the interests of the engine's epoll set and of the owner's
// in the connection.
QX_HIDDEN void update_interest(qxtrans_params *p);

// Under the step lock, which it lets go: the engine's stop on the calling
// thread (a driven engine's, or the engine thread's own).
QX_HIDDEN void shutdown_here(qxtrans_params *p, engine_state why);

// Makes the engine thread look again at what it waits for; a full queue
// wakes it as well.
QX_HIDDEN void wake(qxtransctx *ctxp);

} // namespace qxtrans

#endif
