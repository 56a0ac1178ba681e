// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>
#include <sys/un.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "access.h"
#include "valuetext.h"
#include "version.h"

namespace qxd
{

namespace
{

// Goes to standard error after an option getopt_long refuses, a stray argument or a missing
// --schema, and to standard output ahead of the help text. A bad option value prints only its own
// line.
const char usage_line[] =
    "usage: qxd [--socket PATH] [--socket-group GROUP] [--socket-mode MODE] --schema FILE\n"
    "           [--state FILE [--save-interval SECONDS] [--recover] [--prune-state]]\n"
    "           [--max-clients N] [--max-clients-per-user N] [--quiet] [--syslog] [--no-timestamps]\n";

// Only the socket path is spliced in from its macro. The other defaults and limits are plain text
// here, so a change to one, such as 0660 or the 1 second in Options, must be made in this text
// too.
const char help_text[] =
    "Serves the tables described by a JSON schema to qxlib clients.\n"
    "\n"
    "  --socket PATH      socket to listen on (default " QX_DEFAULT_SOCKET_PATH "); its directory\n"
    "                     is created if missing and must belong to this user and\n"
    "                     be writable by nobody else, and so must every directory\n"
    "                     above it but a sticky one such as /tmp (root may own them)\n"
    "  --socket-group GROUP\n"
    "                     give the socket (and a socket directory qxd creates) this\n"
    "                     group, whose members may then connect\n"
    "  --socket-mode MODE the socket's mode in octal (default 0660: owner and group)\n"
    "  --schema FILE      the tables, rows and fields to serve (required)\n"
    "  --state FILE       keep the values in FILE across restarts; its directory\n"
    "                     must belong to this user and be writable by nobody else\n"
    "  --save-interval SECONDS\n"
    "                     at most one save per SECONDS (default 1); 0 saves about\n"
    "                     0.1 s after each change\n"
    "  --recover          when the state file cannot be read, keep it as FILE.bad\n"
    "                     (.bad.1, ...) and start from the schema's defaults\n"
    "  --prune-state      drop saved values of tables, rows and fields that the\n"
    "                     schema does not have (kept in the file otherwise)\n"
    "  --max-clients N    at most N connections at once (default 1024)\n"
    "  --max-clients-per-user N\n"
    "                     at most N connections of one user (default 256); root and\n"
    "                     qxd's own user get 8 more, beyond both limits\n"
    "  --quiet            print errors and warnings only, not connections and\n"
    "                     refused requests\n"
    "  --syslog           log to syslog (facility daemon) instead of standard error\n"
    "  --no-timestamps    do not start each line of standard error with the time\n"
    "  --help             show this text\n"
    "  --version          show the version of qxd (and of the library, when another)\n"
    "\n"
    "SIGTERM or SIGINT stops the daemon after saving pending changes; SIGHUP saves\n"
    "them at once and the daemon goes on.\n";

// The longest --save-interval: a day.
constexpr double kMaxSaveInterval = 86400;
// The upper bound of both client limits. The message for a refused value spells out 65536 as text,
// so the two must change together.
constexpr long kMaxClientsLimit = 65536;

// A whole number from lo to hi; -1 when not that.
long parse_count(const char *text, long lo, long hi)
{
    // Callers must pass a lo of 0 or more, or the -1 for failure could not be told from a count.
    long v = -1;
    const char *end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    // "12x" stops with p at the x, an empty text or " 12" gives an error at once, and a number too
    // large for a long gives result_out_of_range.
    if (ec != std::errc() || p != end || p == text || v < lo || v > hi)
        return -1;
    return v;
}

// Seconds, whole or with a fraction, from 0 to a day; -1 when not that.
double parse_seconds(const char *text)
{
    double v = -1;
    const char *end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    // from_chars also reads "inf" and "nan". A NaN compares false with both bounds and would pass
    // them, so isfinite has to catch it.
    if (ec != std::errc() || p != end || p == text || !std::isfinite(v) || v < 0 || v > kMaxSaveInterval)
        return -1;
    return v;
}

} // namespace

// Fills opt as the options come, so a repeated option takes its last value and opt may be half set
// when 0 or 2 is returned. Checks that involve what was left out wait until the loop is done,
// which lets options come in any order. --help and --version return where they stand: an error
// before them still gives 2, one after them is never seen.
int parse_options(int argc, char **argv, Options &opt)
{
    // Options without a letter get codes from 256 up, beyond any character, so they cannot collide
    // with the letters below or with the '?' that getopt_long returns for an error.
    enum { kSocketGroup = 256, kSocketMode, kMaxClients, kMaxPerUser, kSyslog, kNoTimestamps };
    // The letters are mostly just codes for the switch: the short options are "hq", so -h and -q
    // work while -s is refused. The entry of nulls ends the table and must stay last.
    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"socket-group", required_argument, nullptr, kSocketGroup},
        {"socket-mode", required_argument, nullptr, kSocketMode},
        {"schema", required_argument, nullptr, 'c'},
        {"state", required_argument, nullptr, 't'},
        {"save-interval", required_argument, nullptr, 'i'},
        {"recover", no_argument, nullptr, 'r'},
        {"prune-state", no_argument, nullptr, 'p'},
        {"max-clients", required_argument, nullptr, kMaxClients},
        {"max-clients-per-user", required_argument, nullptr, kMaxPerUser},
        {"quiet", no_argument, nullptr, 'q'},
        {"syslog", no_argument, nullptr, kSyslog},
        {"no-timestamps", no_argument, nullptr, kNoTimestamps},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Returns the exit status, so that a case can report the value and leave in one statement.
    auto bad_value = [](const char *option, const char *takes, const char *value) {
        std::fprintf(stderr, "qxd: %s takes %s, not \"%s\"\n", option, takes,
                     qxtools::printable(value).c_str());
        return 2;
    };
    int c;
    while ((c = getopt_long(argc, argv, "hq", longopts, nullptr)) != -1) {
        switch (c) {
        case 's':
            opt.socket_path = optarg;
            break;
        case kSocketGroup: {
            std::optional<gid_t> g = group_id(optarg);
            if (!g)
                return bad_value("--socket-group", "the name or number of a group", optarg);
            opt.socket_group = *g;
            break;
        }
        case kSocketMode: {
            // Read in base 8 with or without a leading zero: "660" and "0660" both give 0660,
            // while "680" stops at the 8 and is refused. The bound of 0777 keeps out the set-id
            // and sticky bits, so "1777" fails.
            unsigned m = 0;
            const char *end = optarg + std::strlen(optarg);
            auto [p, ec] = std::from_chars(optarg, end, m, 8);
            if (ec != std::errc() || p != end || p == optarg || m > 0777)
                return bad_value("--socket-mode", "an octal mode from 0 to 0777", optarg);
            opt.socket_mode = static_cast<mode_t>(m);
            break;
        }
        case 'c':
            opt.schema_path = optarg;
            break;
        case 't':
            opt.state_path = optarg;
            break;
        case 'i':
            // A failure puts -1 into opt first, but the test below then ends with status 2, so qxd
            // does not start with a negative interval. 0 passes, being a valid setting.
            opt.save_interval = parse_seconds(optarg);
            if (opt.save_interval < 0) {
                std::fprintf(stderr, "qxd: --save-interval takes 0 to %.0f seconds, not \"%s\"\n",
                             kMaxSaveInterval, qxtools::printable(optarg).c_str());
                return 2;
            }
            break;
        case 'r':
            opt.recover = true;
            break;
        case 'p':
            opt.prune = true;
            break;
        case kMaxClients:
        case kMaxPerUser: {
            // With a lower bound of 1, "0" is refused like any bad value. The two limits are not
            // compared with each other.
            long n = parse_count(optarg, 1, kMaxClientsLimit);
            if (n < 0)
                return bad_value(c == kMaxClients ? "--max-clients" : "--max-clients-per-user",
                                 "a number from 1 to 65536", optarg);
            (c == kMaxClients ? opt.server.max_clients : opt.server.max_clients_per_user) =
                static_cast<size_t>(n);
            break;
        }
        case 'q':
            opt.log.quiet = true;
            break;
        case kSyslog:
            opt.log.syslog = true;
            break;
        case kNoTimestamps:
            opt.log.timestamps = false;
            break;
        case 'h':
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return 0;
        case 'V':
            std::fputs(qxtools::version_text("qxd").c_str(), stdout);
            return 0;
        default:
            // getopt_long has already named the unknown option or the missing argument on standard
            // error, so only the usage is added.
            std::fputs(usage_line, stderr);
            return 2;
        }
    }
    // optind is now the index of the first argument that is no option.
    if (optind < argc) {
        std::fprintf(stderr, "qxd: unexpected argument \"%s\"\n", argv[optind]);
        std::fputs(usage_line, stderr);
        return 2;
    }
    // An empty --schema value ends here too, as it leaves the path just as if the option were
    // missing.
    if (opt.schema_path.empty()) {
        std::fputs("qxd: --schema FILE is required\n", stderr);
        std::fputs(usage_line, stderr);
        return 2;
    }
    // The longest name a socket address holds; a longer one would be cut
    // and bound somewhere else than the directory checked.
    if (opt.socket_path.empty() || opt.socket_path.size() >= sizeof(sockaddr_un{}.sun_path) ||
        opt.socket_path.back() == '/') {
        // One byte of sun_path is kept for the terminating zero: on Linux it has 108 bytes, so the
        // message says 107.
        std::fprintf(stderr, "qxd: the socket path must be 1 to %zu bytes long and name a file\n",
                     sizeof(sockaddr_un{}.sun_path) - 1);
        return 2;
    }
    // Both flags act on a state file, so they mean nothing without one. When both are given, only
    // --recover is named.
    if (opt.state_path.empty() && (opt.recover || opt.prune)) {
        std::fprintf(stderr, "qxd: %s needs --state FILE\n", opt.recover ? "--recover" : "--prune-state");
        return 2;
    }
    return -1;
}

} // namespace qxd
