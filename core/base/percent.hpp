// Percent-encoding of bytes in URLs and file URIs, one rule for every caller.
//
// `percent_encode` keeps the ASCII letters and digits and the characters of
// `kept` (each caller names its own set: the unreserved "-._~", with "/" for
// whole paths) and writes every other byte as "%" and two upper-case hex
// digits. `percent_decode` is strict: every "%" must be followed by two hex
// digits, and a text that decodes to a NUL byte is refused. Neither follows the
// process locale. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// RFC 3986's unreserved marks; with "/" added, a path keeps its separators.
inline constexpr std::string_view kUnreservedMarks = "-._~";
inline constexpr std::string_view kUnreservedMarksAndSlash = "-._~/";

std::string percent_encode(std::string_view bytes, std::string_view kept);
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zavo
