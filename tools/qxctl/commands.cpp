// SPDX-License-Identifier: MIT
#include "commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxctl
{

namespace
{

constexpr size_t text_buf = 4097; // the longest value and a terminator
constexpr int max_field_number = 255;

struct FieldInfo {
    std::string name;
    int number = -1; // when asked by number
    int type = 0;
    uint32_t maxlen = 0;
    std::vector<std::string> values; // enum
};

int fail(qx_error e, const std::string &what)
{
    std::fprintf(stderr, "qxctl: %s: %s\n", what.c_str(), qx_error_string(e));
    return exit_status(e);
}

std::string where(const std::string &table, unsigned row, const std::string &field)
{
    return table + "[" + std::to_string(row) + "]." + field;
}

unsigned parse_row(const std::string &s)
{
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw UsageError{"ROW must be a row number (0, 1, ...), not \"" + qxtools::printable(s) + "\""};
    return v;
}

double parse_seconds(const std::string &opt, const std::string &s)
{
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 1e6)
        throw UsageError{opt + " takes a number of seconds, not \"" + qxtools::printable(s) + "\""};
    return v;
}

void need_args(const std::vector<std::string> &args, size_t lo, size_t hi, const char *form)
{
    if (args.size() < lo || args.size() > hi)
        throw UsageError{std::string("expected ") + form};
}

// Splits an enum field's extra bytes: each allowed text ends in a NUL.
std::vector<std::string> split_values(const char *xtra, uint32_t len)
{
    std::vector<std::string> out;
    std::string cur;
    for (uint32_t i = 0; i < len; ++i) {
        if (xtra[i] == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += xtra[i];
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// by_number: a field given as "#N" is asked for by its number; otherwise
// the text is the field's name, whatever it starts with.
qx_error field_info(void *h, const std::string &table, unsigned row, const std::string &field, FieldInfo &fi,
                    bool by_number = true)
{
    std::vector<char> xtra(text_buf, 0);
    uint32_t maxlen = 0;
    int type = 0;
    qx_error e;
    if (by_number && !field.empty() && field[0] == '#') {
        fi.number = std::stoi(field.substr(1));
        char name[TOLK_NAME_SIZE] = "";
        e = qx_get_fieldinfo_byindex(h, table.c_str(), row, fi.number, &type, &maxlen, name, sizeof name,
                                     xtra.data(), static_cast<uint32_t>(xtra.size()));
        fi.name = name;
    } else {
        e = qx_get_fieldinfo(h, table.c_str(), row, field.c_str(), &type, &maxlen, xtra.data(),
                             static_cast<uint32_t>(xtra.size()));
        fi.name = field;
    }
    if (e != QX_OK)
        return e;
    fi.type = type;
    fi.maxlen = maxlen;
    if (type == QX_enum_TYPE && maxlen < xtra.size())
        fi.values = split_values(xtra.data(), maxlen);
    return QX_OK;
}

// Accepts "#N" with N from 0 to 255, or a plain name.
void check_field_arg(const std::string &field)
{
    if (field.empty())
        throw UsageError{"FIELD must not be empty"};
    if (field[0] != '#')
        return;
    int n = -1;
    auto [p, ec] = std::from_chars(field.data() + 1, field.data() + field.size(), n);
    if (field.size() < 2 || ec != std::errc() || p != field.data() + field.size() || n < 0 ||
        n > max_field_number)
        throw UsageError{"a field number is #0 to #" + std::to_string(max_field_number)};
}

// Reads one fixed-size value through its getter; out gets its memory image.
template <class T>
qx_error get_image(qx_error (*get)(void *, const char *, unsigned, const char *, T *), void *h, const char *t,
                   unsigned row, const char *f, std::vector<uint8_t> &out)
{
    T v{};
    qx_error e = get(h, t, row, f, &v);
    out.resize(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return e;
}

qx_error get_value(void *h, const char *t, unsigned row, const char *f, int type, std::vector<uint8_t> &out)
{
    qx_error e = QX_OK;
    switch (type) {
    case QX_bool_TYPE:
        e = get_image(qx_get_bool, h, t, row, f, out);
        break;
    case QX_uint32_TYPE:
        e = get_image(qx_get_uint, h, t, row, f, out);
        break;
    case QX_uint64_TYPE:
        e = get_image(qx_get_int64, h, t, row, f, out);
        break;
    case QX_float_TYPE:
        e = get_image(qx_get_float, h, t, row, f, out);
        break;
    case QX_mac_TYPE:
        e = get_image(qx_get_mac, h, t, row, f, out);
        break;
    case QX_ipv4_TYPE:
        e = get_image(qx_get_ipv4, h, t, row, f, out);
        break;
    case QX_ipv6_TYPE:
        e = get_image(qx_get_ipv6, h, t, row, f, out);
        break;
    case QX_asciistring_TYPE:
    case QX_string_TYPE:
    case QX_enum_TYPE: {
        std::vector<char> buf(text_buf, 0);
        auto n = static_cast<uint32_t>(buf.size());
        e = type == QX_enum_TYPE     ? qx_get_enum(h, t, row, f, buf.data(), n)
            : type == QX_string_TYPE ? qx_get_string(h, t, row, f, buf.data(), n)
                                     : qx_get_ascii(h, t, row, f, buf.data(), n);
        // The getter pads with zeros; the buffer outsizes any value, so the
        // text ends at the first NUL.
        out.assign(buf.data(), buf.data() + strnlen(buf.data(), buf.size()));
        break;
    }
    default:
        e = QX_WRONG_TYPE;
    }
    return e;
}

qx_error set_value(void *h, const char *t, unsigned row, const char *f, int type,
                   const std::vector<uint8_t> &v)
{
    switch (type) {
    case QX_bool_TYPE:
        return qx_set_bool(h, t, row, f, v[0] != 0);
    case QX_uint32_TYPE: {
        uint32_t x;
        std::memcpy(&x, v.data(), sizeof x);
        return qx_set_uint(h, t, row, f, x);
    }
    case QX_uint64_TYPE: {
        int64_t x;
        std::memcpy(&x, v.data(), sizeof x);
        return qx_set_int64(h, t, row, f, x);
    }
    case QX_float_TYPE: {
        float x;
        std::memcpy(&x, v.data(), sizeof x);
        return qx_set_float(h, t, row, f, x);
    }
    case QX_mac_TYPE: {
        qx_mac x;
        std::memcpy(x.mac, v.data(), sizeof x.mac);
        return qx_set_mac(h, t, row, f, &x);
    }
    case QX_ipv4_TYPE: {
        qx_ipv4 x;
        std::memcpy(x.ip, v.data(), sizeof x.ip);
        return qx_set_ipv4(h, t, row, f, &x);
    }
    case QX_ipv6_TYPE: {
        qx_ipv6 x;
        std::memcpy(x.ip, v.data(), sizeof x.ip);
        return qx_set_ipv6(h, t, row, f, &x);
    }
    case QX_asciistring_TYPE:
    case QX_string_TYPE:
    case QX_enum_TYPE: {
        std::string s(v.begin(), v.end());
        return type == QX_enum_TYPE     ? qx_set_enum(h, t, row, f, s.c_str())
               : type == QX_string_TYPE ? qx_set_string(h, t, row, f, s.c_str())
                                        : qx_set_ascii(h, t, row, f, s.c_str());
    }
    }
    return QX_WRONG_TYPE;
}

ordered_json json_value(int type, const std::vector<uint8_t> &v)
{
    switch (type) {
    case QX_bool_TYPE:
        return v.size() == 1 ? ordered_json(v[0] != 0) : ordered_json(nullptr);
    case QX_uint32_TYPE:
        if (v.size() == 4) {
            uint32_t x;
            std::memcpy(&x, v.data(), sizeof x);
            return x;
        }
        break;
    case QX_uint64_TYPE:
        if (v.size() == 8) {
            uint64_t x;
            std::memcpy(&x, v.data(), sizeof x);
            return x;
        }
        break;
    case QX_float_TYPE:
        if (v.size() == 4) {
            float x;
            std::memcpy(&x, v.data(), sizeof x);
            // JSON has no NaN or infinity; those travel as their text.
            if (std::isfinite(x))
                return ordered_json::parse(qxtools::format_value(type, v.data(), v.size()));
        }
        break;
    }
    return qxtools::format_value(type, v.data(), v.size());
}

void print_json(const ordered_json &j)
{
    // Texts of a string field need only be well-formed by the daemon's
    // structural check; what strict UTF-8 rejects is shown as U+FFFD.
    std::string s = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

std::string plain_value(int type, const std::vector<uint8_t> &v)
{
    return qxtools::printable(qxtools::format_value(type, v.data(), v.size()));
}

// ---- waiting: signals, notifications, lost connection ------------------

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t got_signal = 0;

struct Event {
    std::string table;
    int row;
    std::string field;
};

struct Events {
    std::mutex mtx;
    std::deque<Event> queue;
    bool lost = false;
};
// Never destroyed: a notification thread may still run one last callback
// after qx_destroy has returned, while the process exits.
Events &events = *new Events;

void wake()
{
    char b = 1;
    ssize_t r = write(wake_pipe[1], &b, 1);
    (void)r; // a full pipe already holds a wake-up
}

void on_signal(int)
{
    int saved = errno;
    got_signal = 1;
    wake();
    errno = saved;
}

// Runs on a notification thread: hands the event to the main thread, which
// fetches and prints the value.
void on_notification(const char *table, int index, const char *field, void *)
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        events.queue.push_back({table, index, field});
    }
    wake();
}

void on_lost(void *)
{
    {
        std::lock_guard<std::mutex> g(events.mtx);
        events.lost = true;
    }
    wake();
}

enum class Woke { signal, event, lost, timeout };

// Waits until a signal, a notification or the loss of the connection, or
// until the deadline (if any) passes.
Woke wait_for(const std::chrono::steady_clock::time_point *deadline)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(events.mtx);
            if (got_signal)
                return Woke::signal;
            if (!events.queue.empty())
                return Woke::event;
            if (events.lost)
                return Woke::lost;
        }
        int tmo = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return Woke::timeout;
            tmo = left > 60000 ? 60000 : static_cast<int>(left) + 1;
        }
        pollfd p{wake_pipe[0], POLLIN, 0};
        if (poll(&p, 1, tmo) > 0) {
            char buf[64];
            while (read(wake_pipe[0], buf, sizeof buf) > 0) {
            }
        }
    }
}

