// SPDX-License-Identifier: MIT
// The commands that read, write and describe fields: get, set, info, dump.
#include <algorithm>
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

// The type's name, or its number for a code outside the ten.
std::string type_text(int type)
{
    const char *name = qxtools::type_name(type);
    return name ? name : std::to_string(type);
}

// A field named by the arguments TABLE ROW FIELD|#NUMBER.
struct Named {
    std::string table;
    unsigned row = 0;
    Field field;
};

// Reads the arguments of get or info (usage form) and describes the field
// they name; the exit status of a failure, else 0.
int name_field(Context &c, const std::vector<std::string> &args, const char *command, const char *form,
               Named &out)
{
    std::vector<std::string> words = split_args(args, {}).words;
    need_args(words, 3, 3, form);
    const std::string &field = words[2];
    out.table = words[0];
    out.row = parse_row(words[1]);
    check_field_arg(field);
    if (!connect(c))
        return no_daemon;
    qx_error e = describe(c, out.table, out.row, field, out.field);
    if (e != QX_OK)
        return fail(c, e, about(command, out.table, out.row, field));
    return 0;
}

void print_info(const Context &c, const std::string &table, unsigned row, const Field &f)
{
    const qx::field_info &fi = f.info;
    if (c.json) {
        ordered_json j = {{"table", table}, {"row", row}, {"field", f.name}};
        if (f.number >= 0)
            j["number"] = f.number;
        j["type"] = type_text(fi.type);
        j["max_length"] = fi.max_length;
        if (fi.type == QX_enum_TYPE)
            j["values"] = fi.enum_values();
        print_json(j);
        return;
    }
    std::printf("field:      %s\n", qxtools::printable(f.name).c_str());
    if (f.number >= 0)
        std::printf("number:     %d\n", f.number);
    std::printf("type:       %s\n", type_text(fi.type).c_str());
    std::printf("max length: %u\n", fi.max_length);
    if (fi.type == QX_enum_TYPE) {
        std::string vals;
        for (const std::string &v : fi.enum_values())
            vals += (vals.empty() ? "" : " ") + qxtools::printable(v);
        std::printf("values:     %s\n", vals.c_str());
    }
}

// Dump asks in pipelined batches of about this many requests: enough that
// the daemon, not the round trip, sets the pace. Asking a little past the
// last field or row costs answers of NOT_FOUND only.
constexpr std::size_t kBatchRequests = 512;
// Field numbers asked for in the first batch; each later batch asks for
// twice as many, up to the last. Every number past the end is a refusal the
// daemon logs, so a small table costs only a few.
constexpr int kFirstFieldNumbers = 8;
constexpr int kMostFieldNumbers = 64;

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
// the row whose fields were just described) and a get of every field.
struct RowRequests {
    unsigned row = 0;
    std::optional<qx::batch::item<qx::field_info>> probe;
    std::vector<qx::batch::item<qx::any_value>> gets;
};

RowRequests ask_row(qx::batch &b, const std::string &table, unsigned row, const std::vector<Field> &fields,
                    bool probe)
{
    RowRequests r;
    r.row = row;
    if (probe)
        r.probe = b.info_by_index(table, row, 0);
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

// Prints the row's values, or adds them to rows for --json; types are the
// fields' schema types.
void print_row(const Context &c, const std::string &table, unsigned row, const std::vector<Field> &fields,
               const std::vector<int> &types, const std::vector<qx::any_value> &values, ordered_json &rows)
{
    if (!c.json) {
        for (std::size_t i = 0; i < fields.size(); ++i)
            std::printf("%s = %s\n", qxtools::printable(where(table, row, fields[i].name)).c_str(),
                        plain_text(values[i], types[i]).c_str());
        return;
    }
    ordered_json j = ordered_json::object();
    for (std::size_t i = 0; i < fields.size(); ++i)
        j[fields[i].name] = json_value(values[i], types[i]);
    rows.push_back({{"row", row}, {"values", std::move(j)}});
}

} // namespace

int cmd_get(Context &c, const std::vector<std::string> &args)
{
    Named n;
    if (int status = name_field(c, args, "get", "get TABLE ROW FIELD", n); status != 0)
        return status;
    auto v = c.client.get(n.table, n.row, n.field.name, n.field.info.type);
    if (!v)
        return fail(c, v.error(), about("get", n.table, n.row, n.field.name));
    int type = schema_type(c, n.table, n.field.name, n.field.info.type);
    if (c.json)
        print_json(json_record(n.table, n.row, n.field.name, *v, type));
    else
        std::printf("%s\n", plain_text(*v, type).c_str());
    return 0;
}

