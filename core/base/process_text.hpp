// Text helpers for what child programs print: lossy UTF-8 decoding, Unicode
// white-space trimming and a byte-bounded tail that never splits a character.
//
// Pure functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavo {

// `bytes` as valid UTF-8: every ill-formed sequence (a maximal subpart of one,
// as in the Unicode standard's "best practice") becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The end of `text` (valid UTF-8) of at most `max_bytes` bytes: the text from
// the first character boundary at or after byte (size - max_bytes).
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// The number of Unicode scalar values in `text` (valid UTF-8).
std::size_t utf8_length(std::string_view text);

// The first `count` scalar values of `text` (valid UTF-8), or all of it.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace zavo
