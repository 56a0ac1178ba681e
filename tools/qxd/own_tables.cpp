// SPDX-License-Identifier: MIT
#include "own_tables.h"

#include <cstring>
#include <functional>

#include "qxlib/qxapi.h"

namespace qxd
{

namespace
{

constexpr uint32_t kNameMax = TOLK_NAME_SIZE - 1;
// Also a marker: Table::words() makes a column with this maximum a QX_string_TYPE, whatever type
// it was passed.
constexpr uint32_t kListMax = TOLK_VALUE_SIZE;
// The maximum of the "type" and "last_refusal" columns. A longer text would show its first 12
// bytes and "...".
constexpr uint32_t kTypeMax = 15;

// Copies the bytes in the machine's own order. The size follows from T, so a caller must fix the
// type first, as u32 and u64 do.
template <typename T> Value number(T v)
{
    Value out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Takes 64 bits so that one kind of getter serves both widths, and keeps the low 32.
Value u32(uint64_t v)
{
    return number(static_cast<uint32_t>(v));
}

Value u64(uint64_t v)
{
    return number(v);
}

Value boolean(bool b)
{
    return Value{static_cast<uint8_t>(b ? 1 : 0)};
}

// A text cut to the field's maximum, "..." marking the cut.
Value text(const std::string &s, uint32_t max)
{
    // max must be at least 3, since max - 3 is unsigned. With a max of 15, a text of 20 bytes
    // becomes 12 bytes and the dots, 15 in all.
    std::string t = s;
    if (t.size() > max) {
        t.resize(max - 3);
        t += "...";
    }
    return Value(t.begin(), t.end());
}

std::string range_text(const FieldDef &f)
{
    if (!f.range)
        return std::string();
    // The bounds are held as raw bytes of the field's type, so the type is needed to print them.
    const Range &r = *f.range;
    return "[" + qxtools::format_value(f.type, r.low.data(), r.low.size()) + ", " +
           qxtools::format_value(f.type, r.high.data(), r.high.size()) + "]";
}

// The write list of what no client may write.
AccessList nobody()
{
    AccessList l;
    l.everyone = false;
    l.text.clear();
    return l;
}

// Root and qxd's own user: the operators, who may break a lock.
AccessList operators(uid_t daemon_uid)
{
    AccessList l = nobody();
    // A daemon running as root is listed once: the text is "0" then, and "0,993" for a daemon with
    // uid 993. That text is what the "write" columns show.
    l.users.push_back(0);
    if (daemon_uid != 0)
        l.users.push_back(daemon_uid);
    for (uid_t u : l.users)
        l.text += (l.text.empty() ? "" : ",") + std::to_string(static_cast<unsigned long>(u));
    return l;
}

} // namespace

// Keeps the description of a column beside the function that reads it. The position in columns is
// the field number that value() takes and that the field has in defs_, so a column added in the
// middle renumbers those after it. Row counts are functions because some depend on the live state.
struct OwnTables::Table {
    struct Column {
        FieldDef def;
        std::function<Value(const ServerState &, uint32_t row)> get;
    };
    std::function<uint32_t(const ServerState &)> rows;
    std::vector<Column> columns;

