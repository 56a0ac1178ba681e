// SPDX-License-Identifier: MIT
#include "valuejson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "qxlib/qxapi.h"
#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxtools
{

nlohmann::ordered_json value_to_json(int type, const uint8_t *p, size_t n)
{
    if (n == fixed_size(type)) {
        switch (type) {
        case QX_bool_TYPE:
            return p[0] != 0;
        case QX_uint32_TYPE:
            return load_value<uint32_t>(p);
        case QX_uint64_TYPE:
            return load_value<uint64_t>(p);
        case kInt32Type:
            return load_value<int32_t>(p);
        case kInt64Type:
            return load_value<int64_t>(p);
        case QX_float_TYPE: {
            float f = load_value<float>(p);
            if (!std::isfinite(f))
                break;
            // The shortest text of the float, read as a double, is what
            // the JSON printer shows; read back it gives the same float.
            std::string text = format_value(type, p, n);
            double d = 0;
            std::from_chars(text.data(), text.data() + text.size(), d);
            return d;
        }
        }
    }
    return format_value(type, p, n);
}

bool json_to_text(const nlohmann::ordered_json &j, std::string &text)
{
    if (j.is_string()) {
        text = j.get<std::string>();
        return true;
    }
    if (j.is_number_float()) {
        // The JSON reader holds a double; its shortest text is the number
        // as written whenever that had at most 15 significant digits, so a
        // float field reads it with one rounding, not two. Written with an
        // exponent it never reads as an integer: 2.0, 1e3 or an integer
        // too large for 64 bits (which the reader also holds as a double)
        // are no integers.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, j.get<double>(), std::chars_format::scientific);
        text.assign(buf, r.ptr);
        return true;
    }
    if (j.is_number() || j.is_boolean()) {
        text = j.dump();
        return true;
    }
    return false;
}

namespace
{

template <typename T> void append_integer(std::string &out, const uint8_t *p)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, load_value<T>(p));
    out.append(buf, r.ptr);
}

} // namespace

void append_json_string(std::string &out, std::string_view s)
{
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
}

void append_json(std::string &out, int type, const uint8_t *p, size_t n)
{
    if (is_text_type(type)) {
        append_json_string(out, std::string_view(reinterpret_cast<const char *>(p), n));
        return;
    }
    if (n != fixed_size(type)) {
        append_json_string(out, format_value(type, p, n));
        return;
    }
    char buf[32];
    switch (type) {
    case QX_bool_TYPE:
        out += p[0] ? "true" : "false";
        return;
    case QX_uint32_TYPE:
        append_integer<uint32_t>(out, p);
        return;
    case QX_uint64_TYPE:
        append_integer<uint64_t>(out, p);
        return;
    case kInt32Type:
        append_integer<int32_t>(out, p);
        return;
    case kInt64Type:
        append_integer<int64_t>(out, p);
        return;
    case QX_float_TYPE: {
        float f = load_value<float>(p);
        if (!std::isfinite(f))
            break;
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
        out += text;
        if (text.find_first_of(".e") == std::string_view::npos)
            out += ".0";
        return;
    }
    }
    append_json_string(out, format_value(type, p, n));
}

} // namespace qxtools
