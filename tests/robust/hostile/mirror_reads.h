/* SPDX-License-Identifier: MIT */
// A daemon that answers a mirror's reads wrongly, one way per session:
// with a refusal of the type, with "not found", with a value of another
// type, or never. It accepts one handle, accepts its subscriptions, and
// after the first read of each field sends that field's notifications; it
// counts every read, so that a test sees a mirror that reports the fault
// and reads no more than its notifications ask for.
#pragma once

#include <stdint.h>

#include "qxlib/qxapi.h"

namespace qxhostile
{

enum class MirrorAnswer { WRONG_TYPE, NOT_FOUND, OTHER_VALUE_TYPE, NEVER };

struct MirrorReadsOutcome {
    int reads = 0;         // gets the daemon received
    int notifications = 0; // notifications it sent
    int result = 0;        // what qx_mirror_read said at the end (a qx_error)
    int status_result = 0; // the status's result
    qx_mirror_state state = QX_MIRROR_FILLING;
    int changed_calls = 0; // the field's callback
    long long elapsed_ms = 0;
};

// One session on a fresh socket: a handle (loop mode when loop, with a
// request time limit of timeout_ms) mirrors one uint32 field while the
// daemon answers as how and sends `notifications` notifications of it.
MirrorReadsOutcome run_mirror_reads(MirrorAnswer how, bool loop, uint32_t timeout_ms, int notifications);

} // namespace qxhostile
