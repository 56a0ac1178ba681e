/* SPDX-License-Identifier: MIT */
// qxd's service: one thread, one poll loop, every connection non-blocking.
// Answers the requests of the wire protocol from the store, keeps each
// connection's subscriptions and table locks, sends change notifications
// and schedules the state file's saves.
#pragma once

#include <cstdint>
#include <string>

#include "store.h"

namespace qxd
{

struct ServerOptions {
    int listen_fd = -1;     // listening socket, made non-blocking by serve()
    int stop_fd = -1;       // serve() returns once this becomes readable
    std::string state_path; // empty: no persistence
};

// Serves until stop_fd is readable, then saves pending changes and closes
// every connection. Returns the process's exit status: 0, or 1 when the
// loop failed or the final save did.
int serve(Store &st, const ServerOptions &opt);

} // namespace qxd
