// SPDX-License-Identifier: MIT
#include "report.h"

#include <cstdio>

#include "qxlib/qxapi.h"
#include "valuetext.h"

namespace qxctl
{

namespace
{

// Puts sep only between two non-empty parts, so a failure without a detail or a verb leaves no
// stray colon or space.
std::string joined(const std::string &a, const char *sep, const std::string &b)
{
    return a.empty() ? b : b.empty() ? a : a + sep + b;
}

} // namespace

std::string place(const Failure &f)
{
    std::string p = f.table;
    if (f.row)
        p += "[" + std::to_string(*f.row) + "]";
    if (!f.field.empty())
        p += "." + f.field;
    return p;
}

// Leaves command, error and code empty and status at 1; fail or fail_own fills them in before
// reporting.
Failure about(std::string verb, std::string table, std::optional<unsigned> row, std::string field)
{
    Failure f;
    f.verb = std::move(verb);
    f.table = std::move(table);
    f.row = row;
    f.field = std::move(field);
    return f;
}

const char *error_name(int e)
{
    static const char *const names[] = {
        "QX_OK",       "QX_TIMEOUT",       "QX_SHUTDOWN",   "QX_NOSUCH_ITEM",
        "QX_TOO_LONG", "QX_INVALID_INPUT", "QX_WRONG_TYPE", "QX_ENCODING",
        "QX_ERROR",    "QX_UNKNOWN_ERROR", "QX_QUEUE_FULL",
    };
    return e >= 0 && e < static_cast<int>(sizeof names / sizeof names[0]) ? names[e] : "QX_UNKNOWN_ERROR";
}

int report(bool json, const Failure &f)
{
    std::string error = joined(f.error, ": ", f.detail);
    if (!json) {
        std::string line = joined(joined(f.verb, " ", place(f)), ": ", error);
        std::fprintf(stderr, "qxctl: %s\n", qxtools::printable(line).c_str());
        return f.status;
    }
    nlohmann::ordered_json j = {{"error", error}, {"code", f.code}, {"status", f.status}};
    if (!f.command.empty())
        j["command"] = f.command;
    if (!f.table.empty())
        j["table"] = f.table;
    // Tests whether a row was named, not its value, so row 0 is still reported.
    if (f.row)
        j["row"] = *f.row;
    if (!f.field.empty())
        j["field"] = f.field;
    // Comes last, so an extra member with the same key as one above replaces its value.
    for (const auto &[k, v] : f.extra.items())
        j[k] = v;
    // Invalid UTF-8, for instance in an argument, is replaced; by default dump would throw and the
    // failure would go unreported.
    std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(stderr, "%s\n", s.c_str());
    return f.status;
}

} // namespace qxctl