struct WaitArgs {
    std::vector<std::string> names;
    long count = -1;
    double seconds = -1;
};

WaitArgs parse_wait_args(const std::vector<std::string> &args, bool allow_count)
{
    WaitArgs w;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if ((a == "--count" && allow_count) || a == "--for") {
            if (i + 1 >= args.size())
                throw UsageError{a + " needs a value"};
            const std::string &v = args[++i];
            if (a == "--for") {
                w.seconds = parse_seconds(a, v);
            } else {
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), w.count);
                if (v.empty() || ec != std::errc() || p != v.data() + v.size() || w.count < 1)
                    throw UsageError{"--count takes a number of notifications (1 or more)"};
            }
        } else if (!a.empty() && a[0] == '-') {
            throw UsageError{"unknown option " + qxtools::printable(a)};
        } else {
            w.names.push_back(a);
        }
    }
    return w;
}

} // namespace

bool connect(Context &c)
{
    c.h = qx_init_ex(c.socket);
    if (!c.h)
        std::fprintf(stderr, "qxctl: cannot reach the daemon at %s\n",
                     c.socket ? c.socket : QX_DEFAULT_SOCKET_PATH);
    return c.h != nullptr;
}

bool setup_waiting()
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

int cmd_get(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 3, 3, "get TABLE ROW FIELD");
    const std::string &table = args[0], &field = args[2];
    unsigned row = parse_row(args[1]);
    check_field_arg(field);
    if (!connect(c))
        return no_daemon;
    FieldInfo fi;
    qx_error e = field_info(c.h, table, row, field, fi);
    if (e != QX_OK)
        return fail(e, "get " + where(table, row, field));
    std::vector<uint8_t> v;
    e = get_value(c.h, table.c_str(), row, fi.name.c_str(), fi.type, v);
    if (e != QX_OK)
        return fail(e, "get " + where(table, row, fi.name));
    if (c.json)
        print_json({{"table", table},
                    {"row", row},
                    {"field", fi.name},
                    {"type", qxtools::type_name(fi.type)},
                    {"value", json_value(fi.type, v)}});
    else
        std::printf("%s\n", plain_value(fi.type, v).c_str());
    return 0;
}

