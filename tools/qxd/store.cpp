// SPDX-License-Identifier: MIT
#include "store.h"

#include <algorithm>
#include <cstring>

namespace qxd
{

// Keeps the values of each table in chunks of up to 64 rows, which the store and its snapshots
// share through shared_ptr. The constructor works out where each field sits in a chunk and reset()
// fills in the defaults; get() and set() then find a value by table, row and field. A snapshot
// copies only the chunk pointers, and set() copies a chunk before writing when a snapshot still
// holds it, so a save reads values that no longer change.
struct Chunk {
    std::vector<uint8_t> fixed;     // rows x stride bytes
    std::vector<std::string> texts; // rows x texts
};

namespace
{

// Small enough that copying a chunk for a set during a save costs little,
// large enough that a snapshot of 65536 rows is a thousand pointers.
constexpr uint32_t kChunkRows = 64;

// A text that shrank far below what it once held gives the memory back.
void assign_text(std::string &s, const uint8_t *v, size_t n)
{
    // An empty value may come with a null v, which must not reach assign().
    if (n == 0)
        s.clear();
    else
        s.assign(reinterpret_cast<const char *>(v), n);
    // With 10 bytes stored, a capacity up to 52 is left alone, so small changes in length do not
    // reallocate each time.
    if (s.capacity() > 2 * s.size() + 32)
        s.shrink_to_fit();
}

std::string_view read_stored(const Store::Layout &l, const Store::Chunks &chunks, const FieldDef &f,
                             uint32_t row, int field)
{
    // Row 70 is row 6 of chunk 1. The view returned points into the chunk, so it must not be used
    // after a set() or reset() that changes or drops that chunk.
    const Chunk &c = *chunks[row / kChunkRows];
    uint32_t r = row % kChunkRows;
    uint32_t slot = l.slot[static_cast<size_t>(field)];
    if (qxtools::is_text_type(f.type))
        return c.texts[r * l.texts + slot];
    return {reinterpret_cast<const char *>(c.fixed.data()) + r * l.stride + slot,
            qxtools::fixed_size(f.type)};
}

} // namespace

Store::Store(const Schema &schema) : schema_(&schema)
{
    for (const TableDef &t : schema.tables) {
        Layout l;
        // A slot is an index among the row's texts or a byte offset into its fixed part, depending
        // on the type. Fields of 4 bytes, text and 2 bytes get slots 0, 0 and 4, with stride 6 and
        // one text.
        for (const FieldDef &f : t.fields) {
            if (qxtools::is_text_type(f.type)) {
                l.slot.push_back(l.texts++);
            } else {
                l.slot.push_back(l.stride);
                l.stride += qxtools::fixed_size(f.type);
            }
        }
        layouts_.push_back(std::move(l));
    }
    tables_.resize(schema.tables.size());
    // Comes last, as it needs the layouts and the sized tables_.
    reset();
}

Store::~Store() = default;

void Store::reset()
{
    for (size_t ti = 0; ti < schema_->tables.size(); ++ti) {
        const TableDef &t = schema_->tables[ti];
        const Layout &l = layouts_[ti];
        Chunks &chunks = tables_[ti];
        // Drops only the store's own references; a snapshot keeps the old chunks.
        chunks.clear();
        for (uint32_t first = 0; first < t.rows; first += kChunkRows) {
            auto c = std::make_shared<Chunk>();
            // The last chunk may be short: 130 rows make chunks of 64, 64 and 2.
            uint32_t n = std::min(kChunkRows, t.rows - first);
            c->fixed.resize(static_cast<size_t>(n) * l.stride);
            c->texts.resize(static_cast<size_t>(n) * l.texts);
            for (uint32_t r = 0; r < n; ++r) {
                for (size_t fi = 0; fi < t.fields.size(); ++fi) {
                    const FieldDef &f = t.fields[fi];
                    // Defaults are looked up by the row's number in the table, not in the chunk.
                    const Value &d = f.default_for(first + r);
                    if (qxtools::is_text_type(f.type))
                        c->texts[r * l.texts + l.slot[fi]].assign(d.begin(), d.end());
                    else
                        std::copy(d.begin(), d.end(), c->fixed.begin() + r * l.stride + l.slot[fi]);
                }
            }
            chunks.push_back(std::move(c));
        }
    }
}

std::string_view Store::get(int table, uint32_t row, int field) const
{
    const TableDef &t = schema_->tables[static_cast<size_t>(table)];
    return read_stored(layouts_[static_cast<size_t>(table)], tables_[static_cast<size_t>(table)],
                       t.fields[static_cast<size_t>(field)], row, field);
}

bool Store::set(int table, uint32_t row, int field, const uint8_t *v, size_t n)
{
    std::string_view now = get(table, row, field);
    // An empty value may come with no bytes at all (a null v).
    if (now.size() == n && (n == 0 || std::memcmp(now.data(), v, n) == 0))
        return false;
    // A reference, so that a copied chunk replaces the old one in the table itself.
    std::shared_ptr<Chunk> &c = tables_[static_cast<size_t>(table)][row / kChunkRows];
    // Held by a snapshot too: the snapshot keeps the old chunk.
    if (c.use_count() > 1)
        c = std::make_shared<Chunk>(*c);
    const Layout &l = layouts_[static_cast<size_t>(table)];
    const FieldDef &f = schema_->tables[static_cast<size_t>(table)].fields[static_cast<size_t>(field)];
    uint32_t r = row % kChunkRows;
    uint32_t slot = l.slot[static_cast<size_t>(field)];
    if (qxtools::is_text_type(f.type))
        assign_text(c->texts[r * l.texts + slot], v, n);
    else
        std::memcpy(c->fixed.data() + r * l.stride + slot, v, n);
    return true;
}

Snapshot Store::snapshot() const
{
    Snapshot s;
    s.schema_ = schema_;
    // Borrowed, as is the schema, so the store must outlive its snapshots.
    s.layouts_ = layouts_.data();
    s.tables_.resize(tables_.size());
    for (size_t ti = 0; ti < tables_.size(); ++ti)
        if (schema_->tables[ti].kept)
            s.tables_[ti] = tables_[ti];
    return s;
}

Snapshot::Snapshot() = default;
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot &&) noexcept = default;
Snapshot &Snapshot::operator=(Snapshot &&) noexcept = default;

// Only for tables marked kept: the others have no chunks in a snapshot.
std::string_view Snapshot::get(int table, uint32_t row, int field) const
{
    const TableDef &t = schema_->tables[static_cast<size_t>(table)];
    return read_stored(layouts_[table], tables_[static_cast<size_t>(table)],
                       t.fields[static_cast<size_t>(field)], row, field);
}

} // namespace qxd
