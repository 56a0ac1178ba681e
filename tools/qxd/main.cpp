// SPDX-License-Identifier: MIT
// qxd: the reference data-store daemon. Serves the tables of a JSON schema
// on a Unix-domain sequenced-packet socket, optionally keeping the values
// in a state file across restarts.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "access.h"
#include "listener.h"
#include "log.h"
#include "private_dir.h"
#include "qxlib/qxapi.h"
#include "schema.h"
#include "server.h"
#include "service.h"
#include "statefile.h"
#include "store.h"
#include "valuetext.h"
#include "version.h"

namespace
{

const char usage_line[] =
    "usage: qxd [--socket PATH] [--socket-group GROUP] [--socket-mode MODE] --schema FILE\n"
    "           [--state FILE [--save-interval SECONDS] [--recover] [--prune-state]]\n"
    "           [--max-clients N] [--max-clients-per-user N] [--quiet] [--syslog] [--no-timestamps]\n";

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
constexpr long kMaxClientsLimit = 65536;

// SIGTERM, SIGINT and SIGHUP are blocked on every thread and read by the
// poll loop from a signalfd, so no handler ever runs. A handler would run at
// a moment of the kernel's choosing, and a runtime that defers handlers to
// a safe point of its own (ThreadSanitizer's) was seen to run it never, with
// the loop asleep in its poll for good. Blocked here, before any thread
// exists, so that every later thread inherits the mask; SIGPIPE is ignored.
// The signalfd, or -1 on failure.
int take_over_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    struct sigaction sa {
    };
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// A whole number from lo to hi; -1 when not that.
long parse_count(const char *text, long lo, long hi)
{
    long v = -1;
    const char *end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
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
    if (ec != std::errc() || p != end || p == text || !std::isfinite(v) || v < 0 || v > kMaxSaveInterval)
        return -1;
    return v;
}

// The mode of a socket directory that qxd creates: no one but qxd's user
// may write in it, and whoever the socket's mode lets connect may reach it.
mode_t socket_dir_mode(mode_t socket_mode)
{
    return 0700 | ((socket_mode & 0070) ? 0050 : 0) | ((socket_mode & 0007) ? 0005 : 0);
}

std::string base_of(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each connection takes a descriptor; qxd needs a few of its own besides.
void fit_clients_to_descriptors(qxd::ServerOptions &so)
{
    constexpr rlim_t kOwnDescriptors = 32;
    rlim_t limit = qxd::raise_descriptor_limit();
    rlim_t room =
        limit > kOwnDescriptors + qxd::kReservedClients ? limit - kOwnDescriptors - qxd::kReservedClients : 1;
    if (so.max_clients > room) {
        qxd::warning(
            "the descriptor limit (%llu) leaves room for %llu connections, not %zu: --max-clients lowered",
            static_cast<unsigned long long>(limit), static_cast<unsigned long long>(room), so.max_clients);
        so.max_clients = static_cast<size_t>(room);
    }
}

// Opens and reads the state file; false when qxd must not start.
bool load_state(qxd::StateFile &file, const std::string &path, qxd::Store &store, bool recover, bool prune)
{
    std::string err;
    if (!file.open(path, err)) {
        qxd::error("%s", err.c_str());
        return false;
    }
    std::vector<std::string> warnings;
    qxd::StateFile::Loaded r = file.load(store, prune, err, warnings);
    for (const std::string &w : warnings)
        qxd::warning("state file %s: %s", path.c_str(), w.c_str());
    if (r == qxd::StateFile::Loaded::Refused) {
        qxd::error("%s; not starting", err.c_str());
        return false;
    }
    if (r == qxd::StateFile::Loaded::Damaged) {
        if (!recover) {
            qxd::error("%s; not starting, so that the file is not overwritten. To start anyway from the "
                       "schema's defaults, keeping the file as %s.bad, run qxd with --recover",
                       err.c_str(), path.c_str());
            return false;
        }
        std::string kept;
        if (!file.set_aside(kept, err)) {
            qxd::error("%s; not starting", err.c_str());
            return false;
        }
        qxd::error("%s; kept as %s, starting from the schema's defaults", err.c_str(), kept.c_str());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket_path = QX_DEFAULT_SOCKET_PATH;
    std::string schema_path;
    std::string state_path;
    qxd::LogOptions log;
    bool recover = false;
    bool prune = false;
    double save_interval = 1;
    gid_t socket_group = static_cast<gid_t>(-1);
    mode_t socket_mode = 0660;
    qxd::ServerOptions so;

    enum { kSocketGroup = 256, kSocketMode, kMaxClients, kMaxPerUser, kSyslog, kNoTimestamps };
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
    auto bad_value = [](const char *option, const char *takes, const char *value) {
        std::fprintf(stderr, "qxd: %s takes %s, not \"%s\"\n", option, takes,
                     qxtools::printable(value).c_str());
        return 2;
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hq", longopts, nullptr)) != -1) {
        switch (opt) {
        case 's':
            socket_path = optarg;
            break;
        case kSocketGroup: {
            std::optional<gid_t> g = qxd::group_id(optarg);
            if (!g)
                return bad_value("--socket-group", "the name or number of a group", optarg);
            socket_group = *g;
            break;
        }
        case kSocketMode: {
            unsigned m = 0;
            const char *end = optarg + std::strlen(optarg);
            auto [p, ec] = std::from_chars(optarg, end, m, 8);
            if (ec != std::errc() || p != end || p == optarg || m > 0777)
                return bad_value("--socket-mode", "an octal mode from 0 to 0777", optarg);
            socket_mode = static_cast<mode_t>(m);
            break;
        }
        case 'c':
            schema_path = optarg;
            break;
        case 't':
            state_path = optarg;
            break;
        case 'i':
            save_interval = parse_seconds(optarg);
            if (save_interval < 0) {
                std::fprintf(stderr, "qxd: --save-interval takes 0 to %.0f seconds, not \"%s\"\n",
                             kMaxSaveInterval, qxtools::printable(optarg).c_str());
                return 2;
            }
            break;
        case 'r':
            recover = true;
            break;
        case 'p':
            prune = true;
            break;
        case kMaxClients:
        case kMaxPerUser: {
            long n = parse_count(optarg, 1, kMaxClientsLimit);
            if (n < 0)
                return bad_value(opt == kMaxClients ? "--max-clients" : "--max-clients-per-user",
                                 "a number from 1 to 65536", optarg);
            (opt == kMaxClients ? so.max_clients : so.max_clients_per_user) = static_cast<size_t>(n);
            break;
        }
        case 'q':
            log.quiet = true;
            break;
        case kSyslog:
            log.syslog = true;
            break;
        case kNoTimestamps:
            log.timestamps = false;
            break;
        case 'h':
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return 0;
        case 'V':
            std::fputs(qxtools::version_text("qxd").c_str(), stdout);
            return 0;
        default:
            std::fputs(usage_line, stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "qxd: unexpected argument \"%s\"\n", argv[optind]);
        std::fputs(usage_line, stderr);
        return 2;
    }
    if (schema_path.empty()) {
        std::fputs("qxd: --schema FILE is required\n", stderr);
        std::fputs(usage_line, stderr);
        return 2;
    }
    // The longest name a socket address holds; a longer one would be cut
    // and bound somewhere else than the directory checked.
    if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un{}.sun_path) ||
        socket_path.back() == '/') {
        std::fprintf(stderr, "qxd: the socket path must be 1 to %zu bytes long and name a file\n",
                     sizeof(sockaddr_un{}.sun_path) - 1);
        return 2;
    }
    if (state_path.empty() && (recover || prune)) {
        std::fprintf(stderr, "qxd: %s needs --state FILE\n", recover ? "--recover" : "--prune-state");
        return 2;
    }
    qxd::configure_log(log);

    qxd::Schema schema;
    try {
        schema = qxd::load_schema(schema_path);
    } catch (const qxd::SchemaError &e) {
        qxd::error("schema error: %s", e.what());
        return 1;
    }

    // The socket's lock comes first where another qxd may be serving: a
    // second qxd on the same socket stops here, with one line, before it
    // opens the state file. A socket directory that is not there yet is
    // made once the state file is open, so that a qxd refused by the state
    // file's lock leaves nothing behind.
    std::string err;
    qxd::Listener listener;
    auto lock_socket = [&](mode_t create_mode) {
        int dir_fd = qxd::open_socket_dir(socket_path, create_mode, socket_group, err);
        if (dir_fd < 0) {
            if (!err.empty())
                qxd::error("%s", err.c_str());
            return err.empty() ? 0 : -1;
        }
        switch (listener.lock(dir_fd, base_of(socket_path), err)) {
        case qxd::Listener::Locked::yes:
            return 1;
        case qxd::Listener::Locked::held_by_another:
            qxd::error("another qxd is already serving %s", socket_path.c_str());
            return -1;
        case qxd::Listener::Locked::failed:
            qxd::error("%s: %s", socket_path.c_str(), err.c_str());
            return -1;
        }
        return -1;
    };
    int locked = lock_socket(0);
    if (locked < 0)
        return 1;

    qxd::Store store(schema);
    qxd::StateFile state_file;
    if (!state_path.empty() && !load_state(state_file, state_path, store, recover, prune))
        return 1;
    if (locked == 0 && lock_socket(socket_dir_mode(socket_mode)) != 1)
        return 1;
    const int signal_fd = take_over_signals();
    if (signal_fd < 0) {
        qxd::error("cannot set up signal handling: %s", std::strerror(errno));
        return 1;
    }
    fit_clients_to_descriptors(so);

    if (!listener.listen(socket_mode, socket_group, err)) {
        qxd::error("cannot listen on %s: %s", socket_path.c_str(), err.c_str());
        listener.remove_socket();
        return 1;
    }
    size_t n = schema.tables.size();
    qxd::info("serving %zu %s from %s on %s%s%s", n, n == 1 ? "table" : "tables", schema_path.c_str(),
              socket_path.c_str(), state_path.empty() ? "" : ", state in ", state_path.c_str());
    qxd::notify_service_manager("READY=1");

    so.listen_fd = listener.fd();
    so.signal_fd = signal_fd;
    so.state = state_path.empty() ? nullptr : &state_file;
    so.save_interval = std::chrono::milliseconds(std::llround(save_interval * 1000));
    int status = qxd::serve(store, so);

    qxd::notify_service_manager("STOPPING=1");
    listener.remove_socket();
    qxd::info("stopped");
    return status;
}