    // A max of 0 means a type of fixed size, whose length is looked up. Columns start out writable
    // by nobody; the constructor opens the one exception afterwards.
    void add(const char *name, int type, uint32_t max,
             std::function<Value(const ServerState &, uint32_t)> get)
    {
        Column c;
        c.def.name = name;
        c.def.type = type;
        c.def.maxlen = max ? max : qxtools::fixed_size(type);
        c.def.kept = false;
        c.def.write = nobody();
        c.get = std::move(get);
        columns.push_back(std::move(c));
    }
    void number(const char *name, int type, std::function<uint64_t(const ServerState &, uint32_t)> get)
    {
        // Getters return 64 bits for either width, and the type picks 4 or 8 bytes here. A type
        // other than QX_uint32_TYPE gets 8.
        add(name, type, 0, [type, get](const ServerState &st, uint32_t row) {
            return type == QX_uint32_TYPE ? u32(get(st, row)) : u64(get(st, row));
        });
    }
    // Names are ascii; lists and what clients chose (a program's name)
    // are UTF-8, with what is not escaped.
    void words(const char *name, uint32_t max, std::function<std::string(const ServerState &, uint32_t)> get,
               int type = QX_asciistring_TYPE)
    {
        // The same max goes into the description and into the cut, so a value is no longer than
        // its field says.
        add(name, max == kListMax ? QX_string_TYPE : type, max,
            [max, get](const ServerState &st, uint32_t row) { return text(get(st, row), max); });
    }
};

const char *reason_name(Reason r)
{
    // Indexed by the value of Reason, so the order must follow that enum. A reason added without a
    // name here would leave a null pointer.
    static const char *const names[kReasons] = {"not-found", "access", "locked", "value", "read-only"};
    return names[static_cast<int>(r)];
}

const Conn *ServerState::conn(uint64_t id) const
{
    // Free slots are null and are skipped. An id that no slot holds gives null, which callers must
    // expect.
    for (const Conn *c : slots)
        if (c && c->id == id)
            return c;
    return nullptr;
}

// Defined here, where Table is complete: the vector of tables cannot be destroyed where the header
// only declares the type.
OwnTables::~OwnTables() = default;

size_t OwnTables::all_tables() const
{
    return schema_.tables.size() + defs_.size();
}

const TableDef &OwnTables::table_def(size_t i) const
{
    // With 3 tables in the schema, index 2 is the schema's last and index 3 is defs_[0],
    // qxd.tables.
    return i < schema_.tables.size() ? schema_.tables[i] : defs_[i - schema_.tables.size()];
}

uint32_t OwnTables::table_rows(size_t i, const ServerState &st) const
{
    // The count of an own table is asked of its function, as the rows in its TableDef are not
    // filled in. For qxd.tables that function is all_tables(), so the table can describe itself
    // without recursing.
    return i < schema_.tables.size() ? schema_.tables[i].rows
                                     : rows(static_cast<int>(i - schema_.tables.size()), st);
}

// Builds the five tables with their getters, then derives defs_ from them, then the index of
// fields from both; each step needs the one before. The getters capture this and read those
// vectors only when called, so they may be written before the vectors are filled. The schema is
// held by reference and must outlive this object. names and tables_ are pushed in step, as the
// loop below pairs them by index.
OwnTables::OwnTables(const Schema &schema, uid_t daemon_uid) : schema_(schema)
{
    using S = const ServerState &;
    const uint32_t U32 = QX_uint32_TYPE, U64 = QX_uint64_TYPE;
    std::vector<std::string> names;

    Table tables;
    // Counted at each call, since defs_ is still empty at this point.
    tables.rows = [this](S) { return static_cast<uint32_t>(all_tables()); };
    tables.words("name", kNameMax, [this](S, uint32_t r) { return table_def(r).name; });
    tables.number("rows", U32, [this](S st, uint32_t r) { return table_rows(r, st); });
    tables.number("fields", U32, [this](S, uint32_t r) { return table_def(r).fields.size(); });
    // The row of qxd.fields where the table's fields begin; adding a field's number gives that
    // field's row.
    tables.number("first_field", U32, [this](S, uint32_t r) { return first_field_[r]; });
    tables.add("kept", QX_bool_TYPE, 0, [this](S, uint32_t r) {
        // The bound is tested first because qxd's own tables have rows here but no entry in the
        // schema.
        return boolean(r < schema_.tables.size() && schema_.tables[r].kept);
    });
    tables.words("read", kListMax, [this](S, uint32_t r) { return table_def(r).read.text; });
    tables.words("write", kListMax, [this](S, uint32_t r) { return table_def(r).write.text; });
    names.push_back("qxd.tables");
    tables_.push_back(std::move(tables));

    Table fields;
    fields.rows = [this](S) { return static_cast<uint32_t>(field_rows_.size()); };
    // The return type is spelled out to give a reference; without it each read would copy the
    // whole FieldDef.
    auto field_of = [this](uint32_t r) -> const FieldDef & {
        return table_def(field_rows_[r].first).fields[field_rows_[r].second];
    };
    fields.words("table", kNameMax, [this](S, uint32_t r) { return table_def(field_rows_[r].first).name; });
    fields.words("name", kNameMax, [field_of](S, uint32_t r) { return field_of(r).name; });
    // Starts again at 0 for each table, unlike the row number.
    fields.number("number", U32, [this](S, uint32_t r) { return field_rows_[r].second; });
    // The schema's name: int32 and int64 as such, though they travel as
    // uint32 and uint64.
    fields.words("type", kTypeMax,
                 [field_of](S, uint32_t r) { return qxtools::type_name(field_of(r).type); });
    fields.number("max", U32, [field_of](S, uint32_t r) { return field_of(r).maxlen; });
    fields.add("kept", QX_bool_TYPE, 0, [field_of](S, uint32_t r) { return boolean(field_of(r).kept); });
    fields.words("read", kListMax, [field_of](S, uint32_t r) { return field_of(r).read.text; });
    fields.words("write", kListMax, [field_of](S, uint32_t r) { return field_of(r).write.text; });
    // A number field's range as the schema gives it, "[68, 9000]"; empty
    // for a field without one. Last, so that the columns before keep their
    // numbers.
    fields.words("range", kNameMax, [field_of](S, uint32_t r) { return range_text(field_of(r)); });
    names.push_back("qxd.fields");
    tables_.push_back(std::move(fields));

    Table clients;
    // With no slots the table still has row 0, which reads as zeros and empty texts. size_t is
    // named because 1 and size() differ in type.
    clients.rows = [](S st) { return static_cast<uint32_t>(std::max<size_t>(1, st.slots.size())); };
    // Null for a free slot and for the lone row of an empty table, so each getter below has to
    // test for it.
    auto client = [](S st, uint32_t r) { return r < st.slots.size() ? st.slots[r] : nullptr; };
    clients.number("connection", U64, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? c->id : 0;
    });
    clients.number("pid", U32, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? static_cast<uint64_t>(c->peer.pid) : 0;
    });
    clients.number("uid", U32, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? c->peer.uid : 0;
    });
    clients.number("gid", U32, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? c->peer.gid : 0;
    });
    clients.words(
        "program", kNameMax,
        [client](S st, uint32_t r) {
            const Conn *c = client(st, r);
            return c ? c->peer.program : std::string();
        },
        QX_string_TYPE);
    clients.words("subscriptions", kListMax, [client](S st, uint32_t r) {
        std::string list;
        if (const Conn *c = client(st, r))
            for (size_t t = 0; t < c->subscribed.size(); ++t)
                if (c->subscribed[t])
                    list += (list.empty() ? "" : ",") + st.schema.tables[t].name;
        return list;
    });
    clients.words("locks", kListMax, [client](S st, uint32_t r) {
        std::string list;
        // Locks are recorded per table as the holder's id, so a client's list takes a pass over
        // them all.
        if (const Conn *c = client(st, r))
            for (size_t t = 0; t < st.lock_owner.size(); ++t)
                if (st.lock_owner[t] == c->id)
                    list += (list.empty() ? "" : ",") + st.schema.tables[t].name;
        return list;
    });
    clients.number("requests", U64, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? c->requests : 0;
    });
    clients.words("last_refusal", kTypeMax, [client](S st, uint32_t r) {
        const Conn *c = client(st, r);
        return c ? c->last_refusal : std::string();
    });
    names.push_back("qxd.clients");
    tables_.push_back(std::move(clients));

    Table locks;
    locks.rows = [this](S) { return static_cast<uint32_t>(schema_.tables.size()); };
    // An owner of 0 means no lock and needs no search. If the id is in no slot, the row shows that
    // id with a pid and uid of 0.
    auto holder = [](S st, uint32_t r) { return st.lock_owner[r] ? st.conn(st.lock_owner[r]) : nullptr; };
    locks.words("table", kNameMax, [this](S, uint32_t r) { return schema_.tables[r].name; });
    // Must stay the second column: it is opened for writing below by its position.
    locks.number("connection", U64, [](S st, uint32_t r) { return st.lock_owner[r]; });
    locks.number("pid", U32, [holder](S st, uint32_t r) {
        const Conn *c = holder(st, r);
        return c ? static_cast<uint64_t>(c->peer.pid) : 0;
    });
    locks.number("uid", U32, [holder](S st, uint32_t r) {
        const Conn *c = holder(st, r);
        return c ? c->peer.uid : 0;
    });
    locks.words(
        "program", kNameMax,
        [holder](S st, uint32_t r) {
            const Conn *c = holder(st, r);
            return c ? c->peer.program : std::string();
        },
        QX_string_TYPE);
    // An operator frees a table by writing 0 to its holder's connection:
    // a lock of a connection that never ends would hold for good.
    locks.columns[1].def.write = operators(daemon_uid);
    names.push_back("qxd.locks");
    tables_.push_back(std::move(locks));

    Table stats;
    stats.rows = [](S) { return 1u; };
    // The steady clock keeps the uptime from jumping when the system time is set. Part seconds are
    // dropped.
    stats.number("uptime", U64, [](S st, uint32_t) {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - st.started)
            .count();
    });
    stats.number("connections", U32, [](S st, uint32_t) { return st.connections; });
    stats.number("connections_total", U64, [](S st, uint32_t) { return st.counters.connections_total; });
    stats.number("connections_refused", U64, [](S st, uint32_t) { return st.counters.connections_refused; });
    // The order must match the index of counters.requests, as a name is tied to its counter only
    // by position.
    const char *const kinds[kKinds] = {"requests_get", "requests_set", "requests_info", "requests_subscribe",
                                       "requests_lock"};
    for (int k = 0; k < kKinds; ++k)
        stats.number(kinds[k], U64, [k](S st, uint32_t) { return st.counters.requests[k]; });
    // Same order as in reason_name(), since both are indexed by Reason.
    const char *const reasons[kReasons] = {"refused_not_found", "refused_access", "refused_locked",
                                           "refused_value", "refused_read_only"};
    for (int k = 0; k < kReasons; ++k)
        stats.number(reasons[k], U64, [k](S st, uint32_t) { return st.counters.refused[k]; });
    stats.number("notifications_sent", U64, [](S st, uint32_t) { return st.counters.notifications_sent; });
    stats.number("notifications_dropped", U64,
                 [](S st, uint32_t) { return st.counters.notifications_dropped; });
    stats.number("notifications_withheld", U64,
                 [](S st, uint32_t) { return st.counters.notifications_withheld; });
    stats.number("saves", U64, [](S st, uint32_t) { return st.counters.saves; });
    stats.number("save_failures", U64, [](S st, uint32_t) { return st.counters.save_failures; });
    names.push_back("qxd.stats");
    tables_.push_back(std::move(stats));

    // A table's write list is copied from a column that somebody may write, so that qxd.locks
    // shows the operators. If several columns had such a list, the last would win.
    for (size_t i = 0; i < tables_.size(); ++i) {
        TableDef d;
        d.name = names[i];
        d.kept = false;
        d.read = schema.own_read;
        // The counters add up every user's requests and notifications,
        // fields that a reader may not read included: where the schema
        // names no readers of qxd's tables, they are the operators'.
        if (names[i] == "qxd.stats" && schema.own_read.everyone)
            d.read = operators(daemon_uid);
        d.write = nobody();
        for (const Table::Column &c : tables_[i].columns) {
            d.fields.push_back(c.def);
            if (!c.def.write.nobody())
                d.write = c.def.write;
        }
        defs_.push_back(std::move(d));
    }
    // Needs the finished defs_, as qxd's own fields are listed too. Tables of 4, 2 and 3 fields
    // start at rows 0, 4 and 6, and row 5 is field 1 of the second table.
    for (size_t t = 0; t < all_tables(); ++t) {
        first_field_.push_back(static_cast<uint32_t>(field_rows_.size()));
        for (size_t f = 0; f < table_def(t).fields.size(); ++f)
            field_rows_.emplace_back(t, f);
    }
}

int OwnTables::find(const char *name) const
{
    // The index serves defs_ and tables_ alike and is what rows() and value() take. A table of the
    // schema gives -1.
    for (size_t i = 0; i < defs_.size(); ++i)
        if (defs_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

uint32_t OwnTables::rows(int table, const ServerState &st) const
{
    // The index is not checked, so a -1 from find() must be sorted out before the call.
    return tables_[static_cast<size_t>(table)].rows(st);
}

Value OwnTables::value(int table, uint32_t row, int field, const ServerState &st) const
{
    // The row must be below rows() for the same state and the field below the table's number of
    // fields. The getters of qxd.clients test the row against the slots, but those of qxd.locks
    // index lock_owner with it directly.
    return tables_[static_cast<size_t>(table)].columns[static_cast<size_t>(field)].get(st, row);
}

} // namespace qxd
