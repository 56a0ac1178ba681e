// SPDX-License-Identifier: MIT
#include "qxd_tables.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <variant>

#include "valuetext.h"

namespace qxctl
{

namespace
{

// Bounds the rereads of a row whose key changes while its columns are fetched.
constexpr int kReadAttempts = 3;
// No qxd serves this many rows of its own tables: a bound on the scans, so
// that a daemon that answers every row it is asked for cannot keep one
// going.
constexpr unsigned kMaxRows = 1u << 20;

// What qxd's own tables say of a table, read once: its shape, none from a
// daemon without such tables, or the error of the reads.
struct Shape {
    // QX_OK with an empty shape stands for a daemon without such tables; any other code is a
    // failed read.
    qx_error error = QX_OK;
    std::optional<qx::table_shape> shape;
};
// Entries are neither removed nor replaced while the process runs. Callers keep pointers into
// them, which stay valid because inserting into a std::map doesn't move its other elements.
std::map<std::string, Shape> shapes;

} // namespace

// The order matters: code below takes the name from index 0 and the row count from index 1.
const std::vector<Column> table_columns = {
    {"name", QX_asciistring_TYPE},   {"rows", QX_uint32_TYPE}, {"fields", QX_uint32_TYPE},
    {"first_field", QX_uint32_TYPE}, {"kept", QX_bool_TYPE},   {"read", QX_string_TYPE},
    {"write", QX_string_TYPE},
};
const std::vector<Column> field_columns = {
    {"table", QX_asciistring_TYPE}, {"name", QX_asciistring_TYPE}, {"number", QX_uint32_TYPE},
    {"type", QX_asciistring_TYPE},  {"max", QX_uint32_TYPE},       {"kept", QX_bool_TYPE},
    {"read", QX_string_TYPE},       {"write", QX_string_TYPE},     {"range", QX_asciistring_TYPE},
};
const std::vector<Column> client_columns = {
    {"connection", QX_uint64_TYPE},    {"pid", QX_uint32_TYPE},     {"uid", QX_uint32_TYPE},
    {"gid", QX_uint32_TYPE},           {"program", QX_string_TYPE}, {"requests", QX_uint64_TYPE},
    {"subscriptions", QX_string_TYPE}, {"locks", QX_string_TYPE},
};
// explain_refusal picks these columns by position, 0 to 4, and passes 1, the connection, as the
// key. A new column belongs at the end unless those indexes change too.
const std::vector<Column> lock_columns = {
    {"table", QX_asciistring_TYPE}, {"connection", QX_uint64_TYPE}, {"pid", QX_uint32_TYPE},
    {"uid", QX_uint32_TYPE},        {"program", QX_string_TYPE},
};

std::string text_of(const qx::any_value &v)
{
    if (auto *s = std::get_if<qx::ascii_string>(&v))
        return *s;
    if (auto *s = std::get_if<std::string>(&v))
        return *s;
    // What isn't a string goes through number_of, so true gives "1".
    return std::to_string(number_of(v));
}

unsigned long long number_of(const qx::any_value &v)
{
    if (auto *u = std::get_if<std::uint32_t>(&v))
        return *u;
    if (auto *u = std::get_if<std::uint64_t>(&v))
        return *u;
    if (auto *b = std::get_if<bool>(&v))
        return *b;
    // Types not handled above also come out as 0, which read_rows takes for an unused row when it
    // looks at a key.
    return 0;
}

qx_error read_rows(Context &c, const std::string &table, const std::vector<Column> &cols,
                   std::vector<Row> &out, std::optional<size_t> key, unsigned first, long last)
{
    // A negative last sets no limit but kMaxRows. Otherwise last is included: first 0 and last 2
    // read rows 0, 1 and 2.
    for (unsigned row = first; (last < 0 || row <= static_cast<unsigned long>(last)) && row < kMaxRows;
         ++row) {
        Row r;
        bool gone = false;
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            r.clear();
            for (const Column &col : cols) {
                auto v = c.client.get(table, row, col.name, col.type);
                if (!v) {
                    // Past the last row: the table has ended, also when a
                    // row went away while it was read.
                    if (v.error() == QX_NOSUCH_ITEM && (row > first || !r.empty()))
                        return QX_OK;
                    // A missing first column of row first is reported as an error, so that a table
                    // that doesn't exist isn't mistaken for an empty one.
                    return v.error();
                }
                c.answered = true;
                r.push_back(std::move(*v));
            }
            if (!key)
                break;
            // Each column is a request of its own, so the row may pass to another entry midway. If
            // the key was 7 and now reads 9, the columns may mix the two, and the row is read
            // again.
            auto again = c.client.get(table, row, cols[*key].name, cols[*key].type);
            if (!again)
                return again.error() == QX_NOSUCH_ITEM ? QX_OK : again.error();
            gone = number_of(*again) == 0;
            if (number_of(*again) == number_of(r[*key]))
                break;
        }
        // A key of 0 marks an unused row: it is skipped, and the scan goes on to the rows after
        // it.
        if (!key || (!gone && number_of(r[*key]) != 0))
            out.push_back(std::move(r));
    }
    return QX_OK;
}

