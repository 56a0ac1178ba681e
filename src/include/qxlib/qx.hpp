// SPDX-License-Identifier: MIT
// libqxlib for C++: a header-only layer over the C API of qxapi.h (C++20).
//
// It adds ownership, types and reconnection and nothing else: every request
// below is exactly one C request with the C API's checks and result codes,
// so what goes on the wire is what the C calls send. Errors are values
// (qx::result, carrying the qx_error and its text); nothing here throws.
//
//   qx::client               one handle, closed with qx_destroy when it goes
//   qx::reconnecting_client  opens a new handle when the daemon comes back
//   qx::result<T>            a value or a qx_error
//   qx::table_lock           a table lock that is released on scope exit
//   qx::ipv4_address, qx::ipv6_address, qx::mac_address
//                            the address records, with their text forms
//   qx::field_info           what the daemon says about a field
//
// Any number of threads may call through one client at once. Notification
// callables run on the library's notification threads (up to three at
// once), the connection-lost callable on its background thread.
#ifndef QXLIB_QX_HPP
#define QXLIB_QX_HPP

#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx
{

// ---- Results ---------------------------------------------------------------

// The error side of a result: a qx_error other than QX_OK.
struct failure {
    qx_error code;
};

// Either a T or a qx_error; never both. error() is QX_OK when it holds a
// value. value(), * and -> on an error are a programming error and abort.
// Mind result<bool>: its operator bool says whether the call succeeded,
// not what the field holds.
template <class T> class [[nodiscard]] result
{
  public:
    using value_type = T;

    // A success holding v, or the failure f.
    result(const T &v) : value_(v) {}
    result(T &&v) : value_(std::move(v)) {}
    result(failure f) noexcept : error_(f.code) {}

    // Whether the call succeeded (and a value is held).
    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // QX_OK with a value, else the call's code.
    qx_error error() const noexcept { return error_; }
    // qx_error_string(error()).
    const char *message() const noexcept { return qx_error_string(error_); }

    // The value; aborts on an error.
    T &value() &
    {
        check();
        return *value_;
    }
    const T &value() const &
    {
        check();
        return *value_;
    }
    T &&value() &&
    {
        check();
        return std::move(*value_);
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    // The value, or fallback converted to T on an error.
    template <class U> T value_or(U &&fallback) const &
    {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U> T value_or(U &&fallback) &&
    {
        return value_ ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    void check() const noexcept
    {
        if (!value_)
            std::abort();
    }

    std::optional<T> value_;
    qx_error error_ = QX_OK;
};

// The result of a call that returns nothing but its code.
template <> class [[nodiscard]] result<void>
{
  public:
    using value_type = void;

    // A success, or the failure f.
    result() noexcept = default;
    result(failure f) noexcept : error_(f.code) {}

    // Whether the call succeeded.
    bool has_value() const noexcept { return error_ == QX_OK; }
    explicit operator bool() const noexcept { return has_value(); }
    // QX_OK, or the call's code; message() is its text.
    qx_error error() const noexcept { return error_; }
    const char *message() const noexcept { return qx_error_string(error_); }
    // Aborts on an error, like result<T>::value().
    void value() const noexcept
    {
        if (error_ != QX_OK)
            std::abort();
    }

  private:
    qx_error error_ = QX_OK;
};

// ---- Text arguments --------------------------------------------------------

// A table, field or text argument: a C string or a std::string (used in
// place), or a std::string_view (copied, to get its terminator). A null
// pointer stays null, so the C API's checks see what the caller passed.
class zstring
{
  public:
    zstring(const char *s) noexcept : p_(s) {}
    zstring(const std::string &s) noexcept : p_(s.c_str()) {}
    zstring(std::string_view s) : own_(s), p_(own_.c_str()) {}
    zstring(const zstring &) = delete;
    zstring &operator=(const zstring &) = delete;

    // The terminated text, or null.
    const char *c_str() const noexcept { return p_; }
    bool null() const noexcept { return p_ == nullptr; }

  private:
    std::string own_;
    const char *p_;
};

// ---- Addresses ---------------------------------------------------------------

namespace detail
{

// Parses with one of the library's parsers (0 success, 1 failure). A text
// with a NUL inside is refused rather than parsed up to the NUL.
template <class A, class R> result<A> parse_address(int (*parser)(const char *, R *), const char *text)
{
    if (text == nullptr)
        return failure{QX_INVALID_INPUT};
    A a;
    if (parser(text, &a) != 0)
        return failure{QX_INVALID_INPUT};
    return a;
}

template <class A, class R> result<A> parse_address(int (*parser)(const char *, R *), std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return failure{QX_INVALID_INPUT};
    std::string s(text);
    return parse_address<A>(parser, s.c_str());
}

inline std::string dotted(const std::uint8_t *b)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

} // namespace detail

// An IPv4 address: the C record (leftmost byte of the text first) with its
// text forms. Passes wherever the C API takes a qx_ipv4.
struct ipv4_address : qx_ipv4 {
    // 0.0.0.0, a copy of a C record, or the four bytes in text order.
    constexpr ipv4_address() noexcept : qx_ipv4{} {}
    constexpr ipv4_address(const qx_ipv4 &raw) noexcept : qx_ipv4(raw) {}
    constexpr ipv4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept
        : qx_ipv4{{a, b, c, d}}
    {
    }

    // Parses dotted text with qx_string2ipv4. QX_INVALID_INPUT when the
    // library refuses the text (or it is null).
    static result<ipv4_address> parse(const char *text)
    {
        return detail::parse_address<ipv4_address>(qx_string2ipv4, text);
    }
    static result<ipv4_address> parse(std::string_view text)
    {
        return detail::parse_address<ipv4_address>(qx_string2ipv4, text);
    }

    // Dotted decimal: "192.168.1.1".
    std::string to_string() const { return detail::dotted(ip); }

    // Same bytes.
    friend bool operator==(const ipv4_address &a, const ipv4_address &b) noexcept
    {
        return std::memcmp(a.ip, b.ip, sizeof a.ip) == 0;
    }
};

// An IPv6 address in network byte order, with its text forms.
struct ipv6_address : qx_ipv6 {
    // "::", or a copy of a C record.
    constexpr ipv6_address() noexcept : qx_ipv6{} {}
    constexpr ipv6_address(const qx_ipv6 &raw) noexcept : qx_ipv6(raw) {}

    // Parses any textual form inet_pton accepts (qx_string2ipv6).
    // QX_INVALID_INPUT when the library refuses the text.
    static result<ipv6_address> parse(const char *text)
    {
        return detail::parse_address<ipv6_address>(qx_string2ipv6, text);
    }
    static result<ipv6_address> parse(std::string_view text)
    {
        return detail::parse_address<ipv6_address>(qx_string2ipv6, text);
    }

    // The canonical text of RFC 5952: lower-case hex without leading zeros,
    // the longest run of two or more zero groups (the first of equals) as
    // "::", and an IPv4-mapped address as "::ffff:192.0.2.1".
    std::string to_string() const
    {
        unsigned w[8];
        for (int i = 0; i < 8; ++i)
            w[i] = static_cast<unsigned>(ip[2 * i]) << 8 | ip[2 * i + 1];
        bool mapped = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff;
        int groups = mapped ? 6 : 8;

        int best = -1, best_len = 1;
        for (int i = 0; i < groups;) {
            if (w[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < groups && w[j] == 0)
                ++j;
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        }

        std::string s;
        char buf[8];
        for (int i = 0; i < groups;) {
            if (i == best) {
                s += "::";
                i += best_len;
                continue;
            }
            if (!s.empty() && s.back() != ':')
                s += ':';
            std::snprintf(buf, sizeof buf, "%x", w[i]);
            s += buf;
            ++i;
        }
        if (mapped) {
            if (s.back() != ':')
                s += ':';
            s += detail::dotted(ip + 12);
        }
        return s;
    }

    // Same bytes.
    friend bool operator==(const ipv6_address &a, const ipv6_address &b) noexcept
    {
        return std::memcmp(a.ip, b.ip, sizeof a.ip) == 0;
    }
};

// A MAC address, first octet of the text first, with its text forms.
struct mac_address : qx_mac {
    // 00:00:00:00:00:00, a copy of a C record, or the six octets in text order.
    constexpr mac_address() noexcept : qx_mac{} {}
    constexpr mac_address(const qx_mac &raw) noexcept : qx_mac(raw) {}
    constexpr mac_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e,
                          std::uint8_t f) noexcept
        : qx_mac{{a, b, c, d, e, f}}
    {
    }

    // Parses six hex octets separated by runs of '-', ':' or ' '
    // (qx_string2mac). QX_INVALID_INPUT when the library refuses the text.
    static result<mac_address> parse(const char *text)
    {
        return detail::parse_address<mac_address>(qx_string2mac, text);
    }
    static result<mac_address> parse(std::string_view text)
    {
        return detail::parse_address<mac_address>(qx_string2mac, text);
    }

    // Lower-case, colon-separated: "00:11:22:aa:bb:cc".
    std::string to_string() const
    {
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                      mac[4], mac[5]);
        return buf;
    }

    // Same bytes.
    friend bool operator==(const mac_address &a, const mac_address &b) noexcept
    {
        return std::memcmp(a.mac, b.mac, sizeof a.mac) == 0;
    }
};

// The text form of an address: a.to_string().
inline std::string to_string(const ipv4_address &a)
{
    return a.to_string();
}
inline std::string to_string(const ipv6_address &a)
{
    return a.to_string();
}
inline std::string to_string(const mac_address &a)
{
    return a.to_string();
}

// ---- Value types -------------------------------------------------------------

// A text field of QX_asciistring_TYPE. std::string stands for
// QX_string_TYPE (UTF-8), enum_string for QX_enum_TYPE.
struct ascii_string : std::string {
    ascii_string() = default;
    explicit ascii_string(std::string s) : std::string(std::move(s)) {}
};

// A text field of QX_enum_TYPE: one of the field's allowed texts.
struct enum_string : std::string {
    enum_string() = default;
    explicit enum_string(std::string s) : std::string(std::move(s)) {}
};

namespace detail
{

using getter_fn = qx_error (*)(void *, const char *, unsigned int, const char *, char *, uint32_t);
using setter_fn = qx_error (*)(void *, const char *, unsigned int, const char *, const char *);

// Texts are read into a buffer of the largest value, so the library never
// answers QX_TOO_LONG for the buffer's sake; the text ends at its first
// NUL (the zero fill), or at 4096 bytes.
template <class S>
qx_error get_text(getter_fn fn, void *h, const char *t, unsigned int i, const char *f, S &out)
{
    std::string buf(TOLK_VALUE_SIZE, '\0');
    qx_error e = fn(h, t, i, f, buf.data(), TOLK_VALUE_SIZE);
    if (e == QX_OK) {
        const void *nul = std::memchr(buf.data(), 0, buf.size());
        if (nul != nullptr)
            buf.resize(static_cast<std::size_t>(static_cast<const char *>(nul) - buf.data()));
        out = S(std::move(buf));
    }
    return e;
}

// The C setters take a text up to its terminator; a std::string with a NUL
// inside would be sent cut short, so it is refused instead.
inline qx_error set_text(setter_fn fn, void *h, const char *t, unsigned int i, const char *f,
                         const std::string &v)
{
    if (v.find('\0') != std::string::npos)
        return QX_INVALID_INPUT;
    return fn(h, t, i, f, v.c_str());
}

template <class T> struct value_traits {
    static constexpr bool known = false;
};

#define QX_HPP_FIXED_TRAITS(T, TYPE, GET, SET)                                                               \
    template <> struct value_traits<T> {                                                                     \
        static constexpr bool known = true;                                                                  \
        static constexpr qx_types type = TYPE;                                                               \
        static qx_error get(void *h, const char *t, unsigned int i, const char *f, T &out)                   \
        {                                                                                                    \
            return GET(h, t, i, f, &out);                                                                    \
        }                                                                                                    \
        static qx_error set(void *h, const char *t, unsigned int i, const char *f, const T &v)               \
        {                                                                                                    \
            return SET(h, t, i, f, v);                                                                       \
        }                                                                                                    \
    }

QX_HPP_FIXED_TRAITS(bool, QX_bool_TYPE, qx_get_bool, qx_set_bool);
QX_HPP_FIXED_TRAITS(std::uint32_t, QX_uint32_TYPE, qx_get_uint, qx_set_uint);
QX_HPP_FIXED_TRAITS(std::int32_t, QX_uint32_TYPE, qx_get_int, qx_set_int);
QX_HPP_FIXED_TRAITS(std::int64_t, QX_uint64_TYPE, qx_get_int64, qx_set_int64);
QX_HPP_FIXED_TRAITS(float, QX_float_TYPE, qx_get_float, qx_set_float);
#undef QX_HPP_FIXED_TRAITS

// The C API has no unsigned 64-bit calls: the value travels through the
// signed ones, whose wire type is the same.
template <> struct value_traits<std::uint64_t> {
    static constexpr bool known = true;
    static constexpr qx_types type = QX_uint64_TYPE;
    static qx_error get(void *h, const char *t, unsigned int i, const char *f, std::uint64_t &out)
    {
        std::int64_t v = 0;
        qx_error e = qx_get_int64(h, t, i, f, &v);
        if (e == QX_OK)
            out = static_cast<std::uint64_t>(v);
        return e;
    }
    static qx_error set(void *h, const char *t, unsigned int i, const char *f, const std::uint64_t &v)
    {
        return qx_set_int64(h, t, i, f, static_cast<std::int64_t>(v));
    }
};

#define QX_HPP_ADDRESS_TRAITS(T, TYPE, GET, SET)                                                             \
    template <> struct value_traits<T> {                                                                     \
        static constexpr bool known = true;                                                                  \
        static constexpr qx_types type = TYPE;                                                               \
        static qx_error get(void *h, const char *t, unsigned int i, const char *f, T &out)                   \
        {                                                                                                    \
            return GET(h, t, i, f, &out);                                                                    \
        }                                                                                                    \
        static qx_error set(void *h, const char *t, unsigned int i, const char *f, const T &v)               \
        {                                                                                                    \
            return SET(h, t, i, f, &v);                                                                      \
        }                                                                                                    \
    }

QX_HPP_ADDRESS_TRAITS(qx::ipv4_address, QX_ipv4_TYPE, qx_get_ipv4, qx_set_ipv4);
QX_HPP_ADDRESS_TRAITS(qx::ipv6_address, QX_ipv6_TYPE, qx_get_ipv6, qx_set_ipv6);
QX_HPP_ADDRESS_TRAITS(qx::mac_address, QX_mac_TYPE, qx_get_mac, qx_set_mac);
#undef QX_HPP_ADDRESS_TRAITS

#define QX_HPP_TEXT_TRAITS(T, TYPE, GET, SET)                                                                \
    template <> struct value_traits<T> {                                                                     \
        static constexpr bool known = true;                                                                  \
        static constexpr qx_types type = TYPE;                                                               \
        static qx_error get(void *h, const char *t, unsigned int i, const char *f, T &out)                   \
        {                                                                                                    \
            return get_text(GET, h, t, i, f, out);                                                           \
        }                                                                                                    \
        static qx_error set(void *h, const char *t, unsigned int i, const char *f, const T &v)               \
        {                                                                                                    \
            return set_text(SET, h, t, i, f, v);                                                             \
        }                                                                                                    \
    }

QX_HPP_TEXT_TRAITS(std::string, QX_string_TYPE, qx_get_string, qx_set_string);
QX_HPP_TEXT_TRAITS(qx::ascii_string, QX_asciistring_TYPE, qx_get_ascii, qx_set_ascii);
QX_HPP_TEXT_TRAITS(qx::enum_string, QX_enum_TYPE, qx_get_enum, qx_set_enum);
#undef QX_HPP_TEXT_TRAITS

} // namespace detail

// The C++ types that get<T> and set accept, one per value type (signed and
// unsigned integers share theirs): bool, std::uint32_t, std::int32_t,
// std::uint64_t, std::int64_t, float, std::string, ascii_string,
// enum_string, ipv4_address, ipv6_address, mac_address.
template <class T>
concept field_value = detail::value_traits<T>::known;

// The qx_types code that a field_value travels as.
template <field_value T> inline constexpr qx_types wire_type = detail::value_traits<T>::type;

// ---- Field information -------------------------------------------------------

// What the daemon says about one field.
struct field_info {
    // The field's name: as the daemon sent it when asked by number; as asked
    // (cut to the 63 bytes that were sent) when asked by name.
    std::string name;
    // Its value type: a qx_types code, as received.
    int type = 0;
    // Its maximum length in bytes (for an enum field: the size of extra).
    std::uint32_t max_length = 0;
    // Enum fields only: the allowed texts, each followed by a NUL byte.
    std::string extra;

    // The allowed texts of an enum field, in the daemon's order; empty for
    // other types.
    std::vector<std::string> enum_values() const
    {
        std::vector<std::string> v;
        std::size_t start = 0;
        while (start < extra.size()) {
            std::size_t end = extra.find('\0', start);
            if (end == std::string::npos)
                end = extra.size();
            v.emplace_back(extra, start, end - start);
            start = end + 1;
        }
        return v;
    }
};

// What a reconnecting client did when it opened a new handle.
struct reconnect_report {
    // How many handles the client has opened so far, this one included.
    std::uint64_t connection = 0;
    // Whether the notification callable was installed on the new handle.
    bool notify_installed = false;
    // Tables subscribed again.
    std::vector<std::string> resubscribed;
    // Tables the daemon refused to subscribe again, with its answer; they
    // are no longer subscribed.
    std::vector<std::pair<std::string, qx_error>> dropped;
    // Tables whose lock was lost with an earlier handle since the last
    // report (their guards say lost()); locks are never taken again.
    std::vector<std::string> locks_lost;
};

// ---- Internals -----------------------------------------------------------------

namespace detail
{

using notify_fn = std::function<void(std::string_view, unsigned int, std::string_view)>;
using lost_fn = std::function<void()>;
using report_fn = std::function<void(const reconnect_report &)>;

inline constexpr std::size_t name_max = TOLK_NAME_SIZE - 1;

// A name as the daemon sees it: requests carry at most 63 bytes of it.
inline std::string wire_name(const char *s)
{
    std::string n(s);
    if (n.size() > name_max)
        n.resize(name_max);
    return n;
}

// Where a client keeps its connection-lost callable, shared with the error
// hooks of all its handles.
struct lost_slot {
    std::mutex m;
    std::shared_ptr<const lost_fn> fn;

    void fire()
    {
        std::shared_ptr<const lost_fn> f;
        {
            std::lock_guard<std::mutex> g(m);
            f = fn;
        }
        if (f && *f)
            (*f)();
    }
};

struct connection;
class lock_access;

// What one user pointer handed to the library stands for.
struct hook {
    std::uint64_t owner = 0;
    std::shared_ptr<const notify_fn> notify; // notification hooks
    std::weak_ptr<connection> conn;          // error hooks: the handle to mark lost
    std::shared_ptr<lost_slot> lost;         // error hooks
};

struct running_frame {
    std::uint64_t owner;
    running_frame *prev;
};
inline thread_local running_frame *running_top = nullptr;

// The library may call a callback after qx_destroy has returned, and with
// a user pointer that names nothing any more. So the user pointer is not an
// address but a number, looked up here under a mutex: a late call finds
// nothing, and a call in progress holds its own reference to the callable.
// The registry itself is never destroyed, since detached library threads
// may still look something up while the process exits.
class hook_registry
{
  public:
    std::uint64_t new_owner() { return ++owners_; }

    std::uintptr_t add(std::shared_ptr<hook> h)
    {
        std::lock_guard<std::mutex> g(m_);
        std::uintptr_t id;
        do
            id = next_++;
        while (id == 0 || map_.count(id) != 0);
        map_.emplace(id, std::move(h));
        return id;
    }

    void erase(const std::vector<std::uintptr_t> &ids)
    {
        std::vector<std::shared_ptr<hook>> gone;
        {
            std::lock_guard<std::mutex> g(m_);
            for (std::uintptr_t id : ids) {
                auto it = map_.find(id);
                if (it != map_.end()) {
                    gone.push_back(std::move(it->second));
                    map_.erase(it);
                }
            }
        }
    }

    // Drops every hook of owner, then waits until none of them runs, except
    // those the calling thread itself is inside.
    void retire_owner(std::uint64_t owner)
    {
        std::vector<std::shared_ptr<hook>> gone;
        {
            std::unique_lock<std::mutex> g(m_);
            for (auto it = map_.begin(); it != map_.end();) {
                if (it->second->owner == owner) {
                    gone.push_back(std::move(it->second));
                    it = map_.erase(it);
                } else {
                    ++it;
                }
            }
            unsigned mine = 0;
            for (running_frame *f = running_top; f != nullptr; f = f->prev)
                mine += f->owner == owner;
            cv_.wait(g, [&] {
                auto it = running_.find(owner);
                return it == running_.end() || it->second <= mine;
            });
        }
    }

    // Runs fn(hook) if id still names one.
    template <class F> void run(std::uintptr_t id, F &&fn)
    {
        std::shared_ptr<hook> h;
        std::uint64_t owner;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = map_.find(id);
            if (it == map_.end())
                return;
            h = it->second;
            owner = h->owner;
            ++running_[owner];
        }
        running_frame frame{owner, running_top};
        running_top = &frame;
        fn(*h);
        running_top = frame.prev;
        // Released while still counted, so that whatever it frees is gone
        // before the owner's retire_owner returns.
        h.reset();
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = running_.find(owner);
            if (--it->second == 0)
                running_.erase(it);
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<hook>> map_;
    std::map<std::uint64_t, unsigned> running_;
    std::uintptr_t next_ = 1;
    std::atomic<std::uintptr_t> owners_{0}; // pointer-sized: lock-free without libatomic on every target
};

inline hook_registry &hooks()
{
    static hook_registry *registry = new hook_registry;
    return *registry;
}

inline void *hook_up(std::uintptr_t id)
{
    return reinterpret_cast<void *>(id);
}

inline void notify_trampoline(const char *table, int index, const char *field, void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [&](hook &h) {
        if (h.notify && *h.notify)
            (*h.notify)(table ? table : "", static_cast<unsigned int>(index), field ? field : "");
    });
}

// One C handle and what hangs on it. Callers count themselves in while they
// use the handle; once retired it takes no new callers, and whoever leaves
// last destroys it, so qx_destroy never overlaps a call on it.
struct connection {
    connection(void *handle, std::uint64_t n) : h(handle), number(n) {}
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection()
    {
        if (h != nullptr)
            qx_destroy(h);
        hooks().erase(hook_ids);
    }

    // Written only under m, once users is 0 for good.
    void *h;
    const std::uint64_t number;

    std::mutex m;
    unsigned users = 0;
    bool lost = false;    // the daemon went away: the handle answers QX_SHUTDOWN
    bool retired = false; // replaced or closed
    std::multiset<std::string> locks;
    std::vector<std::uintptr_t> hook_ids;

    // Counts the caller in; false once retired, or lost when live_only.
    bool enter(bool live_only = false)
    {
        std::lock_guard<std::mutex> g(m);
        if (retired || (live_only && lost))
            return false;
        ++users;
        return true;
    }

    void leave()
    {
        void *doomed = nullptr;
        std::vector<std::uintptr_t> ids;
        {
            std::lock_guard<std::mutex> g(m);
            if (--users == 0 && retired) {
                doomed = std::exchange(h, nullptr);
                ids.swap(hook_ids);
            }
        }
        destroy(doomed, ids);
    }

    // Takes no new callers; returns the tables still locked through it.
    std::vector<std::string> retire()
    {
        void *doomed = nullptr;
        std::vector<std::uintptr_t> ids;
        std::vector<std::string> held;
        {
            std::lock_guard<std::mutex> g(m);
            retired = true;
            held.assign(locks.begin(), locks.end());
            if (users == 0) {
                doomed = std::exchange(h, nullptr);
                ids.swap(hook_ids);
            }
        }
        destroy(doomed, ids);
        return held;
    }

    void mark_lost()
    {
        std::lock_guard<std::mutex> g(m);
        lost = true;
    }

    bool gone()
    {
        std::lock_guard<std::mutex> g(m);
        return lost || retired;
    }

    void add_hook(std::uintptr_t id)
    {
        std::lock_guard<std::mutex> g(m);
        hook_ids.push_back(id);
    }

    void add_lock(const std::string &table)
    {
        std::lock_guard<std::mutex> g(m);
        locks.insert(table);
    }

    void remove_lock(const std::string &table)
    {
        std::lock_guard<std::mutex> g(m);
        auto it = locks.find(table);
        if (it != locks.end())
            locks.erase(it);
    }

  private:
    static void destroy(void *doomed, std::vector<std::uintptr_t> &ids)
    {
        if (doomed != nullptr)
            qx_destroy(doomed);
        // After qx_destroy: a notification still queued may yet be delivered.
        if (!ids.empty())
            hooks().erase(ids);
    }
};

inline void lost_trampoline(void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [](hook &h) {
        if (auto c = h.conn.lock())
            c->mark_lost();
        if (h.lost)
            h.lost->fire();
    });
}

} // namespace detail

// A table lock taken through a client. Releases the lock when it goes out
// of scope, unless the handle that took it has been lost or replaced since:
// then the lock died with that connection, the guard says lost(), and
// nothing is sent. Move-only; an empty guard holds nothing.
class [[nodiscard]] table_lock
{
  public:
    // An empty guard; moving takes the lock along, moving onto a guard
    // releases the lock it held first; destroying it releases its lock.
    table_lock() noexcept = default;
    table_lock(table_lock &&o) noexcept : conn_(std::move(o.conn_)), table_(std::move(o.table_)) {}
    table_lock &operator=(table_lock &&o) noexcept
    {
        if (this != &o) {
            (void)unlock();
            conn_ = std::move(o.conn_);
            table_ = std::move(o.table_);
        }
        return *this;
    }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;
    ~table_lock() { (void)unlock(); }

    // Sends the unlock now and empties the guard. QX_SHUTDOWN, with nothing
    // sent, when the lock was lost; QX_INVALID_INPUT for an empty guard;
    // otherwise qx_unlock_table's result.
    result<void> unlock()
    {
        if (!conn_)
            return failure{QX_INVALID_INPUT};
        std::shared_ptr<detail::connection> c = std::move(conn_);
        qx_error e = QX_SHUTDOWN;
        if (c->enter(true)) {
            e = qx_unlock_table(c->h, table_.c_str());
            if (e == QX_SHUTDOWN)
                c->mark_lost();
            c->leave();
        }
        c->remove_lock(table_);
        if (e != QX_OK)
            return failure{e};
        return {};
    }

    // True while the guard holds a lock on a live handle.
    bool held() const { return conn_ && !conn_->gone(); }
    // True when the guard's lock went with a lost or replaced handle.
    bool lost() const { return conn_ && conn_->gone(); }
    // The table, as sent (at most 63 bytes).
    const std::string &table() const noexcept { return table_; }

  private:
    friend class detail::lock_access;
    table_lock(std::shared_ptr<detail::connection> c, std::string table)
        : conn_(std::move(c)), table_(std::move(table))
    {
    }

    std::shared_ptr<detail::connection> conn_;
    std::string table_;
};

namespace detail
{

// Builds guards for the clients without making their constructor public.
class lock_access
{
  public:
    static table_lock make(std::shared_ptr<connection> c, std::string table)
    {
        return table_lock(std::move(c), std::move(table));
    }
};

// The state of one client object: its current handle, what must be put back
// on a new one, and the callables it has handed to the library.
//
// Lock order: sub_m_ before m_ before a connection's mutex. sub_m_ is held
// across a reconnect and across each subscription change, so that the set of
// subscribed tables and the handle it was last applied to always agree.
class core
{
  public:
    core(const char *path, bool reconnects)
        : path_(path ? path : ""), has_path_(path != nullptr), reconnects_(reconnects),
          owner_(hooks().new_owner()), lost_(std::make_shared<lost_slot>())
    {
    }
    core(const core &) = delete;
    core &operator=(const core &) = delete;
    ~core() { close(); }

    // Opens a new handle in place of the current one.
    qx_error reconnect(reconnect_report *out)
    {
        reconnect_report rep;
        qx_error e;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            {
                std::lock_guard<std::mutex> g(m_);
                if (closed_)
                    return QX_INVALID_INPUT;
            }
            e = reopen(rep);
        }
        if (e == QX_OK) {
            fire_report(rep);
            if (out != nullptr)
                *out = std::move(rep);
        }
        return e;
    }

    // Retires the handle and waits until no callable of this client runs
    // (except on the calling thread).
    void close()
    {
        std::shared_ptr<connection> old;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            std::lock_guard<std::mutex> g(m_);
            closed_ = true;
            old = std::move(cur_);
        }
        if (old)
            old->retire();
        hooks().retire_owner(owner_);
    }

    // Runs fn(handle) as one call on the current handle.
    template <class F> qx_error call(F &&fn)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        e = fn(c->h);
        // A handle that answered QX_SHUTDOWN never serves again.
        if (e == QX_SHUTDOWN)
            c->mark_lost();
        c->leave();
        return e;
    }

    qx_error subscribe(const char *table, bool on)
    {
        for (int attempt = 0;; ++attempt) {
            std::shared_ptr<connection> c;
            qx_error e = acquire(c);
            if (e != QX_OK)
                return e;
            std::unique_lock<std::mutex> s(sub_m_);
            bool current;
            {
                std::lock_guard<std::mutex> g(m_);
                current = cur_ == c;
            }
            // Replaced while we waited for sub_m_: take the new handle.
            if (!current && attempt < 2) {
                s.unlock();
                c->leave();
                continue;
            }
            e = qx_subscribe(c->h, table, on);
            if (e == QX_SHUTDOWN) {
                c->mark_lost();
            } else if (e == QX_OK && current) {
                std::lock_guard<std::mutex> g(m_);
                if (on)
                    tables_.insert(wire_name(table));
                else
                    tables_.erase(wire_name(table));
            }
            s.unlock();
            c->leave();
            return e;
        }
    }

    qx_error lock(const char *table, std::shared_ptr<connection> &out)
    {
        std::shared_ptr<connection> c;
        qx_error e = acquire(c);
        if (e != QX_OK)
            return e;
        e = qx_lock_table(c->h, table);
        if (e == QX_OK)
            c->add_lock(wire_name(table));
        else if (e == QX_SHUTDOWN)
            c->mark_lost();
        c->leave();
        if (e == QX_OK)
            out = std::move(c);
        return e;
    }

    qx_error set_notify(std::shared_ptr<const notify_fn> fn)
    {
        std::lock_guard<std::mutex> s(sub_m_);
        std::shared_ptr<connection> c;
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_)
                return QX_INVALID_INPUT;
            notify_ = fn;
            c = cur_;
        }
        if (!c || !c->enter())
            return reconnects_ ? QX_OK : QX_INVALID_INPUT;
        qx_error e;
        if (fn) {
            // A fresh entry for every callable: notifications taken before the
            // change still reach the old one, which stays registered for the
            // life of the handle.
            std::uintptr_t id = add_notify_hook(*c, fn);
            e = qx_subscribe_cb(c->h, notify_trampoline, hook_up(id));
        } else {
            e = qx_subscribe_cb(c->h, nullptr, nullptr);
        }
        c->leave();
        return e;
    }

    void set_lost(std::shared_ptr<const lost_fn> fn)
    {
        std::lock_guard<std::mutex> g(lost_->m);
        lost_->fn = std::move(fn);
    }

    void set_report(std::shared_ptr<const report_fn> fn)
    {
        std::lock_guard<std::mutex> g(m_);
        report_ = std::move(fn);
    }

    bool connected()
    {
        std::shared_ptr<connection> c;
        {
            std::lock_guard<std::mutex> g(m_);
            c = cur_;
        }
        return c && !c->gone();
    }

    void *native_handle()
    {
        std::lock_guard<std::mutex> g(m_);
        return cur_ ? cur_->h : nullptr;
    }

    std::set<std::string> subscribed()
    {
        std::lock_guard<std::mutex> g(m_);
        return tables_;
    }

  private:
    // Enters the current handle; a reconnecting client first opens a new one
    // when it has none or it is lost.
    qx_error acquire(std::shared_ptr<connection> &out)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> g(m_);
            if (closed_)
                return QX_INVALID_INPUT;
            if (cur_ && (!reconnects_ || !cur_->gone()) && cur_->enter()) {
                out = cur_;
                return QX_OK;
            }
            if (!reconnects_)
                return QX_INVALID_INPUT;
            seen = attempts_;
        }
        reconnect_report rep;
        {
            std::lock_guard<std::mutex> s(sub_m_);
            {
                std::lock_guard<std::mutex> g(m_);
                if (closed_)
                    return QX_INVALID_INPUT;
                // Another thread tried while this one waited: share its
                // outcome rather than connecting again.
                if (attempts_ != seen) {
                    if (cur_ && cur_->enter(true)) {
                        out = cur_;
                        return QX_OK;
                    }
                    return QX_SHUTDOWN;
                }
            }
            qx_error e = reopen(rep);
            if (e != QX_OK)
                return e;
        }
        fire_report(rep);
        std::lock_guard<std::mutex> g(m_);
        if (cur_ && cur_->enter(true)) {
            out = cur_;
            return QX_OK;
        }
        return QX_SHUTDOWN;
    }

    std::uintptr_t add_notify_hook(connection &c, std::shared_ptr<const notify_fn> fn)
    {
        auto h = std::make_shared<hook>();
        h->owner = owner_;
        h->notify = std::move(fn);
        std::uintptr_t id = hooks().add(std::move(h));
        c.add_hook(id);
        return id;
    }

    // Retires the current handle and opens, sets up and publishes a new one.
    // Runs under sub_m_. The attempt counts once it is over, so that a caller
    // arriving meanwhile takes its outcome instead of trying again.
    qx_error reopen(reconnect_report &rep)
    {
        qx_error e = open_new(rep);
        std::lock_guard<std::mutex> g(m_);
        ++attempts_;
        return e;
    }

    qx_error open_new(reconnect_report &rep)
    {
        std::shared_ptr<connection> old;
        std::set<std::string> tables;
        std::shared_ptr<const notify_fn> notify;
        {
            std::lock_guard<std::mutex> g(m_);
            old = std::move(cur_);
            tables = tables_;
            notify = notify_;
        }
        if (old) {
            std::vector<std::string> held = old->retire();
            std::lock_guard<std::mutex> g(m_);
            lost_locks_.insert(lost_locks_.end(), held.begin(), held.end());
        }

        void *h = qx_init_ex(has_path_ ? path_.c_str() : nullptr);
        if (h == nullptr)
            return QX_SHUTDOWN;
        auto c = std::make_shared<connection>(h, ++connections_);

        auto eh = std::make_shared<hook>();
        eh->owner = owner_;
        eh->conn = c;
        eh->lost = lost_;
        std::uintptr_t eid = hooks().add(std::move(eh));
        c->add_hook(eid);
        qx_error e = qx_error_cb(h, lost_trampoline, hook_up(eid));

        if (e == QX_OK && notify) {
            std::uintptr_t nid = add_notify_hook(*c, notify);
            e = qx_subscribe_cb(h, notify_trampoline, hook_up(nid));
            rep.notify_installed = e == QX_OK;
        }
        std::vector<std::string> dropped;
        for (auto it = tables.begin(); e == QX_OK && it != tables.end(); ++it) {
            qx_error se = qx_subscribe(h, it->c_str(), true);
            if (se == QX_OK) {
                rep.resubscribed.push_back(*it);
            } else if (se == QX_SHUTDOWN) {
                e = se;
            } else {
                rep.dropped.emplace_back(*it, se);
                dropped.push_back(*it);
            }
        }
        if (e != QX_OK) {
            // The set of tables stays as it was, for the next attempt.
            c->retire();
            return e;
        }

        std::lock_guard<std::mutex> g(m_);
        for (const std::string &t : dropped)
            tables_.erase(t);
        rep.connection = c->number;
        rep.locks_lost = std::move(lost_locks_);
        lost_locks_.clear();
        cur_ = std::move(c);
        return QX_OK;
    }

    void fire_report(const reconnect_report &rep)
    {
        std::shared_ptr<const report_fn> f;
        {
            std::lock_guard<std::mutex> g(m_);
            f = report_;
        }
        if (f && *f)
            (*f)(rep);
    }

    const std::string path_;
    const bool has_path_;
    const bool reconnects_;
    const std::uint64_t owner_;
    const std::shared_ptr<lost_slot> lost_;

    std::mutex sub_m_;
    std::uint64_t connections_ = 0; // under sub_m_

    std::mutex m_;
    bool closed_ = false;
    std::shared_ptr<connection> cur_;
    std::uint64_t attempts_ = 0; // reconnect attempts finished
    std::set<std::string> tables_;
    std::shared_ptr<const notify_fn> notify_;
    std::shared_ptr<const report_fn> report_;
    std::vector<std::string> lost_locks_;
};

