// SPDX-License-Identifier: MIT
// The commands that read, write and describe fields: get, set, info.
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
    // Everything checked so far comes from the arguments alone, so a malformed command line ends
    // before the daemon is contacted.
    check_field_arg(field);
    if (!connect(c))
        return no_daemon;
    qx_error e = describe(c, out.table, out.row, field, out.field);
    // field_label may itself query qxd's tables to turn "#5" into a name for the message. When
    // they don't tell, the argument appears as it was typed.
    if (e != QX_OK)
        return fail(c, e, about(command, out.table, out.row, field_label(c, out.table, field)));
    return 0;
}

// The field's type as the schema gives it (int32 too, which field
// information reports as uint32) and its range, where qxd's tables tell.
void print_info(Context &c, const std::string &table, unsigned row, const Field &f)
{
    const qx::field_info &fi = f.info;
    const qx::field_shape *shape = field_shape(c, table, f.name);
    // Only the printed type name uses the schema type. The enum tests below look at fi.type, the
    // type the daemon reported.
    const std::string type = type_text(schema_type(c, table, f.name, fi.type));
    if (c.json) {
        ordered_json j = {{"table", table}, {"row", row}, {"field", f.name}};
        // A negative number means that none is known, so the line or JSON member is left out.
        if (f.number >= 0)
            j["number"] = f.number;
        j["type"] = type;
        j["max_length"] = fi.max_length;
        if (fi.type == QX_enum_TYPE)
            j["values"] = fi.enum_values();
        // A null shape is no error here: the daemon may have no such tables, or reading them
        // failed. The range is then left out and the command still succeeds.
        if (shape && shape->range)
            j["range"] = {json_number(shape->range->low), json_number(shape->range->high)};
        print_json(j);
        return;
    }
    std::printf("field:      %s\n", qxtools::printable(f.name).c_str());
    if (f.number >= 0)
        std::printf("number:     %d\n", f.number);
    std::printf("type:       %s\n", type.c_str());
    if (shape && shape->range)
        std::printf("range:      %s\n", qxtools::printable(shape->range->text).c_str());
    std::printf("max length: %u\n", fi.max_length);
    if (fi.type == QX_enum_TYPE) {
        std::string vals;
        // The separator goes before each value but the first, so "on" and "off" give "on off".
        for (const std::string &v : fi.enum_values())
            vals += (vals.empty() ? "" : " ") + qxtools::printable(v);
        std::printf("values:     %s\n", vals.c_str());
    }
}

} // namespace

int cmd_get(Context &c, const std::vector<std::string> &args)
{
    Named n;
    if (int status = name_field(c, args, "get", "get TABLE ROW FIELD", n); status != 0)
        return status;
    // The request names the type from the field's description, while the schema type found
    // afterwards serves only to format the answer. Asking by the schema type instead would request
    // int32 from a daemon that describes the field as uint32.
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
    // Unlike get and info, set takes no "#3". The test stands before connect, so the refusal costs
    // no request.
    if (field.empty() || field[0] == '#')
        throw UsageError{"set names its FIELD by name"};
    if (!connect(c))
        return no_daemon;
    Field f;
    // The description has to come before the value is read, since the same text, say "1", becomes
    // a different any_value for a number than for a string.
    qx_error e = describe_by_name(c, table, row, field, f);
    if (e != QX_OK)
        return fail(c, e, about("set", table, row, field));
    qx::any_value v;
    std::string why;
    // Text that doesn't fit the type fails here, with the reason in why and nothing sent to the
    // daemon. The status is usage_error, as for a bad argument.
    if (!read_value(f.info.type, text, v, why)) {
        Failure bad = about("set", table, row, field);
        bad.extra["value"] = text;
        bad.extra["type"] = type_text(f.info.type);
        return fail_own(c, std::move(bad),
                        "\"" + text + "\" does not read as type " + type_text(f.info.type) + " (" + why + ")",
                        "bad_value", usage_error);
    }
    // From here on the daemon has judged the value. Its QX_ENCODING says only that the value was
    // refused, so the branches below work out what to tell the user; with other errors, refused is
    // passed on without added detail.
    if (auto r = c.client.set(table, row, field, v); !r) {
        Failure refused = about("set", table, row, field);
        std::vector<std::string> allowed = f.info.enum_values();
        // An enum field without listed values falls through to the range check, as there is
        // nothing to list.
        if (r.error() == QX_ENCODING && f.info.type == QX_enum_TYPE && !allowed.empty()) {
            std::string list;
            for (const std::string &a : allowed)
                list += (list.empty() ? "" : ", ") + a;
            refused.detail = "\"" + text + "\" is not one of " + list;
            refused.extra["values"] = allowed;
        } else if (r.error() == QX_ENCODING) {
            // qxd's log says so; its answer cannot.
            const qx::field_shape *shape = field_shape(c, table, field);
            // Without a known range the refusal is reported with no detail from here, rather than
            // with a guess.
            if (shape && shape->range) {
                // The value is formatted with the schema type, so that a signed field's value and
                // its range are written the same way.
                refused.detail = plain_text(v, schema_type(c, table, field, f.info.type)) +
                                 " is outside the field's range " + shape->range->text;
                refused.extra["range"] = {json_number(shape->range->low), json_number(shape->range->high)};
            }
        }
        return fail(c, r.error(), std::move(refused));
    }
    // Plain output prints nothing on success. The JSON record shows the value that was sent; it
    // isn't read back from the daemon.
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

} // namespace qxctl
