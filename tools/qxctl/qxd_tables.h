/* SPDX-License-Identifier: MIT */
// Reading qxd's own tables (qxd.tables, qxd.fields, qxd.clients, qxd.locks,
// qxd.stats) with ordinary gets. Another daemon has none of them: every
// reader then says so with QX_NOSUCH_ITEM, and the callers that only
// improve a message fall back to what they said before.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qxlib/qx.hpp"
#include "session.h"

namespace qxctl
{

// A column of one of qxd's tables: its field name and type code.
struct Column {
    const char *name;
    int type;
};

// The columns that the commands show, in their order.
extern const std::vector<Column> table_columns;  // qxd.tables
extern const std::vector<Column> field_columns;  // qxd.fields
extern const std::vector<Column> client_columns; // qxd.clients
extern const std::vector<Column> lock_columns;   // qxd.locks

using Row = std::vector<qx::any_value>;

// Rows first to last of the table (all of them with last -1), each read
// column by column. When key (a column index) is given, rows whose key is
// 0 are left out, and a row whose key changed while it was read is read
// again: the key names the row's connection, so a row read with the same
// key first and last is one connection's.
qx_error read_rows(Context &c, const std::string &table, const std::vector<Column> &cols,
                   std::vector<Row> &out, std::optional<size_t> key = std::nullopt, unsigned first = 0,
                   long last = -1);

// All rows of one of qxd's own tables, as read_rows reads them, up to the
// count that qxd.tables gives: a read past the end would be refused, and
// qxd logs and counts each refusal, so that the operator's own looking
// would show in what is looked at. Without that count (another daemon),
// the rows are read until the table ends.
qx_error read_own_table(Context &c, const std::string &table, const std::vector<Column> &cols,
                        std::vector<Row> &out, std::optional<size_t> key = std::nullopt);

// The row of qxd.tables that describes table; NOT_FOUND when none does, or
// (then with no_table_list set) when the daemon has no qxd.tables.
qx_error find_table_row(Context &c, const std::string &table, Row &out, bool *no_table_list = nullptr);

// Helpers for the values of those columns.
std::string text_of(const qx::any_value &v);
unsigned long long number_of(const qx::any_value &v);

// The shape of table from qxd's own tables (qx::read_table_shape), read
// once per table: QX_OK with out set; QX_OK with out null from a daemon
// without such tables; QX_NOSUCH_ITEM when qxd lists no such table; the
// error of the reads otherwise (out null then too).
qx_error table_shape(Context &c, const std::string &table, const qx::table_shape *&out);

// The field of table that arg names ("#N" by number, else by name), from
// its shape; null when qxd's tables do not tell.
const qx::field_shape *field_shape(Context &c, const std::string &table, const std::string &arg);

// arg as messages name the field: by its name, also when given as "#N" and
// qxd's tables tell the name; else arg as it is.
std::string field_label(Context &c, const std::string &table, const std::string &arg);

// The schema's type of a field as a type code of the shared text forms:
// kInt32Type or kInt64Type for a signed field.
int schema_type(const qx::field_shape &f);

// The schema's type of a field of a qxd table: kInt32Type or kInt64Type
// for a signed field, from its shape; wire_type as it is for any other
// field, and for every field of another daemon.
int schema_type(Context &c, const std::string &table, const std::string &field, int wire_type);

} // namespace qxctl
