// SPDX-License-Identifier: MIT
#include "jsonread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxtools
{

namespace
{

constexpr size_t kKeyShown = 40;
constexpr size_t kContextShown = 30;
constexpr size_t kStepsShown = 8;
// A file is read in pieces of this size; the last bytes of the piece before
// stay for the excerpt of a message about the first bytes of the next.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kKeptBefore = 64;
static_assert(kKeptBefore >= kContextShown);

// The reader's message without its "[json.exception...] " prefix and
// without the token it quotes ("; last read: '...'", "number overflow
// parsing '...'"), which may be any amount of the file.
std::string reader_message(const std::string &what, bool parse_error)
{
    std::string m = what;
    // The prefix is cut only if the message starts with it, since "] " could also occur further
    // on.
    auto p = m.find("] ");
    if (p != std::string::npos && m.rfind("[json.exception.", 0) == 0)
        m.erase(0, p + 2);
    auto last = m.find("; last read: '");
    if (last != std::string::npos) {
        // Cuts from "; last read" through the closing quote of the token, so "; expected ..."
        // stays. Without an expected part, the rest of the message goes.
        auto expected = m.find("'; expected", last);
        m.erase(last, expected == std::string::npos ? std::string::npos : expected + 1 - last);
    }
    // "number overflow parsing '1e999'" ends after "parsing". Parse errors are exempt because
    // their expected part quotes symbols such as '}', which are worth keeping.
    auto quote = m.find(" '");
    if (!parse_error && quote != std::string::npos)
        m.erase(quote);
    return m;
}

struct Frame {
    bool object;
    size_t next_index = 0;
    std::set<std::string> keys;
    bool after_key = false; // in an object, a key has come and its value not yet
};

// Compact JSON text of v appended to out, given up once out holds more
// than max bytes.
void append_cut(std::string &out, const ordered_json &v, size_t max, size_t depth)
{
    if (out.size() > max)
        return;
    if (!v.is_structured()) {
        out += v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        return;
    }
    if (depth == kMaxJsonDepth) {
        out += "...";
        return;
    }
    const bool object = v.is_object();
    out += object ? '{' : '[';
    for (auto it = v.begin(); it != v.end() && out.size() <= max; ++it) {
        if (it != v.begin())
            out += ',';
        if (object) {
            append_cut(out, it.key(), max, depth + 1);
            out += ':';
        }
        append_cut(out, *it, max, depth + 1);
    }
    out += object ? '}' : ']';
}

} // namespace

std::string json_excerpt(const ordered_json &v, size_t max)
{
    std::string text;
    append_cut(text, v, max, 0);
    return excerpt(text, max);
}

std::string json_place(const JsonPath &path)
{
    if (path.empty())
        return "top level";
    std::string p;
    for (size_t i = 0; i < path.size(); ++i) {
        const JsonStep &s = path[i];
        if (i == kStepsShown) {
            p += "...";
            break;
        }
        if (s.is_index)
            p += "[" + std::to_string(s.index) + "]";
        else
            p += (p.empty() ? "" : ".") + excerpt(s.key, kKeyShown);
    }
    return p;
}

void JsonInput::advance()
{
    unsigned char c = static_cast<unsigned char>(data_[pos_++]);
    // Enough of JSON's grammar to tell where a token ends in text that
    // the reader has taken so far; where the text is not JSON, the reader
    // has stopped before this could matter.
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"') {
            in_string_ = false;
            token_ = 0;
            return;
        }
    } else if (c == '"') {
        in_string_ = true;
        token_ = 0;
        return;
    } else if (std::strchr("{}[],: \t\r\n", c)) {
        token_ = 0;
        return;
    }
    if (++token_ > kMaxJsonToken) {
        token_too_long_ = true;
        stopped_ = true;
    }
}

