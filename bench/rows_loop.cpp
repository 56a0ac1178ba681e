// SPDX-License-Identifier: MIT
// Requests that do not wait, against qxd: batches, a handle in loop mode
// on a plain poll loop, and qxctl dump of a 10,000-field table. The floor
// of the rates is a pipelined plain client: one thread on one socket that
// encodes and parses with the library's codec and keeps W requests in
// flight, as a batch or a loop does; beside it the same client on the
// transport's batch calls.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "brumoidefs.h"
#include "clients.h"
#include "procs.h"
#include "qxlib/qxapi.h"
#include "qxpdu.h"
#include "rows.h"

namespace qxbench
{

namespace
{

const char *const table = "bench";
constexpr unsigned row_index = 1;

Sample failed(const std::string &why)
{
    Sample s;
    s.note = why;
    return s;
}

// What a timed loop of one thread saw: calls ended within the window, and
// the latency of those sent in it.
struct Window {
    int64_t t_a, t_b;
    uint64_t done = 0, errors = 0;
    std::vector<double> lat;
    Usage usage;

    explicit Window(const Options &o)
        : t_a(now_ns() + static_cast<int64_t>(std::max(0.01, o.seconds * 0.2) * 1e9)),
          t_b(t_a + static_cast<int64_t>(o.seconds * 1e9))
    {
        lat.reserve(1 << 15);
    }
    // Called at every step of the loop: the CPU time is taken over the window.
    void tick(int64_t now)
    {
        if (!usage.started() && now >= t_a)
            usage.start();
        if (usage.started() && !usage.stopped() && now >= t_b)
            usage.stop();
    }
    bool measuring(int64_t t) const { return t >= t_a && t < t_b; }
    void ended(int64_t sent, int64_t now, bool ok)
    {
        if (!ok)
            ++errors;
        if (measuring(now))
            ++done;
        if (measuring(sent))
            lat.push_back(static_cast<double>(now - sent));
    }
    Sample sample() { return window_sample(lat, done, errors, t_a, t_b, usage); }
};

// Books an answer of the floor clients, whose requests carry their send
// times by correlator; true while another request is to go.
bool answer_came(Window &win, const std::vector<int64_t> &sent_at, const tolk_pdu &resp, const Request &r)
{
    int64_t t = now_ns();
    win.tick(t);
    win.ended(sent_at[resp.correlator % sent_at.size()], t, resp.req == r.answer && resp.resp_code == 0);
    return t < win.t_b;
}

// The floor: W gets of bench[1].u in flight on one socket, each encoded
// with its own correlator and its answer parsed and matched, as the
// library does; a new one goes as each answer comes.
Sample pipelined_plain(const std::string &path, int w, const Options &o)
{
    int fd = connect_unix(path);
    if (fd < 0)
        return failed("cannot connect to qxd");
    Request r = get_request(table, row_index, "u");
    std::vector<uint8_t> tx(TOLK_MAX_PACKET), rx(TOLK_MAX_PACKET);
    auto resp = std::make_unique<tolk_pdu>();
    std::vector<int64_t> sent_at(static_cast<size_t>(w));
    uint32_t next = 1;
    Window win(o);
    auto send_one = [&] {
        r.pdu.correlator = next++;
        sent_at[r.pdu.correlator % sent_at.size()] = now_ns();
        int n = brumo_encode_pdu(tx.data(), static_cast<uint32_t>(tx.size()), &r.pdu);
        return n > 0 && send(fd, tx.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    };
    bool ok = true;
    int in_flight = 0;
    for (; in_flight < w && ok; ++in_flight)
        ok = send_one();
    while (ok && in_flight > 0) {
        ssize_t m = recv(fd, rx.data(), rx.size(), 0);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0 || brumo_parse_pdu(rx.data(), static_cast<uint32_t>(m), resp.get()) != 0)
            break;
        --in_flight;
        if (answer_came(win, sent_at, *resp, r)) {
            ok = send_one();
            ++in_flight;
        }
    }
    close(fd);
    if (in_flight > 0)
        return failed("the connection failed");
    return win.sample();
}

// The floor again with the transport's batch calls: the answers waiting
// are taken up to a batch per receive, and the gets that replace them go
// out together, up to a batch per send. What fewer system calls buy a
// pipelined client; the engine's receive and output queue use the same
// calls.
Sample pipelined_batched(const std::string &path, int w, const Options &o)
{
    int fd = connect_unix(path);
    if (fd < 0)
        return failed("cannot connect to qxd");
    qx_rx_batch *rxb = qx_rx_batch_new();
    if (rxb == nullptr) {
        close(fd);
        return failed("no receive area");
    }
    Request r = get_request(table, row_index, "u");
    // One encoded get per slot, sent from there: a slot is free again once
    // its answer has come, long after its send.
    constexpr uint32_t kSlotBytes = 256;
    std::vector<uint8_t> tx(static_cast<size_t>(w) * kSlotBytes);
    std::vector<qx_tx_packet> out;
    auto resp = std::make_unique<tolk_pdu>();
    std::vector<int64_t> sent_at(static_cast<size_t>(w));
    uint32_t next = 1;
    uint64_t receives = 0, received = 0, sends = 0;
    Window win(o);
    auto queue_one = [&] {
        r.pdu.correlator = next++;
        size_t slot = r.pdu.correlator % sent_at.size();
        sent_at[slot] = now_ns();
        uint8_t *buf = tx.data() + slot * kSlotBytes;
        int n = brumo_encode_pdu(buf, kSlotBytes, &r.pdu);
        if (n > 0)
            out.push_back({buf, static_cast<uint32_t>(n)});
        return n > 0;
    };
    // Sends what is queued, waiting for room only when the socket has none.
    auto flush = [&] {
        size_t done = 0;
        while (done < out.size()) {
            unsigned sent = 0;
            int rc = qx_send_packets_nowait(fd, out.data() + done, static_cast<unsigned>(out.size() - done),
                                            &sent);
            ++sends;
            if (rc == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 1000);
            } else if (rc != 0) {
                return false;
            }
            done += sent;
        }
        out.clear();
        return true;
    };
    bool ok = true;
    int in_flight = 0;
    for (; in_flight < w && ok; ++in_flight)
        ok = queue_one();
    ok = ok && flush();
    // After a take that was not full the socket is most likely empty: the
    // poll comes first then, and returns at once when it is not.
    bool full = false;
    while (ok && in_flight > 0) {
        if (!full) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2 * QX_REQUEST_TIMEOUT_MS) <= 0)
                break;
        }
        int n = qx_rx_batch_take(fd, rxb);
        full = n == QX_RX_BATCH;
        if (n == 0)
            continue;
        ++receives;
        for (int i = 0; i < n && ok; ++i) {
            if (qx_rx_batch_parse(rxb, i, resp.get()) != 1) {
                ok = false;
                break;
            }
            ++received;
            --in_flight;
            if (answer_came(win, sent_at, *resp, r)) {
                ok = queue_one();
                ++in_flight;
            }
        }
        ok = ok && flush();
    }
    qx_rx_batch_free(rxb);
    close(fd);
    if (in_flight > 0)
        return failed("the connection failed");
    Sample s = win.sample();
    if (receives > 0 && sends > 0) {
        s.extra["answers per receive"] = static_cast<double>(received) / static_cast<double>(receives);
        s.extra["gets per send"] = static_cast<double>(received) / static_cast<double>(sends);
    }
    return s;
}

