/* SPDX-License-Identifier: MIT */
// The state file: the kept values across restarts, as JSON text forms (the
// same file on every byte order and word size). It lives in a directory of
// qxd's own, which qxd holds open and works in only through that
// descriptor; FILE.lock beside it is locked for qxd's life, so that two
// daemons never share one file. Values of tables, rows and fields that the
// schema does not have are kept and written back with every save.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace qxd
{

class StateWriter;

class StateFile
{
  public:
    StateFile() = default;
    ~StateFile();
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    // Checks the directory of path as the socket's is checked, takes the
    // lock (refused while another qxd holds it) and removes a stale
    // temporary of qxd's own. false with the reason in err, having changed
    // nothing.
    bool open(const std::string &path, std::string &err);

    enum class Loaded {
        Ok,      // read, or there is no file yet
        Damaged, // cannot be read as a state file: err says why; the store is at its defaults
        Refused  // not a regular file of this user, so never read: err says why
    };
    // Reads the file into the store, which holds its defaults; comes before
    // any save. prune drops
    // the values the schema has no place for instead of keeping them.
    // Values that no longer fit the schema are dropped with a line each in
    // warnings (lines alike are counted, not repeated).
    Loaded load(Store &st, bool prune, std::string &err, std::vector<std::string> &warnings);

    // Renames a damaged file to FILE.bad, or FILE.bad.1 to .9 when that
    // exists, never replacing one; false with err when all are taken.
    bool set_aside(std::string &kept_as, std::string &err);

    // Writes the snapshot and the foreign values so that a crash at any
    // moment leaves either the old file or the new one: a fresh temporary,
    // fsync, rename over the file, fsync of the directory. false with err,
    // the old file then untouched. One save at a time; may run on another
    // thread than the rest.
    bool save(const Snapshot &s, std::string &err) const;

    const std::string &path() const { return path_; }

  private:
    // Saved values that the schema has no place for, as the file held them.
    struct Foreign {
        nlohmann::ordered_json tables = nlohmann::ordered_json::object(); // table -> rows
        nlohmann::ordered_json types = nlohmann::ordered_json::object();  // table -> field -> type name
        // Per table of the schema: (row, object of the fields it lacks),
        // by row; and the rows past its row count.
        std::vector<std::vector<std::pair<uint32_t, nlohmann::ordered_json>>> fields;
        std::vector<std::vector<nlohmann::ordered_json>> extra_rows;
    };
    friend class StateLoader;
    void forget_foreign(const Schema &schema);
    void write_types(StateWriter &out, const Schema &schema) const;
    void write_tables(StateWriter &out, const Snapshot &s) const;

    std::string path_, dir_, base_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    Foreign foreign_;
};

} // namespace qxd
