/* SPDX-License-Identifier: MIT */
// The oracle of a hostile session, run once every thread is done: each
// call's result and buffers against what the answer that completed it
// implies (QX_SHUTDOWN when none did), and every notification delivered
// against those sent.
#pragma once

#include "session_state.h"

namespace qxhostile
{

// Both record the first violation in s; called with mu held.
void check_calls(Session &s);
void check_notifications(Session &s);

} // namespace qxhostile
