// SPDX-License-Identifier: MIT
// watch: prints each change of the subscribed tables as it reads now.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "qxd_tables.h"
#include "values.h"
#include "valuetext.h"
#include "wait.h"

namespace qxctl
{

namespace
{

// "table.field" -> its type, asked for once. A daemon may name any number
// of fields: past this many the cache starts again, so memory stays bounded.
using Types = std::map<std::string, int>;
constexpr std::size_t max_cached_types = 4096;

// Prints the notified field's value, as read now: a later set may already
// have replaced the one notified. false, with the error printed, when it
// cannot be read.
bool show(Context &c, const Event &n, Types &types)
{
    std::string key = n.table + "." + n.field;
    auto it = types.find(key);
    if (it == types.end()) {
        // The daemon's field names are names, even one that starts with '#'.
        Field f;
        qx_error e = describe_by_name(c, n.table, n.row, n.field, f);
        if (e != QX_OK) {
            fail(c, e, about("watch: info", n.table, n.row, n.field));
            return false;
        }
        if (types.size() >= max_cached_types)
            types.clear();
        it = types.emplace(key, f.info.type).first;
    }
    auto v = c.client.get(n.table, n.row, n.field, it->second);
    if (!v) {
        fail(c, v.error(), about("watch: get", n.table, n.row, n.field));
        return false;
    }
    int type = schema_type(c, n.table, n.field, it->second);
    // The row as the notification carries it and the library's C callback
    // has it, a signed int, in both forms: a daemon's -1 is no row
    // 4294967295, which no ROW argument could name either.
    const int row = static_cast<int>(n.row);
    if (c.json)
        print_json(json_record(n.table, row, n.field, *v, type));
    else
        std::printf("%s = %s\n",
                    qxtools::printable(n.table + "[" + std::to_string(row) + "]." + n.field).c_str(),
                    plain_text(*v, type).c_str());
    std::fflush(stdout);
    return true;
}

std::string listed(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : " ") + qxtools::printable(n);
    return s;
}

// Tells of what happened to the watch itself: in plain output a line on
// standard error, with --json an object with an "event" member among the
// changes on standard output.
void tell(const Context &c, const ordered_json &j, const std::string &line)
{
    if (c.json) {
        print_json(j);
    } else {
        std::fprintf(stderr, "qxctl: watch: %s\n", line.c_str());
        std::fflush(stderr);
    }
}

void tell_dropped(const Context &c, unsigned long n)
{
    tell(c, {{"event", "dropped"}, {"count", n}},
         std::to_string(n) + " notifications dropped: they came faster than their values could be read");
}

void tell_connection(const Context &c, const Event &e)
{
    if (e.kind == Event::daemon_lost) {
        tell(c, {{"event", "lost"}}, "the connection to the daemon was lost; waiting for it to come back");
        return;
    }
    std::string line = "the daemon is back; watching " + listed(e.resubscribed);
    if (!e.refused.empty())
        line += "; refused: " + listed(e.refused);
    tell(c, {{"event", "back"}, {"tables", e.resubscribed}, {"refused", e.refused}}, line);
}

// Reports the end of the watch before its time; e's exit status.
int ended(const Context &c, qx_error e, const std::string &why)
{
    return fail_own(c, about("watch"), why, error_name(e), exit_status(e));
}

// Subscribes the watched tables, then says so; false once the failure is
// reported (its status in *status).
bool subscribe_all(Context &c, const WaitArgs &w, int *status)
{
    for (const std::string &t : w.names) {
        if (auto r = c.client.subscribe(t); !r) {
            *status = fail(c, r.error(), about("watch", t));
            return false;
        }
        c.answered = true;
    }
    std::fprintf(stderr, "qxctl: watching %s\n", listed(w.names).c_str());
    return true;
}

// Shows events until a signal, the count or the deadline; the exit status.
// subscribed: false while a watch started before qxd waits for it; its
// first connection then subscribes the tables.
int show_until_done(Context &c, const WaitArgs &w, bool subscribed)
{
    Deadline deadline = deadline_after(w.seconds);
    Types types;
    long seen = 0;
    int status = -1;
    while (status < 0) {
        Woke why = wait_for(deadline);
        if (unsigned long n = take_dropped())
            tell_dropped(c, n);
        switch (why) {
        case Woke::signal:
            status = 0;
            break;
        case Woke::timeout:
            status = w.count < 0 ? 0
                                 : ended(c, QX_TIMEOUT,
                                         std::to_string(seen) + " of " + std::to_string(w.count) +
                                             " notifications before the time ran out");
            break;
        case Woke::lost: // not posted: the client reconnects
            status = ended(c, QX_SHUTDOWN, "the connection to the daemon was lost");
            break;
        case Woke::event:
            if (Event e = take_event(); e.first) {
                if (!subscribed)
                    subscribed = subscribe_all(c, w, &status);
            } else if (e.kind != Event::notification)
                tell_connection(c, e);
            else if (show(c, e, types) && ++seen == w.count)
                status = 0;
            break;
        }
    }
    if (unsigned long n = take_dropped())
        tell_dropped(c, n);
    return status;
}

} // namespace

int cmd_watch(Context &c, const std::vector<std::string> &args)
{
    WaitArgs w = parse_wait_args(args, true);
    if (w.names.empty())
        throw UsageError{"expected watch [--count N] [--for SECONDS] TABLE..."};
    if (!setup_waiting())
        return 1;
    // A read that waits for its answer holds up the watch: never for
    // longer than the whole watch may take.
    if (w.seconds >= 0) {
        auto whole = std::chrono::milliseconds(static_cast<long long>(std::ceil(w.seconds * 1000)) + 1);
        if (c.timeout.count() == 0 || c.timeout > whole)
            c.timeout = std::min(whole, std::chrono::milliseconds(QX_REQUEST_TIMEOUT_MS));
    }
    qx::client_options o;
    o.reconnect = true;
    // Started before qxd (at boot, say), it waits for it.
    o.wait_for_daemon = true;
    o.on_notifications_lost = [](const qx::notifications_lost &n) { post_dropped(n.count); };
    if (!connect(c, std::move(o)))
        return no_daemon;
    // The handle reconnects by itself; the library has subscribed the
    // tables again before it reports the return.
    c.client.on_lost([] {
        Event e;
        e.kind = Event::daemon_lost;
        post_event(std::move(e));
    });
    c.client.on_reconnect([](const qx::reconnect_report &r) {
        Event e;
        e.kind = Event::daemon_back;
        e.first = r.connection == 1;
        e.resubscribed = r.resubscribed;
        for (const auto &[table, why] : r.dropped)
            e.refused.push_back(table);
        post_event(std::move(e));
    });
    if (auto r = c.client.on_notify(post_notification); !r)
        return fail(c, r.error(), about("watch"));
    // Not connected yet: the tables are subscribed at the first connection.
    if (!c.client.ever_connected()) {
        tell(c, {{"event", "waiting"}}, "waiting for the daemon");
        return show_until_done(c, w, false);
    }
    int status = 0;
    if (!subscribe_all(c, w, &status))
        return status;
    return show_until_done(c, w, true);
}

} // namespace qxctl