bool JsonInput::refill()
{
    size_t keep = std::min(kKeptBefore, data_.size());
    if (buf_.size() != kReadBuffer + kKeptBefore)
        buf_.resize(kReadBuffer + kKeptBefore);
    if (keep > 0)
        std::memmove(buf_.data(), data_.data() + data_.size() - keep, keep);
    data_start_ += data_.size() - keep;
    ssize_t n;
    do
        n = read(fd_, buf_.data() + keep, kReadBuffer);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        read_errno_ = errno;
    data_ = std::string_view(buf_.data(), keep + static_cast<size_t>(n > 0 ? n : 0));
    pos_ = keep;
    return n > 0;
}

std::string_view JsonInput::before(uint64_t at, size_t n) const
{
    uint64_t end = std::min<uint64_t>(at, data_start_ + data_.size());
    uint64_t from = std::max<uint64_t>(end > n ? end - n : 0, data_start_);
    return end > from ? data_.substr(static_cast<size_t>(from - data_start_), static_cast<size_t>(end - from))
                      : std::string_view();
}

bool read_json(JsonInput &in, ordered_json &doc, std::string &err, const JsonDone &done)
{
    std::vector<Frame> frames;
    // The place of the value being read; while inside a container, its last
    // step names the current member.
    JsonPath path;
    std::string duplicate;
    // Why the input was ended early.
    std::string stopped;

    // A value begins: inside an array it is the next element.
    auto next_element = [&] {
        if (frames.empty())
            return;
        if (!frames.back().object) {
            path.back().is_index = true;
            path.back().index = frames.back().next_index++;
        }
        frames.back().after_key = false;
    };
    ordered_json::parser_callback_t cb = [&](int, ordered_json::parse_event_t ev, ordered_json &v) {
        using E = ordered_json::parse_event_t;
        switch (ev) {
        case E::object_start:
        case E::array_start:
            next_element();
            if (frames.size() == kMaxJsonDepth) {
                stopped = json_place(path) + ": arrays and objects nested more than " +
                          std::to_string(kMaxJsonDepth) + " deep";
                in.stopped_ = true;
                return false;
            }
            frames.push_back({ev == E::object_start, 0, {}});
            path.emplace_back();
            return true;
        case E::key: {
            std::string k = v.get<std::string>();
            if (!frames.back().keys.insert(k).second && duplicate.empty()) {
                path.pop_back();
                duplicate = json_place(path) + ": the key \"" + excerpt(k, kKeyShown) + "\" appears twice";
                path.emplace_back();
            }
            path.back() = {std::move(k)};
            frames.back().after_key = true;
            return true;
        }
        case E::value:
            next_element();
            return !done || done(path, v);
        case E::object_end:
        case E::array_end:
            frames.pop_back();
            path.pop_back();
            return !done || done(path, v);
        }
        return true;
    };
    // The place of the token being read: a member's value, the next
    // element of an array, or a key of an object.
    auto token_place = [&] {
        JsonPath p = path;
        if (!frames.empty() && !frames.back().object) {
            p.back().is_index = true;
            p.back().index = frames.back().next_index;
        } else if (!frames.empty() && !frames.back().after_key) {
            p.pop_back();
        }
        return json_place(p);
    };

    std::string fault;
    try {
        doc = ordered_json::parse(JsonInput::Iterator(&in), JsonInput::Iterator(), cb);
    } catch (const ordered_json::parse_error &e) {
        fault = reader_message(e.what(), true) + ", near \"" +
                excerpt(in.before(e.byte, kContextShown), kContextShown) + "\"";
    } catch (const ordered_json::exception &e) {
        fault = reader_message(e.what(), false);
    }
    // The input cut short is the fault, whatever the reader made of the
    // rest (a number cut short may even read).
    if (in.token_too_long_)
        stopped = token_place() + ": a string, number or key longer than " + std::to_string(kMaxJsonToken) +
                  " bytes";
    if (!stopped.empty())
        fault = stopped;
    if (!fault.empty()) {
        err = fault;
        return false;
    }
    if (!duplicate.empty()) {
        err = duplicate;
        return false;
    }
    return true;
}

} // namespace qxtools
