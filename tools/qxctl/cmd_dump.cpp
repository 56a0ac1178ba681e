// SPDX-License-Identifier: MIT
// dump: every field of every row of a table, or of one row, printed as it
// is read. Nothing but the batch in flight is held, and --max-rows bounds
// the rows, so that neither a long table nor a daemon that never ends one
// keeps qxctl going or growing.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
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

// Dump asks in pipelined batches of about this many requests: enough that
// the daemon, not the round trip, sets the pace. Asking a little past the
// last field or row costs answers of NOT_FOUND only.
constexpr std::size_t kBatchRequests = 512;
// Field numbers asked for in the first batch; each later batch asks for
// twice as many, up to the last. Every number past the end is a refusal the
// daemon logs, so a small table costs only a few.
constexpr int kFirstFieldNumbers = 8;
constexpr int kMostFieldNumbers = 64;
// Rows dumped at most without --max-rows: as many as a table of qxd has.
constexpr unsigned long kDefaultMaxRows = 65536;

unsigned long parse_max_rows(const std::string &s)
{
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1 ||
        v > static_cast<unsigned long>(max_row) + 1)
        throw UsageError{"--max-rows takes a number of rows, 1 to " + std::to_string(max_row + 1ul)};
    return v;
}

// The fields of the row, by number from 0 until the daemon has no more.
// Numbers are one byte on the wire, so the scan ends at the last one even
// when a daemon never says NOT_FOUND. On failure, the number that failed.
qx_error row_fields(Context &c, const std::string &table, unsigned row, std::vector<Field> &out, int &failed)
{
    int window = kFirstFieldNumbers;
    for (int start = 0; start <= max_field_number;
         start += window, window = std::min(2 * window, kMostFieldNumbers)) {
        int end = std::min(start + window, max_field_number + 1);
        qx::batch b;
        std::vector<qx::batch::item<qx::field_info>> asked;
        for (int n = start; n < end; ++n)
            asked.push_back(b.info_by_index(table, row, n));
        (void)c.client.run(b);
        for (int n = start; n < end; ++n) {
            auto info = b[asked[static_cast<std::size_t>(n - start)]];
            if (info.error() == QX_NOSUCH_ITEM && n > 0)
                return QX_OK;
            if (!info) {
                failed = n;
                return info.error();
            }
            c.answered = true;
            Field f;
            f.name = info->name;
            f.number = n;
            f.info = std::move(*info);
            out.push_back(std::move(f));
        }
    }
    return QX_OK;
}

// The requests of one row in a batch: the probe of its field 0 (none for
// the row whose fields were just described) and a get of every field,
// unless the row is only probed (the one past --max-rows).
struct RowRequests {
    unsigned row = 0;
    std::optional<qx::batch::item<qx::field_info>> probe;
    std::vector<qx::batch::item<qx::any_value>> gets;
};

RowRequests ask_row(qx::batch &b, const std::string &table, unsigned row, const std::vector<Field> &fields,
                    bool probe, bool values)
{
    RowRequests r;
    r.row = row;
    if (probe)
        r.probe = b.info_by_index(table, row, 0);
    if (values)
        for (const Field &f : fields)
            r.gets.push_back(b.get(table, row, f.name, f.info.type));
    return r;
}

// A field's value as a dump reads it: the value, or nothing for a field
// that the daemon refused to this user.
using Read = std::optional<qx::any_value>;

// Takes the values of a row's fields from its batch, in their order: the
// one place where dump reads them. A refusal (ERROR) is a value not shown,
// counted in refused; any other failure ends the dump, with the index in
// fields of the one that failed.
qx_error read_row(const qx::batch &b, const RowRequests &r, std::vector<Read> &values, std::size_t &failed,
                  unsigned long &refused)
{
    values.clear();
    for (std::size_t i = 0; i < r.gets.size(); ++i) {
        auto v = b[r.gets[i]];
        if (v.error() == QX_ERROR) {
            ++refused;
            values.emplace_back();
            continue;
        }
        if (!v) {
            failed = i;
            return v.error();
        }
        values.emplace_back(std::move(*v));
    }
    return QX_OK;
}

