// JSON writers over nlohmann values, in the layout and escaping of the
// program's files:
//
// * pretty: two spaces per level, "key": value, each member and element on its
//   own line, empty arrays and objects inline as [] and {}, no final newline;
// * compact: no white space at all.
// * Strings escape `"`, `\` and the control characters below 0x20 (\b \t \n \f
//   \r, the others as \u00XX in lower-case hex); "/" , 0x7F and non-ASCII are
//   written as they are. Integers as integers; floats in the shortest form that
//   reads back ("30.0", "0.5", "1e21"); NaN and infinities as null.
//
// Member order is the value's own: ordered_json keeps insertion order, json
// sorts by name. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavo::json {

std::string to_pretty(const nlohmann::ordered_json& value);
std::string to_pretty(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);
std::string to_compact(const nlohmann::json& value);

// Appends `text` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zavo::json
