/* SPDX-License-Identifier: MIT */
// The values qxd holds: one byte image per field of every row, laid out as
// the schema says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema.h"

namespace qxd
{

using Value = std::vector<uint8_t>;

struct Store {
    const Schema *schema = nullptr;
    std::vector<std::vector<std::vector<Value>>> values; // [table][row][field]
};

// Every field of every row at its schema default.
void init_store(Store &st, const Schema &schema);

// Reads values saved by save_state (or by an earlier qxd, whose hex form
// is read as this host's memory image). A missing file is no error (the
// store keeps its defaults). An unreadable or foreign file is, and so is a
// value that does not read as its field's type: false, with the reason in
// err. Saved values that no longer fit the schema (a table, row or field
// gone, a type changed, a check failed) are skipped, one line each in
// warnings.
bool load_state(const std::string &path, Store &st, std::string &err, std::vector<std::string> &warnings);

// Writes the whole store to path, each value in its text form (the same
// file on every byte order), so that a crash at any moment leaves
// either the old file or the new one: a fresh temporary beside it, fsync,
// rename over path, fsync of the directory. false with err on failure,
// the old file then untouched.
bool save_state(const std::string &path, const Store &st, std::string &err);

} // namespace qxd
