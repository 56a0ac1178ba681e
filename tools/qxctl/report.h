/* SPDX-License-Identifier: MIT */
// How qxctl reports a failure on standard error: one line of text, or with
// --json one JSON object on one line, both from the same record.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qxctl
{

struct Failure {
    std::string command; // the command word; empty before one is known
    std::string verb;    // how the text names the step: "get", "watch: info"; may be empty
    // What the step named, as far as it got: empty, or no row, when not.
    std::string table;
    std::optional<unsigned> row;
    std::string field;  // as named: a name, or "#N" by number
    std::string error;  // what went wrong: the library's text, or qxctl's own
    std::string detail; // what qxctl found out about it, after the error; may be empty
    // The library's error ("QX_NOSUCH_ITEM"), or one of qxctl's own:
    // "usage", "bad_value", "no_daemon".
    std::string code;
    int status = 1;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object(); // more members of the JSON form
};

// A failure of the step verb about what it names.
Failure about(std::string verb, std::string table = {}, std::optional<unsigned> row = {},
              std::string field = {});

// What the step named, as the messages and the plain output name it:
// "wifi[0].passphrase".
std::string place(const Failure &f);

// "QX_NOSUCH_ITEM" for QX_NOSUCH_ITEM, and so on.
const char *error_name(int e);

// Prints the failure, "qxctl: VERB TABLE[ROW].FIELD: ERROR: DETAIL" with
// control bytes escaped, or as JSON; returns its status.
int report(bool json, const Failure &f);

} // namespace qxctl
