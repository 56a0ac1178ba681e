/* SPDX-License-Identifier: MIT */
// qxd's command line: what each option sets, read and checked before
// anything starts.
#pragma once

#include <sys/types.h>

#include <string>

#include "log.h"
#include "qxlib/qxapi.h"
#include "server.h"

namespace qxd
{

struct Options {
    std::string socket_path = QX_DEFAULT_SOCKET_PATH;
    std::string schema_path;
    std::string state_path; // empty: no state file
    LogOptions log;
    bool recover = false;
    bool prune = false;
    double save_interval = 1; // seconds
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_mode = 0660;
    ServerOptions server; // the limits; the descriptors are filled in later
};

// Reads argv into opt. Returns -1 when qxd is to start, or the status to
// exit with at once: 0 after --help or --version, 2 after a usage error
// (told on standard error).
int parse_options(int argc, char **argv, Options &opt);

} // namespace qxd