// A get of field u of table[index] into *value.
qx_request get_u(const char *tbl, unsigned index, uint32_t *value)
{
    qx_request r{};
    r.kind = QX_REQUEST_GET;
    r.type = QX_uint32_TYPE;
    r.table = tbl;
    r.index = index;
    r.field = "u";
    r.buf = value;
    return r;
}

// n gets of field u in one list: of bench[1] n times, or of rows 0..n-1 of tbl.
struct Gets {
    std::vector<uint32_t> values;
    std::vector<qx_request> reqs;
    Gets(const char *tbl, unsigned n, bool same_row) : values(n), reqs(n)
    {
        for (unsigned i = 0; i < n; ++i)
            reqs[i] = get_u(tbl, same_row ? row_index : i, &values[i]);
    }
};

void *open_handle(const std::string &path, bool loop)
{
    qx_options opts;
    qx_options_init(&opts);
    opts.socket_path = path.c_str();
    opts.loop = loop;
    return qx_open(&opts);
}

// One thread running qx_batch over reqs again and again; with per_member,
// the figures are per member (calls/s, CPU per call), the times per batch.
Sample batches(const std::string &path, Gets &g, bool per_member, const Options &o)
{
    void *h = open_handle(path, false);
    if (h == nullptr)
        return failed("qx_open failed");
    Sample s = timed_calls(1, o, [&](int) { return qx_batch(h, g.reqs.data(), g.reqs.size()) == QX_OK; });
    qx_destroy(h);
    if (per_member) {
        double n = static_cast<double>(g.reqs.size());
        s.ops *= n;
        for (auto &[k, v] : s.extra)
            v /= n;
    }
    return s;
}

