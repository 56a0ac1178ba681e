// SPDX-License-Identifier: MIT
// qxd itself, loaded by raw clients that keep a few requests in flight on
// each connection: its throughput against a bare poll-loop responder that
// answers with fixed bytes, and what --state costs under a burst of sets.

#include <cstdio>

#include "clients.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// Requests in flight per connection: enough that the daemon, not the
// client's round trip, sets the pace.
constexpr int window = 4;

Sample load(const std::string &path, int conns, const Request &r, const Request *alt, const Options &o)
{
    LoadResult lr = pipelined_load(path, conns, window, o.seconds, r, alt);
    Sample s;
    s.ops = lr.ops;
    s.p50_ns = lr.p50_ns;
    s.p99_ns = lr.p99_ns;
    char b[96];
    std::snprintf(b, sizeof b, "max %.1f ms", lr.max_ns / 1e6);
    s.note = b;
    if (lr.failed)
        s.note += "; " + std::to_string(lr.failed) + " connections failed";
    return s;
}

} // namespace

void add_daemon_rows(Suite &s, Env &env)
{
    s.section(
        {"qxd", "6. qxd: requests served, 4 in flight per connection",
         "x floor: requests/s / requests/s of the fixed-bytes poll-loop responder, same load; p50 and p99 "
         "are per request, queueing included"});
    static const Request get = get_request("bench", 1, "u");
    for (int c : {1, 8, 32}) {
        std::string base = "qxd." + std::to_string(c);
        std::string cs = std::to_string(c) + (c == 1 ? " connection" : " connections");
        s.add({base + ".resp", "qxd", "floor: responder, gets, " + cs, Ratio::None, "", "", "",
               [&env, c](const Options &o) { return load(env.responder, c, get, nullptr, o); }});
        s.add({base + ".qxd", "qxd", "qxd, gets, " + cs, Ratio::Rate, base + ".resp", "", "",
               [&env, c](const Options &o) { return load(env.qxd, c, get, nullptr, o); }});
    }
    // Alternate values, so that every set changes the store and must be saved.
    static const Request set_a = set_uint_request("bench", 2, "u", 1);
    static const Request set_b = set_uint_request("bench", 2, "u", 2);
    s.add({"state.off", "qxd", "floor: qxd, sets, 8 connections, no --state", Ratio::None, "", "", "",
           [&env](const Options &o) { return load(env.qxd, 8, set_a, &set_b, o); }});
    s.add({"state.on", "qxd", "qxd --state, sets, 8 connections", Ratio::Rate, "state.off", "", "",
           [&env](const Options &o) { return load(env.qxd_state, 8, set_a, &set_b, o); }});
}

} // namespace qxbench
