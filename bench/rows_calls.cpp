// SPDX-License-Identifier: MIT
// Round trips against qxd: the library's calls from one thread, from many
// threads on one handle and from many handles, each beside the plain
// client (floor 2) and the receiver-thread client (floor 3) doing the same
// exchange with the same number of callers.

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "clients.h"
#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// Measures the same four exchanges through the library and through two simpler clients. Each entry
// of ops pairs a request builder, used by the floor clients, with the matching library call.
// plain_clients, rx_clients and lib_calls open their connections first and then hand timed_calls a
// function that makes one call for caller i, so connecting stays out of the timings. add_call_rows
// registers these as rows that run later, and prepare_store must have stored the text before the
// string rows read it.
const char *const table = "bench";
constexpr int row_index = 1;
constexpr uint32_t text_len = 256;

// One kind of call, as the library makes it and as the floors make it.
struct Op {
    // Becomes the middle of the row ids, as in "rt.get_uint.lib", so changing it changes the keys
    // other rows and the targets refer to.
    const char *id;
    const char *label;
    // Called once per caller before timing starts, so the floors do not build a request on every
    // call.
    Request (*request)();
    // Zero means no value is wanted back, and the floor clients then get a null buffer.
    uint32_t outlen; // the caller's buffer for the value
    qx_error (*lib)(void *h);
};

Request req_get_uint()
{
    return get_request(table, row_index, "u");
}
Request req_set_uint()
{
    // Must carry the same value as lib_set_uint, so that the row and its floors make the same
    // exchange.
    return set_uint_request(table, row_index, "u", 7);
}
Request req_get_text()
{
    return get_request(table, row_index, "s");
}
Request req_info()
{
    return info_request(table, row_index, "u");
}

qx_error lib_get_uint(void *h)
{
    uint32_t v;
    return qx_get_uint(h, table, row_index, "u", &v);
}

qx_error lib_set_uint(void *h)
{
    return qx_set_uint(h, table, row_index, "u", 7);
}

qx_error lib_get_text(void *h)
{
    // Twice the stored length, 512 bytes for a 256-byte text, which leaves room for a terminator
    // and matches the outlen in ops.
    char buf[2 * text_len];
    return qx_get_string(h, table, row_index, "s", buf, sizeof buf);
}

qx_error lib_info(void *h)
{
    int type;
    uint32_t maxlen;
    return qx_get_fieldinfo(h, table, row_index, "u", &type, &maxlen, nullptr, 0);
}

// get_uint has to stay first, because the many-caller rows take ops[0]. The array has static
// storage, so rows may hold references to its entries.
const Op ops[] = {
    {"get_uint", "qx_get_uint", req_get_uint, 4, lib_get_uint},
    {"set_uint", "qx_set_uint", req_set_uint, 0, lib_set_uint},
    {"get_string", "qx_get_string, 256-byte value", req_get_text, 2 * text_len, lib_get_text},
    {"get_fieldinfo", "qx_get_fieldinfo", req_info, 0, lib_info},
};

// The figures keep their NaN defaults, so the row shows a reason and no number.
Sample failed(const std::string &why)
{
    Sample s;
    s.note = why;
    return s;
}

// K plain clients, one socket and one thread each.
Sample plain_clients(const std::string &path, int k, const Op &op, const Options &o)
{
    std::vector<std::unique_ptr<PlainClient>> cl;
    std::vector<Request> reqs;
    for (int i = 0; i < k; ++i) {
        cl.push_back(std::make_unique<PlainClient>(path));
        if (!cl.back()->ok())
            return failed("cannot connect to qxd");
        reqs.push_back(op.request());
    }
    // One buffer per caller, so threads never write to the same memory. The extra byte keeps the
    // vector from being empty when outlen is 0, while the client is still told the true length.
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(k), std::vector<uint8_t>(op.outlen + 1));
    return timed_calls(k, o, [&](int i) {
        auto &buf = out[static_cast<size_t>(i)];
        return cl[static_cast<size_t>(i)]->call(reqs[static_cast<size_t>(i)],
                                                op.outlen ? buf.data() : nullptr, op.outlen);
    });
}

// `sockets` receiver-thread clients shared by k callers (k / sockets each).
Sample rx_clients(const std::string &path, int k, int sockets, const Op &op, const Options &o)
{
    std::vector<std::unique_ptr<RxClient>> cl;
    for (int i = 0; i < sockets; ++i) {
        cl.push_back(std::make_unique<RxClient>(path));
        if (!cl.back()->ok())
            return failed("cannot connect to qxd");
    }
    std::vector<Request> reqs;
    for (int i = 0; i < k; ++i)
        reqs.push_back(op.request());
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(k), std::vector<uint8_t>(op.outlen + 1));
    return timed_calls(k, o, [&](int i) {
        auto &buf = out[static_cast<size_t>(i)];
        // The remainder picks the socket and the quotient the caller's number on it, so no two
        // callers share both. With 8 callers on 1 socket, caller 5 is number 5 on client 0; with 8
        // sockets it is number 0 on client 5.
        RxClient &c = *cl[static_cast<size_t>(i % sockets)];
        return c.call(i / sockets, reqs[static_cast<size_t>(i)], op.outlen ? buf.data() : nullptr, op.outlen);
    });
}

