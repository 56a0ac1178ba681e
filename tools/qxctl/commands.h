/* SPDX-License-Identifier: MIT */
// qxctl's commands, one function each, found by name in a table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace qxctl
{

// args: the command's own arguments, after the command word. A command
// returns the exit status once it has printed its output or its error; bad
// arguments throw UsageError.
using CommandFn = int (*)(Context &c, const std::vector<std::string> &args);

struct Command {
    const char *name;
    CommandFn run;
};

// The command called name, or null.
const Command *find_command(std::string_view name);

// cmd_fields.cpp
int cmd_get(Context &c, const std::vector<std::string> &args);
int cmd_set(Context &c, const std::vector<std::string> &args);
int cmd_info(Context &c, const std::vector<std::string> &args);
// cmd_dump.cpp
int cmd_dump(Context &c, const std::vector<std::string> &args);
// cmd_watch.cpp
int cmd_watch(Context &c, const std::vector<std::string> &args);
// cmd_daemon.cpp: from qxd's own tables
int cmd_tables(Context &c, const std::vector<std::string> &args);
int cmd_fields(Context &c, const std::vector<std::string> &args);
int cmd_clients(Context &c, const std::vector<std::string> &args);
int cmd_locks(Context &c, const std::vector<std::string> &args);
int cmd_stats(Context &c, const std::vector<std::string> &args);
// cmd_lock.cpp
int cmd_lock(Context &c, const std::vector<std::string> &args);
int cmd_unlock(Context &c, const std::vector<std::string> &args);

} // namespace qxctl
