/* SPDX-License-Identifier: MIT */
// JSON forms of values, built on their text forms (valuetext.h). Nothing in
// them depends on the host's byte order, so a JSON value written on one
// machine reads the same on any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qxtools
{

// Booleans as JSON booleans; numbers as JSON numbers, a float as the double
// nearest its shortest text (so it prints in that form, and a minus zero
// keeps its sign); NaN and the infinities, which JSON lacks, and every other
// type as a JSON string of the text form.
nlohmann::ordered_json value_to_json(int type, const uint8_t *p, size_t n);

// The text that a JSON value stands for, as parse_value reads it: a string's
// content, a boolean's or an integer's literal, any other number in the
// shortest scientific form that reads back to the same double (so that it
// reads as a float, never as an integer). false for null, arrays and
// objects.
bool json_to_text(const nlohmann::ordered_json &j, std::string &text);

} // namespace qxtools