// Wraps any callable in a copyable std::function, so that move-only
// callables can be registered too.
template <class Fn, class F> std::shared_ptr<const Fn> erase_callable(F &&f)
{
    if constexpr (std::is_constructible_v<bool, std::decay_t<F> &>) {
        if (!static_cast<bool>(f))
            return nullptr;
    }
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    return std::make_shared<const Fn>(
        [held](auto &&...args) { (*held)(std::forward<decltype(args)>(args)...); });
}

// The calls common to both clients.
class client_base
{
  public:
    // Reads one field. T picks the C getter and the expected value type (see
    // field_value). Texts come back without the zero fill. Errors: the C
    // getter's (QX_WRONG_TYPE when the field holds another type,
    // QX_NOSUCH_ITEM, ...), QX_INVALID_INPUT for a null name or a closed
    // client, QX_SHUTDOWN when the daemon is gone.
    template <field_value T> result<T> get(zstring table, unsigned int index, zstring field)
    {
        if (table.null() || field.null())
            return failure{QX_INVALID_INPUT};
        T out{};
        qx_error e =
            call([&](void *h) { return value_traits<T>::get(h, table.c_str(), index, field.c_str(), out); });
        if (e != QX_OK)
            return failure{e};
        return out;
    }

    // Writes one field with the C setter of value's type: std::string, a C
    // string or a std::string_view set a QX_string_TYPE text; ascii_string
    // and enum_string the other texts. A text with a NUL inside is refused
    // with QX_INVALID_INPUT, nothing sent. Other errors as the C setter's.
    template <field_value T>
    result<void> set(zstring table, unsigned int index, zstring field, const T &value)
    {
        return set_value(table, index, field, value);
    }
    result<void> set(zstring table, unsigned int index, zstring field, const char *text)
    {
        if (text == nullptr)
            return failure{QX_INVALID_INPUT};
        return set_value(table, index, field, std::string(text));
    }
    result<void> set(zstring table, unsigned int index, zstring field, std::string_view text)
    {
        return set_value(table, index, field, std::string(text));
    }

