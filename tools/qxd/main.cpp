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
#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "qxapi_internal.h"
#include "schema.h"
#include "server.h"
#include "sockdir.h"
#include "store.h"
#include "version.h"

namespace
{

const char usage_line[] = "usage: qxd [--socket PATH] --schema FILE [--state FILE] [--quiet]\n";

const char help_text[] =
    "Serves the tables described by a JSON schema to qxlib clients.\n"
    "\n"
    "  --socket PATH  socket to listen on (default " QX_DEFAULT_SOCKET_PATH "); its directory is\n"
    "                 created if missing and must belong to this user and be\n"
    "                 writable by nobody else\n"
    "  --schema FILE  the tables, rows and fields to serve (required)\n"
    "  --state FILE   keep the values in FILE across restarts\n"
    "  --quiet        print errors only, not connections and refused requests\n"
    "  --help         show this text\n"
    "  --version      show the version of qxd (and of the library, when another)\n"
    "\n"
    "SIGTERM or SIGINT stops the daemon after saving pending changes.\n";

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int)
{
    int saved = errno;
    char b = 1;
    // A full pipe already holds a wake-up; nothing is lost by failing.
    ssize_t r = write(stop_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

bool install_signals()
{
    if (pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        return false;
    sa.sa_handler = SIG_IGN;
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket_path = QX_DEFAULT_SOCKET_PATH;
    std::string schema_path;
    std::string state_path;
    bool quiet = false;

    static const option longopts[] = {
        {"socket", required_argument, nullptr, 's'},
        {"schema", required_argument, nullptr, 'c'},
        {"state", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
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

    qxd::Store store;
    qxd::init_store(store, schema);
    if (!state_path.empty()) {
        std::string err;
        std::vector<std::string> warnings;
        if (!qxd::load_state(state_path, store, err, warnings)) {
            qxd::error("%s; not starting, so that the file is not overwritten", err.c_str());
            return 1;
        }
        for (const std::string &w : warnings)
            qxd::error("state file %s: %s", state_path.c_str(), w.c_str());
        // Saves write a temporary beside the file; find out now, not at the
        // first change, that they cannot.
        auto slash = state_path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : state_path.substr(0, slash);
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            qxd::error("cannot save the state in %s: %s", dir.c_str(), std::strerror(errno));
            return 1;
        }
    }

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
    so.stop_fd = stop_pipe[0];
    so.state_path = state_path;
    int status = qxd::serve(store, so);

    // The lock is still held, so no other server can have bound this path.
    unlink(socket_path.c_str());
    close(lfd);
    qxd::info("stopped");
    return status;
}
