/*
 * Runs tables of inputs through the case, trim and decimal helpers, printing the input text when a
 * row fails. The rows lean on edges: empty and blank text, UTF-8 bytes and numbers with something
 * left over.
 */
#include "core/base/ascii.hpp"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(Ascii, OnlyAsciiLettersChangeCaseAndOnlyAsciiWhiteSpaceIsTrimmed) {
  struct Case {
    std::string text, lower, upper, trimmed;
  };
  // In the third row only the plain letters change: "rger" becomes "RGER", while the two-byte
  // letters keep their bytes in both directions.
  const Case cases[] = {
      {"Range", "range", "RANGE", "Range"},
      {" \t\r\n\v\fKeep-Alive \r\n", " \t\r\n\v\fkeep-alive \r\n", " \t\r\n\v\fKEEP-ALIVE \r\n", "Keep-Alive"},
      {"\xC3\x84rger \xC3\xA4", "\xC3\x84rger \xC3\xA4", "\xC3\x84RGER \xC3\xA4", "\xC3\x84rger \xC3\xA4"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0X\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space stays
      {"", "", "", ""},
      {"   ", "   ", "   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(ascii_trim(c.text), c.trimmed) << c.text;
  }
}

TEST(Ascii, ADecimalIsReadWholeWithAnOptionalPlusAndNothingAround) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // An empty optional means the text must be refused. "0x10" is one such row, because the parser
  // reads the 0 and stops at the x.
  const Case cases[] = {
      {"12.5", 12.5},  {"+3", 3.0},   {"-0.25", -0.25}, {"1e3", 1000.0}, {"0", 0.0},
      {"", {}},        {"+", {}},     {"++1", {}},      {" 1", {}},      {"1 ", {}},
      {"1.5s", {}},    {"N/A", {}},   {"0x10", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_decimal(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isinf(*ascii_decimal("-inf")));  // a silent track's level as FFmpeg prints it
}

}  // namespace
}  // namespace zavo
