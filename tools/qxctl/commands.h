/* SPDX-License-Identifier: MIT */
// qxctl's commands, each run over one open handle.
#pragma once

#include <string>
#include <vector>

#include "qxlib/qxapi.h"

namespace qxctl
{

// Exit statuses: 0 success; usage_error for bad arguments or a value text
// that does not read as the field's type; no_daemon when the daemon cannot
// be reached; error_base + the qx_error of a failed request otherwise, so
// every qx_error has a status of its own.
constexpr int usage_error = 2;
constexpr int no_daemon = 3;
constexpr int error_base = 10;

inline int exit_status(qx_error e)
{
    return e == QX_OK ? 0 : error_base + static_cast<int>(e);
}

// Thrown for bad arguments: the message is printed with the usage line.
struct UsageError {
    std::string what;
};

struct Context {
    const char *socket = nullptr; // null: the library's default
    bool json = false;
    void *h = nullptr; // opened by connect()
};

// Opens the handle once a command's arguments have passed their checks, so
// bad arguments get their usage message even with no daemon running. false
// (with a message printed) when the daemon cannot be reached.
bool connect(Context &c);

// args: the command's own arguments, after the command word. Each returns
// the exit status and has printed its output or its error.
int cmd_get(Context &c, const std::vector<std::string> &args);
int cmd_set(Context &c, const std::vector<std::string> &args);
int cmd_info(Context &c, const std::vector<std::string> &args);
int cmd_dump(Context &c, const std::vector<std::string> &args);
int cmd_watch(Context &c, const std::vector<std::string> &args);
int cmd_lock(Context &c, const std::vector<std::string> &args);
int cmd_unlock(Context &c, const std::vector<std::string> &args);

// Sets up the wake-up pipe and the SIGINT/SIGTERM handlers used by the
// commands that wait (watch, lock). false on failure.
bool setup_waiting();

} // namespace qxctl
