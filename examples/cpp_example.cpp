// SPDX-License-Identifier: MIT
// Reads and writes a few fields of examples/schema.json and watches a table,
// through the C++ layer.   usage: cpp_example [SOCKET]
#include <qxlib/qx.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace
{

// Returning 1 lets main report an error and leave with a failing status in one statement.
int fail(const char *what, const char *why)
{
    std::fprintf(stderr, "%s: %s\n", what, why);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    auto db = qx::client::open(argc > 1 ? argv[1] : nullptr);
    if (!db)
        return fail("cannot reach the daemon", db.message());

    auto host = db->get<qx::ascii_string>("system", 0, "hostname");
    auto mac = db->get<qx::mac_address>("interfaces", 0, "mac");
    auto level = db->info("system", 0, "log_level");
    // All three results are tested before any is dereferenced. The text comes from the first
    // failure in reading order: if mac and level both failed, mac's message is printed.
    if (!host || !mac || !level)
        return fail("get", (!host ? host.message() : !mac ? mac.message() : level.message()));
    std::printf("hostname %s, interfaces[0].mac %s, log levels:", host->c_str(), mac->to_string().c_str());
    for (const std::string &v : level->enum_values())
        std::printf(" %s", v.c_str());
    std::printf("\n");

    auto gateway = qx::ipv4_address::parse("192.168.7.254");
    if (!gateway)
        return fail("parse", gateway.message());
    if (auto r = db->set("interfaces", 1, "gateway", *gateway); !r)
        return fail("set gateway", r.message());
    if (auto r = db->set("system", 0, "log_level", qx::enum_string("info")); !r)
        return fail("set log_level", r.message());

    // Any callable will do; it runs on the library's notification threads.
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m: the callable writes it on a notification thread and the wait below reads it on
    // this one.
    bool seen = false;
    auto watched = db->on_notify([&](std::string_view table, unsigned row, std::string_view field) {
        // A string_view need not end in NUL, so each name is printed with its length as the
        // precision, which printf takes as an int.
        std::printf("changed: %.*s[%u].%.*s\n", static_cast<int>(table.size()), table.data(), row,
                    static_cast<int>(field.size()), field.data());
        std::lock_guard<std::mutex> g(m);
        seen = true;
        cv.notify_all();
    });
    if (!watched)
        return fail("set callback", watched.message());
    // Subscribing comes after the callable is registered, so the first notification already has
    // somewhere to go.
    if (auto r = db->subscribe("wifi"); !r)
        return fail("subscribe", r.message());
    {
        // Nobody else may change the table while the guard lives.
        auto lock = db->lock("wifi");
        if (!lock)
            return fail("lock", lock.message());
        // The lock ends with this block, before the wait, so it is not held for up to ten seconds.
        if (auto r = db->set("wifi", 1, "tx_power", 17.5f); !r)
            return fail("set tx_power", r.message());
    }

    std::unique_lock<std::mutex> g(m);
    // The predicate is tested before sleeping, so a notification that came during the set still
    // counts. Any reported change satisfies it, not just tx_power.
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return seen; }))
        return fail("watch", "no notification");
    return 0;
}
