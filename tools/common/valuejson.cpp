// SPDX-License-Identifier: MIT
#include "valuejson.h"

#include <charconv>
#include <cmath>
#include <cstring>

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
        case QX_uint32_TYPE: {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case QX_uint64_TYPE: {
            uint64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case QX_float_TYPE: {
            float f;
            std::memcpy(&f, p, sizeof f);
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

} // namespace qxtools
