// SPDX-License-Identifier: MIT
// qxctl: reads, writes, describes and watches the fields of a running qxd
// (or any daemon speaking the protocol) from the command line, through the
// library's C++ layer.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "args.h"
#include "commands.h"
#include "session.h"
#include "wait.h"

namespace
{

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// qx_destroy only asks the handle's detached threads to stop. Sanitizers
// mind threads still running at exit: LeakSanitizer's scan fails while they
// exit under it, and ThreadSanitizer waits a second for them. Give them up
// to two seconds to be gone first.
void let_threads_end()
{
#if defined(__SANITIZE_THREAD__)
    // The main thread, and the background thread ThreadSanitizer starts
    // along with the first other one.
    const int own_threads = 2;
#else
    const int own_threads = 1;
#endif
    for (int i = 0; i < 400; ++i) {
        DIR *d = opendir("/proc/self/task");
        if (!d)
            return;
        int n = 0;
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        if (n <= own_threads)
            return;
        usleep(5000);
    }
}
#else
void let_threads_end() {}
#endif

} // namespace

int main(int argc, char **argv)
{
    qxctl::CommandLine cl;
    if (std::optional<int> done = qxctl::parse_command_line(argc, argv, cl))
        return *done;
    const qxctl::Command *cmd = qxctl::find_command(cl.command);
    if (!cmd)
        return qxctl::usage("unknown command \"" + cl.command + "\"");

    if (!qxctl::setup_waiting()) {
        std::perror("qxctl: cannot set up signal handling");
        return 1;
    }
    qxctl::Context ctx;
    ctx.socket = cl.socket;
    ctx.json = cl.json;
    int status;
    try {
        status = cmd->run(ctx, cl.args);
    } catch (const qxctl::UsageError &e) {
        status = qxctl::usage(e.what);
    }
    if (ctx.client.native_handle() != nullptr) {
        ctx.client.close();
        let_threads_end();
    }
    return status;
}