std::string json_text(const ordered_json &j)
{
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Prints the rows as they are read. With --json the dump is still one
// object on one line, {"table":...,"rows":[...]}, written in pieces: its
// head with the first row, each row as it comes, its end once the rows
// end, and after a failure too, so that what was printed is whole.
class DumpOutput
{
  public:
    DumpOutput(const Context &c, const std::string &table) : c_(c), table_(table) {}

    // types are the fields' schema types. A refused field is printed as
    // such: "t[0].f: refused", and in JSON its name in the row's
    // "refused", not among its "values".
    void row(unsigned row, const std::vector<Field> &fields, const std::vector<int> &types,
             const std::vector<Read> &values)
    {
        if (!c_.json) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::string place = qxtools::printable(where(table_, row, fields[i].name));
                if (values[i])
                    std::printf("%s = %s\n", place.c_str(), plain_text(*values[i], types[i]).c_str());
                else
                    std::printf("%s: refused\n", place.c_str());
            }
            return;
        }
        ordered_json j = ordered_json::object(), refused = ordered_json::array();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (values[i])
                j[fields[i].name] = json_value(*values[i], types[i]);
            else
                refused.push_back(fields[i].name);
        }
        ordered_json r = {{"row", row}, {"values", std::move(j)}};
        if (!refused.empty())
            r["refused"] = std::move(refused);
        std::fputs(open_ ? "," : head().c_str(), stdout);
        open_ = true;
        std::fputs(json_text(r).c_str(), stdout);
    }

    // The rows have ended: the end of the object, and its head when no row
    // came.
    void finish()
    {
        if (c_.json && !open_)
            std::fputs(head().c_str(), stdout);
        open_ = true;
        end();
    }

    // A failure ends the rows: what was printed is closed, and nothing is
    // printed when no row came.
    void end()
    {
        if (c_.json && open_)
            std::fputs("]}\n", stdout);
        open_ = false;
        std::fflush(stdout);
    }

  private:
    std::string head() const
    {
        std::string h = json_text({{"table", table_}});
        h.pop_back();
        return h + ",\"rows\":[";
    }

    const Context &c_;
    const std::string &table_;
    bool open_ = false;
};

// What dump knows of the table before it reads a value: its fields with
// their types and, when qxd's own tables told, its rows.
struct Layout {
    std::vector<Field> fields;
    std::vector<int> types; // the fields' schema types
    std::optional<unsigned> rows;
};

// The layout from qxd's own tables, which name every field and count the
// rows: nothing is probed, so a dump writes no refusal into qxd's log.
Layout layout_of(const qx::table_shape &shape)
{
    Layout l;
    l.rows = shape.rows;
    for (const qx::field_shape &s : shape.fields) {
        Field f;
        f.name = s.name;
        f.number = static_cast<int>(s.number);
        f.info.name = s.name;
        f.info.type = s.wire_type;
        f.info.max_length = s.max_length;
        l.fields.push_back(std::move(f));
        l.types.push_back(schema_type(s));
    }
    return l;
}

// Reports what a dump that went to its end left out: the fields refused,
// and the rows past --max-rows. The exit status.
int report_gaps(Context &c, const std::string &table, bool told, unsigned long refused, bool more,
                unsigned long max_rows)
{
    int status = 0;
    if (refused > 0) {
        Failure f = about("dump", table);
        const std::string error = qx_error_string(QX_ERROR);
        f.extra["refused"] = refused;
        std::string what = std::to_string(refused) + (refused == 1 ? " field" : " fields");
        if (told) {
            // qxd refuses a get with ERROR only by its access lists.
            f.extra["reason"] = "access";
            f.detail = "access refused: this user (uid " + std::to_string(getuid()) + ") may not read " +
                       what + ", printed as refused";
            status = fail_own(c, std::move(f), error, error_name(QX_ERROR), access_refused);
        } else {
            f.detail = "refused by the daemon: " + what + ", printed as refused";
            status = fail_own(c, std::move(f), error, error_name(QX_ERROR), exit_status(QX_ERROR));
        }
    }
    if (more) {
        Failure f = about("dump", table);
        f.extra["max_rows"] = max_rows;
        int s = fail_own(c, std::move(f),
                         "stopped after " + std::to_string(max_rows) + (max_rows == 1 ? " row" : " rows") +
                             ", the most --max-rows allows; the table has more",
                         "max_rows", incomplete);
        status = status ? status : s;
    }
    return status;
}

} // namespace

