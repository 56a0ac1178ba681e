/* SPDX-License-Identifier: MIT */
// What every command works with: its options, the client, the fields it
// names, and the one way its failures are reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qxlib/qx.hpp"
#include "report.h"
#include "status.h"

namespace qxctl
{

struct Context {
    const char *socket = nullptr; // null: the library's default
    bool json = false;
    std::string command;
    std::chrono::milliseconds timeout{0}; // a request's time limit; 0: the library's
    std::string daemon_user;              // the daemon must run as this user; empty: any
    std::optional<std::uint32_t> daemon_uid;
    qx::client client; // empty until connect()
    // Some request of this connection has been answered: a connection that
    // ends before that was closed by the daemon at once (fail() says why).
    bool answered = false;
};

// Opens the client once a command's arguments have passed their checks, so
// bad arguments get their usage message even with no daemon running. false
// (with a message printed) when the daemon cannot be reached. The options
// of the command line go into o: a command adds its own (watch reconnects).
bool connect(Context &c, qx::client_options o = {});

// Reports the failure f of a request with e, explained as far as the
// daemon's answers to further questions allow (explain.h); returns e's exit
// status.
int fail(Context &c, qx_error e, Failure f);

// Reports a failure that qxctl itself finds (no refused request): error is
// its text, code its name in the JSON form; returns status.
int fail_own(const Context &c, Failure f, std::string error, std::string code, int status);

// "table[row].field", as the plain output names a field.
std::string where(const std::string &table, unsigned row, const std::string &field);

// A field as a command names it, and what the daemon says about it.
struct Field {
    std::string name; // as given when named by name, the daemon's when by number
    int number = -1;  // when named by number
    qx::field_info info;
};

// The field given on the command line: "#N" (checked by check_field_arg)
// names it by number, anything else by name.
qx_error describe(Context &c, const std::string &table, unsigned row, const std::string &arg, Field &out);
qx_error describe_by_name(Context &c, const std::string &table, unsigned row, const std::string &name,
                          Field &out);
qx_error describe_by_number(Context &c, const std::string &table, unsigned row, int number, Field &out);

} // namespace qxctl
