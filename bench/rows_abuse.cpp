// SPDX-License-Identifier: MIT
// qxd shared by users while one of them abuses it: twelve processes that
// connect and close in loops, beside another user's open + get; and 250
// connections that pipeline 4 KB gets and take notifications but never
// read, beside another user's sets and gets, against qxd's resident memory.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "abuse.h"
#include "brumoidefs.h"
#include "clients.h"
#include "procs.h"
#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

constexpr int kChurners = 12;
constexpr int kDeaf = 250;
constexpr int kPipelined = 200;
constexpr double kCallLimitS = 1.0; // an open + get slower than this counts as failed
// The abusing user, when the bench runs as root; else the bench's own.
constexpr uid_t kAbuserUid = 4391;

const char *const abuse_schema = R"({"tables": [{"name": "t", "fields": [
    {"name": "n", "type": "uint32"}, {"name": "big", "type": "string", "max": 4096}]}]})";

qxtest::Abuser abuser()
{
    return geteuid() == 0 ? qxtest::Abuser{kAbuserUid, kAbuserUid} : qxtest::Abuser{geteuid(), getegid()};
}

// A qxd whose socket every user reaches, in a directory of its own.
struct OpenDaemon {
    ChildProcess proc;
    std::string socket, failed;
    std::once_flag once;

    void start(const Env &env)
    {
        std::call_once(once, [&] {
            // Other users must reach the socket's directory through the
            // bench's own.
            chmod(env.work.c_str(), 0711);
            const std::string schema = env.work + "/abuse.json";
            std::ofstream(schema) << abuse_schema;
            socket = env.work + "/abuse/sock";
            const std::string log = env.work + "/abuse.log";
            failed = qxtest::start_qxd(
                proc, {env.qxd_binary, socket, schema, "", {"--quiet", "--socket-mode", "0666"}}, log, log);
            if (failed.empty()) {
                PlainClient c(socket);
                Request fill = set_uint_request("t", 0, "n", 0);
                // The 4 KB value the deaf connections ask for.
                fill.pdu.type = QX_string_TYPE;
                fill.pdu.value_len = TOLK_VALUE_SIZE;
                std::fill(fill.pdu.value, fill.pdu.value + TOLK_VALUE_SIZE, 'x');
                std::snprintf(fill.pdu.fldname, sizeof fill.pdu.fldname, "big");
                if (!c.ok() || !c.call(fill))
                    failed = "cannot set t[0].big";
            }
        });
    }
};

OpenDaemon the_daemon;

std::string who_note()
{
    return geteuid() == 0 ? "abuser uid " + std::to_string(kAbuserUid) + ", measured as root"
                          : "one user only (not root): abuser and measure share the user";
}

// Another user's open + get + close while twelve processes churn.
Sample churn(const Env &env, const Options &o)
{
    Sample s;
    the_daemon.start(env);
    if (!the_daemon.failed.empty()) {
        s.note = the_daemon.failed;
        return s;
    }
    qxtest::Churners churners;
    s.note = churners.start(the_daemon.socket, kChurners, abuser());
    if (!s.note.empty())
        return s;
    // Their queue fills first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double window = o.quick ? 1.0 : std::max(2.0, o.seconds * 5);
    std::vector<double> lat;
    uint64_t failed = 0;
    const int64_t end = now_ns() + static_cast<int64_t>(window * 1e9);
    while (now_ns() < end) {
        int64_t t0 = now_ns();
        void *h = qx_init_ex(the_daemon.socket.c_str());
        uint32_t v = 0;
        bool ok = h && qx_get_uint(h, "t", 0, "n", &v) == QX_OK;
        if (h)
            qx_destroy(h);
        double ns = static_cast<double>(now_ns() - t0);
        if (!ok || ns > kCallLimitS * 1e9)
            ++failed;
        lat.push_back(ns);
    }
    churners.stop();
    double mx = lat.empty() ? NAN : *std::max_element(lat.begin(), lat.end());
    s.p50_ns = percentile(lat, 50);
    s.p99_ns = percentile(lat, 99);
    s.extra["failed"] = static_cast<double>(failed);
    s.extra["calls"] = static_cast<double>(lat.size());
    char b[200];
    std::snprintf(b, sizeof b, "%zu calls, max %.1f ms, %llu failed or over %.0f s; %s", lat.size(), mx / 1e6,
                  static_cast<unsigned long long>(failed), kCallLimitS, who_note().c_str());
    s.note = b;
    return s;
}

