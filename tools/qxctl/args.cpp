// SPDX-License-Identifier: MIT
#include "args.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>

#include "qxlib/qxapi.h"
#include "status.h"
#include "valuetext.h"
#include "version.h"

namespace qxctl
{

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

double parse_seconds(const std::string &opt, const std::string &s)
{
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 1e6)
        throw UsageError{opt + " takes a number of seconds, not \"" + qxtools::printable(s) + "\""};
    return v;
}

long parse_count(const std::string &s)
{
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1)
        throw UsageError{"--count takes a number of notifications (1 or more)"};
    return v;
}

} // namespace

std::optional<int> parse_command_line(int argc, char **argv, CommandLine &cl)
{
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
            cl.socket = optarg;
            break;
        case 'j':
            cl.json = true;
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
    cl.command = argv[optind];
    cl.args.assign(argv + optind + 1, argv + argc);
    return std::nullopt;
}

int usage(const std::string &why)
{
    if (!why.empty())
        std::fprintf(stderr, "qxctl: %s\n", why.c_str());
    std::fputs(usage_text, stderr);
    return usage_error;
}

unsigned parse_row(const std::string &s)
{
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw UsageError{"ROW must be a row number (0, 1, ...), not \"" + qxtools::printable(s) + "\""};
    return v;
}

void need_args(const std::vector<std::string> &args, std::size_t lo, std::size_t hi, const char *form)
{
    if (args.size() < lo || args.size() > hi)
        throw UsageError{std::string("expected ") + form};
}

void check_field_arg(const std::string &field)
{
    if (field.empty())
        throw UsageError{"FIELD must not be empty"};
    if (field[0] != '#')
        return;
    int n = -1;
    auto [p, ec] = std::from_chars(field.data() + 1, field.data() + field.size(), n);
    if (field.size() < 2 || ec != std::errc() || p != field.data() + field.size() || n < 0 ||
        n > max_field_number)
        throw UsageError{"a field number is #0 to #" + std::to_string(max_field_number)};
}

WaitArgs parse_wait_args(const std::vector<std::string> &args, bool allow_count)
{
    WaitArgs w;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if ((a == "--count" && allow_count) || a == "--for") {
            if (i + 1 >= args.size())
                throw UsageError{a + " needs a value"};
            const std::string &v = args[++i];
            if (a == "--for")
                w.seconds = parse_seconds(a, v);
            else
                w.count = parse_count(v);
        } else if (!a.empty() && a[0] == '-') {
            throw UsageError{"unknown option " + qxtools::printable(a)};
        } else {
            w.names.push_back(a);
        }
    }
    return w;
}

} // namespace qxctl