// The same n gets as blocking calls in a row, timed as one.
Sample blocking_in_a_row(const std::string &path, const char *tbl, unsigned n, const Options &o)
{
    void *h = qx_init_ex(path.c_str());
    if (h == nullptr)
        return failed("qx_init_ex failed");
    Sample s = timed_calls(1, o, [&](int) {
        bool ok = true;
        for (unsigned i = 0; i < n; ++i) {
            uint32_t v;
            ok = qx_get_uint(h, tbl, i, "u", &v) == QX_OK && ok;
        }
        return ok;
    });
    qx_destroy(h);
    return s;
}

// A handle in loop mode on a plain poll loop keeping w gets in flight: each
// completion, run by qx_dispatch on this thread, submits the next.
struct LoopRig {
    struct Slot {
        LoopRig *rig;
        qx_request req;
        uint32_t value;
        int64_t sent;
    };
    void *h = nullptr;
    Window win;
    std::vector<Slot> slots;
    int in_flight = 0;
    bool submit_failed = false;

    LoopRig(int w, const Options &o) : win(o), slots(static_cast<size_t>(w)) {}

    void submit(Slot &s)
    {
        s.req = get_u(table, row_index, &s.value);
        s.req.done = done;
        s.req.up = &s;
        s.sent = now_ns();
        if (qx_submit(h, &s.req) == QX_OK)
            ++in_flight;
        else
            submit_failed = true;
    }
    static void done(qx_request *req, void *up)
    {
        Slot &s = *static_cast<Slot *>(up);
        LoopRig &rig = *s.rig;
        --rig.in_flight;
        int64_t t = now_ns();
        rig.win.tick(t);
        rig.win.ended(s.sent, t, req->result == QX_OK);
        if (t < rig.win.t_b && !rig.submit_failed)
            rig.submit(s);
    }
};

Sample loop_mode(const std::string &path, int w, const Options &o)
{
    LoopRig rig(w, o);
    rig.h = open_handle(path, true);
    if (rig.h == nullptr)
        return failed("qx_open failed");
    for (LoopRig::Slot &s : rig.slots) {
        s.rig = &rig;
        rig.submit(s);
    }
    pollfd p{qx_fd(rig.h), POLLIN, 0};
    while (rig.in_flight > 0) {
        // Far beyond the request time limit only when the library is at fault.
        if (poll(&p, 1, 2 * QX_REQUEST_TIMEOUT_MS) <= 0)
            break;
        qx_dispatch(rig.h);
    }
    bool stuck = rig.in_flight > 0;
    qx_destroy(rig.h);
    if (stuck)
        return failed("the descriptor stayed quiet with requests in flight");
    Sample s = rig.win.sample();
    if (rig.submit_failed)
        s.note += std::string(s.note.empty() ? "" : ", ") + "a submission failed";
    return s;
}

// ---- qxctl dump -------------------------------------------------------------

constexpr unsigned dump_rows = 1000; // of 10 fields: 10,000 in all

// A qxd serving the 10,000-field table "wide", started when first needed.
struct DumpDaemon {
    ChildProcess proc;
    std::string socket;
    bool tried = false;

    const std::string &start(const Env &env)
    {
        if (tried)
            return socket;
        tried = true;
        std::string schema = env.work + "/dump.json", log = env.work + "/dump.log";
        std::ofstream out(schema);
        out << R"({"tables": [{"name": "wide", "rows": )" << dump_rows << R"(, "fields": [)";
        for (int i = 0; i < 10; ++i)
            out << (i ? ", " : "")
                << (i < 5 ? R"({"name": "u)" + std::to_string(i) + R"(", "type": "uint32", "default": 7})"
                          : R"({"name": "s)" + std::to_string(i) +
                                R"(", "type": "string", "max": 32, "default": "text"})");
        out << "]}]}\n";
        out.close();
        std::string sock = env.work + "/dump.sock";
        if (qxtest::start_qxd(proc, {env.qxd_binary, sock, schema, "", {"--quiet"}}, log, log).empty())
            socket = sock;
        return socket;
    }
};

