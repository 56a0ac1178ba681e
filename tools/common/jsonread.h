/* SPDX-License-Identifier: MIT */
// Reading the JSON files qxd trusts with its configuration and its values
// (the schema, the state file). The JSON reader alone would keep the last
// of two equal keys in one object and quote the text around an error, a
// whole token of it, in its message; this reader refuses a key given twice,
// naming the place, and quotes at most a short escaped excerpt.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qxtools
{

// One step from the document down to a value: a key of an object or an
// index into an array.
struct JsonStep {
    std::string key;
    size_t index = 0;
    bool is_index = false;
};
using JsonPath = std::vector<JsonStep>;

// "tables[0].fields[2]", keys escaped and shortened; "top level" for the
// document itself.
std::string json_place(const JsonPath &path);

// Called with each value once it has been read whole, innermost first, the
// document last. Returning false drops the value from the document, so a
// file far larger than memory allows as a tree can be taken value by value.
using JsonDone = std::function<bool(const JsonPath &, nlohmann::ordered_json &)>;

// Reads text into doc. On failure returns false with err: the place and
// fault ("tables[0]: the key \"name\" appears twice", "parse error at line
// 3, column 7: syntax error ... near \"...\"").
bool read_json(std::string_view text, nlohmann::ordered_json &doc, std::string &err,
               const JsonDone &done = nullptr);

} // namespace qxtools
