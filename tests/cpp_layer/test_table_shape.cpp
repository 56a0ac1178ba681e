// SPDX-License-Identifier: MIT
// A table's shape from the daemon's own tables (qxlib/qx/table_shape.hpp):
// against the reference daemon, checked against what probing finds, and
// against a daemon whose own tables say what the test wants them to say.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fixture.h"
#include "testdaemon.h"

using cpplayer::CppLayer;

namespace
{

// The shape agrees with what field information and gets find by probing,
// the way a client learned it before: each field by number up to the
// first NOT_FOUND, each row up to the first NOT_FOUND.
TEST_F(CppLayer, TableShapeAgreesWithWhatProbingFinds)
{
    qx::client c = open();
    for (const char *table : {"system", "interfaces", "wifi", "qxd.fields"}) {
        SCOPED_TRACE(table);
        auto shape = qx::read_table_shape(c, table);
        ASSERT_TRUE(shape) << shape.message();
        ASSERT_TRUE(shape->has_value());
        const qx::table_shape &s = **shape;
        EXPECT_EQ(s.name, table);
        ASSERT_FALSE(s.fields.empty());
        for (unsigned n = 0; n < s.fields.size(); ++n) {
            auto info = c.info_by_index(table, 0, static_cast<int>(n));
            ASSERT_TRUE(info) << n;
            EXPECT_EQ(s.fields[n].number, n);
            EXPECT_EQ(s.fields[n].name, info->name);
            EXPECT_EQ(s.fields[n].wire_type, info->type);
            EXPECT_EQ(s.fields[n].max_length, info->max_length);
            EXPECT_EQ(s.field(info->name), &s.fields[n]);
        }
        EXPECT_EQ(c.info_by_index(table, 0, static_cast<int>(s.fields.size())).error(), QX_NOSUCH_ITEM);
        ASSERT_GT(s.rows, 0u);
        EXPECT_TRUE(c.info_by_index(table, s.rows - 1, 0));
        EXPECT_EQ(c.info_by_index(table, s.rows, 0).error(), QX_NOSUCH_ITEM);
    }
    auto none = qx::read_table_shape(c, "no-such-table");
    EXPECT_EQ(none.error(), QX_NOSUCH_ITEM);
}

qxtest::Bytes u32(std::uint32_t v)
{
    return qxtest::image(v);
}

// Own tables as a daemon may give them: types the wire does not carry,
// ranges of each kind, and what does not read as one.
TEST(CppLayerShape, TypesAndRangesAsTheDaemonsTablesGiveThem)
{
    qxtest::TempDir dir;
    qxtest::TestDaemon td(dir.file("sock"));
    struct Row {
        const char *type;
        const char *range;
        int wire_type;
        bool is_signed;
        std::optional<std::pair<qx::range_end, qx::range_end>> ends;
    };
    const std::vector<Row> rows = {
        {"int32", "[-1, 1000]", QX_uint32_TYPE, true,
         std::pair<qx::range_end, qx::range_end>{std::int64_t{-1}, std::int64_t{1000}}},
        {"int64", "[-9223372036854775808, 0]", QX_uint64_TYPE, true,
         std::pair<qx::range_end, qx::range_end>{std::numeric_limits<std::int64_t>::min(), std::int64_t{0}}},
        {"uint64", "[68, 18446744073709551615]", QX_uint64_TYPE, false,
         std::pair<qx::range_end, qx::range_end>{std::uint64_t{68},
                                                 std::numeric_limits<std::uint64_t>::max()}},
        {"float", "[-1.5, 2.25]", QX_float_TYPE, false, std::pair<qx::range_end, qx::range_end>{-1.5, 2.25}},
        {"uint32", "", QX_uint32_TYPE, false, std::nullopt},
        {"uint32", "[68, 9000", QX_uint32_TYPE, false, std::nullopt},
        {"uint32", "[68,9000]", QX_uint32_TYPE, false, std::nullopt},
        {"uint32", "[-1, 9000]", QX_uint32_TYPE, false, std::nullopt},
        {"string", "", QX_string_TYPE, false, std::nullopt},
        {"quaternion", "", -1, false, std::nullopt},
    };
    // Table "t" in row 1 of qxd.tables, its fields from row 2 of qxd.fields.
    td.put("qxd.tables", 0, "name", QX_asciistring_TYPE, qxtest::text("other"));
    td.put("qxd.tables", 1, "name", QX_asciistring_TYPE, qxtest::text("t"));
    td.put("qxd.tables", 1, "rows", QX_uint32_TYPE, u32(5));
    td.put("qxd.tables", 1, "fields", QX_uint32_TYPE, u32(static_cast<std::uint32_t>(rows.size())));
    td.put("qxd.tables", 1, "first_field", QX_uint32_TYPE, u32(2));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int r = static_cast<int>(i) + 2;
        td.put("qxd.fields", r, "name", QX_asciistring_TYPE, qxtest::text("f" + std::to_string(i)));
        td.put("qxd.fields", r, "number", QX_uint32_TYPE, u32(static_cast<std::uint32_t>(i)));
        td.put("qxd.fields", r, "type", QX_asciistring_TYPE, qxtest::text(rows[i].type));
        td.put("qxd.fields", r, "max", QX_uint32_TYPE, u32(4));
        td.put("qxd.fields", r, "range", QX_asciistring_TYPE, qxtest::text(rows[i].range));
    }
    auto c = qx::client::open(td.path());
    ASSERT_TRUE(c);
    auto shape = qx::read_table_shape(*c, "t");
    ASSERT_TRUE(shape) << shape.message();
    ASSERT_TRUE(shape->has_value());
    const qx::table_shape &s = **shape;
    EXPECT_EQ(s.rows, 5u);
    ASSERT_EQ(s.fields.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].type) + " " + rows[i].range);
        const qx::field_shape &f = s.fields[i];
        EXPECT_EQ(f.name, "f" + std::to_string(i));
        EXPECT_EQ(f.type, rows[i].type);
        EXPECT_EQ(f.wire_type, rows[i].wire_type);
        EXPECT_EQ(f.is_signed, rows[i].is_signed);
        ASSERT_EQ(f.range.has_value(), rows[i].ends.has_value());
        if (f.range) {
            EXPECT_EQ(f.range->low, rows[i].ends->first);
            EXPECT_EQ(f.range->high, rows[i].ends->second);
            EXPECT_EQ(f.range->text, rows[i].range);
        }
    }
    EXPECT_EQ(qx::read_table_shape(*c, "missing").error(), QX_NOSUCH_ITEM);
}

// A daemon without tables of its own tells nothing, and is no error.
TEST(CppLayerShape, ADaemonWithoutOwnTablesTellsNothing)
{
    qxtest::TempDir dir;
    qxtest::TestDaemon td(dir.file("sock"));
    td.put("t", 0, "x", QX_uint32_TYPE, u32(1));
    auto c = qx::client::open(td.path());
    ASSERT_TRUE(c);
    auto shape = qx::read_table_shape(*c, "t");
    ASSERT_TRUE(shape) << shape.message();
    EXPECT_FALSE(shape->has_value());
}

} // namespace