int cmd_dump(Context &c, const std::vector<std::string> &args)
{
    CommandArgs a = split_args(args, {"max-rows"});
    const std::vector<std::string> &words = a.words;
    need_args(words, 1, 2, "dump [--max-rows N] TABLE [ROW]");
    const std::string &table = words[0];
    bool one_row = words.size() == 2;
    unsigned first = one_row ? parse_row(words[1]) : 0;
    unsigned long max_rows = kDefaultMaxRows;
    if (auto it = a.options.find("max-rows"); it != a.options.end())
        max_rows = parse_max_rows(it->second);
    // A dump of the whole table names no row until it has found one.
    std::optional<unsigned> named_row;
    if (one_row)
        named_row = first;
    if (!connect(c))
        return no_daemon;

    // qxd's own tables first; a daemon without them (or a user who may not
    // read them) is probed.
    Layout layout;
    const qx::table_shape *shape = nullptr;
    qx_error told = table_shape(c, table, shape);
    if (told == QX_NOSUCH_ITEM || (shape && one_row && first >= shape->rows)) {
        Failure f = about("dump", table, named_row);
        f.detail = told == QX_NOSUCH_ITEM ? "no table " + table
                                          : "no row " + std::to_string(first) + " in table " + table;
        f.extra["missing"] = told == QX_NOSUCH_ITEM ? "table" : "row";
        return fail_own(c, std::move(f), qx_error_string(QX_NOSUCH_ITEM), error_name(QX_NOSUCH_ITEM),
                        exit_status(QX_NOSUCH_ITEM));
    }
    // A type this qxctl cannot read could only fail each get: probed.
    if (shape && std::any_of(shape->fields.begin(), shape->fields.end(),
                             [](const qx::field_shape &f) { return f.wire_type < 0; }))
        shape = nullptr;
    if (shape) {
        layout = layout_of(*shape);
    } else {
        int failed_number = 0;
        if (qx_error e = row_fields(c, table, first, layout.fields, failed_number); e != QX_OK) {
            if (failed_number > 0)
                return fail(c, e, about("dump", table, first, "#" + std::to_string(failed_number)));
            return fail(c, e, about("dump", table, named_row));
        }
        for (const Field &f : layout.fields)
            layout.types.push_back(schema_type(c, table, f.name, f.info.type));
    }
    const std::vector<Field> &fields = layout.fields;

    // Every row has the same fields; the rows end at the count qxd gives,
    // or else where the daemon has no field 0 (past which one more row is
    // probed at --max-rows, to tell whether there are more), and where the
    // wire's row numbers do. Rows are asked for several at a time and taken
    // in their order, as if one by one.
    unsigned last_row =
        one_row ? first : static_cast<unsigned>(std::min<unsigned long>(max_row, first + max_rows - 1));
    bool more = false;
    if (layout.rows && !one_row && *layout.rows > 0) {
        more = *layout.rows > max_rows;
        last_row = std::min(last_row, *layout.rows - 1);
    }
    const bool probing = !layout.rows;
    const bool probe_past = probing && !one_row && last_row < max_row;
    const unsigned rows_per_batch =
        one_row ? 1 : static_cast<unsigned>(std::max<std::size_t>(1, kBatchRequests / (fields.size() + 1)));
    DumpOutput out(c, table);
    std::vector<Read> values;
    unsigned long refused = 0;
    bool ended = layout.rows && *layout.rows == 0;
    for (unsigned start = first; !ended; start += rows_per_batch) {
        unsigned last = last_row - start < rows_per_batch - 1 ? last_row : start + rows_per_batch - 1;
        qx::batch b;
        std::vector<RowRequests> asked;
        for (unsigned row = start;; ++row) {
            asked.push_back(ask_row(b, table, row, fields, probing && row != first, true));
            if (row == last)
                break;
        }
        if (last == last_row && probe_past)
            asked.push_back(ask_row(b, table, last + 1, fields, true, false));
        (void)c.client.run(b);
        ended = last == last_row;
        for (const RowRequests &r : asked) {
            if (r.probe) {
                auto probe = b[*r.probe];
                if (probe.error() == QX_NOSUCH_ITEM) {
                    ended = true;
                    break;
                }
                if (!probe) {
                    out.end();
                    return fail(c, probe.error(), about("dump", table, r.row));
                }
                if (r.row > last_row) {
                    more = true;
                    break;
                }
            }
            std::size_t failed = 0;
            qx_error e = read_row(b, r, values, failed, refused);
            // Rows of qxd's own tables come and go (qxd.clients): one gone
            // while the dump ran ends it.
            if (e == QX_NOSUCH_ITEM && !probing && r.row > first) {
                ended = true;
                break;
            }
            if (e != QX_OK) {
                out.end();
                return fail(c, e, about("dump", table, r.row, fields[failed].name));
            }
            c.answered = true;
            out.row(r.row, fields, layout.types, values);
        }
    }
    out.finish();
    return report_gaps(c, table, shape != nullptr, refused, more, max_rows);
}

} // namespace qxctl