    // Describes a field named by name (qx_get_fieldinfo); a null field asks
    // for field number 0. Errors as the C call's.
    result<field_info> info(zstring table, unsigned int index, zstring field)
    {
        if (table.null())
            return failure{QX_INVALID_INPUT};
        field_info fi;
        std::string extra(TOLK_VALUE_SIZE + 1, '\0');
        qx_error e = call([&](void *h) {
            return qx_get_fieldinfo(h, table.c_str(), index, field.c_str(), &fi.type, &fi.max_length,
                                    extra.data(), static_cast<std::uint32_t>(extra.size()));
        });
        if (e != QX_OK)
            return failure{e};
        if (!field.null())
            fi.name = wire_name(field.c_str());
        take_extra(fi, extra);
        return fi;
    }

    // Describes a field named by its number (qx_get_fieldinfo_byindex; the
    // low 8 bits travel), with its name. Errors as the C call's.
    result<field_info> info_by_index(zstring table, unsigned int index, int field_number)
    {
        if (table.null())
            return failure{QX_INVALID_INPUT};
        field_info fi;
        char name[TOLK_NAME_SIZE] = {};
        std::string extra(TOLK_VALUE_SIZE + 1, '\0');
        qx_error e = call([&](void *h) {
            return qx_get_fieldinfo_byindex(h, table.c_str(), index, field_number, &fi.type, &fi.max_length,
                                            name, sizeof name, extra.data(),
                                            static_cast<std::uint32_t>(extra.size()));
        });
        if (e != QX_OK)
            return failure{e};
        fi.name = name;
        take_extra(fi, extra);
        return fi;
    }