// k library threads spread over `handles` handles.
Sample lib_calls(const std::string &path, int k, int handles, const Op &op, const Options &o)
{
    std::vector<void *> hs;
    for (int i = 0; i < handles; ++i) {
        void *h = qx_init_ex(path.c_str());
        if (!h) {
            // Handles are raw pointers, so those already opened must be destroyed by hand before
            // giving up.
            for (void *x : hs)
                qx_destroy(x);
            return failed("qx_init_ex failed");
        }
        hs.push_back(h);
    }
    // What a failed call returned, so that a fault of the library shows by name.
    std::atomic<uint64_t> by_code[QX_UNKNOWN_ERROR + 1] = {};
    Sample s = timed_calls(k, o, [&](int i) {
        // With one handle every thread shares it; with as many handles as threads each has its
        // own.
        qx_error e = op.lib(hs[static_cast<size_t>(i % handles)]);
        // The range check guards the array index. Relaxed order is enough because the counters
        // protect no other data.
        if (e != QX_OK && e >= 0 && e <= QX_UNKNOWN_ERROR)
            by_code[e].fetch_add(1, std::memory_order_relaxed);
        return e == QX_OK;
    });
    // Only after timed_calls has returned, since its callers use the handles until then.
    for (void *h : hs)
        qx_destroy(h);
    // Appends each code that occurred to the note timed_calls may have left, as the error's text
    // followed by a count such as "x3".
    for (int e = 1; e <= QX_UNKNOWN_ERROR; ++e)
        if (uint64_t n = by_code[e].load())
            s.note += std::string(s.note.empty() ? "" : ", ") + qx_error_string(static_cast<qx_error>(e)) +
                      " x" + std::to_string(n);
    return s;
}

} // namespace

bool prepare_store(const Env &env)
{
    PlainClient c(env.qxd);
    if (!c.ok())
        return false;
    // Starts from a number request for the table, row and field, then replaces type, length and
    // value to make it a text. The 256 bytes have no terminator; value_len alone marks their end.
    Request r = set_uint_request(table, row_index, "s", 0);
    r.pdu.type = QX_string_TYPE;
    r.pdu.value_len = text_len;
    std::memset(r.pdu.value, 'x', text_len);
    return c.call(r);
}

void add_call_rows(Suite &s, Env &env)
{
    const std::string &q = env.qxd;
    s.section({"rt", "2. Round trips against qxd, one thread",
               "x floor: p50 / p50 of the plain client (2); x floor 3: p50 / p50 of the receiver-thread "
               "client (3)"});
    // Each op gives three rows. The receiver-thread row is judged against the plain one, and the
    // library row against both, by ids that must match exactly.
    for (const Op &op : ops) {
        std::string base = std::string("rt.") + op.id;
        s.add({base + ".plain", "rt", std::string("floor 2, plain client: ") + op.label, Ratio::None, "", "",
               "", [&q, &op](const Options &o) { return plain_clients(q, 1, op, o); }});
        s.add({base + ".rx", "rt", std::string("floor 3, receiver thread: ") + op.label, Ratio::Time,
               base + ".plain", "", "", [&q, &op](const Options &o) { return rx_clients(q, 1, 1, op, o); }});
        s.add({base + ".lib", "rt", op.label, Ratio::Time, base + ".plain", base + ".rx", "",
               [&q, &op](const Options &o) { return lib_calls(q, 1, 1, op, o); }});
    }

    s.section(
        {"mt", "3. qx_get_uint from many callers",
         "x floor: calls/s / calls/s of as many plain clients (2), one socket each; x floor 3: / calls/s of "
         "the receiver-thread client (3) with as many callers on as many sockets as the library row"});
    const Op &get = ops[0];
    // k is captured by value in the rows below because it is gone when they run; q and get refer
    // to objects that outlive the loop.
    for (int k : {4, 8, 32}) {
        std::string base = "mt" + std::to_string(k);
        std::string ks = std::to_string(k);
        s.add({base + ".plain", "mt", "floor 2: " + ks + " plain clients, " + ks + " sockets", Ratio::None,
               "", "", "", [&q, &get, k](const Options &o) { return plain_clients(q, k, get, o); }});
        s.add({base + ".rx", "mt", "floor 3: " + ks + " callers, 1 socket", Ratio::Rate, base + ".plain", "",
               "", [&q, &get, k](const Options &o) { return rx_clients(q, k, 1, get, o); }});
        s.add({base + ".lib", "mt", ks + " threads, 1 handle", Ratio::Rate, base + ".plain", base + ".rx", "",
               [&q, &get, k](const Options &o) { return lib_calls(q, k, 1, get, o); }});
    }
    // Uses mt8.plain as its floor, since that row already runs 8 clients on 8 sockets. Taking 8
    // out of the list above would leave both mh8 rows without it.
    s.add({"mh8.rx", "mt", "floor 3: 8 callers, 8 sockets", Ratio::Rate, "mt8.plain", "", "",
           [&q, &get](const Options &o) { return rx_clients(q, 8, 8, get, o); }});
    s.add({"mh8.lib", "mt", "8 handles, 1 thread each", Ratio::Rate, "mt8.plain", "mh8.rx", "",
           [&q, &get](const Options &o) { return lib_calls(q, 8, 8, get, o); }});
}

} // namespace qxbench
