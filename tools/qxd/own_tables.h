/* SPDX-License-Identifier: MIT */
// qxd's own tables, under the name prefix that schemas may not use:
//
//   qxd.tables   one row per table served, the schema's then these
//   qxd.fields   one row per field of those tables, table by table
//   qxd.clients  one row per connection slot; a slot keeps its row while
//                its connection lives, so rows never shift under a reader
//   qxd.locks    one row per table of the schema, its holder or 0
//   qxd.stats    one row of counters
//
// They are read with ordinary gets and field information. The one field
// that takes a set is qxd.locks' "connection", for root and qxd's own
// user: 0 there breaks the lock. A row whose "connection" is 0 is free. Every field of a
// connection's row is fixed for its life or describes it as it is now, so
// a reader that reads "connection" first and last and finds it unchanged
// has read one connection's row. The tables that shrink and grow
// (qxd.clients) always keep at least one row, so that their fields can
// always be described.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conn.h"
#include "schema.h"

namespace qxd
{

class OwnTables
{
  public:
    // daemon_uid: qxd's own user, an operator beside root.
    OwnTables(const Schema &schema, uid_t daemon_uid);

    // The tables' descriptions, for field information; a TableDef's rows
    // is not used (see rows()).
    const std::vector<TableDef> &defs() const { return defs_; }
    // Its index in defs(), or -1.
    int find(const char *name) const;
    uint32_t rows(int table, const ServerState &st) const;
    // The value's bytes, as they travel.
    Value value(int table, uint32_t row, int field, const ServerState &st) const;

    OwnTables(const OwnTables &) = delete;
    OwnTables &operator=(const OwnTables &) = delete;
    ~OwnTables();

  private:
    struct Table;
    // Every table served, the schema's first: index i < schema size is the
    // schema's table i, the others are defs_[i - schema size].
    size_t all_tables() const;
    const TableDef &table_def(size_t i) const;
    uint32_t table_rows(size_t i, const ServerState &st) const;

    const Schema &schema_;
    std::vector<TableDef> defs_;
    std::vector<Table> tables_;
    std::vector<std::pair<size_t, size_t>> field_rows_; // qxd.fields row -> (table, field)
    std::vector<uint32_t> first_field_;                 // per table: its first row in qxd.fields
};

} // namespace qxd
