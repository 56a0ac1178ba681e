/* SPDX-License-Identifier: MIT */
// The device model qxd serves, read from a JSON schema file: tables, their
// row counts and their fields in order (a field's number is its position).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxlib/qx_pdu.h"

namespace qxd
{

struct FieldDef {
    std::string name;
    int type = 0;                         // qx_types code
    uint32_t maxlen = 0;                  // what field information reports
    std::vector<std::string> enum_values; // enum fields only
    std::vector<uint8_t> extra;           // enum: each allowed text followed by a NUL
    std::vector<uint8_t> defval;
};

struct TableDef {
    std::string name;
    uint32_t rows = 0;
    std::vector<FieldDef> fields;
};

struct Schema {
    std::vector<TableDef> tables;
};

// Names of tables and fields: what the wire can carry, and nothing that
// needs quoting on a command line.
constexpr size_t max_name_len = TOLK_NAME_SIZE - 1;
constexpr uint32_t max_rows = 65536;

// Thrown by load_schema; what() is the whole report: file, place and fault.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Schema load_schema(const std::string &path);

// Whether a value of the given type and bytes may be stored in the field:
// BRUMO_RESP_CODE_OK, or the refusal code with the reason in why. Shared by
// sets, schema defaults and the state file, so all three obey one rule.
brumo_resp_code check_value(const FieldDef &f, int type, const uint8_t *v, size_t n, std::string &why);

// -1 when absent.
int find_table(const Schema &s, const char *name);
int find_field(const TableDef &t, const char *name);

} // namespace qxd