int cmd_set(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 4, 4, "set TABLE ROW FIELD VALUE");
    const std::string &table = args[0], &field = args[2], &text = args[3];
    unsigned row = parse_row(args[1]);
    if (field.empty() || field[0] == '#')
        throw UsageError{"set names its FIELD by name"};
    if (!connect(c))
        return no_daemon;
    FieldInfo fi;
    qx_error e = field_info(c.h, table, row, field, fi);
    if (e != QX_OK)
        return fail(e, "set " + where(table, row, field));
    std::vector<uint8_t> v;
    std::string why;
    if (!qxtools::parse_value(fi.type, text, v, why)) {
        std::fprintf(stderr, "qxctl: set %s: \"%s\" %s for a %s field\n", where(table, row, field).c_str(),
                     qxtools::printable(text).c_str(), why.c_str(), qxtools::type_name(fi.type));
        return usage_error;
    }
    e = set_value(c.h, table.c_str(), row, field.c_str(), fi.type, v);
    if (e != QX_OK)
        return fail(e, "set " + where(table, row, field));
    if (c.json)
        print_json({{"table", table},
                    {"row", row},
                    {"field", field},
                    {"type", qxtools::type_name(fi.type)},
                    {"value", json_value(fi.type, v)}});
    return 0;
}

int cmd_info(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 3, 3, "info TABLE ROW FIELD|#NUMBER");
    const std::string &table = args[0], &field = args[2];
    unsigned row = parse_row(args[1]);
    check_field_arg(field);
    if (!connect(c))
        return no_daemon;
    FieldInfo fi;
    qx_error e = field_info(c.h, table, row, field, fi);
    if (e != QX_OK)
        return fail(e, "info " + where(table, row, field));
    const char *tn = qxtools::type_name(fi.type);
    if (c.json) {
        ordered_json j = {{"table", table}, {"row", row}, {"field", fi.name}};
        if (fi.number >= 0)
            j["number"] = fi.number;
        j["type"] = tn ? tn : std::to_string(fi.type);
        j["max_length"] = fi.maxlen;
        if (fi.type == QX_enum_TYPE)
            j["values"] = fi.values;
        print_json(j);
        return 0;
    }
    std::printf("field:      %s\n", qxtools::printable(fi.name).c_str());
    if (fi.number >= 0)
        std::printf("number:     %d\n", fi.number);
    std::printf("type:       %s\n", tn ? tn : std::to_string(fi.type).c_str());
    std::printf("max length: %u\n", fi.maxlen);
    if (fi.type == QX_enum_TYPE) {
        std::string vals;
        for (const std::string &v : fi.values)
            vals += (vals.empty() ? "" : " ") + qxtools::printable(v);
        std::printf("values:     %s\n", vals.c_str());
    }
    return 0;
}

