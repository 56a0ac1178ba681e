/* SPDX-License-Identifier: MIT */
// The values qxd holds. A table keeps its rows in chunks of a few dozen
// rows: the fixed-size values of a row packed into one run of bytes at the
// offsets its layout gives, each text in a string of its own length. The
// names live once, in the schema.
//
// A snapshot for a save shares the chunks with the store; a change to a
// chunk that a snapshot still holds copies that chunk first. So a snapshot
// costs one pointer per chunk, never changes however the store goes on, and
// can be read on another thread while the store serves requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema.h"

namespace qxd
{

struct Chunk;
class Snapshot;

class Store
{
  public:
    // Every field of every row at its schema default.
    explicit Store(const Schema &schema);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const Schema &schema() const { return *schema_; }
    // Back to the schema's defaults.
    void reset();

    // The bytes of one value, valid until the store next changes.
    std::string_view get(int table, uint32_t row, int field) const;
    // Stores a value that check_value accepted; true when it differs from
    // the one held.
    bool set(int table, uint32_t row, int field, const uint8_t *v, size_t n);

    // The tables that are kept, as they are now. The snapshot must be
    // released on the thread that changes the store, and before the store.
    Snapshot snapshot() const;

    // Where each field of a table lives in its rows.
    struct Layout {
        std::vector<uint32_t> slot; // per field: byte offset among the fixed-size values, or text index
        uint32_t stride = 0;        // bytes of fixed-size values per row
        uint32_t texts = 0;         // texts per row
    };
    using Chunks = std::vector<std::shared_ptr<Chunk>>;

  private:
    const Schema *schema_;
    std::vector<Layout> layouts_; // per table
    std::vector<Chunks> tables_;  // per table
};

class Snapshot
{
  public:
    Snapshot();
    ~Snapshot();
    Snapshot(Snapshot &&) noexcept;
    Snapshot &operator=(Snapshot &&) noexcept;

    const Schema &schema() const { return *schema_; }
    // Only tables that are kept hold values here.
    std::string_view get(int table, uint32_t row, int field) const;

  private:
    friend class Store;
    const Schema *schema_ = nullptr;
    const Store::Layout *layouts_ = nullptr; // the store's, one per table
    std::vector<Store::Chunks> tables_;
};

} // namespace qxd