    // Turns the notifications of a table on (qx_subscribe). A reconnecting
    // client subscribes it again on every new handle.
    result<void> subscribe(zstring table) { return change_subscription(table, true); }
    // Turns them off; returns once notifications received before the
    // daemon's answer have been taken for delivery.
    result<void> unsubscribe(zstring table) { return change_subscription(table, false); }

    // Locks a table (qx_lock_table) and returns the guard that unlocks it.
    result<table_lock> lock(zstring table)
    {
        if (table.null() || !core_)
            return failure{QX_INVALID_INPUT};
        std::shared_ptr<connection> c;
        qx_error e = core_->lock(table.c_str(), c);
        if (e != QX_OK)
            return failure{e};
        return lock_access::make(std::move(c), wire_name(table.c_str()));
    }

    // Sets the notification callable, invoked as fn(table, index, field) for
    // every notification of a subscribed table; the views are valid during
    // the call only. Any callable, move-only ones too; an empty one (or
    // nullptr) stops delivery. Returns once it is in force
    // (qx_subscribe_cb). It runs on up to three threads at once. The client
    // keeps it alive for as long as the library may call it.
    template <class F>
    requires std::invocable<F &, std::string_view, unsigned int, std::string_view> result<void>
    on_notify(F &&fn)
    {
        return notify_status(erase_callable<notify_fn>(std::forward<F>(fn)));
    }
    result<void> on_notify(std::nullptr_t) { return notify_status(nullptr); }

