// SPDX-License-Identifier: MIT
// A table's shape, as a daemon that serves tables about itself tells it:
// how many rows, which fields, each field's type as the schema gives it
// (signed or not), its maximum length and its range.
//
// The reference daemon lists every table it serves in "qxd.tables" and
// every field in "qxd.fields", readable with ordinary gets (by whom its
// schema lets read them). Reading those, a generic client learns a table's
// shape without probing field and row numbers until NOT_FOUND, each probe
// a refusal the daemon logs and counts; it learns too what the wire does
// not carry: that an int32 field travels as uint32, and a number field's
// range.
//
//   auto shape = qx::read_table_shape(db, "interfaces");
//   if (shape && *shape)                  // the daemon told
//       for (const qx::field_shape &f : (*shape)->fields) ...
//   else if (shape)                       // a daemon without such tables:
//       ...                               // probe, as before
#ifndef QXLIB_QX_TABLE_SHAPE_HPP
#define QXLIB_QX_TABLE_SHAPE_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/batch.hpp"
#include "qxlib/qx/client.hpp"
#include "qxlib/qx/result.hpp"
#include "qxlib/qx/value.hpp"
#include "qxlib/qxapi.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx
{

// One end of a number field's range, as a number of the field's kind:
// int64 for int32 and int64 fields, uint64 for uint32 and uint64 ones,
// double for float ones.
using range_end = std::variant<std::int64_t, std::uint64_t, double>;

struct field_range {
    range_end low, high; // both included
    std::string text;    // as the daemon gives it: "[68, 9000]"
};

struct field_shape {
    std::string name;
    unsigned number = 0;    // its number in the row, from 0
    std::string type;       // the schema's name: "uint32", "int32", "string", ...
    int wire_type = 0;      // the qx_types code it travels as (int32 as QX_uint32_TYPE);
                            // -1 for a name this layer does not know
    bool is_signed = false; // int32 or int64: the value's bits are two's complement
    std::uint32_t max_length = 0;
    std::optional<field_range> range; // number fields that have one
};

struct table_shape {
    std::string name;
    unsigned rows = 0;
    std::vector<field_shape> fields; // in their order, by number

    // The field called name, or null.
    const field_shape *field(std::string_view name) const
    {
        for (const field_shape &f : fields)
            if (f.name == name)
                return &f;
        return nullptr;
    }
};

namespace detail
{

// The daemon's own tables and the columns read from them.
inline constexpr const char *shape_tables = "qxd.tables";
inline constexpr const char *shape_fields = "qxd.fields";
// Fields read in one batch: five gets each.
inline constexpr std::size_t shape_batch_fields = 64;
// Bounds on what a daemon may claim, so that one that answers every row it
// is asked for cannot keep the reads going: no daemon lists more tables,
// and field numbers are one byte on the wire.
inline constexpr unsigned shape_max_tables = 65536;
inline constexpr std::uint32_t shape_max_fields = 256;

struct type_name_entry {
    std::string_view name;
    int wire_type;
    bool is_signed;
};

inline constexpr type_name_entry shape_type_names[] = {
    {"bool", QX_bool_TYPE, false},         {"uint32", QX_uint32_TYPE, false},
    {"uint64", QX_uint64_TYPE, false},     {"int32", QX_uint32_TYPE, true},
    {"int64", QX_uint64_TYPE, true},       {"float", QX_float_TYPE, false},
    {"ascii", QX_asciistring_TYPE, false}, {"string", QX_string_TYPE, false},
    {"enum", QX_enum_TYPE, false},         {"mac", QX_mac_TYPE, false},
    {"ipv4", QX_ipv4_TYPE, false},         {"ipv6", QX_ipv6_TYPE, false},
};

inline void set_type(field_shape &f, std::string name)
{
    f.wire_type = -1;
    for (const type_name_entry &t : shape_type_names)
        if (t.name == name) {
            f.wire_type = t.wire_type;
            f.is_signed = t.is_signed;
        }
    f.type = std::move(name);
}

// One end in the kind the field's type gives it; false when text is none.
inline bool parse_range_end(const field_shape &f, std::string_view text, range_end &out)
{
    const char *b = text.data(), *e = text.data() + text.size();
    std::from_chars_result r{};
    if (f.wire_type == QX_float_TYPE) {
        double d = 0;
        r = std::from_chars(b, e, d);
        out = d;
    } else if (f.is_signed) {
        std::int64_t i = 0;
        r = std::from_chars(b, e, i);
        out = i;
    } else {
        std::uint64_t u = 0;
        r = std::from_chars(b, e, u);
        out = u;
    }
    return !text.empty() && r.ec == std::errc() && r.ptr == e;
}

// "[LOW, HIGH]" into f.range; a text that does not read so leaves none.
inline void set_range(field_shape &f, const std::string &text)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return;
    std::string_view inner(text.data() + 1, text.size() - 2);
    std::size_t comma = inner.find(", ");
    if (comma == std::string_view::npos)
        return;
    field_range r;
    if (!parse_range_end(f, inner.substr(0, comma), r.low) ||
        !parse_range_end(f, inner.substr(comma + 2), r.high))
        return;
    r.text = text;
    f.range = std::move(r);
}

inline std::string text_of(const any_value &v)
{
    if (auto *s = std::get_if<ascii_string>(&v))
        return *s;
    if (auto *s = std::get_if<std::string>(&v))
        return *s;
    return std::string();
}

inline std::uint32_t number_of(const any_value &v)
{
    auto *u = std::get_if<std::uint32_t>(&v);
    return u ? *u : 0;
}

} // namespace detail

