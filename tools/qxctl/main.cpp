// SPDX-License-Identifier: MIT
// qxctl: reads, writes, describes and watches the fields of a running qxd
// (or any daemon speaking the protocol) from the command line, through the
// library's C++ layer.

#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "library_threads.h"
#include "session.h"

int main(int argc, char **argv)
{
    qxctl::CommandLine cl;
    if (std::optional<int> done = qxctl::parse_command_line(argc, argv, cl))
        return *done;
    const qxctl::Command *cmd = qxctl::find_command(cl.command);
    if (!cmd)
        return qxctl::usage("unknown command \"" + cl.command + "\"", cl.json);

    qxctl::Context ctx;
    ctx.socket = cl.socket;
    ctx.json = cl.json;
    ctx.timeout = std::chrono::milliseconds(cl.timeout_ms);
    ctx.daemon_user = cl.daemon_user;
    ctx.daemon_uid = cl.daemon_uid;
    ctx.command = cl.command;
    int status;
    try {
        status = cmd->run(ctx, cl.args);
    } catch (const qxctl::UsageError &e) {
        status = qxctl::usage(e.what, ctx.json, ctx.command);
    }
    if (ctx.client.native_handle() != nullptr) {
        ctx.client.close();
        qxctl::let_library_threads_end();
    }
    return status;
}
