// SPDX-License-Identifier: MIT
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "valuejson.h"
#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxd
{

namespace
{

// The file's marker and version, so a file of another kind is refused
// rather than half-loaded.
const char *const format_key = "qxd-state";
// Version 1 held each value as the hex of its bytes in the memory of the
// host that saved it, so numbers read right only on a host of the same byte
// order. Version 2 holds text forms, the same on every host; version 1 is
// still read, as the reading host's own memory image.
constexpr int hex_version = 1;
constexpr int format_version = 2;

std::string errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A value as the file holds it. A string field's text need only pass the
// library's structural UTF-8 check; what JSON cannot carry (over-long forms,
// surrogates) is kept as {"hex": its bytes}, which for a text means the same
// on every host.
ordered_json saved_value(int type, const Value &v)
{
    ordered_json j = qxtools::value_to_json(type, v.data(), v.size());
    if (j.is_string()) {
        try {
            (void)j.dump();
        } catch (const ordered_json::type_error &) {
            return {{"hex", qxtools::to_hex(v.data(), v.size())}};
        }
    }
    return j;
}

// Reads a saved value into v: the text it stands for in the type's text
// form, or, for a text type, {"hex": bytes}.
bool read_value(int type, const ordered_json &saved, Value &v, std::string &why)
{
    if (qxtools::is_text_type(type) && saved.is_object() && saved.size() == 1 && saved.contains("hex")) {
        const ordered_json &hex = saved["hex"];
        if (hex.is_string() && qxtools::from_hex(hex.get<std::string>(), v))
            return true;
        why = "\"hex\" must hold an even number of hex digits";
        return false;
    }
    std::string text;
    if (!qxtools::json_to_text(saved, text)) {
        why = qxtools::is_text_type(type) ? "a text is a JSON string" : "not a text, number or boolean";
        return false;
    }
    return qxtools::parse_value(type, text, v, why);
}

// The type each field of t was saved as, by field number: from the file's
// "types" of t, or the field's own type where it has none there (a file
// written by hand may leave them out). false with the place of an entry
// that names no type.
bool saved_types(const ordered_json &types, const TableDef &t, std::vector<int> &out, std::string &bad)
{
    out.clear();
    for (const FieldDef &f : t.fields)
        out.push_back(f.type);
    auto mine = types.find(t.name);
    if (mine == types.end())
        return true;
    if (!mine->is_object()) {
        bad = "types." + t.name + " is not an object of field types";
        return false;
    }
    for (auto &[fname, tname] : mine->items()) {
        int fi = find_field(t, fname.c_str());
        if (fi < 0)
            continue;
        out[fi] = tname.is_string() ? qxtools::type_from_name(tname.get<std::string>()) : -1;
        if (out[fi] < 0) {
            bad = "types." + t.name + "." + t.fields[fi].name + " is not a type name";
            return false;
        }
    }
    return true;
}

// A saved value for a message: its JSON text, control bytes escaped.
std::string shown(const ordered_json &saved)
{
    return qxtools::printable(saved.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

} // namespace

void init_store(Store &st, const Schema &schema)
{
    st.schema = &schema;
    st.values.clear();
    for (const TableDef &t : schema.tables) {
        std::vector<Value> row;
        for (const FieldDef &f : t.fields)
            row.push_back(f.defval);
        st.values.emplace_back(t.rows, row);
    }
}

bool load_state(const std::string &path, Store &st, std::string &err, std::vector<std::string> &warnings)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return true;
        err = errtext(path + ": cannot open");
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();

    ordered_json doc;
    try {
        doc = ordered_json::parse(text.str());
    } catch (const ordered_json::parse_error &e) {
        err = path + ": not a qxd state file (" + e.what() + ")";
        return false;
    }
    auto ver = doc.is_object() ? doc.find(format_key) : doc.end();
    if (ver == doc.end() || !doc.contains("tables") || !doc["tables"].is_object()) {
        err = path + ": not a qxd state file";
        return false;
    }
    if (*ver != hex_version && *ver != format_version) {
        err = path + ": state file version " + ver->dump() + ", this qxd reads versions " +
              std::to_string(hex_version) + " and " + std::to_string(format_version);
        return false;
    }
    const bool hex = *ver == hex_version;
    const ordered_json types = hex ? ordered_json::object() : doc.value("types", ordered_json::object());
    if (!types.is_object()) {
        err = path + ": \"types\" is not an object of tables";
        return false;
    }

    const Schema &s = *st.schema;
    for (auto &[tname, rows] : doc["tables"].items()) {
        int ti = find_table(s, tname.c_str());
        if (ti < 0) {
            warnings.push_back("table " + qxtools::printable(tname) +
                               " is not in the schema; its values are dropped");
            continue;
        }
        const TableDef &t = s.tables[ti];
        if (!rows.is_array()) {
            err = path + ": tables." + tname + " is not a list of rows";
            return false;
        }
        std::vector<int> saved_as;
        std::string bad;
        if (!saved_types(types, t, saved_as, bad)) {
            err = path + ": " + bad;
            return false;
        }
        if (rows.size() > t.rows)
            warnings.push_back("table " + t.name + " now has " + std::to_string(t.rows) +
                               " rows; the values of " + std::to_string(rows.size() - t.rows) +
                               " more are dropped");
        for (size_t r = 0; r < rows.size() && r < t.rows; ++r) {
            if (!rows[r].is_object()) {
                err = path + ": tables." + tname + "[" + std::to_string(r) + "] is not an object";
                return false;
            }
            for (auto &[fname, saved] : rows[r].items()) {
                std::string place = t.name + "[" + std::to_string(r) + "]." + qxtools::printable(fname);
                int fi = find_field(t, fname.c_str());
                if (fi < 0) {
                    warnings.push_back(place + " is not in the schema; its value is dropped");
                    continue;
                }
                const FieldDef &f = t.fields[fi];
                Value v;
                std::string why;
                if (hex) {
                    if (!saved.is_string() || !qxtools::from_hex(saved.get<std::string>(), v)) {
                        err = path + ": " + place + " is not a hex byte string";
                        return false;
                    }
                } else {
                    if (saved_as[fi] != f.type) {
                        warnings.push_back(place + ": saved as " + qxtools::type_name(saved_as[fi]) +
                                           ", the field is now " + qxtools::type_name(f.type) +
                                           "; the default is used");
                        continue;
                    }
                    if (!read_value(f.type, saved, v, why)) {
                        err = path + ": " + place + ": " + shown(saved) + " does not read as type " +
                              qxtools::type_name(f.type) + " (" + why + ")";
                        return false;
                    }
                }
                if (check_value(f, f.type, v.data(), v.size(), why) != BRUMO_RESP_CODE_OK) {
                    warnings.push_back(place + ": the saved value no longer fits the field (" + why +
                                       "); the default is used");
                    continue;
                }
                st.values[ti][r][fi] = std::move(v);
            }
        }
    }
    return true;
}

bool save_state(const std::string &path, const Store &st, std::string &err)
{
    ordered_json tables = ordered_json::object();
    ordered_json types = ordered_json::object();
    const Schema &s = *st.schema;
    for (size_t ti = 0; ti < s.tables.size(); ++ti) {
        const TableDef &t = s.tables[ti];
        ordered_json rows = ordered_json::array();
        for (const std::vector<Value> &row : st.values[ti]) {
            ordered_json fields = ordered_json::object();
            for (size_t fi = 0; fi < row.size(); ++fi)
                fields[t.fields[fi].name] = saved_value(t.fields[fi].type, row[fi]);
            rows.push_back(std::move(fields));
        }
        tables[t.name] = std::move(rows);
        ordered_json field_types = ordered_json::object();
        for (const FieldDef &f : t.fields)
            field_types[f.name] = qxtools::type_name(f.type);
        types[t.name] = std::move(field_types);
    }
    ordered_json doc = {
        {format_key, format_version}, {"tables", std::move(tables)}, {"types", std::move(types)}};
    std::string data = doc.dump(1) + "\n";

    // A temporary left by a crash in the middle of a save is stale: the
    // rename never happened, so path still holds the older whole state.
    std::string tmp = path + ".tmp";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        err = errtext("cannot remove " + tmp);
        return false;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errtext("cannot create " + tmp);
        return false;
    }
    if (!write_all(fd, data) || fsync(fd) != 0) {
        err = errtext("cannot write " + tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    if (close(fd) != 0) {
        err = errtext("cannot write " + tmp);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = errtext("cannot rename " + tmp + " to " + path);
        unlink(tmp.c_str());
        return false;
    }
    // The rename is durable only once the directory entry is on disk.
    int dfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

} // namespace qxd
