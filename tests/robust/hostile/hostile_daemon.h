/* SPDX-License-Identifier: MIT */
// The daemon side of a hostile session, played on the accepted connection:
// it reads the library's requests and sends whatever the script chooses.
// Every packet it sends is classified with the library's own parser first,
// so the session knows which call each one must complete and which
// notification it must deliver.
#pragma once

#include <functional>
#include <string>

#include "input.h"
#include "session_state.h"

namespace qxhostile
{

// One listening socket for the life of the process; its path.
const std::string &listen_path(int *fd_out);

// One step of the script: reads a byte and acts on it, under the session's
// mu but for the moments it waits for the clients.
void step(Session &s, Input &in);

// Serves until pred (called under mu) holds: every request read is
// answered as a success.
void serve_until(Session &s, Input &in, const std::function<bool()> &pred);

// Aborts on a call that has outlived every bound: nothing could end it.
// Called with mu held.
void watchdog(Session &s);

} // namespace qxhostile
