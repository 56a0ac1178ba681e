// SPDX-License-Identifier: MIT
#include "jsonread.h"

#include <set>

#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxtools
{

namespace
{

constexpr size_t kKeyShown = 40;
constexpr size_t kContextShown = 30;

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

// One open container during the parse: next_index counts the elements of an array, keys holds the
// names already seen in an object.
struct Frame {
    bool object;
    size_t next_index = 0;
    std::set<std::string> keys;
};

} // namespace

std::string json_place(const JsonPath &path)
{
    if (path.empty())
        return "top level";
    std::string p;
    // A dot is set only between parts, so a path that starts with an index gives "[0].name".
    for (const JsonStep &s : path) {
        if (s.is_index)
            p += "[" + std::to_string(s.index) + "]";
        else
            p += (p.empty() ? "" : ".") + excerpt(s.key, kKeyShown);
    }
    return p;
}

bool read_json(std::string_view text, ordered_json &doc, std::string &err, const JsonDone &done)
{
    std::vector<Frame> frames;
    // The place of the value being read; while inside a container, its last
    // step names the current member.
    JsonPath path;
    // Only the first duplicate is kept, and it is reported after the parse: returning false from
    // the callback would drop a value, not stop the reader. A later syntax error is therefore
    // reported instead.
    std::string duplicate;

    // A value begins: inside an array it is the next element.
    auto next_element = [&] {
        // In an object the key event has already filled in the last step.
        if (!frames.empty() && !frames.back().object) {
            path.back().is_index = true;
            path.back().index = frames.back().next_index++;
        }
    };
    ordered_json::parser_callback_t cb = [&](int, ordered_json::parse_event_t ev, ordered_json &v) {
        using E = ordered_json::parse_event_t;
        switch (ev) {
        case E::object_start:
        case E::array_start:
            // Must run before the push, because the index belongs to the enclosing array's frame.
            // The step added after it is a placeholder for the new container's first member, which
            // keeps frames and path equally long.
            next_element();
            frames.push_back({ev == E::object_start, 0, {}});
            path.emplace_back();
            return true;
        case E::key: {
            std::string k = v.get<std::string>();
            if (!frames.back().keys.insert(k).second && duplicate.empty()) {
                // The last step still names the previous member; without it the path names the
                // object itself. It is put back for the assignment below.
                path.pop_back();
                duplicate = json_place(path) + ": the key \"" + excerpt(k, kKeyShown) + "\" appears twice";
                path.emplace_back();
            }
            path.back() = {std::move(k)};
            return true;
        }
        case E::value:
            next_element();
            return !done || done(path, v);
        case E::object_end:
        case E::array_end:
            // Popped before done is called, so that path names the finished container and not its
            // last member.
            frames.pop_back();
            path.pop_back();
            return !done || done(path, v);
        }
        return true;
    };

    try {
        doc = ordered_json::parse(text.begin(), text.end(), cb);
    } catch (const ordered_json::parse_error &e) {
        // The error position can lie past the end of the text, for instance when input ends too
        // early, and substr needs a start within it. An error at byte 100 shows bytes 70 to 100,
        // one at byte 12 starts from 0.
        size_t at = e.byte <= text.size() ? e.byte : text.size();
        size_t from = at > kContextShown ? at - kContextShown : 0;
        err = reader_message(e.what(), true) + ", near \"" +
              excerpt(text.substr(from, at - from), kContextShown) + "\"";
        return false;
    } catch (const ordered_json::exception &e) {
        err = reader_message(e.what(), false);
        return false;
    }
    // By now done has been called for the values read, those after the duplicate included, so a
    // caller must discard what it collected when this returns false.
    if (!duplicate.empty()) {
        err = duplicate;
        return false;
    }
    return true;
}

} // namespace qxtools
