// SPDX-License-Identifier: MIT
// qxctl: reads, writes, describes and watches the fields of a running qxd
// (or any daemon speaking the protocol) from the command line.

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "qxlib/qxapi.h"
#include "version.h"

namespace
{

const char usage_text[] =
    "usage: qxctl [--socket PATH] [--json] COMMAND ARGS...\n"
    "  get TABLE ROW FIELD             print a field's value\n"
    "  set TABLE ROW FIELD VALUE       write a field's value, given in its text form\n"
    "  info TABLE ROW FIELD|#NUMBER    describe a field: type, maximum length, enum values\n"
    "  dump TABLE [ROW]                print every field of every row (or of ROW)\n"
    "  watch [--count N] [--for SECONDS] TABLE...\n"
    "                                  print each change of the tables until interrupted\n"
    "  lock [--for SECONDS] TABLE      lock a table and hold it until interrupted\n"
    "  unlock TABLE                    release a lock of this connection (the lock of\n"
    "                                  another connection cannot be released)\n";

const char help_text[] = "\n"
                         "  --socket PATH  the daemon's socket (default " QX_DEFAULT_SOCKET_PATH ")\n"
                         "  --json         machine-readable output, one JSON object per line\n"
                         "  --help         show this text\n"
                         "  --version      show the version of qxctl (and of the library, when another)\n"
                         "\n"
                         "Values: true/false, decimal numbers (negative ones too), floats, texts,\n"
                         "dotted IPv4, IPv6 text, MAC as six hex octets separated by ':'.\n"
                         "\n"
                         "Exit status: 0 success, 2 bad arguments or a value that does not read as the\n"
                         "field's type, 3 daemon unreachable, 10 + the library's error code otherwise:\n"
                         "11 timeout, 12 shutdown, 13 no such item, 14 too long, 15 invalid input,\n"
                         "16 wrong type, 17 encoding, 18 error (e.g. table locked by another client),\n"
                         "19 unknown error.\n";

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

int usage(const std::string &why)
{
    if (!why.empty())
        std::fprintf(stderr, "qxctl: %s\n", why.c_str());
    std::fputs(usage_text, stderr);
    return qxctl::usage_error;
}

} // namespace

int main(int argc, char **argv)
{
    qxctl::Context ctx;

    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options end at the command word, so a value such as -5 is left
    // to the command.
    int opt;
    while ((opt = getopt_long(argc, argv, "+h", longopts, nullptr)) != -1) {
        switch (opt) {
        case 's':
            ctx.socket = optarg;
            break;
        case 'j':
            ctx.json = true;
            break;
        case 'h':
            std::fputs(usage_text, stdout);
            std::fputs(help_text, stdout);
            return 0;
        case 'V':
            std::fputs(qxtools::version_text("qxctl").c_str(), stdout);
            return 0;
        default:
            return usage("");
        }
    }
    if (optind >= argc)
        return usage("no command given");
    std::string cmd = argv[optind];
    std::vector<std::string> args(argv + optind + 1, argv + argc);

    using Command = int (*)(qxctl::Context &, const std::vector<std::string> &);
    static const struct {
        const char *name;
        Command run;
    } commands[] = {
        {"get", qxctl::cmd_get},       {"set", qxctl::cmd_set},     {"info", qxctl::cmd_info},
        {"dump", qxctl::cmd_dump},     {"watch", qxctl::cmd_watch}, {"lock", qxctl::cmd_lock},
        {"unlock", qxctl::cmd_unlock},
    };
    Command run = nullptr;
    for (const auto &c : commands)
        if (cmd == c.name)
            run = c.run;
    if (!run)
        return usage("unknown command \"" + cmd + "\"");

    if (!qxctl::setup_waiting()) {
        std::perror("qxctl: cannot set up signal handling");
        return 1;
    }
    int status;
    try {
        status = run(ctx, args);
    } catch (const qxctl::UsageError &e) {
        status = usage(e.what);
    }
    if (ctx.h) {
        qx_destroy(ctx.h);
        let_threads_end();
    }
    return status;
}