// qxctl dump of the whole table, once per call, its output thrown away;
// runs few times since one dump of the slow kind takes over a second.
Sample dumps(DumpDaemon &d, const Env &env, const std::string &qxctl, const Options &o)
{
    const std::string &sock = d.start(env);
    if (sock.empty())
        return failed("qxd with the 10,000-field table did not start");
    std::vector<double> t;
    int runs = o.quick ? 1 : 3;
    for (int i = 0; i < runs; ++i) {
        ChildProcess p;
        int64_t t0 = now_ns();
        std::string why = p.start({qxctl, "--socket", sock, "dump", "wide"}, "/dev/null",
                                  env.work + "/dump-qxctl.log", true);
        if (!why.empty())
            return failed(why);
        int status = p.wait();
        if (status != 0)
            return failed("qxctl dump exited with " + std::to_string(status));
        t.push_back(static_cast<double>(now_ns() - t0));
    }
    Sample s;
    s.p50_ns = percentile(t, 50);
    s.p99_ns = percentile(t, 99);
    return s;
}

} // namespace

void add_loop_rows(Suite &s, Env &env)
{
    const std::string &q = env.qxd;
    s.section(
        {"loop", "8. Requests that do not wait: batches, loop mode, qxctl dump",
         "x floor: calls/s / calls/s of the pipelined plain client with as many in flight (8a, 8b; the "
         "p50 of 8a is of a whole batch); time / time of the blocking calls (8c) or of the earlier qxctl "
         "given by --qxctl-before (8d)"});
    s.add({"pipe64.plain", "loop", "floor: pipelined plain client, 64 gets in flight", Ratio::None, "", "",
           "", [&q](const Options &o) { return pipelined_plain(q, 64, o); }});
    s.add({"batch64.lib", "loop", "8a: qx_batch of 64 gets, one thread", Ratio::Rate, "pipe64.plain", "", "",
           [&q](const Options &o) {
               Gets g(table, 64, true);
               return batches(q, g, true, o);
           }});
    s.add({"pipe16.plain", "loop", "floor: pipelined plain client, 16 gets in flight", Ratio::None, "", "",
           "", [&q](const Options &o) { return pipelined_plain(q, 16, o); }});
    s.add({"pipe64.mmsg", "loop", "the floor of 8a with batch receives and sends", Ratio::Rate,
           "pipe64.plain", "", "", [&q](const Options &o) { return pipelined_batched(q, 64, o); }});
    s.add({"pipe16.mmsg", "loop", "the floor of 8b with batch receives and sends", Ratio::Rate,
           "pipe16.plain", "", "", [&q](const Options &o) { return pipelined_batched(q, 16, o); }});
    s.add({"loop16.lib", "loop", "8b: loop mode on a poll loop, 16 gets in flight", Ratio::Rate,
           "pipe16.plain", "", "", [&q](const Options &o) { return loop_mode(q, 16, o); }});
    s.add({"read100.blocking", "loop", "100 fields by 100 qx_get_uint in a row", Ratio::None, "", "", "",
           [&q](const Options &o) { return blocking_in_a_row(q, "many", 100, o); }});
    s.add({"read100.batch", "loop", "8c: the same 100 fields in one qx_batch", Ratio::Time,
           "read100.blocking", "", "", [&q](const Options &o) {
               Gets g("many", 100, false);
               return batches(q, g, false, o);
           }});

    auto daemon = std::make_shared<DumpDaemon>();
    env.cleanup.push_back([daemon] {
        if (daemon->proc.running()) {
            daemon->proc.signal(SIGTERM);
            daemon->proc.wait();
        }
    });
    if (!env.qxctl_before.empty())
        s.add({"dump.before", "loop", "qxctl dump of 10,000 fields, earlier", Ratio::None, "", "", "",
               [daemon, &env](const Options &o) { return dumps(*daemon, env, env.qxctl_before, o); }});
    s.add({"dump.qxctl", "loop", "8d: qxctl dump of 10,000 fields",
           env.qxctl_before.empty() ? Ratio::None : Ratio::Time,
           env.qxctl_before.empty() ? "" : "dump.before", "", "",
           [daemon, &env](const Options &o) { return dumps(*daemon, env, env.qxctl, o); }});
}

} // namespace qxbench
