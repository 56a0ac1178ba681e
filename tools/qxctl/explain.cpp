// SPDX-License-Identifier: MIT
#include "explain.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "qxd_tables.h"

namespace qxctl
{

namespace
{

enum class Missing { unknown, table, row, field };

// Whether the daemon describes field 0 of the row: QX_OK when it does,
// QX_NOSUCH_ITEM when it has no such row (or table), else what failed.
qx_error probe_row(Context &c, const std::string &table, unsigned row)
{
    auto info = c.client.info_by_index(table, row, 0);
    return info ? QX_OK : info.error();
}

Missing find_missing(Context &c, const Failure &f)
{
    // Subscribe, lock and unlock name a table only.
    if (!f.row)
        return Missing::table;
    qx_error e = probe_row(c, f.table, *f.row);
    if (e == QX_OK)
        // The row is there, so the field is not, unless field 0 itself
        // was the one refused: then the answers disagree.
        return f.field.empty() || f.field == "#0" ? Missing::unknown : Missing::field;
    if (e != QX_NOSUCH_ITEM)
        return Missing::unknown;
    if (*f.row == 0)
        return Missing::table;
    e = probe_row(c, f.table, 0);
    if (e == QX_OK)
        return Missing::row;
    return e == QX_NOSUCH_ITEM ? Missing::table : Missing::unknown;
}

// qxd notes the reason of a refusal in the connection's row of qxd.clients
// for every request but a get, so that the gets that read the note cannot
// overwrite it. Gets and field information are refused with ERROR only by
// access rules: the commands that fail at one of them need no note.
bool noted(const Failure &f)
{
    return f.verb == "set" || f.verb == "lock" || f.verb == "unlock" || f.verb == "watch";
}

// What qxd says made it refuse f's step with ERROR: "locked", "access",
// "read-only" or another reason; nothing when the daemon does not tell
// (it has no qxd.clients, or this user may not read it).
std::optional<std::string> last_refusal(Context &c, const Failure &f)
{
    std::vector<Row> rows;
    const std::vector<Column> cols = {
        {"connection", QX_uint64_TYPE}, {"pid", QX_uint32_TYPE}, {"last_refusal", QX_asciistring_TYPE}};
    if (read_own_table(c, "qxd.clients", cols, rows, 0) != QX_OK)
        return std::nullopt;
    if (!noted(f))
        return "access";
    // This qxctl holds one connection: the row with its pid.
    for (const Row &r : rows)
        if (number_of(r[1]) == static_cast<unsigned long long>(getpid()))
            return text_of(r[2]);
    return std::nullopt;
}

// What the step wanted to do, in words: "write wifi[0].passphrase".
std::string wanted(const Failure &f)
{
    std::string what = place(f);
    if (f.verb == "set")
        return "write " + what;
    if (f.verb == "lock" || f.verb == "unlock")
        return f.verb + " table " + what;
    if (f.verb == "watch")
        return "subscribe to table " + what;
    return "read " + what;
}

} // namespace

void explain_not_found(Context &c, Failure &f)
{
    if (f.table.empty())
        return;
    switch (find_missing(c, f)) {
    case Missing::unknown:
        return;
    case Missing::table:
        f.detail = "no table " + f.table;
        f.extra["missing"] = "table";
        return;
    case Missing::row:
        f.detail = "no row " + std::to_string(*f.row) + " in table " + f.table;
        f.extra["missing"] = "row";
        return;
    case Missing::field:
        f.detail = "no field " + f.field + " in table " + f.table;
        f.extra["missing"] = "field";
        return;
    }
}

void explain_refusal(Context &c, Failure &f)
{
    f.detail = "refused by the daemon (the table may be locked by another client, or access refused)";
    std::optional<std::string> reason = last_refusal(c, f);
    if (!reason)
        return;
    if (*reason == "locked" && !f.table.empty()) {
        f.extra["reason"] = "locked";
        std::vector<Row> locks;
        if (read_own_table(c, "qxd.locks", lock_columns, locks, 1) == QX_OK)
            for (const Row &l : locks)
                if (text_of(l[0]) == f.table) {
                    f.detail = "table " + f.table + " is locked by pid " + text_of(l[2]) + " (" +
                               text_of(l[4]) + ")";
                    f.extra["locked_by"] = {{"connection", number_of(l[1])},
                                            {"pid", number_of(l[2])},
                                            {"uid", number_of(l[3])},
                                            {"program", text_of(l[4])}};
                    return;
                }
        f.detail = "table " + f.table + " was locked by another client, which has let it go since";
    } else if (*reason == "access") {
        f.extra["reason"] = "access";
        f.detail = "access refused: this user (uid " + std::to_string(getuid()) + ") may not " + wanted(f);
        f.status = access_refused;
    } else if (*reason == "read-only") {
        f.extra["reason"] = "read-only";
        f.detail = "qxd's own tables are read-only";
    }
}

void explain_closed_at_once(Failure &f)
{
    f.detail = "the daemon closed the connection at once, before any answer: qxd does so when this user "
               "already has as many connections as --max-clients-per-user allows, or qxd as many as "
               "--max-clients; qxd's log says which";
    f.extra["reason"] = "closed_at_once";
}

} // namespace qxctl
