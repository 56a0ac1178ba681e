// SPDX-License-Identifier: MIT
// The client API's own records and the functions its files share: the
// handle, its connections, the request frame and what a request names.
// Not installed; C++ only, and nothing here is exported.
#ifndef QXLIB_QXAPI_PRIVATE_H
#define QXLIB_QXAPI_PRIVATE_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#include "qxapi_internal.h"
#include "qxevq.h"
#include "qxlib/qx_export.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "qxtrans.h"

namespace qxapi
{

// The word of a live handle; qx_destroy replaces it.
constexpr uint32_t kMagicLive = 0x5E1B7A40u;
constexpr uint32_t kMagicDead = 0x5E1B7A41u;
constexpr uint32_t kMaxValue = TOLK_VALUE_SIZE;

struct qxapi_context;
struct mirror_registry;

// One connection to the daemon and its engine. A handle has one at a time;
// one that reconnects makes a new one for each connect. Counted: one
// reference for the handle while it is the handle's (or the reconnect
// thread's, before it becomes the handle's), one for its engine thread,
// one for each request frame that uses it. It holds one reference on the
// handle, so the handle outlives it.
struct connection {
    qxtransctx engine;
    qxtrans_params params; // read by the engine thread for its whole life
    qx_refcnt ref;
    qxapi_context *ctx;
    int sock;
    bool ended;    // reconnect_mtx: its engine told the loss
    bool stand_in; // set once: no daemon behind it, the handle's until the first connect
};

// A set of table names, in the order first added.
struct name_set {
    char (*names)[TOLK_NAME_SIZE];
    size_t n;
    size_t cap;
};

// Notifications lost since the last report.
struct lost_summary {
    uint32_t count;
    char table[TOLK_NAME_SIZE];
    char field[TOLK_NAME_SIZE];
    int index;
    char tables[QX_LOST_TABLES_KEPT][TOLK_NAME_SIZE];
    size_t ntables;
    bool incomplete;
};

struct qxapi_context {
    uint32_t magic; // atomic: resolved by callers while qx_destroy may store
    qx_atomic last_tid;
    qx_refcnt ref;
    qxntfctx nCtx; // not set up in loop mode
    qxevqctx evq;
    qx_options opts; // set once when opened, defaults filled in; socket_path points to path
    char path[sizeof(sockaddr_un::sun_path)]; // set once: the socket, for every connect
    bool loop;                                // set once when opened
    bool has_reconnect_thread;                // set once: the reconnect thread runs
    // Atomic: outside loop mode, something needs the engines to read their
    // connections while no caller does (a notification callback, a
    // subscription, a submitted request); from then on, every connection.
    bool engines_listen;

    // The current connection: fixed for a handle that does not reconnect,
    // otherwise read and replaced under conn_mtx.
    pthread_mutex_t conn_mtx;
    connection *conn;

    // Under reconnect_mtx: the reconnect thread's work, and what it reports.
    pthread_mutex_t reconnect_mtx;
    pthread_cond_t reconnect_cond; // on the monotonic clock
    bool stopping;                 // qx_destroy has run
    bool reconnect_due;            // the current connection ended
    connection *pending;           // a connection being set up, not yet the handle's
    connection *retiring;          // replaced by qx_reconnect, still serving the requests inside it
    bool first_connect_due;        // opened before its daemon: the first connect is still to come
    bool replace_asked;            // qx_reconnect waits for one attempt's outcome, replace_result
    bool replace_busy;             // a qx_reconnect is under way; the next waits for it
    qx_error replace_result;
    uint32_t retire_until;   // qx_nowms reading: retiring stops then at the latest
    pthread_t reconnect_tid; // set once the thread runs: qx_reconnect is refused on it
    name_set subscribed;
    name_set locked;
    uint64_t lost_total;
    lost_summary lost;
    bool lost_call_queued; // loop mode: lost_call is in the event queue
    qxevq_call lost_call;

