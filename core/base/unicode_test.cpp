/*
 * Runs the text helpers over tables of inputs and expected outputs, with invalid UTF-8 mixed in to
 * pin down how many bytes each bad sequence takes. Non-ASCII texts are written as u8 literals and
 * converted to std::string, while invalid ones use hex escapes. The last test encodes values and
 * decodes them again, tying the two directions together.
 */
#include "core/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zavo;

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Converts a char8_t literal, which does not convert to std::string by itself. It stops at the
// first NUL, so the case with an embedded NUL builds its string with an explicit length.
std::string u8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }

TEST(Unicode, WhiteSpaceProperty) {
  // 2000, 2005 and 200A probe both ends and the middle of one run, where a search by range start
  // could go wrong.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Zero width space, BOM, Mongolian vowel separator (not white space since
  // Unicode 6.3), information separators, letters.
  const char32_t others[] = {0x200B, 0xFEFF, 0x180E, 0x1C, 0x1F, 0x08, 'a', 0x200C, 0x3001, 0x10FFFF};
  // Several of these are direct neighbours of white space: 08 comes before 09, 200B follows 200A
  // and 3001 follows 3000.
  for (char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  // In the last case C3 expects a continuation byte but meets a space, so it is invalid with
  // length 1 and the space after it is still trimmed.
  const std::vector<TextCase> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  Game.exe  ", "Game.exe"},
      {u8(u8"\u00A0name\u3000"), "name"},
      {u8(u8"\u2029\u0085\u1680x\u202F\u205F\u2000\u200A"), "x"},
      {u8(u8"a \u00A0b"), u8(u8"a \u00A0b")},                  // inner white space stays
      {u8(u8"\u200Bname\u200B"), u8(u8"\u200Bname\u200B")},    // zero width space is no white space
      {u8(u8"\uFEFFname"), u8(u8"\uFEFFname")},
      {"\xff \xfe", "\xff \xfe"},  // invalid bytes are kept as characters
      {" \xC3 ", "\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;

  EXPECT_EQ(trim_start_unicode(u8(u8"\u3000 a b ")), "a b ");
  EXPECT_EQ(trim_end_unicode(u8(u8" a b\u00A0\u3000")), " a b");
}

TEST(Unicode, LowerCaseMapsEveryCharacter) {
  // The literal after \xC3 is split because a hex escape would otherwise take the following A as
  // another digit.
  const std::vector<TextCase> cases = {
      {"GAME.EXE", "game.exe"},
      {u8(u8"İ"), u8(u8"i\u0307")},  // full mapping: I + combining dot above
      {u8(u8"ÀÉÎÕÜ"), u8(u8"àéîõü")},
      {u8(u8"ПРИВЕТ Мир"), u8(u8"привет мир")},
      {u8(u8"ΣΑΣ"), u8(u8"σασ")},  // the same wherever it stands: no final-sigma rule
      {u8(u8"ß"), u8(u8"ß")},
      {u8(u8"ǅ"), u8(u8"ǆ")},           // title case letter
      {u8(u8"\u212A"), "k"},             // Kelvin sign
      {u8(u8"\U00010400"), u8(u8"\U00010428")},  // Deseret: four-byte characters
      {u8(u8"Ⓐ"), u8(u8"ⓐ")},
      {u8(u8"日本"), u8(u8"日本")},
      {"\xC3" "A", "\xC3" "a"},  // an invalid byte is copied, the letter after it mapped
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.input), c.expected) << c.input;
}

TEST(Unicode, LossyDecodingReplacesInvalidSequences) {
  const std::string r = u8(u8"\uFFFD");
  // How far the valid prefix reaches decides the number of replacements. After E0 the byte 80 is
  // below the allowed A0, so E0, 80 and AF each become one. F0 9F 98 is a good prefix and becomes
  // one, and the C3 that stops it starts the é.
  const std::vector<TextCase> cases = {
      {"plain", "plain"},
      {u8(u8"aé€😀"), u8(u8"aé€😀")},
      {"a\x80" "b", "a" + r + "b"},
      {"\xFF", r},
      {"\xF0\x9F\x98", r},                // a cut-off four-byte character is one
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                // overlong forms
      {"\xE0\x80\xAF", r + r + r},
      {"\xED\xA0\x80", r + r + r},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\xC3\xA9", r + u8(u8"é")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_decode_lossy(c.input), c.expected) << c.input;
    // Lossy decoding leaves valid text unchanged and always yields valid text, so output equal to
    // input means exactly that the input was valid.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Unicode, CharacterBoundariesAndCounts) {
  const std::string text = u8(u8"aé€😀");  // 1 + 2 + 3 + 4 bytes
  ASSERT_EQ(text.size(), 10u);
  // One entry for each position from 0 to 10, the end included. The characters start at 0, 1, 3
  // and 6.
  const std::vector<bool> boundary = {true, true, false, true, false, false, true, false, false, false, true};
  for (std::size_t i = 0; i <= text.size(); ++i) EXPECT_EQ(is_char_boundary(text, i), boundary[i]) << i;
  EXPECT_TRUE(is_char_boundary(text, 99));

  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  // Byte 5 is the last of the €, so the search steps back over 4 to its start at 3.
  EXPECT_EQ(floor_char_boundary(text, 5), 3u);
  EXPECT_EQ(floor_char_boundary(text, 6), 6u);
  EXPECT_EQ(ceil_char_boundary(text, 2), 3u);
  EXPECT_EQ(ceil_char_boundary(text, 7), 10u);
  EXPECT_EQ(ceil_char_boundary(text, 42), 10u);
  EXPECT_EQ(floor_char_boundary(text, 42), 10u);

  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values(text), 4u);
  // The cut-off sequence counts as one and the letter after it as another.
  EXPECT_EQ(count_scalar_values("\xF0\x9F\x98" "a"), 2u);
  EXPECT_EQ(count_scalar_values(std::string(200, 'x')), 200u);
}

TEST(Unicode, EncodesScalarValues) {
  std::string out;
  for (char32_t c : {U'a', U'é', U'€', U'😀', char32_t{0xD800}, char32_t{0x110000}}) append_utf8(out, c);
  EXPECT_EQ(out, u8(u8"aé€😀\uFFFD\uFFFD"));
  // Decoding gives the values back.
  std::vector<char32_t> values;
  for (std::size_t pos = 0; pos < out.size();) {
    const Utf8Char c = decode_utf8_at(out, pos);
    // An encoded U+FFFD is itself a valid character, so only the valid flag, not the value, tells
    // it from a decoding failure.
    EXPECT_TRUE(c.valid);
    values.push_back(c.value);
    pos += c.length;
  }
  EXPECT_EQ(values, (std::vector<char32_t>{U'a', U'é', U'€', U'😀', 0xFFFD, 0xFFFD}));
}

}  // namespace
