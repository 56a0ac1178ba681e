// SPDX-License-Identifier: MIT
#include "values.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "valuetext.h"

namespace qxctl
{

namespace
{

using Bytes = std::vector<std::uint8_t>;

// The value's bytes as they travel, which the shared text forms take.
Bytes image(const qx::any_value &v)
{
    return std::visit(
        [](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_base_of_v<std::string, T>) {
                return Bytes(x.begin(), x.end());
            } else {
                static_assert(std::is_trivially_copyable_v<T>);
                Bytes b(sizeof x);
                std::memcpy(b.data(), &x, sizeof x);
                return b;
            }
        },
        v);
}

// Fills v, which holds the value's type, from the value's bytes; false
// when a fixed-size type gets another number of bytes.
bool from_image(const Bytes &b, qx::any_value &v)
{
    return std::visit(
        [&](auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_base_of_v<std::string, T>) {
                x.assign(b.begin(), b.end());
            } else {
                if (b.size() != sizeof x)
                    return false;
                std::memcpy(&x, b.data(), sizeof x);
            }
            return true;
        },
        v);
}

// Readers that hold every JSON number as a double (JavaScript, jq) keep
// integers exact only below 2^53; from there on a number travels as its
// decimal text. A signed 64-bit field's value takes the same rule for its
// magnitude.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;

ordered_json json_integer(std::uint64_t u)
{
    if (u > kMaxExactInteger)
        return std::to_string(u);
    return u;
}

ordered_json json_signed(std::int64_t i)
{
    std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    if (magnitude > kMaxExactInteger)
        return std::to_string(i);
    return i;
}

// The schema type when it names the value's wire type signed, else the
// value's own type.
int type_for(const qx::any_value &v, int schema_type)
{
    int own = qx::type_of(v);
    return schema_type >= 0 && qxtools::wire_type(schema_type) == own ? schema_type : own;
}

std::string text_form(const qx::any_value &v, int schema_type = -1)
{
    Bytes b = image(v);
    return qxtools::format_value(type_for(v, schema_type), b.data(), b.size());
}

} // namespace

bool read_value(int type, const std::string &text, qx::any_value &out, std::string &why)
{
    Bytes b;
    if (!qxtools::parse_value(type, text, b, why))
        return false;
    auto v = qx::zero_value(type);
    if (!v || !from_image(b, *v)) {
        why = "unknown value type";
        return false;
    }
    out = std::move(*v);
    return true;
}

std::string plain_text(const qx::any_value &v, int schema_type)
{
    return qxtools::printable(text_form(v, schema_type));
}

ordered_json json_value(const qx::any_value &v, int schema_type)
{
    int type = type_for(v, schema_type);
    if (type == qxtools::kInt32Type)
        return static_cast<std::int32_t>(std::get<std::uint32_t>(v));
    if (type == qxtools::kInt64Type)
        return json_signed(static_cast<std::int64_t>(std::get<std::uint64_t>(v)));
    // From its byte: a daemon may send any byte for a bool, and each but 0
    // is true.
    if (std::holds_alternative<bool>(v))
        return image(v)[0] != 0;
    if (auto *u = std::get_if<std::uint32_t>(&v))
        return *u;
    if (auto *u = std::get_if<std::uint64_t>(&v))
        return json_integer(*u);
    std::string text = text_form(v);
    // JSON has no NaN or infinity; those travel as their text.
    if (auto *f = std::get_if<float>(&v); f && std::isfinite(*f))
        return ordered_json::parse(text);
    return text;
}

ordered_json json_number(const qx::range_end &n)
{
    if (auto *i = std::get_if<std::int64_t>(&n))
        return json_signed(*i);
    if (auto *u = std::get_if<std::uint64_t>(&n))
        return json_integer(*u);
    return std::get<double>(n);
}

ordered_json json_record(const std::string &table, const ordered_json &row, const std::string &field,
                         const qx::any_value &v, int schema_type)
{
    return {{"table", table},
            {"row", row},
            {"field", field},
            {"type", qxtools::type_name(type_for(v, schema_type))},
            {"value", json_value(v, schema_type)}};
}

void print_json(const ordered_json &j)
{
    // Texts of a string field need only be well-formed by the daemon's
    // structural check; what strict UTF-8 rejects is shown as U+FFFD.
    std::string s = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

} // namespace qxctl
