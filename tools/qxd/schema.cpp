// SPDX-License-Identifier: MIT
#include "schema.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qxlib/qxapi.h"
#include "valuetext.h"

using nlohmann::json;

namespace qxd
{

namespace
{

// Carries the place inside the file down the recursive checks, so every
// report names the table and field it is about.
struct Checker {
    std::string file;

    [[noreturn]] void fail(const std::string &place, const std::string &what) const
    {
        throw SchemaError(file + ": " + place + ": " + what);
    }

    void only_keys(const json &obj, const std::string &place, std::initializer_list<const char *> keys) const
    {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (it.key() == "comment")
                continue;
            if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return it.key() == k; })) {
                std::string allowed;
                for (const char *k : keys)
                    allowed += std::string(allowed.empty() ? "" : ", ") + '"' + k + '"';
                fail(place,
                     "unknown key \"" + qxtools::printable(it.key()) + "\" (expected " + allowed + ")");
            }
        }
    }

    std::string name(const json &obj, const std::string &place, const char *what) const
    {
        auto it = obj.find("name");
        if (it == obj.end())
            fail(place, std::string("missing \"name\" of the ") + what);
        if (!it->is_string())
            fail(place, "\"name\" must be a string");
        std::string n = it->get<std::string>();
        if (n.empty() || n.size() > max_name_len)
            fail(place, "\"name\" must be 1 to " + std::to_string(max_name_len) + " bytes long");
        bool ok = std::isalnum(static_cast<unsigned char>(n[0])) || n[0] == '_';
        for (unsigned char c : n)
            ok = ok && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
        if (!ok)
            fail(
                place,
                "\"name\" \"" + qxtools::printable(n) +
                    "\" may hold only letters, digits, '_', '-' and '.', and must not start with '-' or '.'");
        return n;
    }

    uint32_t count(const json &v, const std::string &place, const char *key, uint32_t lo, uint32_t hi) const
    {
        if (!v.is_number_integer())
            fail(place, std::string("\"") + key + "\" must be an integer");
        bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() >= lo && v.get<uint64_t>() <= hi
                                               : v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
        if (!in_range)
            fail(place, std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
        return v.get<uint32_t>();
    }

    void enum_values(FieldDef &f, const json &obj, const std::string &place) const
    {
        auto it = obj.find("values");
        if (it == obj.end())
            fail(place, "an enum field needs \"values\", the list of its allowed texts");
        if (!it->is_array() || it->empty())
            fail(place + ".values", "must be a non-empty list of texts");
        std::set<std::string> seen;
        for (size_t i = 0; i < it->size(); ++i) {
            std::string vplace = place + ".values[" + std::to_string(i) + "]";
            const json &v = (*it)[i];
            if (!v.is_string())
                fail(vplace, "must be a text");
            std::string s = v.get<std::string>();
            if (s.empty() || s.find('\0') != std::string::npos)
                fail(vplace, "must be a non-empty text without NUL bytes");
            if (!seen.insert(s).second)
                fail(vplace, "\"" + qxtools::printable(s) + "\" is listed twice");
            f.enum_values.push_back(s);
            f.extra.insert(f.extra.end(), s.begin(), s.end());
            f.extra.push_back(0);
        }
        if (f.extra.size() > TOLK_VALUE_SIZE)
            fail(place + ".values", "the texts with a NUL after each take " + std::to_string(f.extra.size()) +
                                        " bytes, more than " + std::to_string(TOLK_VALUE_SIZE));
        f.maxlen = static_cast<uint32_t>(f.extra.size());
    }

    std::vector<uint8_t> default_value(const FieldDef &f, const json &v, const std::string &place) const
    {
        std::vector<uint8_t> out;
        std::string why;
        const char *tn = qxtools::type_name(f.type);
        switch (f.type) {
        case QX_bool_TYPE:
            if (!v.is_boolean())
                fail(place, "the default of a bool field must be true or false");
            out.push_back(v.get<bool>() ? 1 : 0);
            break;
        case QX_uint32_TYPE:
        case QX_uint64_TYPE:
            if (!v.is_number_integer())
                fail(place, std::string("the default of a ") + tn + " field must be an integer");
            if (!qxtools::parse_value(f.type, v.dump(), out, why))
                fail(place, v.dump() + " is " + why + " for a " + tn + " field");
            break;
        case QX_float_TYPE: {
            if (!v.is_number())
                fail(place, "the default of a float field must be a number");
            double d = v.get<double>();
            if (std::abs(d) > std::numeric_limits<float>::max())
                fail(place, v.dump() + " is out of range for a float field");
            float fl = static_cast<float>(d);
            out.resize(sizeof fl);
            std::memcpy(out.data(), &fl, sizeof fl);
            break;
        }
        default:
            if (!v.is_string())
                fail(place, std::string("the default of a ") + tn + " field must be a text");
            if (!qxtools::parse_value(f.type, v.get<std::string>(), out, why))
                fail(place, "\"" + qxtools::printable(v.get<std::string>()) + "\" is " + why);
            break;
        }
        if (check_value(f, f.type, out.data(), out.size(), why) != BRUMO_RESP_CODE_OK)
            fail(place, "not a valid value for this field: " + why);
        return out;
    }

    FieldDef field(const json &obj, const std::string &place) const
    {
        if (!obj.is_object())
            fail(place, "a field must be an object with \"name\" and \"type\"");
        FieldDef f;
        f.name = name(obj, place, "field");
        std::string here = place + " (" + f.name + ")";
        only_keys(obj, here, {"name", "type", "max", "default", "values"});

        auto t = obj.find("type");
        if (t == obj.end())
            fail(here, "missing \"type\"");
        f.type = t->is_string() ? qxtools::type_from_name(t->get<std::string>()) : -1;
        if (f.type < 0)
            fail(here + ".type",
                 (t->is_string() ? "unknown type \"" + qxtools::printable(t->get<std::string>()) + "\""
                                 : std::string("must be a text")) +
                     " (expected bool, uint32, uint64, float, ascii, string, enum, mac, ipv4 or ipv6)");

        bool sized_text = f.type == QX_asciistring_TYPE || f.type == QX_string_TYPE;
        auto m = obj.find("max");
        if (sized_text) {
            if (m == obj.end())
                fail(here, "an ascii or string field needs \"max\", its maximum length in bytes");
            f.maxlen = count(*m, here + ".max", "max", 1, TOLK_VALUE_SIZE);
        } else {
            if (m != obj.end())
                fail(here + ".max", std::string("only ascii and string fields take \"max\"; a ") +
                                        qxtools::type_name(f.type) +
                                        (f.type == QX_enum_TYPE ? " field's length comes from its values"
                                                                : " field has a fixed size"));
            f.maxlen = qxtools::fixed_size(f.type);
        }

        if (f.type == QX_enum_TYPE)
            enum_values(f, obj, here);
        else if (obj.contains("values"))
            fail(here + ".values", "only enum fields take \"values\"");

        auto d = obj.find("default");
        if (d != obj.end()) {
            f.defval = default_value(f, *d, here + ".default");
        } else if (f.type == QX_enum_TYPE) {
            f.defval.assign(f.enum_values[0].begin(), f.enum_values[0].end());
        } else {
            f.defval.assign(qxtools::fixed_size(f.type), 0);
        }
        return f;
    }

    TableDef table(const json &obj, const std::string &place) const
    {
        if (!obj.is_object())
            fail(place, "a table must be an object with \"name\" and \"fields\"");
        TableDef t;
        t.name = name(obj, place, "table");
        std::string here = place + " (" + t.name + ")";
        only_keys(obj, here, {"name", "rows", "fields"});
        auto r = obj.find("rows");
        t.rows = r == obj.end() ? 1 : count(*r, here + ".rows", "rows", 1, max_rows);
        auto fl = obj.find("fields");
        if (fl == obj.end() || !fl->is_array() || fl->empty())
            fail(here, "needs \"fields\", a non-empty list of fields");
        for (size_t i = 0; i < fl->size(); ++i) {
            FieldDef f = field((*fl)[i], here + ".fields[" + std::to_string(i) + "]");
            if (find_field(t, f.name.c_str()) >= 0)
                fail(here + ".fields[" + std::to_string(i) + "]", "a second field named \"" + f.name + "\"");
            t.fields.push_back(std::move(f));
        }
        return t;
    }
};

} // namespace

