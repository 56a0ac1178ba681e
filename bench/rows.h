/* SPDX-License-Identifier: MIT */
// The rows of the suite, one file per section, and the targets judged
// from them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace qxbench
{

// What the rows run against; lives for the whole run.
struct Env {
    std::string qxd_binary;   // the qxd to start
    std::string qxctl;        // the qxctl whose dump is timed
    std::string qxctl_before; // a qxctl of an earlier version to time beside it; empty: none
    std::string work;         // the run's directory, for files of the rows' own
    std::string schema;       // the schema of the bench's qxd daemons
    std::string qxd;          // socket of the qxd that serves the round-trip rows
    std::string qxd_state;    // socket of a second qxd, started with --state
    std::string responder;    // socket of the fixed-bytes responder
    std::string redis;        // socket of a private redis-server; empty without one
    // Run, in order, before the daemons are stopped.
    std::vector<std::function<void()>> cleanup;
};

// Fills the store with what the rows read (a 256-byte text). False when
// qxd does not answer.
bool prepare_store(const Env &env);

void add_codec_rows(Suite &s);
void add_call_rows(Suite &s, Env &env);
void add_notify_rows(Suite &s, Env &env);
void add_lifecycle_rows(Suite &s, Env &env);
void add_daemon_rows(Suite &s, Env &env);
// Starts a qxd of its own for the qxctl dump rows when they first run.
void add_loop_rows(Suite &s, Env &env);
// Starts qxd daemons of its own, which it stops and restarts, when its rows first run.
void add_loop_daemon_rows(Suite &s, Env &env);
// Starts qxd daemons of its own when its rows first run.
void add_store_rows(Suite &s, Env &env);
// Starts a qxd of its own, open to every user, when its rows first run.
void add_abuse_rows(Suite &s, Env &env);
// A mirror of 1,000 fields of table "mirror" on the round-trip rows' qxd.
void add_mirror_rows(Suite &s, Env &env);
// Nothing when the bench was built without hiredis or no redis-server runs.
void add_redis_rows(Suite &s, Env &env);

std::vector<Verdict> judge(const Suite &s);

} // namespace qxbench
