// SPDX-License-Identifier: MIT
// The commands that read, write and describe fields: get, set, info, dump.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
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
    need_args(args, 3, 3, form);
    const std::string &field = args[2];
    out.table = args[0];
    out.row = parse_row(args[1]);
    check_field_arg(field);
    if (!connect(c))
        return no_daemon;
    qx_error e = describe(c, out.table, out.row, field, out.field);
    if (e != QX_OK)
        return fail(e, std::string(command) + " " + where(out.table, out.row, field));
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

// Every row has the same fields; only the first 256 can be reached by
// number.
qx_error row_fields(Context &c, const std::string &table, unsigned row, std::vector<Field> &out)
{
    for (int n = 0; n <= max_field_number; ++n) {
        Field f;
        qx_error e = describe_by_number(c, table, row, n, f);
        if (e == QX_NOSUCH_ITEM && n > 0)
            break;
        if (e != QX_OK)
            return e;
        out.push_back(std::move(f));
    }
    return QX_OK;
}

// Prints one row's values, or gathers them into values for --json; the
// exit status.
int dump_row(Context &c, const std::string &table, unsigned row, const std::vector<Field> &fields,
             ordered_json &values)
{
    for (const Field &f : fields) {
        auto v = c.client.get(table, row, f.name, f.info.type);
        if (!v)
            return fail(v.error(), "dump " + where(table, row, f.name));
        if (c.json)
            values[f.name] = json_value(*v);
        else
            std::printf("%s = %s\n", where(table, row, f.name).c_str(), plain_text(*v).c_str());
    }
    return 0;
}

} // namespace

int cmd_get(Context &c, const std::vector<std::string> &args)
{
    Named n;
    if (int status = name_field(c, args, "get", "get TABLE ROW FIELD", n); status != 0)
        return status;
    auto v = c.client.get(n.table, n.row, n.field.name, n.field.info.type);
    if (!v)
        return fail(v.error(), "get " + where(n.table, n.row, n.field.name));
    if (c.json)
        print_json(json_record(n.table, n.row, n.field.name, *v));
    else
        std::printf("%s\n", plain_text(*v).c_str());
    return 0;
}

int cmd_set(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 4, 4, "set TABLE ROW FIELD VALUE");
    const std::string &table = args[0], &field = args[2], &text = args[3];
    unsigned row = parse_row(args[1]);
    if (field.empty() || field[0] == '#')
        throw UsageError{"set names its FIELD by name"};
    if (!connect(c))
        return no_daemon;
    Field f;
    qx_error e = describe_by_name(c, table, row, field, f);
    if (e != QX_OK)
        return fail(e, "set " + where(table, row, field));
    qx::any_value v;
    std::string why;
    if (!read_value(f.info.type, text, v, why)) {
        std::fprintf(stderr, "qxctl: set %s: \"%s\" %s for a %s field\n", where(table, row, field).c_str(),
                     qxtools::printable(text).c_str(), why.c_str(), qxtools::type_name(f.info.type));
        return usage_error;
    }
    if (auto r = c.client.set(table, row, field, v); !r)
        return fail(r.error(), "set " + where(table, row, field));
    if (c.json)
        print_json(json_record(table, row, field, v));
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
    need_args(args, 1, 2, "dump TABLE [ROW]");
    const std::string &table = args[0];
    bool one_row = args.size() == 2;
    unsigned first = one_row ? parse_row(args[1]) : 0;
    if (!connect(c))
        return no_daemon;
    std::vector<Field> fields;
    if (qx_error e = row_fields(c, table, first, fields); e != QX_OK)
        return fail(e, "dump " + table + "[" + std::to_string(first) + "]");

    ordered_json rows = ordered_json::array();
    for (unsigned row = first; row == first || !one_row; ++row) {
        if (row != first) {
            Field probe;
            qx_error e = describe_by_number(c, table, row, 0, probe);
            if (e == QX_NOSUCH_ITEM)
                break;
            if (e != QX_OK)
                return fail(e, "dump " + table + "[" + std::to_string(row) + "]");
        }
        ordered_json values = ordered_json::object();
        if (int status = dump_row(c, table, row, fields, values); status != 0)
            return status;
        if (c.json)
            rows.push_back({{"row", row}, {"values", std::move(values)}});
    }
    if (c.json)
        print_json({{"table", table}, {"rows", std::move(rows)}});
    return 0;
}

} // namespace qxctl