    mirror_registry *mirrors; // atomic: made at the first need (qxmirror.cpp), freed with the handle
};

// What a request writes back besides its result. The get of a bool goes
// through one byte: only true or false may be stored into a bool.
struct get_outputs {
    void *dp;
    uint32_t dlen;
    uint32_t type; // the type the caller expects
    bool as_bool;  // dp is a bool, dlen 1
};

struct info_outputs {
    int *type;
    uint32_t *value_len;
    char *name;
    uint32_t namelen;
    char *dp;
    uint32_t dplen;
};

enum outputs_kind : uint8_t { OUTPUTS_NONE, OUTPUTS_GET, OUTPUTS_INFO };

struct request_outputs {
    outputs_kind kind;
    union {
        get_outputs get;
        info_outputs info;
    };
};

// What a request carries besides its id, as the public call names it and
// the builder checks it. Fields the message type does not use stay zero.
struct request_args {
    tolk_pdu_type type; // the request's type; its answer's is one more
    const char *table;
    unsigned int index;
    const char *field; // null: by number
    uint8_t field_number;
    qx_types value_type;
    const void *value; // null: nothing to copy
    uint32_t value_len;
    bool onoff;
};

// One request: its message and its outputs.
struct request_call {
    request_args msg;
    request_outputs out;
};

// The outcome of a send while its completion may already be queued: the
// submitter has not finished it, or a consumer waits on the frame's
// semaphore for it; otherwise the send's qx_error.
constexpr uint32_t kSending = 0xFFFFFFFFu;
constexpr uint32_t kSendAwaited = 0xFFFFFFFEu;

// The request frame, one heap block per request, the engine's record
// first so that the engine's pointer and the frame have one address. It
// also holds the message and its encoding, so that a call needs little of
// its caller's stack, and the semaphore of a caller that waits, which lives
// as long as the frame and so outlives the engine's post.
struct transCtx {
    qxtransaction tr;
    qx_refcnt trref; // the issuing call's reference, and the engine's while registered
    sem_t sem; // a waiting caller's; for a queued request, posted for a consumer that waits for the send
    uint32_t posted; // a waiting caller's: the engine is done with sem (atomic)
    qxapi_context *ctx;
    connection *conn; // one reference, until the frame goes
    request_outputs out;
    qx_error verdict;    // the end's outcome, written on the engine thread
    uint32_t send_state; // queued requests: atomic, kSending until the send is over
    qx_request *req;     // null: a caller waits on sem; otherwise the end is queued for done(req, up)
    qx_request_done done;
    void *up;
    qxevq_event ev;         // the end's event in the handle's queue
    qxtrans_waiter waiter;  // a waiting caller's, while it waits
    qxtrans_outmsg out_msg; // loop mode: the encoding while it waits for room on the socket
    uint32_t wire_size;
    tolk_pdu msg;
    // wire_size bytes for the encoded message follow.
};
static_assert(offsetof(transCtx, tr) == 0, "the engine's record must start the frame");

// ---- The handle (qxapi.cpp) ------------------------------------------------

QX_HIDDEN qxapi_context *qxh_to_qxcontext(void *qxh);
// A handle that qx_destroy has not marked dead yet.
QX_HIDDEN bool handle_live(qxapi_context *ctx);
// Waits on s; a signal does not end the wait.
QX_HIDDEN void wait_uninterrupted(sem_t *s);
// The parts every handle has from its start to its end.
QX_HIDDEN void context_free(qxapi_context *ctx);
// The release function of the handle's count.
QX_HIDDEN void qx_finalize(void *up);

// A connection on the connected socket sock with its engine running, or
// null with sock closed.
QX_HIDDEN connection *conn_new(qxapi_context *ctx, int sock);
// The connection a request uses, with a reference of its own.
QX_HIDDEN connection *conn_acquire(qxapi_context *ctx);
// Stops a connection that did not become the handle's and lets it go.
QX_HIDDEN void conn_discard(connection *conn);

// ---- The request path (qxapi.cpp) ------------------------------------------

// The frame, which also gives the request its semaphore (created before the
// checks, where it has always been), the checks, the id, the registration,
// then the send. Returns the frame, with the issuing reference, when exactly
// one end is due: *e is then QX_OK, or QX_TIMEOUT (the socket took nothing
// before the deadline, which ends the transaction) or QX_SHUTDOWN (the send
// failed and the transaction was cancelled), which stand whatever the end
// says. Null otherwise, nothing registered, with *e the reason. req null:
// the caller waits (request_wait_end); otherwise the end is queued for
// done(req, up).
// via: the connection to use (the reconnect thread's, not yet the
// handle's); null: the handle's. lead: the caller waits right after the
// send, and reads its answer itself if nobody else reads the connection.
// send_by (null: none): the send waits for room until then at the latest,
// if that comes before the request's own deadline.
QX_HIDDEN transCtx *request_start_on(qxapi_context *ctx, connection *via, const request_call *c,
                                     qx_request *req, qx_request_done done, void *up, qx_error *e,
                                     bool lead = false, const uint32_t *send_by = nullptr);
QX_HIDDEN transCtx *request_start(void *qxh, const request_call *c, qx_request *req, qx_request_done done,
                                  void *up, qx_error *e);
// The submitter's half of a queued request once its send is over.
QX_HIDDEN void publish_send(transCtx *tc, qx_error sent);
// The completion of a queued request, where the handle's event queue runs
// it; the frame may be freed before done is called.
QX_HIDDEN void run_completion(qxevq_event *ev);
// Waits for the post, reading the connection meanwhile whenever nobody
// else does.
QX_HIDDEN void wait_on_engine(transCtx *tc);
// Stops conn's engine: on this thread when it has none (loop mode).
QX_HIDDEN void conn_stop(connection *conn);
// Loop mode: conn's socket and timer in the program's set, or out of it.
QX_HIDDEN int conn_watch(qxapi_context *ctx, connection *conn);
QX_HIDDEN void conn_unwatch(qxapi_context *ctx, connection *conn);
// Loop mode (qxloop.cpp): takes what has arrived on the connection, and
// expires what is due; runs nothing of the program's. True when something
// was taken.
QX_HIDDEN bool take_arrived(qxapi_context *ctx);
// Outside loop mode, from now on: this connection's engine, and those of
// the connections after it, read whenever no caller does.
QX_HIDDEN void engines_listen(qxapi_context *ctx, connection *conn);
// The end of a request started for a caller that waits, once its post has
// been taken off the semaphore: takes the engine's reference over; the
// frame stays until the caller drops its own.
QX_HIDDEN qx_error request_taken_end(transCtx *tc, qx_error sent);
// The same, waiting for the post.
QX_HIDDEN qx_error request_wait_end(transCtx *tc, qx_error sent);
// The one blocking request: start, wait, let go.
QX_HIDDEN qx_error call_wait(void *qxh, const request_call *c);
// Returns once every job queued on the dispatcher so far has been taken;
// s is a semaphore at 0 that nothing else posts meanwhile, and may go as
// soon as this returns.
QX_HIDDEN void dispatcher_barrier(qxapi_context *ctx, sem_t *s);

// ---- Requests as records (qxcalls.cpp) ---------------------------------------

// The checks that the public call of r's kind makes before anything else,
// in its order, then the request they lead to.
QX_HIDDEN qx_error call_from_request(void *qxh, const qx_request *r, request_call *c);
// A record's own fields that no blocking call has: the reserved words must
// be zero, so that a later version may give them a meaning.
QX_HIDDEN bool reserved_clear(const qx_request *r);

// ---- What a reconnect restores, and the reconnect thread (qxreconnect.cpp) ---

QX_HIDDEN void name_set_free(name_set *s);
// On the engine thread, as an accepted subscription or lock ends.
QX_HIDDEN void track_request(qxapi_context *ctx, const tolk_pdu *msg);
// On a connection's engine thread, after every pending request has ended.
QX_HIDDEN void connection_lost(void *up);
// Starts the reconnect thread; false with nothing started.
QX_HIDDEN bool reconnect_thread_start(qxapi_context *ctx);
// qx_destroy's part: the thread makes no connection current from now on,
// and the connections it has in hand (one being set up, one retiring) stop.
QX_HIDDEN void reconnect_stop(qxapi_context *ctx);

// ---- Lost notifications (qxlost.cpp) -----------------------------------------

// On the engine thread: a notification the queue could not take.
QX_HIDDEN void notification_lost(qxapi_context *ctx, const char *tbl, int index, const char *fld);
// Runs the lost-notification callback with what was lost since the last
// report, if anything; under reconnect_mtx, which it lets go for the call.
QX_HIDDEN void report_lost_locked(qxapi_context *ctx);

} // namespace qxapi

#endif