    // Sets the callable told, on the library's background thread, that the
    // daemon was lost (the C error callback, once per handle). nullptr: none.
    template <class F>
    requires std::invocable<F &>
    void on_lost(F &&fn)
    {
        if (core_)
            core_->set_lost(erase_callable<lost_fn>(std::forward<F>(fn)));
    }
    void on_lost(std::nullptr_t)
    {
        if (core_)
            core_->set_lost(nullptr);
    }

    // Whether the client has a handle that has not been lost.
    bool connected() const { return core_ && core_->connected(); }

    // The tables subscribed through this client (names as sent).
    std::set<std::string> subscriptions() const
    {
        return core_ ? core_->subscribed() : std::set<std::string>{};
    }

    // Closes the handle (qx_destroy once no call is inside it) and returns
    // once none of the client's callables runs any more, unless called from
    // inside one of them. Later calls return QX_INVALID_INPUT.
    void close() { core_.reset(); }

  protected:
    client_base() noexcept = default;
    explicit client_base(std::unique_ptr<core> c) noexcept : core_(std::move(c)) {}
    client_base(client_base &&) noexcept = default;
    client_base &operator=(client_base &&) noexcept = default;
    ~client_base() = default;

    static result<void> status(qx_error e)
    {
        if (e != QX_OK)
            return failure{e};
        return {};
    }