Schema load_schema(const std::string &path)
{
    Checker c{path};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SchemaError(path + ": cannot open: " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw SchemaError(path + ": cannot read: " + std::strerror(errno));

    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::parse_error &e) {
        // Drop the library's "[json.exception...] " prefix; the rest names
        // the line and column.
        std::string what = e.what();
        auto p = what.find("] ");
        throw SchemaError(path + ": " + (p == std::string::npos ? what : what.substr(p + 2)));
    }

    if (!doc.is_object())
        c.fail("top level", "the schema must be an object with \"tables\"");
    c.only_keys(doc, "top level", {"tables"});
    auto tl = doc.find("tables");
    if (tl == doc.end() || !tl->is_array() || tl->empty())
        c.fail("top level", "needs \"tables\", a non-empty list of tables");

    Schema s;
    for (size_t i = 0; i < tl->size(); ++i) {
        TableDef t = c.table((*tl)[i], "tables[" + std::to_string(i) + "]");
        if (find_table(s, t.name.c_str()) >= 0)
            c.fail("tables[" + std::to_string(i) + "]", "a second table named \"" + t.name + "\"");
        s.tables.push_back(std::move(t));
    }
    return s;
}

brumo_resp_code check_value(const FieldDef &f, int type, const uint8_t *v, size_t n, std::string &why)
{
    if (type != f.type) {
        const char *tn = qxtools::type_name(type);
        why = std::string("a value of type ") + (tn ? tn : std::to_string(type).c_str()) + " for a " +
              qxtools::type_name(f.type) + " field";
        return BRUMO_RESP_CODE_WRONG_TYPE;
    }
    if (n > f.maxlen) {
        why = std::to_string(n) + " bytes, maximum " + std::to_string(f.maxlen);
        return BRUMO_RESP_CODE_TOO_LONG;
    }
    uint32_t size = qxtools::fixed_size(type);
    if (size != 0 && n != size) {
        why = std::to_string(n) + " bytes, a " + qxtools::type_name(type) + " takes " + std::to_string(size);
        return BRUMO_RESP_CODE_ERROR;
    }
    switch (type) {
    case QX_bool_TYPE:
        if (v[0] > 1) {
            why = "a bool must be the byte 0 or 1";
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    case QX_asciistring_TYPE:
        if (!qx_verify_printable_ascii(v, n)) {
            why = "not printable ASCII";
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    case QX_string_TYPE:
        if (!qx_verify_utf8_encoding(v, n)) {
            why = "not well-formed UTF-8";
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    case QX_enum_TYPE: {
        std::string_view s(reinterpret_cast<const char *>(v), n);
        if (std::find(f.enum_values.begin(), f.enum_values.end(), s) == f.enum_values.end()) {
            why = "\"" + qxtools::printable(s) + "\" is not one of";
            for (const std::string &e : f.enum_values)
                why += " " + e;
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    }
    }
    return BRUMO_RESP_CODE_OK;
}

int find_table(const Schema &s, const char *name)
{
    for (size_t i = 0; i < s.tables.size(); ++i)
        if (s.tables[i].name == name)
            return static_cast<int>(i);
    return -1;
}

int find_field(const TableDef &t, const char *name)
{
    for (size_t i = 0; i < t.fields.size(); ++i)
        if (t.fields[i].name == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace qxd
