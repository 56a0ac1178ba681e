/* SPDX-License-Identifier: MIT */
// qxd's service: one thread, one poll loop, every connection non-blocking.
// Answers the requests of the wire protocol from the store, keeps each
// connection's subscriptions and table locks, sends change notifications
// and schedules the state file's saves.
#pragma once

#include <chrono>
#include <cstdint>

#include "statefile.h"
#include "store.h"

namespace qxd
{

// Connections beyond both limits that root and qxd's own user may still
// open, so that an operator can look at a daemon that others have filled.
constexpr size_t kReservedClients = 8;

struct ServerOptions {
    int listen_fd = -1;                            // listening socket, made non-blocking by serve()
    int signal_fd = -1;                            // signalfd of SIGTERM, SIGINT and SIGHUP, non-blocking
    StateFile *state = nullptr;                    // null: no persistence
    std::chrono::milliseconds save_interval{1000}; // at most one save per interval
    size_t max_clients = 1024;                     // connections at once
    size_t max_clients_per_user = 256;             // connections of one uid at once
};

// Serves until SIGTERM or SIGINT comes through signal_fd, then saves
// pending changes and closes every connection; SIGHUP saves pending changes
// at once and serving goes on. Returns the process's exit status: 0, or 1
// when the loop failed or the final save did.
int serve(Store &st, const ServerOptions &opt);

} // namespace qxd
