// SPDX-License-Identifier: MIT
// lock holds a table's lock until told to let go; unlock asks the daemon to
// release one.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "values.h"
#include "wait.h"

namespace qxctl
{

namespace
{

void print_lock_state(const Context &c, const std::string &table, bool locked)
{
    if (c.json)
        print_json({{"table", table}, {"locked", locked}});
    else
        std::printf("%s %s\n", locked ? "locked" : "unlocked", table.c_str());
}

} // namespace

int cmd_lock(Context &c, const std::vector<std::string> &args)
{
    WaitArgs w = parse_wait_args(args, false);
    if (w.names.size() != 1)
        throw UsageError{"expected lock [--for SECONDS] TABLE"};
    const std::string &table = w.names[0];
    if (!setup_waiting())
        return 1;
    if (!connect(c))
        return no_daemon;
    c.client.on_lost(post_lost);
    auto lock = c.client.lock(table);
    if (!lock)
        return fail(c, lock.error(), about("lock", table));
    c.answered = true;
    print_lock_state(c, table, true);
    std::fflush(stdout);

    // The lock lives as long as this connection: hold it until told to let go.
    Deadline deadline = deadline_after(w.seconds);
    Woke why;
    do
        why = wait_for(deadline);
    while (why == Woke::event);
    if (why == Woke::lost)
        return fail_own(c, about("lock", table),
                        "the connection to the daemon was lost, and the lock with it",
                        error_name(QX_SHUTDOWN), exit_status(QX_SHUTDOWN));
    if (auto r = lock->unlock(); !r)
        return fail(c, r.error(), about("unlock", table));
    print_lock_state(c, table, false);
    return 0;
}

int cmd_unlock(Context &c, const std::vector<std::string> &args)
{
    std::vector<std::string> words = split_args(args, {}).words;
    need_args(words, 1, 1, "unlock TABLE");
    const std::string &table = words[0];
    if (!connect(c))
        return no_daemon;
    // The layer releases a lock only through the guard that took it, and a
    // new connection holds none: this is the C call, for the daemon's answer.
    qx_error e = qx_unlock_table(c.client.native_handle(), table.c_str());
    if (e != QX_OK)
        return fail(c, e, about("unlock", table));
    print_lock_state(c, table, false);
    return 0;
}

} // namespace qxctl
