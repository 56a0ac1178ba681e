/* SPDX-License-Identifier: MIT */
// The device model qxd serves, read from a JSON schema file: tables, their
// row counts and their fields in order (a field's number is its position).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "access.h"
#include "qxlib/qx_pdu.h"
#include "valuetext.h"

namespace qxd
{

// A value's bytes as they travel on the wire.
using Value = std::vector<uint8_t>;

// The bounds of a number field, inclusive, as values of the field's type.
struct Range {
    Value low, high;
};

struct FieldDef {
    std::string name;
    int type = 0;                         // a qx_types code, or qxtools::kInt32Type / kInt64Type
    uint32_t maxlen = 0;                  // what field information reports
    std::vector<std::string> enum_values; // enum fields only
    std::vector<uint8_t> extra;           // enum: each allowed text followed by a NUL
    Value defval;                         // every row's, but those that row_defaults names
    std::vector<Value> row_defaults;      // rows 0, 1, ... ("defaults")
    std::optional<Range> range;           // number fields only
    bool kept = true;                     // saved in the state file (neither it nor its table says
                                          // "persist": false)
    AccessList read, write;               // narrow the table's lists for this field

    int wire_type() const { return qxtools::wire_type(type); }
    const Value &default_for(uint32_t row) const
    {
        return row < row_defaults.size() ? row_defaults[row] : defval;
    }
};

struct TableDef {
    std::string name;
    uint32_t rows = 0;
    std::vector<FieldDef> fields;
    bool kept = true; // some field is kept
    AccessList read, write;
};

struct Schema {
    std::vector<TableDef> tables;
    AccessList own_read; // who may read qxd's own tables (the schema's "qxd": {"read": [...]})
};

// Names of tables and fields: what the wire can carry, and nothing that
// needs quoting on a command line.
constexpr size_t max_name_len = TOLK_NAME_SIZE - 1;
constexpr uint32_t max_rows = 65536;
// Table names with this prefix are qxd's own; a schema may not use them.
constexpr const char *reserved_prefix = "qxd.";

// Thrown by load_schema; what() is the whole report: file, place and fault.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Schema load_schema(const std::string &path);

// Whether a value of the given wire type and bytes may be stored in the
// field: BRUMO_RESP_CODE_OK, or the refusal code with the reason in why.
// Shared by sets, schema defaults and the state file, so all three obey one
// rule.
brumo_resp_code check_value(const FieldDef &f, int type, const uint8_t *v, size_t n, std::string &why);

// -1 when absent.
int find_table(const Schema &s, const char *name);
int find_field(const TableDef &t, const char *name);

} // namespace qxd
