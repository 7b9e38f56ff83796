/*
 * Runs tables of inputs through both directions of percent-encoding, then one text through
 * encoding and back.
 */
#include "core/base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zavo;

namespace {

TEST(Percent, KeepsLettersDigitsAndTheCallersMarksOnly) {
  struct Case {
    std::string bytes;
    std::string_view kept;
    std::string encoded;
  };
  // The row with a NUL gives its length, 3, because a string made from the bare literal would stop
  // at the NUL and be empty.
  const std::vector<Case> cases = {
      {"", kUnreservedMarks, ""},
      {"aZ09-._~", kUnreservedMarks, "aZ09-._~"},
      {"a b/c", kUnreservedMarks, "a%20b%2Fc"},
      {"/home/me/Clip 1.mp4", kUnreservedMarksAndSlash, "/home/me/Clip%201.mp4"},
      {"Über", kUnreservedMarks, "%C3%9Cber"},
      {"\xe4", kUnreservedMarks, "%E4"},  // a Latin-1 letter is a byte like any other
      {std::string("\0%+", 3), kUnreservedMarks, "%00%25%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.bytes, c.kept), c.encoded) << c.bytes;
}

TEST(Percent, DecodesStrictly) {
  // An expected nullopt means the text is refused; "" must decode to an empty string instead, and
  // lower-case hex digits are accepted.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"a%20b", "a b"},
      {"%C3%9c", "\xc3\x9c"},
      {"plain/path", "plain/path"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"a%00b", std::nullopt},  // a NUL byte ends C strings early
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
  // The "%" itself becomes "%25", so decoding cannot mistake it for an escape.
  EXPECT_EQ(percent_decode(percent_encode("Ä ö/%", kUnreservedMarks)), "Ä ö/%");
}

}  // namespace