    template <class F> qx_error call(F &&fn)
    {
        return core_ ? core_->call(std::forward<F>(fn)) : QX_INVALID_INPUT;
    }

    std::unique_ptr<core> core_;

  private:
    template <field_value T>
    result<void> set_value(const zstring &table, unsigned int index, const zstring &field, const T &value)
    {
        if (table.null() || field.null())
            return failure{QX_INVALID_INPUT};
        return status(call(
            [&](void *h) { return value_traits<T>::set(h, table.c_str(), index, field.c_str(), value); }));
    }

    result<void> change_subscription(const zstring &table, bool on)
    {
        if (table.null() || !core_)
            return failure{QX_INVALID_INPUT};
        return status(core_->subscribe(table.c_str(), on));
    }

    result<void> notify_status(std::shared_ptr<const notify_fn> fn)
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        return status(core_->set_notify(std::move(fn)));
    }

    // The library copies the extra bytes only when the maximum length is
    // below the buffer's size, and the daemon sends them for enum fields
    // only; for every other type they would be zero fill.
    static void take_extra(field_info &fi, const std::string &buf)
    {
        if (fi.type == QX_enum_TYPE && fi.max_length < buf.size())
            fi.extra.assign(buf.data(), std::min<std::size_t>(fi.max_length, TOLK_VALUE_SIZE));
    }
};

} // namespace detail

