/* SPDX-License-Identifier: MIT */
// The client side of a hostile session: threads that issue every kind of
// request through the public API, one call at a time, each on a table name
// of its own, and record what every call returned.
#pragma once

#include "session_state.h"

namespace qxhostile
{

// The session's callbacks: they count what they are given.
void ntf_cb(const char *table, int index, const char *field, void *up);
void err_cb(void *up);

// Records a call before it is made, so the daemon side knows it.
CallRec *new_call(Session &s, Kind k, const std::string &table, uint32_t buflen, int exptype);
// Makes the call; its record's client side gets the outcome.
void perform(Session &s, CallRec *r);

// Client thread th: calls of random kinds until s.stop.
void run_client(Session &s, int th);

} // namespace qxhostile