std::vector<uint8_t> encoded(const tolk_pdu &p)
{
    std::vector<uint8_t> out(TOLK_MAX_PACKET);
    int n = brumo_encode_pdu(out.data(), static_cast<uint32_t>(out.size()), &p);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// qxd's resident memory while 250 deaf connections each hold a
// subscription and 200 pipelined 4 KB gets, and another user sets the
// subscribed table and reads it meanwhile.
Sample deaf(const Env &env, const Options &o)
{
    Sample s;
    the_daemon.start(env);
    if (!the_daemon.failed.empty()) {
        s.note = the_daemon.failed;
        return s;
    }
    const pid_t qxd = the_daemon.proc.pid();
    const long before = qxtest::resident_bytes(qxd);
    std::vector<std::vector<uint8_t>> packets;
    tolk_pdu reg = get_request("t", 0, "").pdu;
    reg.req = TOLK_REG;
    reg.onoff = 1;
    packets.push_back(encoded(reg));
    for (int i = 0; i < kPipelined; ++i) {
        tolk_pdu g = get_request("t", 0, "big").pdu;
        g.correlator = static_cast<uint32_t>(i + 1);
        packets.push_back(encoded(g));
    }
    qxtest::DeafConnections conns;
    std::string why = conns.start(the_daemon.socket, kDeaf, packets, abuser());
    if (!why.empty()) {
        s.note = why;
        return s;
    }
    const double window = o.quick ? 1.0 : std::max(2.0, o.seconds * 5);
    long most = qxtest::resident_bytes(qxd);
    uint64_t served = 0, failed = 0;
    {
        PlainClient c(the_daemon.socket);
        const int64_t end = now_ns() + static_cast<int64_t>(window * 1e9);
        for (uint32_t i = 1; now_ns() < end; ++i) {
            Request set = set_uint_request("t", 0, "n", i);
            Request get = get_request("t", 0, "n");
            uint32_t v = 0;
            bool ok = c.ok() && c.call(set) && c.call(get, &v, sizeof v) && v == i;
            ++(ok ? served : failed);
            if (i % 64 == 0)
                most = std::max(most, qxtest::resident_bytes(qxd));
        }
    }
    most = std::max(most, qxtest::resident_bytes(qxd));
    conns.stop();
    // Given back once the connections are gone: the daemon trims within a
    // second of freeing, when its loop next wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    {
        PlainClient c(the_daemon.socket);
        Request get = get_request("t", 0, "n");
        uint32_t v = 0;
        if (c.ok())
            c.call(get, &v, sizeof v);
    }
    const long after = qxtest::resident_bytes(qxd);
    s.value = static_cast<double>(most) / 1048576.0;
    s.extra["after_mib"] = static_cast<double>(after) / 1048576.0;
    s.extra["failed"] = static_cast<double>(failed);
    char b[240];
    std::snprintf(
        b, sizeof b,
        "RSS %.1f MiB before, at most %.1f MiB during (%d connections, %ld packets taken), %.1f MiB "
        "after; another client's %llu set+get pairs served, %llu failed; %s",
        before / 1048576.0, most / 1048576.0, conns.connected(), conns.sent(), after / 1048576.0,
        static_cast<unsigned long long>(served), static_cast<unsigned long long>(failed), who_note().c_str());
    s.note = b;
    return s;
}

} // namespace

void add_abuse_rows(Suite &s, Env &env)
{
    s.section(
        {"abuse", "10. qxd shared by users, one of them abusing it",
         "churn: another user's qx_init_ex + get + qx_destroy while 12 processes of one user connect and "
         "close in loops; deaf: qxd's resident memory while 250 connections of one user, each subscribed "
         "with 200 pipelined 4 KB gets, never read"});
    s.add({"abuse.churn", "abuse", "another user's open + get during churn", Ratio::None, "", "", "",
           [&env](const Options &o) { return churn(env, o); }});
    s.add({"abuse.deaf", "abuse", "qxd's RSS under 250 never-reading connections", Ratio::None, "", "", "MiB",
           [&env](const Options &o) { return deaf(env, o); }});
    env.cleanup.push_back([] {
        if (the_daemon.proc.running()) {
            the_daemon.proc.signal(SIGTERM);
            the_daemon.proc.wait();
        }
    });
}

} // namespace qxbench
