// SPDX-License-Identifier: MIT
#include "schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "jsonread.h"
#include "qxlib/qxapi.h"
#include "valuetext.h"

using json = nlohmann::ordered_json;

namespace qxd
{

namespace
{

// The types number() parses and range() accepts. Each type listed here needs its own case in
// in_range(), because a type without one falls through to "in range" there.
bool is_number(int type)
{
    return type == QX_uint32_TYPE || type == QX_uint64_TYPE || type == qxtools::kInt32Type ||
           type == qxtools::kInt64Type || type == QX_float_TYPE;
}

// "a uint32", "an int32", "an ipv4", "an enum", "an ascii".
std::string article(const char *type_name)
{
    // The letter u is left out because "uint32" is spoken with a leading y sound. type_name is
    // dereferenced at once, so it must not be null; check_value() tests the name of an incoming
    // type itself for that reason.
    return std::string(std::strchr("aei", type_name[0]) ? "an " : "a ") + type_name;
}

template <typename T> T as(const uint8_t *p)
{
    // Copied, not cast: the bytes sit in a byte buffer that need not be aligned for T. The caller
    // must supply at least sizeof(T) bytes.
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

template <typename T> bool between(const uint8_t *v, const Range &r)
{
    T x = as<T>(v);
    // Written so that a NaN, which compares false, is outside every range.
    return x >= as<T>(r.low.data()) && x <= as<T>(r.high.data());
}

// type must be the field's own type, not its wire type, since signedness decides the result. The
// bytes of an int32 -1 lie inside [-5, 5], but read as uint32_t they are 4294967295 and lie
// outside.
bool in_range(int type, const uint8_t *v, const Range &r)
{
    switch (type) {
    case QX_uint32_TYPE:
        return between<uint32_t>(v, r);
    case QX_uint64_TYPE:
        return between<uint64_t>(v, r);
    case qxtools::kInt32Type:
        return between<int32_t>(v, r);
    case qxtools::kInt64Type:
        return between<int64_t>(v, r);
    case QX_float_TYPE:
        return between<float>(v, r);
    }
    // Types other than numbers carry no range, as range() refuses to set one for them.
    return true;
}

// Carries the place inside the file down the recursive checks, so every
// report names the table and field it is about.
struct Checker {
    std::string file;

    // It throws, so the callers go on to dereference iterators and use values without an else
    // branch. Places nest as the checks descend, giving for example "s.json: tables[0]
    // (ports).fields[1] (speed).max: ...".
    [[noreturn]] void fail(const std::string &place, const std::string &what) const
    {
        throw SchemaError(file + ": " + place + ": " + what);
    }

    // Typing errors in optional keys would otherwise pass unnoticed and leave a default in force.
    // "comment" is accepted in each object checked here, with a value of any kind, and is not
    // named in the list of expected keys.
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

    // Called before the other checks on a table or field, so that later reports can add the name
    // to the place. The place given here therefore holds just the index.
    std::string name(const json &obj, const std::string &place, const char *what) const
    {
        auto it = obj.find("name");
        if (it == obj.end())
            fail(place, std::string("missing \"name\" of the ") + what);
        if (!it->is_string())
            fail(place, "\"name\" must be a string");
        std::string n = it->get<std::string>();
        // One byte less than TOLK_NAME_SIZE leaves room for the terminating NUL in a message's
        // name buffer.
        if (n.empty() || n.size() > max_name_len)
            fail(place, "\"name\" must be 1 to " + std::to_string(max_name_len) + " bytes long");
        // The first character is held to a stricter set than the rest: "a-b" passes, "-ab" does
        // not. The loop also refuses an embedded NUL, so later lookups through c_str() see the
        // whole name.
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

    // Both bounds are inclusive. A number written with a fraction, such as 4.0, is not an integer
    // to the JSON library and is refused.
    uint32_t count(const json &v, const std::string &place, const char *key, uint32_t lo, uint32_t hi) const
    {
        if (!v.is_number_integer())
            fail(place, std::string("\"") + key + "\" must be an integer");
        // Compared in the 64-bit form the library holds, before narrowing: 4294967297 cast to
        // uint32_t first would become 1 and pass. Negative numbers take the signed branch, where
        // -1 stays below lo.
        bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() >= lo && v.get<uint64_t>() <= hi
                                               : v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
        if (!in_range)
            fail(place, std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " +
                            std::to_string(hi));
        return v.get<uint32_t>();
    }

    // Fills enum_values, extra and maxlen together. For ["on", "off"] extra becomes on, NUL, off,
    // NUL, so maxlen is 3 + 4 = 7, although the longest text has 3 bytes. It must run before a
    // default is checked, since the check looks the text up in enum_values.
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
            // NUL ends each text in extra, so a NUL inside one would make a reader see two texts,
            // and an empty text would leave a bare NUL.
            if (s.empty() || s.find('\0') != std::string::npos)
                fail(vplace, "must be a non-empty text without NUL bytes");
            // The comparison is by bytes: "on" and "On" count as two different texts.
            if (!seen.insert(s).second)
                fail(vplace, "\"" + qxtools::printable(s) + "\" is listed twice");
            f.enum_values.push_back(s);
            f.extra.insert(f.extra.end(), s.begin(), s.end());
            f.extra.push_back(0);
        }
        // The answer to an information request copies all of extra into its value area, so the sum
        // must fit there, not just each text.
        if (f.extra.size() > TOLK_VALUE_SIZE)
            fail(place + ".values", "the texts with a NUL after each take " + std::to_string(f.extra.size()) +
                                        " bytes, more than " + std::to_string(TOLK_VALUE_SIZE));
        f.maxlen = static_cast<uint32_t>(f.extra.size());
    }

    // A number of the field's type from the schema: the value's bytes.
    // what names it in messages ("the default", "the low bound").
    Value number(const FieldDef &f, const json &v, const std::string &place, const char *what) const
    {
        // It does not look at f.range, which lets range() use it to build the bounds themselves.
        Value out;
        std::string why;
        const char *tn = qxtools::type_name(f.type);
        if (f.type == QX_float_TYPE) {
            if (!v.is_number())
                fail(place, std::string(what) + " of a float field must be a number");
            double d = v.get<double>();
            // Tested while still a double, because converting a double beyond float's range is
            // undefined behaviour. 1e39 is refused here; 0.1 passes and is rounded to the nearest
            // float, in bounds and defaults alike.
            if (std::abs(d) > std::numeric_limits<float>::max())
                fail(place, v.dump() + " is out of range for a float field");
            float fl = static_cast<float>(d);
            out.resize(sizeof fl);
            std::memcpy(out.data(), &fl, sizeof fl);
            return out;
        }
        if (!v.is_number_integer())
            fail(place, std::string(what) + " of " + article(tn) + " field must be an integer");
        // The number goes back to decimal text so that parse_value() applies the limits of the
        // field's type. Its reason lands in the middle of the message, after "is".
        if (!qxtools::parse_value(f.type, v.dump(), out, why))
            fail(place, v.dump() + " is " + why + " for " + article(tn) + " field");
        return out;
    }

    // Serves "default" and each entry of "defaults". The field's type, maxlen, enum_values and
    // range must be set already, because the closing check_value() reads them.
    Value default_value(const FieldDef &f, const json &v, const std::string &place) const
    {
        Value out;
        std::string why;
        const char *tn = qxtools::type_name(f.type);
        if (f.type == QX_bool_TYPE) {
            if (!v.is_boolean())
                fail(place, "the default of a bool field must be true or false");
            out.push_back(v.get<bool>() ? 1 : 0);
        } else if (is_number(f.type)) {
            out = number(f, v, place, "the default");
        } else {
            // Whatever is neither bool nor number is written as a JSON text, enums included, and
            // parsed according to the type.
            if (!v.is_string())
                fail(place, "the default of " + article(tn) + " field must be a text");
            if (!qxtools::parse_value(f.type, v.get<std::string>(), out, why))
                fail(place, "\"" + qxtools::printable(v.get<std::string>()) + "\" is " + why);
        }
        // The wire type is the field's own, so the type test cannot fail; length, range and
        // content remain. With "range" [1, 10], a default of 20 parses well and is refused here.
        if (check_value(f, f.wire_type(), out.data(), out.size(), why) != BRUMO_RESP_CODE_OK)
            fail(place, "not a valid value for this field: " + why);
        return out;
    }

    void range(FieldDef &f, const json &v, const std::string &place) const
    {
        if (!is_number(f.type))
            fail(place, "only number fields take \"range\"; " + article(qxtools::type_name(f.type)) +
                            " field has none");
        if (!v.is_array() || v.size() != 2)
            fail(place, "must be a list of two numbers, [low, high]");
        bool is_unsigned = f.type == QX_uint32_TYPE || f.type == QX_uint64_TYPE;
        // A negative bound on an unsigned field gets a message of its own, naming 0 as the least
        // value, before number() would report it in general terms.
        for (size_t i = 0; i < 2; ++i)
            if (is_unsigned && v[i].is_number_integer() && !v[i].is_number_unsigned() &&
                v[i].get<int64_t>() < 0)
                fail(place, v[i].dump() + " is below 0, the least " + article(qxtools::type_name(f.type)) +
                                " field holds");
        // Braced initialisers are evaluated left to right, so when both bounds are bad the low one
        // is reported.
        Range r{number(f, v[0], place, "the low bound"), number(f, v[1], place, "the high bound")};
        // The low bound lies in [low, high] unless it is above the high one.
        if (!in_range(f.type, r.low.data(), r))
            fail(place, "the low bound " + v[0].dump() + " is above the high bound " + v[1].dump());
        f.range = std::move(r);
    }

    // A "read" or "write" list: user names, "@group" names, or numeric ids
    // (a number, or "@" and a number for a group). Names are looked up
    // once, here: a name the system does not know is an error, not a list
    // that silently lets nobody in.
    AccessList access_list(const json &v, const std::string &place) const
    {
        if (!v.is_array())
            fail(place, "must be a list of user names, \"@group\" names or numeric ids");
        AccessList a;
        // Start from nobody, so that just the entries below count. An empty list is accepted and
        // leaves no user and no group in it.
        a.everyone = false;
        a.text.clear();
        for (size_t i = 0; i < v.size(); ++i) {
            const json &e = v[i];
            std::string here = place + "[" + std::to_string(i) + "]";
            std::string entry;
            // A number becomes text, so 1000 and "1000" take the same path through user_id().
            // Negative and fractional numbers match neither branch and are refused.
            if (e.is_number_unsigned())
                entry = std::to_string(e.get<uint64_t>());
            else if (e.is_string() && !e.get<std::string>().empty())
                entry = e.get<std::string>();
            else
                fail(here, "must be a user name, a \"@group\" name or a numeric id");
            // The entry has at least one character by now: an empty text was refused above and a
            // number gives at least one digit.
            if (entry[0] == '@') {
                std::optional<gid_t> g = group_id(entry.substr(1));
                if (!g)
                    fail(here, "no group \"" + qxtools::printable(entry.substr(1)) + "\" on this system");
                a.groups.push_back(*g);
            } else {
                std::optional<uid_t> u = user_id(entry);
                if (!u)
                    fail(here, "no user \"" + qxtools::printable(entry) + "\" on this system");
                a.users.push_back(*u);
            }
            // Keeps the entries as written, "@" included, joined by commas: "root,@adm".
            a.text += (a.text.empty() ? "" : ",") + qxtools::printable(entry);
        }
        return a;
    }

    // A missing key leaves the caller's list untouched, so the state an AccessList is constructed
    // with stands for "not given".
    void access_lists(const json &obj, const std::string &place, AccessList &read, AccessList &write) const
    {
        if (auto r = obj.find("read"); r != obj.end())
            read = access_list(*r, place + ".read");
        if (auto w = obj.find("write"); w != obj.end())
            write = access_list(*w, place + ".write");
    }

    bool flag(const json &v, const std::string &place) const
    {
        if (!v.is_boolean())
            fail(place, "must be true or false");
        return v.get<bool>();
    }

    // The steps build on each other: type, then maxlen, then enum texts and range, then the
    // defaults, which are checked against all of these. The table must already have its rows and
    // kept set, as both are read here.
    FieldDef field(const json &obj, const std::string &place, const TableDef &t) const
    {
        if (!obj.is_object())
            fail(place, "a field must be an object with \"name\" and \"type\"");
        FieldDef f;
        f.name = name(obj, place, "field");
        std::string here = place + " (" + f.name + ")";
        only_keys(
            obj, here,
            {"name", "type", "max", "default", "defaults", "values", "range", "persist", "read", "write"});
        access_lists(obj, here, f.read, f.write);

        auto ty = obj.find("type");
        if (ty == obj.end())
            fail(here, "missing \"type\"");
        // -1 stands for a "type" that is not a text; an unknown name is also recognised by a
        // negative code. One test then covers both, and the message tells them apart.
        f.type = ty->is_string() ? qxtools::type_from_name(ty->get<std::string>()) : -1;
        if (f.type < 0)
            fail(here + ".type",
                 (ty->is_string() ? "unknown type \"" + qxtools::printable(ty->get<std::string>()) + "\""
                                  : std::string("must be a text")) +
                     " (expected " + qxtools::type_names() + ")");
        auto p = obj.find("persist");
        // A field can opt out of being saved but not back in: "persist": false on the table wins
        // over true on the field.
        f.kept = t.kept && (p == obj.end() || flag(*p, here + ".persist"));

        bool sized_text = f.type == QX_asciistring_TYPE || f.type == QX_string_TYPE;
        auto m = obj.find("max");
        if (sized_text) {
            if (m == obj.end())
                fail(here, "an ascii or string field needs \"max\", its maximum length in bytes");
            // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two or
            // more of them.
            f.maxlen = count(*m, here + ".max", "max", 1, TOLK_VALUE_SIZE);
        } else {
            if (m != obj.end())
                fail(here + ".max", "only ascii and string fields take \"max\"; " +
                                        article(qxtools::type_name(f.type)) +
                                        (f.type == QX_enum_TYPE ? " field's length comes from its values"
                                                                : " field has a fixed size"));
            // For an enum this value is provisional; enum_values() replaces it just below.
            f.maxlen = qxtools::fixed_size(f.type);
        }

        if (f.type == QX_enum_TYPE)
            enum_values(f, obj, here);
        else if (obj.contains("values"))
            fail(here + ".values", "only enum fields take \"values\"");
        if (auto r = obj.find("range"); r != obj.end())
            range(f, *r, here + ".range");

        auto d = obj.find("default");
        if (d != obj.end()) {
            f.defval = default_value(f, *d, here + ".default");
        } else if (f.type == QX_enum_TYPE) {
            // Without a "default" an enum starts at its first listed text, so the order of
            // "values" matters. enum_values() has made sure there is one.
            f.defval.assign(f.enum_values[0].begin(), f.enum_values[0].end());
        } else {
            // Zero bytes in the type's fixed size: 0 for a number, false for a bool. Types without
            // a fixed size get an empty value.
            f.defval.assign(qxtools::fixed_size(f.type), 0);
            std::string why;
            // Only a range can rule out the implied 0. [1, 10] without a "default" is an error,
            // while [-5, 5] is accepted.
            if (f.range &&
                check_value(f, f.wire_type(), f.defval.data(), f.defval.size(), why) != BRUMO_RESP_CODE_OK)
                fail(here, "0, the default when none is given, is outside \"range\"; give a \"default\"");
        }
        if (auto ds = obj.find("defaults"); ds != obj.end()) {
            // The list may be shorter than the table. With 4 rows and [10, 20], rows 0 and 1 start
            // at 10 and 20, and default_for() gives rows 2 and 3 the field's defval.
            if (!ds->is_array() || ds->empty() || ds->size() > t.rows)
                fail(here + ".defaults", "must be a list of 1 to " + std::to_string(t.rows) +
                                             " values, one per row from row 0 (the table has " +
                                             std::to_string(t.rows) + (t.rows == 1 ? " row)" : " rows)"));
            for (size_t i = 0; i < ds->size(); ++i)
                f.row_defaults.push_back(
                    default_value(f, (*ds)[i], here + ".defaults[" + std::to_string(i) + "]"));
        }
        return f;
    }

    // rows and kept are settled before the loop over the fields, because field() reads both from
    // the unfinished table.
    TableDef table(const json &obj, const std::string &place) const
    {
        if (!obj.is_object())
            fail(place, "a table must be an object with \"name\" and \"fields\"");
        TableDef t;
        t.name = name(obj, place, "table");
        std::string here = place + " (" + t.name + ")";
        // rfind() from position 0 can match just at the start, so this is a prefix test. The
        // server looks in the schema's tables before its own, so a schema table with such a name
        // could hide one of them.
        if (t.name.rfind(reserved_prefix, 0) == 0)
            fail(place, std::string("table names starting with \"") + reserved_prefix +
                            "\" are qxd's own; choose another name");
        only_keys(obj, here, {"name", "rows", "fields", "persist", "read", "write"});
        access_lists(obj, here, t.read, t.write);
        auto r = obj.find("rows");
        t.rows = r == obj.end() ? 1 : count(*r, here + ".rows", "rows", 1, max_rows);
        auto p = obj.find("persist");
        t.kept = p == obj.end() || flag(*p, here + ".persist");
        auto fl = obj.find("fields");
        if (fl == obj.end() || !fl->is_array() || fl->empty())
            fail(here, "needs \"fields\", a non-empty list of fields");
        for (size_t i = 0; i < fl->size(); ++i) {
            FieldDef f = field((*fl)[i], here + ".fields[" + std::to_string(i) + "]", t);
            // Looked up before the push, so the report points at the later of the two. The
            // position in t.fields is the field's number on the wire, which makes the order in the
            // file significant.
            if (find_field(t, f.name.c_str()) >= 0)
                fail(here + ".fields[" + std::to_string(i) + "]", "a second field named \"" + f.name + "\"");
            t.fields.push_back(std::move(f));
        }
        // kept changes meaning here: during the loop it was the table's own "persist", from now on
        // it says whether some field is saved. A table whose fields all say "persist": false ends
        // up not kept.
        t.kept = std::any_of(t.fields.begin(), t.fields.end(), [](const FieldDef &f) { return f.kept; });
        return t;
    }
};

} // namespace

// Stops at the first fault by throwing SchemaError, so a caller gets a complete schema or none.
Schema load_schema(const std::string &path)
{
    Checker c{path};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw SchemaError(path + ": cannot open: " + std::strerror(errno));
    json doc;
    std::string err;
    qxtools::JsonInput in(fd);
    bool ok = qxtools::read_json(in, doc, err);
    // Closed before the results are looked at, so the throws below do not leak the descriptor. The
    // read error comes from in.read_errno(), not errno, which close() may change.
    close(fd);
    // Tested before ok, since input cut short by a failed read could otherwise be reported as a
    // fault in the JSON.
    if (in.read_errno() != 0)
        throw SchemaError(path + ": cannot read: " + std::strerror(in.read_errno()));
    if (!ok)
        throw SchemaError(path + ": " + err);

    if (!doc.is_object())
        c.fail("top level", "the schema must be an object with \"tables\"");
    c.only_keys(doc, "top level", {"tables", "qxd"});
    auto tl = doc.find("tables");
    if (tl == doc.end() || !tl->is_array() || tl->empty())
        c.fail("top level", "needs \"tables\", a non-empty list of tables");

    Schema s;
    if (auto own = doc.find("qxd"); own != doc.end()) {
        if (!own->is_object())
            c.fail("qxd", "must be an object, such as {\"read\": [\"root\", \"@adm\"]}");
        c.only_keys(*own, "qxd", {"read"});
        if (auto r = own->find("read"); r != own->end())
            s.own_read = c.access_list(*r, "qxd.read");
    }
    for (size_t i = 0; i < tl->size(); ++i) {
        TableDef t = c.table((*tl)[i], "tables[" + std::to_string(i) + "]");
        // Earlier tables are searched before this one is added. A table's position becomes its
        // number, by which the server indexes locks and subscriptions.
        if (find_table(s, t.name.c_str()) >= 0)
            c.fail("tables[" + std::to_string(i) + "]", "a second table named \"" + t.name + "\"");
        s.tables.push_back(std::move(t));
    }
    return s;
}

// The order of the tests matters: the range test reads as many bytes as the type has, so the size
// must have been confirmed first. why is written just when the value is refused.
brumo_resp_code check_value(const FieldDef &f, int type, const uint8_t *v, size_t n, std::string &why)
{
    if (type != f.wire_type()) {
        const char *tn = qxtools::type_name(type);
        // The type may come straight from a client and have no name, in which case its number is
        // shown. The temporary string lives to the end of the statement, long enough for its
        // c_str().
        why = std::string("a value of type ") + (tn ? tn : std::to_string(type).c_str()) + " for " +
              article(qxtools::type_name(f.type)) + " field";
        return BRUMO_RESP_CODE_WRONG_TYPE;
    }
    // For an enum, maxlen is the sum over all its texts, so an overlong text may pass here and be
    // refused by the lookup below.
    if (n > f.maxlen) {
        why = std::to_string(n) + " bytes, maximum " + std::to_string(f.maxlen);
        return BRUMO_RESP_CODE_TOO_LONG;
    }
    uint32_t size = qxtools::fixed_size(f.type);
    // Size 0 marks a type of variable length. For a uint32, 5 bytes were already refused as too
    // long, and 3 bytes are refused here with the general error code.
    if (size != 0 && n != size) {
        why = std::to_string(n) + " bytes, " + article(qxtools::type_name(f.type)) + " takes " +
              std::to_string(size);
        return BRUMO_RESP_CODE_ERROR;
    }
    // Compared by f.type, as the wire type need not tell signed from unsigned. A float NaN is
    // refused when the field has a range; without one it is accepted.
    if (f.range && !in_range(f.type, v, *f.range)) {
        why = qxtools::format_value(f.type, v, n) + " is outside the field's range [" +
              qxtools::format_value(f.type, f.range->low.data(), f.range->low.size()) + ", " +
              qxtools::format_value(f.type, f.range->high.data(), f.range->high.size()) + "]";
        return BRUMO_RESP_CODE_ENCODING;
    }
    // Only types whose bytes can be malformed have a case. For the others, once size and range
    // fit, every bit pattern is a value.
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
    case QX_string_TYPE: {
        std::string fault = qxtools::utf8_fault(std::string_view(reinterpret_cast<const char *>(v), n));
        if (!fault.empty()) {
            why = "not UTF-8: " + fault;
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    }
    case QX_enum_TYPE: {
        // The match covers all n bytes, so "on" sent with a trailing NUL is not the text "on".
        std::string_view s(reinterpret_cast<const char *>(v), n);
        if (std::find(f.enum_values.begin(), f.enum_values.end(), s) == f.enum_values.end()) {
            why = "\"" + qxtools::printable(s) + "\" is not one of ";
            for (size_t i = 0; i < f.enum_values.size(); ++i)
                why += (i ? ", " : "") + qxtools::printable(f.enum_values[i]);
            return BRUMO_RESP_CODE_ENCODING;
        }
        break;
    }
    }
    return BRUMO_RESP_CODE_OK;
}

// The index returned is the table number used throughout the server. The match is exact, including
// case.
int find_table(const Schema &s, const char *name)
{
    for (size_t i = 0; i < s.tables.size(); ++i)
        if (s.tables[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// During loading it also detects duplicates, searching just the fields added so far. Schema names
// are non-empty, so an empty name finds nothing in a table loaded from a schema.
int find_field(const TableDef &t, const char *name)
{
    for (size_t i = 0; i < t.fields.size(); ++i)
        if (t.fields[i].name == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace qxd