int cmd_dump(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 1, 2, "dump TABLE [ROW]");
    const std::string &table = args[0];
    bool one_row = args.size() == 2;
    unsigned first = one_row ? parse_row(args[1]) : 0;
    if (!connect(c))
        return no_daemon;

    // Every row has the same fields; only the first 256 can be reached by
    // number.
    std::vector<FieldInfo> fields;
    for (int n = 0; n <= max_field_number; ++n) {
        FieldInfo fi;
        qx_error e = field_info(c.h, table, first, "#" + std::to_string(n), fi);
        if (e == QX_NOSUCH_ITEM && n > 0)
            break;
        if (e != QX_OK)
            return fail(e, "dump " + table + "[" + std::to_string(first) + "]");
        fields.push_back(fi);
    }

    ordered_json rows = ordered_json::array();
    for (unsigned row = first;; ++row) {
        if (row != first) {
            if (one_row)
                break;
            FieldInfo probe;
            qx_error e = field_info(c.h, table, row, "#0", probe);
            if (e == QX_NOSUCH_ITEM)
                break;
            if (e != QX_OK)
                return fail(e, "dump " + table + "[" + std::to_string(row) + "]");
        }
        ordered_json values = ordered_json::object();
        for (const FieldInfo &fi : fields) {
            std::vector<uint8_t> v;
            qx_error e = get_value(c.h, table.c_str(), row, fi.name.c_str(), fi.type, v);
            if (e != QX_OK)
                return fail(e, "dump " + where(table, row, fi.name));
            if (c.json)
                values[fi.name] = json_value(fi.type, v);
            else
                std::printf("%s = %s\n", where(table, row, fi.name).c_str(), plain_value(fi.type, v).c_str());
        }
        if (c.json)
            rows.push_back({{"row", row}, {"values", std::move(values)}});
    }
    if (c.json)
        print_json({{"table", table}, {"rows", std::move(rows)}});
    return 0;
}

