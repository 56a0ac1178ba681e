// SPDX-License-Identifier: MIT
// watch: prints each change of the subscribed tables as it reads now.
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

// "table.field" -> its type, asked for once.
using Types = std::map<std::string, int>;

// Prints the notified field's value, as read now: a later set may already
// have replaced the one notified. false, with the error printed, when it
// cannot be read.
bool show(Context &c, const Notification &n, Types &types)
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
        it = types.emplace(key, f.info.type).first;
    }
    auto v = c.client.get(n.table, n.row, n.field, it->second);
    if (!v) {
        fail(c, v.error(), about("watch: get", n.table, n.row, n.field));
        return false;
    }
    int type = schema_type(c, n.table, n.field, it->second);
    if (c.json)
        // The row as the library's C callback has it, an int.
        print_json(json_record(n.table, static_cast<int>(n.row), n.field, *v, type));
    else
        std::printf("%s = %s\n", qxtools::printable(where(n.table, n.row, n.field)).c_str(),
                    plain_text(*v, type).c_str());
    std::fflush(stdout);
    return true;
}

// Reports the end of the watch before its time; e's exit status.
int ended(const Context &c, qx_error e, const std::string &why)
{
    return fail_own(c, about("watch"), why, error_name(e), exit_status(e));
}

// Shows notifications until a signal, the count, the deadline or the loss
// of the daemon; the exit status.
int show_until_done(Context &c, const WaitArgs &w)
{
    Deadline deadline = deadline_after(w.seconds);
    Types types;
    long seen = 0;
    for (;;) {
        switch (wait_for(deadline)) {
        case Woke::signal:
            return 0;
        case Woke::timeout:
            if (w.count < 0)
                return 0;
            return ended(c, QX_TIMEOUT,
                         std::to_string(seen) + " of " + std::to_string(w.count) +
                             " notifications before the time ran out");
        case Woke::lost:
            return ended(c, QX_SHUTDOWN, "the connection to the daemon was lost");
        case Woke::event:
            break;
        }
        if (show(c, take_notification(), types) && ++seen == w.count)
            return 0;
    }
}

} // namespace

int cmd_watch(Context &c, const std::vector<std::string> &args)
{
    WaitArgs w = parse_wait_args(args, true);
    if (w.names.empty())
        throw UsageError{"expected watch [--count N] [--for SECONDS] TABLE..."};
    if (!setup_waiting())
        return 1;
    if (!connect(c))
        return no_daemon;
    c.client.on_lost(post_lost);
    if (auto r = c.client.on_notify(post_notification); !r)
        return fail(c, r.error(), about("watch"));
    std::string list;
    for (const std::string &t : w.names) {
        if (auto r = c.client.subscribe(t); !r)
            return fail(c, r.error(), about("watch", t));
        list += " " + t;
    }
    std::fprintf(stderr, "qxctl: watching%s\n", list.c_str());
    return show_until_done(c, w);
}

} // namespace qxctl
