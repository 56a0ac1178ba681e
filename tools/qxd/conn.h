/* SPDX-License-Identifier: MIT */
// What qxd keeps of each connection and counts of its work: the server's
// state that its own tables (own_tables.h) show.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "access.h"
#include "schema.h"

namespace qxd
{

// The requests of the protocol, as counted.
enum class Kind { get, set, info, subscribe, lock };
constexpr int kKinds = 5;

struct Conn {
    uint64_t id = 0; // never reused, so a row that names it names this connection
    int fd = -1;
    size_t slot = 0; // its row in qxd.clients, kept while it lives
    Peer peer;
    std::deque<std::vector<uint8_t>> outq;
    size_t out_bytes = 0;          // what outq holds, its overhead counted
    uint64_t dropped_in_a_row = 0; // notifications, since it last took a message
    std::vector<bool> subscribed;  // per table of the schema
    std::string close_reason;      // set: closed at the end of the pass
    uint64_t requests = 0;
    // The reason of its last refused request other than a get: a client
    // explains a refusal by reading qxd's tables with gets, which so
    // cannot overwrite it. Empty while none was refused.
    std::string last_refusal;
};

struct Counters {
    uint64_t requests[kKinds] = {};
    uint64_t refused[kReasons] = {};
    uint64_t notifications_sent = 0;
    uint64_t notifications_dropped = 0;  // to a connection whose queue was full, or that was cut off
    uint64_t notifications_withheld = 0; // of a field the subscriber may not read
    uint64_t saves = 0;
    uint64_t save_failures = 0;
    uint64_t connections_total = 0;
    uint64_t connections_refused = 0; // over a limit
};

// The server's state as its own tables read it.
struct ServerState {
    const Schema &schema;
    const std::vector<Conn *> &slots;        // by row of qxd.clients; null: free
    const std::vector<uint64_t> &lock_owner; // per table of the schema: the holder's id, 0 when free
    const Counters &counters;
    size_t connections;
    std::chrono::steady_clock::time_point started;

    const Conn *conn(uint64_t id) const;
};

} // namespace qxd
