// SPDX-License-Identifier: MIT
// qxd: the reference data-store daemon. Serves the tables of a JSON schema
// on a Unix-domain sequenced-packet socket, optionally keeping the values
// in a state file across restarts.

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "listener.h"
#include "log.h"
#include "options.h"
#include "private_dir.h"
#include "schema.h"
#include "server.h"
#include "service.h"
#include "statefile.h"
#include "store.h"

namespace
{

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
    qxd::Options opt;
    if (int status = qxd::parse_options(argc, argv, opt); status >= 0)
        return status;
    qxd::configure_log(opt.log);

    qxd::Schema schema;
    try {
        schema = qxd::load_schema(opt.schema_path);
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
        int dir_fd = qxd::open_socket_dir(opt.socket_path, create_mode, opt.socket_group, err);
        if (dir_fd < 0) {
            if (!err.empty())
                qxd::error("%s", err.c_str());
            return err.empty() ? 0 : -1;
        }
        switch (listener.lock(dir_fd, base_of(opt.socket_path), err)) {
        case qxd::Listener::Locked::yes:
            return 1;
        case qxd::Listener::Locked::held_by_another:
            qxd::error("another qxd is already serving %s", opt.socket_path.c_str());
            return -1;
        case qxd::Listener::Locked::failed:
            qxd::error("%s: %s", opt.socket_path.c_str(), err.c_str());
            return -1;
        }
        return -1;
    };
    int locked = lock_socket(0);
    if (locked < 0)
        return 1;

    qxd::Store store(schema);
    qxd::StateFile state_file;
    if (!opt.state_path.empty() && !load_state(state_file, opt.state_path, store, opt.recover, opt.prune))
        return 1;
    if (locked == 0 && lock_socket(socket_dir_mode(opt.socket_mode)) != 1)
        return 1;
    const int signal_fd = take_over_signals();
    if (signal_fd < 0) {
        qxd::error("cannot set up signal handling: %s", std::strerror(errno));
        return 1;
    }
    fit_clients_to_descriptors(opt.server);

    if (!listener.listen(opt.socket_mode, opt.socket_group, err)) {
        qxd::error("cannot listen on %s: %s", opt.socket_path.c_str(), err.c_str());
        listener.remove_socket();
        return 1;
    }
    size_t n = schema.tables.size();
    qxd::info("serving %zu %s from %s on %s%s%s", n, n == 1 ? "table" : "tables", opt.schema_path.c_str(),
              opt.socket_path.c_str(), opt.state_path.empty() ? "" : ", state in ", opt.state_path.c_str());
    qxd::notify_service_manager("READY=1");

    opt.server.listen_fd = listener.fd();
    opt.server.signal_fd = signal_fd;
    opt.server.state = opt.state_path.empty() ? nullptr : &state_file;
    opt.server.save_interval = std::chrono::milliseconds(std::llround(opt.save_interval * 1000));
    int status = qxd::serve(store, opt.server);

    qxd::notify_service_manager("STOPPING=1");
    listener.remove_socket();
    qxd::info("stopped");
    return status;
}