// ---- Clients -------------------------------------------------------------------

// One handle on the daemon: qx_init_ex when opened, qx_destroy when closed,
// moved from or destroyed. When the daemon goes away the handle stays dead
// (every request answers QX_SHUTDOWN); see reconnecting_client. Move-only;
// an empty client answers every call with QX_INVALID_INPUT.
class client : public detail::client_base
{
  public:
    // An empty client; moving hands the handle over; destroying the client
    // (or assigning onto it) closes its handle, as close() does.
    client() noexcept = default;
    client(client &&) noexcept = default;
    client &operator=(client &&) noexcept = default;
    ~client() = default;

    // Connects to the daemon's socket at path (null: "/tmp/qx/sock").
    // QX_SHUTDOWN when qx_init_ex fails (no daemon there, or no resources).
    static result<client> open(const char *path = nullptr)
    {
        auto c = std::make_unique<detail::core>(path, false);
        qx_error e = c->reconnect(nullptr);
        if (e != QX_OK)
            return failure{e};
        return client(std::move(c));
    }
    static result<client> open(const std::string &path) { return open(path.c_str()); }

    // The C handle, for calls this layer does not wrap; null when empty.
    // It must not be destroyed, nor used after the client is closed.
    void *native_handle() const { return core_ ? core_->native_handle() : nullptr; }