qx_error find_table_row(Context &c, const std::string &table, Row &out, bool *no_table_list)
{
    for (unsigned row = 0; row < kMaxRows; ++row) {
        auto name = c.client.get("qxd.tables", row, "name", QX_asciistring_TYPE);
        if (name)
            c.answered = true;
        if (!name) {
            // Tells a daemon without qxd.tables, where even row 0 is missing, from a list that
            // merely lacks this table. It is written only when a name can't be read, so the caller
            // has to initialize it.
            if (no_table_list)
                *no_table_list = row == 0 && name.error() == QX_NOSUCH_ITEM;
            return name.error();
        }
        if (text_of(*name) != table)
            continue;
        std::vector<Row> rows;
        // With row as both first and last, exactly one row is read.
        if (qx_error e = read_rows(c, "qxd.tables", table_columns, rows, std::nullopt, row, row); e != QX_OK)
            return e;
        // The list may have changed since the name matched, so the name is checked again in the
        // full row.
        if (rows.empty() || text_of(rows[0][0]) != table)
            return QX_NOSUCH_ITEM;
        out = std::move(rows[0]);
        return QX_OK;
    }
    return QX_NOSUCH_ITEM;
}

qx_error read_own_table(Context &c, const std::string &table, const std::vector<Column> &cols,
                        std::vector<Row> &out, std::optional<size_t> key)
{
    Row t;
    long last = -1;
    // The row count only limits the scan. If it can't be had, last stays -1 and reading goes on
    // until a row is missing.
    if (find_table_row(c, table, t) == QX_OK) {
        unsigned long long rows = number_of(t[1]);
        // Without this return, 0 - 1 would wrap around and end up as -1, which means no limit. For
        // 3 rows, last becomes 2.
        if (rows == 0)
            return QX_OK;
        last = static_cast<long>(std::min<unsigned long long>(rows, kMaxRows) - 1);
    }
    return read_rows(c, table, cols, out, key, 0, last);
}

qx_error table_shape(Context &c, const std::string &table, const qx::table_shape *&out)
{
    auto it = shapes.find(table);
    if (it == shapes.end()) {
        auto read = qx::read_table_shape(c.client, table);
        if (read && *read)
            c.answered = true;
        Shape s;
        s.error = read.error();
        if (read)
            s.shape = std::move(*read);
        // Failures are kept too, so later calls for this table return the same error without
        // asking again.
        it = shapes.emplace(table, std::move(s)).first;
    }
    // QX_OK may come with a null out, so callers test both.
    out = it->second.shape ? &*it->second.shape : nullptr;
    return it->second.error;
}

const qx::field_shape *field_shape(Context &c, const std::string &table, const std::string &arg)
{
    const qx::table_shape *shape = nullptr;
    if (table_shape(c, table, shape) != QX_OK || !shape)
        return nullptr;
    if (arg.empty() || arg[0] != '#')
        return shape->field(arg);
    unsigned n = 0;
    // The whole rest must be a number: "#5" gives 5, while "#", "#5x" and a number too large for
    // unsigned find nothing.
    auto [p, ec] = std::from_chars(arg.data() + 1, arg.data() + arg.size(), n);
    if (ec != std::errc() || p != arg.data() + arg.size())
        return nullptr;
    for (const qx::field_shape &f : shape->fields)
        if (f.number == n)
            return &f;
    return nullptr;
}

std::string field_label(Context &c, const std::string &table, const std::string &arg)
{
    if (arg.empty() || arg[0] != '#')
        return arg;
    const qx::field_shape *f = field_shape(c, table, arg);
    return f ? f->name : arg;
}

int schema_type(const qx::field_shape &f)
{
    int t = qxtools::type_from_name(f.type);
    // A type name unknown to this program falls back to the wire type.
    return t < 0 ? f.wire_type : t;
}

int schema_type(Context &c, const std::string &table, const std::string &field, int wire_type)
{
    // Only these two wire types can carry a signed schema type, so other fields are spared the
    // table lookup.
    if (wire_type != QX_uint32_TYPE && wire_type != QX_uint64_TYPE)
        return wire_type;
    // By name only: a name from the daemon is a name, "#5" too.
    const qx::table_shape *shape = nullptr;
    (void)table_shape(c, table, shape);
    // A failed lookup only means that the wire type is kept; the caller's command doesn't fail
    // over it.
    const qx::field_shape *f = shape ? shape->field(field) : nullptr;
    // Only a signed type of the same width changes how the value reads.
    if (!f || !f->is_signed || f->wire_type != wire_type)
        return wire_type;
    return schema_type(*f);
}

} // namespace qxctl
