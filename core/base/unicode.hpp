// Unicode text helpers: white-space trimming, lower-casing and UTF-8 decoding.
//
// Texts are UTF-8 in std::string. The character tables (the White_Space
// property and the lower-case mapping, Unicode 15) are generated from the
// Unicode Character Database by core/base/tools/gen_unicode_tables.py into
// unicode_tables.inc; regenerate them there, never by hand.
//
// Invalid UTF-8 is never an error here: a byte that does not start a valid
// sequence is treated as one character that is neither white space nor a
// letter, and is copied through unchanged by trimming and lower-casing. Only
// `utf8_decode_lossy` replaces such bytes (with U+FFFD).
//
// Pure functions over constant tables: callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavo {

// True for the characters with the Unicode White_Space property: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B
// (zero width space) nor U+FEFF.
bool is_unicode_white_space(char32_t c);

// The text without its leading and trailing Unicode white space; inner white
// space stays.
std::string trim_unicode(std::string_view text);
// Leading or trailing white space only. Views into `text`.
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// Every character replaced by its full Unicode lower-case mapping, the same
// wherever it stands ("İ" U+0130 becomes "i̇" U+0069 U+0307, "Σ" always "σ").
// Language- and context-dependent rules are not applied.
std::string to_lower_unicode(std::string_view text);

// One step of UTF-8 decoding at a byte position.
struct Utf8Char {
  char32_t value;      // the scalar value, or U+FFFD when !valid
  std::size_t length;  // bytes taken (at least 1 before the end of the text)
  bool valid;
};

// Decodes the character that begins at byte `pos` (< text.size()). An invalid
// sequence takes its longest prefix that could have begun a valid character
// (at least one byte), as the Unicode Standard recommends for substitution.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (U+FFFD for surrogates and values
// above U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Character boundaries of UTF-8 text: 0, text.size() and every byte position
// that does not hold a continuation byte. Positions beyond the end count as
// the end.
bool is_char_boundary(std::string_view text, std::size_t pos);
// The nearest boundary at or before / at or after `pos` (clamped to the size).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos);

// The number of characters (Unicode scalar values) in the text; an invalid
// sequence counts as one, as `utf8_decode_lossy` would replace it.
std::size_t count_scalar_values(std::string_view text);

}  // namespace zavo