// The shape of table as the daemon's own tables give it. Empty (no shape,
// no error) when the daemon has no such tables; QX_NOSUCH_ITEM when they
// list no table of that name; any other error of the reads as it came
// (QX_ERROR, say, for a user whom the daemon does not let read them).
// Reads qxd.tables row by row until the table's row, then the table's
// rows of qxd.fields in batches; never a row past the end, so a daemon
// logs no refusal for a table it has. A field's range is absent from a
// daemon whose qxd.fields has no column for it.
inline result<std::optional<table_shape>> read_table_shape(detail::client_base &c, std::string_view table)
{
    using detail::number_of;
    using detail::shape_fields;
    using detail::shape_tables;
    using detail::text_of;
    table_shape shape;
    std::uint32_t count = 0, first = 0;
    for (unsigned row = 0;; ++row) {
        if (row == detail::shape_max_tables)
            return failure{QX_NOSUCH_ITEM};
        auto name = c.get(shape_tables, row, "name", QX_asciistring_TYPE);
        if (!name && name.error() == QX_NOSUCH_ITEM && row == 0)
            return std::optional<table_shape>();
        if (!name)
            return failure{name.error()};
        if (text_of(*name) != table)
            continue;
        batch b;
        auto rows = b.get(shape_tables, row, "rows", QX_uint32_TYPE);
        auto fields = b.get(shape_tables, row, "fields", QX_uint32_TYPE);
        auto at = b.get(shape_tables, row, "first_field", QX_uint32_TYPE);
        if (auto r = c.run(b); !r)
            return failure{r.error()};
        shape.name = std::string(table);
        shape.rows = number_of(*b[rows]);
        count = std::min(number_of(*b[fields]), detail::shape_max_fields);
        first = number_of(*b[at]);
        break;
    }
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - done, detail::shape_batch_fields);
        struct asked {
            batch::item<any_value> name, number, type, max, range;
        };
        batch b;
        std::vector<asked> items;
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned row = first + done + i;
            items.push_back({b.get(shape_fields, row, "name", QX_asciistring_TYPE),
                             b.get(shape_fields, row, "number", QX_uint32_TYPE),
                             b.get(shape_fields, row, "type", QX_asciistring_TYPE),
                             b.get(shape_fields, row, "max", QX_uint32_TYPE),
                             b.get(shape_fields, row, "range", QX_asciistring_TYPE)});
        }
        (void)c.run(b);
        for (const asked &a : items) {
            for (auto it : {a.name, a.number, a.type, a.max})
                if (!b[it])
                    return failure{b[it].error()};
            field_shape f;
            f.name = text_of(*b[a.name]);
            f.number = number_of(*b[a.number]);
            detail::set_type(f, text_of(*b[a.type]));
            f.max_length = number_of(*b[a.max]);
            if (auto r = b[a.range])
                detail::set_range(f, text_of(*r));
            else if (r.error() != QX_NOSUCH_ITEM)
                return failure{r.error()};
            shape.fields.push_back(std::move(f));
        }
        done += n;
    }
    return std::optional<table_shape>(std::move(shape));
}

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
