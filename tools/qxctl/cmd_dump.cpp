// SPDX-License-Identifier: MIT
// dump: every field of every row of a table, or of one row, printed as it
// is read. Nothing but the batch in flight is held, and --max-rows bounds
// the rows, so that neither a long table nor a daemon that never ends one
// keeps qxctl going or growing.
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

// Takes the values of a row's fields from its batch, in their order: the
// one place where dump reads them. On failure, the index in fields of the
// one that failed.
qx_error read_row(const qx::batch &b, const RowRequests &r, std::vector<qx::any_value> &values,
                  std::size_t &failed)
{
    values.clear();
    for (std::size_t i = 0; i < r.gets.size(); ++i) {
        auto v = b[r.gets[i]];
        if (!v) {
            failed = i;
            return v.error();
        }
        values.push_back(std::move(*v));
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

    // types are the fields' schema types.
    void row(unsigned row, const std::vector<Field> &fields, const std::vector<int> &types,
             const std::vector<qx::any_value> &values)
    {
        if (!c_.json) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                std::printf("%s = %s\n", qxtools::printable(where(table_, row, fields[i].name)).c_str(),
                            plain_text(values[i], types[i]).c_str());
            return;
        }
        ordered_json j = ordered_json::object();
        for (std::size_t i = 0; i < fields.size(); ++i)
            j[fields[i].name] = json_value(values[i], types[i]);
        std::fputs(open_ ? "," : head().c_str(), stdout);
        open_ = true;
        std::fputs(json_text({{"row", row}, {"values", std::move(j)}}).c_str(), stdout);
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
    std::vector<Field> fields;
    int failed_number = 0;
    if (qx_error e = row_fields(c, table, first, fields, failed_number); e != QX_OK) {
        if (failed_number > 0)
            return fail(c, e, about("dump", table, first, "#" + std::to_string(failed_number)));
        return fail(c, e, about("dump", table, named_row));
    }

    // Every row has the fields of the first; the rows end where the daemon
    // has no field 0, where the wire's row numbers do, or at --max-rows,
    // past which one more row is only probed, to tell whether there are
    // more. Rows are asked for several at a time and taken in their order,
    // as if one by one.
    std::vector<int> types;
    for (const Field &f : fields)
        types.push_back(schema_type(c, table, f.name, f.info.type));
    const unsigned last_row =
        one_row ? first : static_cast<unsigned>(std::min<unsigned long>(max_row, first + max_rows - 1));
    const bool probe_past = !one_row && last_row < max_row;
    const unsigned rows_per_batch =
        one_row ? 1 : static_cast<unsigned>(std::max<std::size_t>(1, kBatchRequests / (fields.size() + 1)));
    DumpOutput out(c, table);
    std::vector<qx::any_value> values;
    bool ended = false, more = false;
    for (unsigned start = first; !ended; start += rows_per_batch) {
        unsigned last = last_row - start < rows_per_batch - 1 ? last_row : start + rows_per_batch - 1;
        qx::batch b;
        std::vector<RowRequests> asked;
        for (unsigned row = start;; ++row) {
            asked.push_back(ask_row(b, table, row, fields, row != first, true));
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
            if (qx_error e = read_row(b, r, values, failed); e != QX_OK) {
                out.end();
                return fail(c, e, about("dump", table, r.row, fields[failed].name));
            }
            out.row(r.row, fields, types, values);
        }
    }
    out.finish();
    if (more) {
        Failure f = about("dump", table);
        f.extra["max_rows"] = max_rows;
        return fail_own(c, std::move(f),
                        "stopped after " + std::to_string(max_rows) + (max_rows == 1 ? " row" : " rows") +
                            ", the most --max-rows allows; the table has more",
                        "max_rows", incomplete);
    }
    return 0;
}

} // namespace qxctl
