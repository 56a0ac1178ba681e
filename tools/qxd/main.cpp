// SPDX-License-Identifier: MIT
// qxd: the reference data-store daemon. Serves the tables of a JSON schema
// on a Unix-domain sequenced-packet socket, optionally keeping the values
// in a state file across restarts.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "private_dir.h"
#include "qxapi_internal.h"
#include "schema.h"
#include "server.h"
#include "statefile.h"
#include "store.h"
#include "valuetext.h"
#include "version.h"

namespace
{

const char usage_line[] = "usage: qxd [--socket PATH] --schema FILE [--state FILE [--save-interval SECONDS]\n"
                          "           [--recover] [--prune-state]] [--quiet]\n";

const char help_text[] =
    "Serves the tables described by a JSON schema to qxlib clients.\n"
    "\n"
    "  --socket PATH      socket to listen on (default " QX_DEFAULT_SOCKET_PATH "); its directory\n"
    "                     is created if missing and must belong to this user and\n"
    "                     be writable by nobody else\n"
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
    "  --quiet            print errors only, not connections and refused requests\n"
    "  --help             show this text\n"
    "  --version          show the version of qxd (and of the library, when another)\n"
    "\n"
    "SIGTERM or SIGINT stops the daemon after saving pending changes; SIGHUP saves\n"
    "them at once and the daemon goes on.\n";

// The longest --save-interval: a day.
constexpr double kMaxSaveInterval = 86400;

int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    int saved = errno;
    auto b = static_cast<unsigned char>(sig);
    // A full pipe already holds a wake-up; nothing is lost by failing.
    ssize_t r = write(signal_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

bool install_signals()
{
    if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0)
            return false;
    sa.sa_handler = SIG_IGN;
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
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
        qxd::error("state file %s: %s", path.c_str(), w.c_str());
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
    bool quiet = false;
    bool recover = false;
    bool prune = false;
    double save_interval = 1;

    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'}, {"schema", required_argument, nullptr, 'c'},
        {"state", required_argument, nullptr, 't'},  {"save-interval", required_argument, nullptr, 'i'},
        {"recover", no_argument, nullptr, 'r'},      {"prune-state", no_argument, nullptr, 'p'},
        {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hq", longopts, nullptr)) != -1) {
        switch (opt) {
        case 's':
            socket_path = optarg;
            break;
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
        case 'q':
            quiet = true;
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
    // The library would cut a longer path and bind somewhere else than the
    // directory checked below.
    if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "qxd: the socket path must be 1 to %zu bytes long\n",
                     sizeof(sockaddr_un{}.sun_path) - 1);
        return 2;
    }
    qxd::set_quiet(quiet);

    qxd::Schema schema;
    try {
        schema = qxd::load_schema(schema_path);
    } catch (const qxd::SchemaError &e) {
        qxd::error("schema error: %s", e.what());
        return 1;
    }

    if (state_path.empty() && (recover || prune)) {
        std::fprintf(stderr, "qxd: %s needs --state FILE\n", recover ? "--recover" : "--prune-state");
        return 2;
    }

    qxd::Store store(schema);
    qxd::StateFile state_file;
    if (!state_path.empty() && !load_state(state_file, state_path, store, recover, prune))
        return 1;

    std::string err;
    if (!qxd::prepare_socket_dir(socket_path, err)) {
        qxd::error("%s", err.c_str());
        return 1;
    }
    if (!install_signals()) {
        qxd::error("cannot set up signal handling: %s", std::strerror(errno));
        return 1;
    }

    int lfd = qx_server_socket_init(socket_path.c_str());
    if (lfd < 0) {
        if (lfd == QX_SOCK_ERR_LOCK_HELD)
            qxd::error("another qxd is already serving %s", socket_path.c_str());
        else
            qxd::error("cannot listen on %s (result %d)", socket_path.c_str(), lfd);
        return 1;
    }
    qxd::info("serving %zu tables from %s on %s%s%s", schema.tables.size(), schema_path.c_str(),
              socket_path.c_str(), state_path.empty() ? "" : ", state in ", state_path.c_str());

    qxd::ServerOptions so;
    so.listen_fd = lfd;
    so.signal_fd = signal_pipe[0];
    so.state = state_path.empty() ? nullptr : &state_file;
    so.save_interval = std::chrono::milliseconds(std::llround(save_interval * 1000));
    int status = qxd::serve(store, so);

    // The lock is still held, so no other server can have bound this path.
    unlink(socket_path.c_str());
    close(lfd);
    qxd::info("stopped");
    return status;
}
