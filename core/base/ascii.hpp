// ASCII text helpers for protocol text (HTTP heads, file extensions, URLs): only
// the letters A-Z and a-z change case, and white space is the six ASCII
// characters " \t\r\n\v\f". Other bytes, UTF-8 included, pass unchanged. Unlike
// <cctype> and strcasecmp, none of them follows the process locale (which GTK
// sets from the user's environment). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavo {

bool is_ascii_space(char c);
bool is_ascii_digit(char c);
// A-Z, a-z and 0-9.
bool is_ascii_alnum(char c);
// The value of a hex digit (0-9, a-f, A-F); -1 for any other character.
int ascii_hex_value(char c);
// Equal when only the case of ASCII letters differs.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text without ASCII white space at either end.
std::string_view ascii_trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// A number as tools print it: an optional leading "+", then a decimal or
// exponent form that std::from_chars reads to the end ("inf" and "nan" too);
// nothing else, no white space.
std::optional<double> ascii_decimal(std::string_view text);

}  // namespace zavo