  private:
    explicit client(std::unique_ptr<detail::core> c) noexcept : client_base(std::move(c)) {}
};

// A client that survives restarts of the daemon. After the handle is lost
// (the error callback, or a call that answered QX_SHUTDOWN), the next call
// or reconnect() opens a new handle on the same path, installs the same
// notification callable, subscribes the same tables again and reports what
// it did. While no daemon is there, calls fail at once with QX_SHUTDOWN
// (each attempt is one qx_init_ex, whose failed connect the library reports
// on standard error). A call that failed is never repeated on the new
// handle, and table locks are never taken again: their guards say lost().
// The old handle is destroyed once no thread is inside a call on it.
// Move-only; an empty client answers every call with QX_INVALID_INPUT.
class reconnecting_client : public detail::client_base
{
  public:
    // Connects on the first call (or reconnect()), to the socket at path
    // (null: "/tmp/qx/sock").
    explicit reconnecting_client(const char *path = nullptr)
        : client_base(std::make_unique<detail::core>(path, true))
    {
    }
    explicit reconnecting_client(const std::string &path) : reconnecting_client(path.c_str()) {}
    // Moving hands the client over; destroying it closes it, as close() does.
    reconnecting_client(reconnecting_client &&) noexcept = default;
    reconnecting_client &operator=(reconnecting_client &&) noexcept = default;
    ~reconnecting_client() = default;

    // Opens a new handle now, in place of the current one whether it is lost
    // or not (locks held through it are lost). The report says what was put
    // back. QX_SHUTDOWN when no daemon answers; a refused re-subscription
    // only shows in the report, QX_SHUTDOWN during it fails the whole.
    result<reconnect_report> reconnect()
    {
        if (!core_)
            return failure{QX_INVALID_INPUT};
        reconnect_report rep;
        qx_error e = core_->reconnect(&rep);
        if (e != QX_OK)
            return failure{e};
        return rep;
    }

    // Sets the callable given each report, on the thread that reconnected,
    // before its own call goes on (also for the first connection).
    template <class F>
    requires std::invocable<F &, const reconnect_report &>
    void on_reconnect(F &&fn)
    {
        if (core_)
            core_->set_report(detail::erase_callable<detail::report_fn>(std::forward<F>(fn)));
    }
};

} // namespace qx

#endif
