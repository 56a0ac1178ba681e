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

// The schema's type of a field of a qxd table: kInt32Type or kInt64Type
// for a signed field, read from qxd.fields once per table; wire_type as it
// is for any other field, and for every field of another daemon.
int schema_type(Context &c, const std::string &table, const std::string &field, int wire_type);

} // namespace qxctl
