// SPDX-License-Identifier: MIT
// The commands that describe the daemon from qxd's own tables: tables,
// fields, clients, locks, stats.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "qxd_tables.h"
#include "values.h"
#include "valuetext.h"

namespace qxctl
{

namespace
{

// A column of the output: its heading, and which column of the rows read.
struct Shown {
    const char *heading;
    // An index into a Row, in the order of the table's Column list, not the place on the screen:
    // the two differ where a command reorders or leaves out columns.
    size_t column;
};

// What a cell shows: numbers and texts as they are, yes/no, "-" for an
// empty text (an empty list, a list that lets nobody in).
std::string cell(const qx::any_value &v)
{
    if (auto *b = std::get_if<bool>(&v))
        return *b ? "yes" : "no";
    // Only a bool is handled above; a number or a text goes through text_of, so an empty result
    // here means an empty text.
    std::string t = text_of(v);
    return t.empty() ? "-" : qxtools::printable(t);
}

// Works in two passes, since a column's width is known only once every cell has been measured;
// that is why the rows come as a whole vector. With no rows, the headings alone are printed.
void print_table(const std::vector<Shown> &shown, const std::vector<Row> &rows)
{
    std::vector<size_t> width;
    for (const Shown &s : shown)
        width.push_back(std::string(s.heading).size());
    for (const Row &r : rows)
        for (size_t i = 0; i < shown.size(); ++i)
            width[i] = std::max(width[i], cell(r[shown[i].column]).size());
    // text_at gives the text of the i-th shown column. It must give the same texts that were
    // measured above: a longer one would make the unsigned width[i] - t.size() wrap round.
    auto line = [&](auto text_at) {
        std::string l;
        for (size_t i = 0; i < shown.size(); ++i) {
            std::string t = text_at(i);
            // Pads to the column's width plus two spaces: with width 5, "ab" gets 3 + 2 = 5
            // spaces. The last column gets none, so lines don't end in padding.
            l += i + 1 < shown.size() ? t + std::string(width[i] - t.size() + 2, ' ') : t;
        }
        std::printf("%s\n", l.c_str());
    };
    line([&](size_t i) { return std::string(shown[i].heading); });
    for (const Row &r : rows)
        line([&](size_t i) { return cell(r[shown[i].column]); });
}

// One JSON object per row, its members named after the table's fields.
void print_json_rows(const std::vector<Column> &cols, const std::vector<Row> &rows)
{
    for (const Row &r : rows) {
        ordered_json j = ordered_json::object();
        // Pairs names and values by position, so a row needs a value for each entry of cols.
        for (size_t i = 0; i < cols.size(); ++i)
            j[cols[i].name] = json_value(r[i]);
        print_json(j);
    }
}

// Reads the whole table and prints it; the exit status.
int show_table(Context &c, const std::vector<std::string> &args, const char *command, const char *table,
               const std::vector<Column> &cols, const std::vector<Shown> &shown, std::optional<size_t> key)
{
    // Checked before connecting, so a stray word or option is a usage error even when no daemon
    // runs.
    need_args(split_args(args, {}).words, 0, 0, command);
    if (!connect(c))
        return no_daemon;
    // Nothing is printed until the read has succeeded, so a failure leaves no partial table on
    // standard output.
    std::vector<Row> rows;
    if (qx_error e = read_own_table(c, table, cols, rows, key); e != QX_OK)
        return fail(c, e, about(command, table));
    if (c.json)
        print_json_rows(cols, rows);
    else
        print_table(shown, rows);
    return 0;
}

} // namespace

int cmd_tables(Context &c, const std::vector<std::string> &args)
{
    // Column 3, the number of the table's first row in qxd.fields, is left out here but still
    // appears with --json, which prints all of table_columns.
    return show_table(c, args, "tables", "qxd.tables", table_columns,
                      {{"TABLE", 0}, {"ROWS", 1}, {"FIELDS", 2}, {"KEPT", 4}, {"READ", 5}, {"WRITE", 6}},
                      std::nullopt);
}

int cmd_clients(Context &c, const std::vector<std::string> &args)
{
    return show_table(c, args, "clients", "qxd.clients", client_columns,
                      {{"CONNECTION", 0},
                       {"PID", 1},
                       {"UID", 2},
                       {"GID", 3},
                       {"PROGRAM", 4},
                       {"REQUESTS", 5},
                       {"SUBSCRIPTIONS", 6},
                       {"LOCKS", 7}},
                      0);
}

int cmd_locks(Context &c, const std::vector<std::string> &args)
{
    return show_table(c, args, "locks", "qxd.locks", lock_columns,
                      {{"TABLE", 0}, {"CONNECTION", 1}, {"PID", 2}, {"UID", 3}, {"PROGRAM", 4}}, 1);
}

int cmd_fields(Context &c, const std::vector<std::string> &args)
{
    // Kept in a local because table below refers into it.
    std::vector<std::string> words = split_args(args, {}).words;
    need_args(words, 1, 1, "fields TABLE");
    const std::string &table = words[0];
    if (!connect(c))
        return no_daemon;
    Row t;
    bool no_table_list = false;
    if (qx_error e = find_table_row(c, table, t, &no_table_list); e != QX_OK) {
        // Tells a failure to read qxd.tables itself from one about the table asked for, so that
        // the report names the right one.
        if (no_table_list)
            return fail(c, e, about("fields", "qxd.tables"));
        if (e != QX_NOSUCH_ITEM)
            return fail(c, e, about("fields", table));
        Failure f = about("fields", table);
        f.detail = "no table " + table;
        f.extra["missing"] = "table";
        return fail_own(c, std::move(f), qx_error_string(e), error_name(e), exit_status(e));
    }
    std::vector<Row> rows;
    // A table's fields are consecutive rows of qxd.fields: with first 12 and count 3, rows 12 to
    // 14 are read. A count of 0 must skip the read, as first + count - 1 would then fall before
    // first.
    unsigned long long first = number_of(t[3]), count = number_of(t[2]);
    if (count > 0)
        if (qx_error e = read_rows(c, "qxd.fields", field_columns, rows, std::nullopt,
                                   static_cast<unsigned>(first), static_cast<long>(first + count - 1));
            e != QX_OK)
            return fail(c, e, about("fields", "qxd.fields"));
    if (c.json)
        print_json_rows(field_columns, rows);
    else
        print_table({{"NUMBER", 2},
                     {"FIELD", 1},
                     {"TYPE", 3},
                     {"RANGE", 8},
                     {"MAX", 4},
                     {"KEPT", 5},
                     {"READ", 6},
                     {"WRITE", 7}},
                    rows);
    return 0;
}

int cmd_stats(Context &c, const std::vector<std::string> &args)
{
    need_args(split_args(args, {}).words, 0, 0, "stats");
    if (!connect(c))
        return no_daemon;
    // Every counter qxd has, found by number as dump finds fields, as many
    // as qxd.tables says there are (else until there are no more).
    Row t;
    // The highest field number to ask for: a count of 40 gives 39, and a count above 256 is cut to
    // give 255. A count of 0 gives -1, so the loop doesn't run; the subtraction comes after the
    // cast to int for that reason.
    int last = find_table_row(c, "qxd.stats", t) == QX_OK
                   ? static_cast<int>(std::min<unsigned long long>(number_of(t[2]), max_field_number + 1)) - 1
                   : max_field_number;
    ordered_json j = ordered_json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (int n = 0; n <= last; ++n) {
        Field f;
        qx_error e = describe_by_number(c, "qxd.stats", 0, n, f);
        // Past field 0 this is the normal end of the counters. At field 0 it falls through and is
        // reported as a failure.
        if (e == QX_NOSUCH_ITEM && n > 0)
            break;
        if (e != QX_OK)
            return fail(c, e, about("stats", "qxd.stats", 0, "#" + std::to_string(n)));
        auto v = c.client.get("qxd.stats", 0, f.name, f.info.type);
        if (!v)
            return fail(c, v.error(), about("stats", "qxd.stats", 0, f.name));
        j[f.name] = json_value(*v);
        // Lines are collected rather than printed at once: the width needs the longest name, and a
        // failure midway then prints no counters.
        lines.emplace_back(f.name, plain_text(*v));
    }
    if (c.json) {
        print_json(j);
        return 0;
    }
    size_t width = 0;
    for (const auto &l : lines)
        width = std::max(width, l.first.size());
    for (const auto &[name, value] : lines)
        std::printf("%-*s  %s\n", static_cast<int>(width), qxtools::printable(name).c_str(), value.c_str());
    return 0;
}

} // namespace qxctl