int cmd_watch(Context &c, const std::vector<std::string> &args)
{
    WaitArgs w = parse_wait_args(args, true);
    if (w.names.empty())
        throw UsageError{"expected watch [--count N] [--for SECONDS] TABLE..."};
    if (!connect(c))
        return no_daemon;
    qx_error e = qx_error_cb(c.h, on_lost, nullptr);
    if (e == QX_OK)
        e = qx_subscribe_cb(c.h, on_notification, nullptr);
    if (e != QX_OK)
        return fail(e, "watch");
    std::string list;
    for (const std::string &t : w.names) {
        e = qx_subscribe(c.h, t.c_str(), true);
        if (e != QX_OK)
            return fail(e, "watch " + t);
        list += " " + t;
    }
    std::fprintf(stderr, "qxctl: watching%s\n", list.c_str());

    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(w.seconds < 0 ? 0 : w.seconds));
    std::map<std::string, int> types; // "table.field" -> type, asked once
    long seen = 0;
    for (;;) {
        switch (wait_for(w.seconds >= 0 ? &deadline : nullptr)) {
        case Woke::signal:
            return 0;
        case Woke::timeout:
            if (w.count < 0)
                return 0;
            std::fprintf(stderr, "qxctl: watch: %ld of %ld notifications before the time ran out\n", seen,
                         w.count);
            return exit_status(QX_TIMEOUT);
        case Woke::lost:
            std::fprintf(stderr, "qxctl: watch: the connection to the daemon was lost\n");
            return exit_status(QX_SHUTDOWN);
        case Woke::event:
            break;
        }
        Event ev;
        {
            std::lock_guard<std::mutex> g(events.mtx);
            ev = events.queue.front();
            events.queue.pop_front();
        }
        unsigned row = static_cast<unsigned>(ev.row);
        std::string key = ev.table + "." + ev.field;
        auto it = types.find(key);
        if (it == types.end()) {
            // The daemon's field names are names, even one that starts with '#'.
            FieldInfo fi;
            e = field_info(c.h, ev.table, row, ev.field, fi, false);
            if (e != QX_OK) {
                fail(e, "watch: info " + where(ev.table, row, ev.field));
                continue;
            }
            it = types.emplace(key, fi.type).first;
        }
        // The value read now, which a later set may already have replaced.
        std::vector<uint8_t> v;
        e = get_value(c.h, ev.table.c_str(), row, ev.field.c_str(), it->second, v);
        if (e != QX_OK) {
            fail(e, "watch: get " + where(ev.table, row, ev.field));
            continue;
        }
        if (c.json)
            print_json({{"table", ev.table},
                        {"row", ev.row},
                        {"field", ev.field},
                        {"type", qxtools::type_name(it->second)},
                        {"value", json_value(it->second, v)}});
        else
            std::printf("%s = %s\n", qxtools::printable(where(ev.table, row, ev.field)).c_str(),
                        plain_value(it->second, v).c_str());
        std::fflush(stdout);
        if (++seen == w.count)
            return 0;
    }
}

int cmd_lock(Context &c, const std::vector<std::string> &args)
{
    WaitArgs w = parse_wait_args(args, false);
    if (w.names.size() != 1)
        throw UsageError{"expected lock [--for SECONDS] TABLE"};
    const std::string &table = w.names[0];
    if (!connect(c))
        return no_daemon;
    qx_error e = qx_error_cb(c.h, on_lost, nullptr);
    if (e == QX_OK)
        e = qx_lock_table(c.h, table.c_str());
    if (e != QX_OK)
        return fail(e, "lock " + table);
    if (c.json)
        print_json({{"table", table}, {"locked", true}});
    else
        std::printf("locked %s\n", table.c_str());
    std::fflush(stdout);

    // The lock lives as long as this connection: hold it until told to let go.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(w.seconds < 0 ? 0 : w.seconds));
    Woke why;
    do
        why = wait_for(w.seconds >= 0 ? &deadline : nullptr);
    while (why == Woke::event);
    if (why == Woke::lost) {
        std::fprintf(stderr, "qxctl: lock %s: the connection to the daemon was lost, and the lock with it\n",
                     table.c_str());
        return exit_status(QX_SHUTDOWN);
    }
    e = qx_unlock_table(c.h, table.c_str());
    if (e != QX_OK)
        return fail(e, "unlock " + table);
    if (c.json)
        print_json({{"table", table}, {"locked", false}});
    else
        std::printf("unlocked %s\n", table.c_str());
    return 0;
}

int cmd_unlock(Context &c, const std::vector<std::string> &args)
{
    need_args(args, 1, 1, "unlock TABLE");
    if (!connect(c))
        return no_daemon;
    qx_error e = qx_unlock_table(c.h, args[0].c_str());
    if (e != QX_OK)
        return fail(e, "unlock " + args[0]);
    if (c.json)
        print_json({{"table", args[0]}, {"locked", false}});
    else
        std::printf("unlocked %s\n", args[0].c_str());
    return 0;
}

} // namespace qxctl
