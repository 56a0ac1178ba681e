/* SPDX-License-Identifier: MIT */
// The forms in which qxctl reads and prints values: the shared text forms
// (tools/common/valuetext.h), made fit for a terminal, and JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "qxlib/qx.hpp"

namespace qxctl
{

using nlohmann::ordered_json;

// Reads text in the text form of the type with the qx_types code type.
// false, with the reason in why, when it does not read as one.
bool read_value(int type, const std::string &text, qx::any_value &out, std::string &why);

// In the functions below, schema_type is the field's type as qxd's schema
// names it (qxd_tables.h: schema_type), which tells a signed int32 or
// int64 from the uint32 or uint64 it travels as; -1 for the value's own
// type.

// The text form, with control bytes escaped.
std::string plain_text(const qx::any_value &v, int schema_type = -1);

// Booleans and integers as JSON's, except integers of 2^53 and more (in
// magnitude), which are the text of their digits; finite floats as numbers
// in their text form; everything else, NaN and the infinities among it
// ("nan", "-nan", "inf", "-inf"), as the text form, in a string.
ordered_json json_value(const qx::any_value &v, int schema_type = -1);

// One end of a field's range, as json_value gives a number of its kind.
ordered_json json_number(const qx::range_end &n);

// One field's value as a line of --json output.
ordered_json json_record(const std::string &table, const ordered_json &row, const std::string &field,
                         const qx::any_value &v, int schema_type = -1);

// Prints j on one line and flushes it.
void print_json(const ordered_json &j);

} // namespace qxctl