int cmd_set(Context &c, const std::vector<std::string> &args)
{
    std::vector<std::string> words = split_args(args, {}).words;
    need_args(words, 4, 4, "set TABLE ROW FIELD VALUE");
    const std::string &table = words[0], &field = words[2], &text = words[3];
    unsigned row = parse_row(words[1]);
    if (field.empty() || field[0] == '#')
        throw UsageError{"set names its FIELD by name"};
    if (!connect(c))
        return no_daemon;
    Field f;
    qx_error e = describe_by_name(c, table, row, field, f);
    if (e != QX_OK)
        return fail(c, e, about("set", table, row, field));
    qx::any_value v;
    std::string why;
    if (!read_value(f.info.type, text, v, why)) {
        Failure bad = about("set", table, row, field);
        bad.extra["value"] = text;
        bad.extra["type"] = type_text(f.info.type);
        return fail_own(c, std::move(bad),
                        "\"" + text + "\" does not read as type " + type_text(f.info.type) + " (" + why + ")",
                        "bad_value", usage_error);
    }
    if (auto r = c.client.set(table, row, field, v); !r) {
        Failure refused = about("set", table, row, field);
        std::vector<std::string> allowed = f.info.enum_values();
        if (r.error() == QX_ENCODING && f.info.type == QX_enum_TYPE && !allowed.empty()) {
            std::string list;
            for (const std::string &a : allowed)
                list += (list.empty() ? "" : ", ") + a;
            refused.detail = "\"" + text + "\" is not one of " + list;
            refused.extra["values"] = allowed;
        }
        return fail(c, r.error(), std::move(refused));
    }
    if (c.json)
        print_json(json_record(table, row, field, v, schema_type(c, table, field, f.info.type)));
    return 0;
}

int cmd_info(Context &c, const std::vector<std::string> &args)
{
    Named n;
    if (int status = name_field(c, args, "info", "info TABLE ROW FIELD|#NUMBER", n); status != 0)
        return status;
    print_info(c, n.table, n.row, n.field);
    return 0;
}

int cmd_dump(Context &c, const std::vector<std::string> &args)
{
    std::vector<std::string> words = split_args(args, {}).words;
    need_args(words, 1, 2, "dump TABLE [ROW]");
    const std::string &table = words[0];
    bool one_row = words.size() == 2;
    unsigned first = one_row ? parse_row(words[1]) : 0;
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
    // has no field 0, or where the wire's row numbers do. Rows are asked
    // for several at a time and taken in their order, as if one by one.
    std::vector<int> types;
    for (const Field &f : fields)
        types.push_back(schema_type(c, table, f.name, f.info.type));
    const unsigned rows_per_batch =
        one_row ? 1 : static_cast<unsigned>(std::max<std::size_t>(1, kBatchRequests / (fields.size() + 1)));
    ordered_json rows = ordered_json::array();
    std::vector<qx::any_value> values;
    bool ended = false;
    for (unsigned start = first; !ended; start += rows_per_batch) {
        unsigned last = max_row - start < rows_per_batch - 1 ? max_row : start + rows_per_batch - 1;
        qx::batch b;
        std::vector<RowRequests> asked;
        for (unsigned row = start;; ++row) {
            asked.push_back(ask_row(b, table, row, fields, row != first));
            if (row == last)
                break;
        }
        (void)c.client.run(b);
        ended = one_row || last == max_row;
        for (const RowRequests &r : asked) {
            if (r.probe) {
                auto probe = b[*r.probe];
                if (probe.error() == QX_NOSUCH_ITEM) {
                    ended = true;
                    break;
                }
                if (!probe)
                    return fail(c, probe.error(), about("dump", table, r.row));
            }
            std::size_t failed = 0;
            if (qx_error e = read_row(b, r, values, failed); e != QX_OK)
                return fail(c, e, about("dump", table, r.row, fields[failed].name));
            print_row(c, table, r.row, fields, types, values, rows);
        }
    }
    if (c.json)
        print_json({{"table", table}, {"rows", std::move(rows)}});
    return 0;
}

} // namespace qxctl
