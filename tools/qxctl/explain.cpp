// SPDX-License-Identifier: MIT
#include "explain.h"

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

void explain_refusal(Context &, Failure &f)
{
    // The wire has one code for every refusal: a lock held by another
    // client, access refused, a value the daemon will not take. A daemon
    // that serves a table of its locks can tell which; this is where qxctl
    // would read it and name the holder ("table T is locked by pid N
    // (PROGRAM)"), or say that access was refused.
    f.detail = "refused by the daemon (the table may be locked by another client, or access refused)";
}

} // namespace qxctl
