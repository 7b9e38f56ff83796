#include "core/base/process_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zavo {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"},  // é € 🎮 kept
      {"a\x80" "b", "a" + kFffd + "b"},                              // lone continuation
      {"\xC0\xAF", kFffd + kFffd},                                  // overlong lead, never valid
      {"\xE2\x82", kFffd},                                          // cut short at the end
      {"\xE2\x82x", kFffd + "x"},                                   // cut short before ASCII
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},                      // surrogate: lead fails its range
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},          // above U+10FFFF
      {"\xF0\x9F\x8E", kFffd},                                      // four-byte sequence cut short
      {"\xFF\xFE", kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0" "text\xE3\x80\x80", "text"},                   // U+00A0 and U+3000 go
      {"\xE2\x80\x8Btext\xE2\x80\x8B", "\xE2\x80\x8Btext\xE2\x80\x8B"},  // U+200B stays
      {"\xC2\x85 a b \xE2\x80\xA8", "a b"},                      // U+0085, U+2028
      {"\xE2\x80\x83x\xE2\x80\xAF", "x"},                        // U+2003, U+202F
      {"  inner  space  ", "inner  space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Tail, NeverSplitsACharacter) {
  EXPECT_EQ(utf8_tail("abc", 5), "abc");
  EXPECT_EQ(utf8_tail("abcdef", 3), "def");
  // "é" is two bytes: a cut inside it moves on to the next character.
  EXPECT_EQ(utf8_tail("a\xC3\xA9xy", 3), "xy");
  EXPECT_EQ(utf8_tail("a\xC3\xA9xy", 4), "\xC3\xA9xy");
  EXPECT_EQ(utf8_tail("\xF0\x9F\x8E\xAE", 2), "");
}

TEST(Utf8Length, CountsScalarValues) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("a\xC3\xA9\xF0\x9F\x8E\xAE"), 3u);
  EXPECT_EQ(utf8_prefix("a\xC3\xA9\xF0\x9F\x8E\xAE", 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
}

}  // namespace
}  // namespace zavo
