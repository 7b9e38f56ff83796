/*
 * Checks the segment parsers and the clamped duration, from single names through single lines to
 * whole list texts. The parser cases run under the fixture's locale, so a number reader that
 * obeyed the locale would stop at the point in "6.016667" and fail them.
 */
#include "core/pipeline/segments.hpp"

#include <gtest/gtest.h>

#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class Segments : public test::DecimalCommaLocale {};

TEST_F(Segments, IndexOfSegmentNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"seg_00000000.ts", 0},
      {"seg_00000042.ts", 42},
      {"seg_7.ts", 7},
      {"seg_+12.ts", 12},
      {"seg_18446744073709551615.ts", 18446744073709551615ull},
      {"seg_18446744073709551616.ts", std::nullopt},
      {"seg_.ts", std::nullopt},
      {"seg_-1.ts", std::nullopt},
      {"seg_ 1.ts", std::nullopt},
      {"seg_1.TS", std::nullopt},
      {"Seg_1.ts", std::nullopt},
      {"part_1.ts", std::nullopt},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(parse_segment_index(name), index) << name;
}

TEST_F(Segments, ListLines) {
  // Equality compares every field, so size must be 0 here, as the parser leaves it.
  const Segment five{.name = "seg_00000005.ts", .index = 5, .start = 5.0, .end = 6.016667, .size = 0};
  EXPECT_EQ(parse_segment_line("seg_00000005.ts,5.000000,6.016667"), five);
  EXPECT_EQ(parse_segment_line("  \"seg_00000005.ts\" , 5.0 ,6.016667 "), (Segment{five.name, 5, 5.0, 6.016667, 0}));
  EXPECT_EQ(parse_segment_line("seg_1.ts,-1e-3,+2.5")->end, 2.5);
  // With "a,seg_1.ts,1,2" both times parse, and the line fails only because the remaining name is
  // "a,seg_1.ts".
  for (const char* bad : {"seg_1.ts,1.0", "seg_1.ts,x,2.0", "seg_1.ts,1.0,y", "seg_1.TS,1,2", "clip_1.ts,1,2",
                          "\"\",1,2", "a,seg_1.ts,1,2", "seg_1.ts,1,inf", "seg_1.ts,nan,2", ""})
    EXPECT_EQ(parse_segment_line(bad), std::nullopt) << bad;
}

TEST_F(Segments, ListTextReadsCompleteLinesOnly) {
  EXPECT_TRUE(parse_segment_list("seg_0.ts,0,1").empty());
  // Four lines give two segments: the second doesn't parse, and the last has no line break yet.
  const auto segments = parse_segment_list("seg_0.ts,0,1\r\nnot a line\nseg_1.ts,1,2\nseg_2.ts,2,3");
  // ASSERT ends the test on a wrong count, before the indexing below could run past the vector.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].index, 0u);
  EXPECT_EQ(segments[1].index, 1u);
}

TEST_F(Segments, BackwardsSegmentLastsNoTime) {
  EXPECT_EQ((Segment{"seg_1.ts", 1, 3.0, 2.0, 0}).duration(), 0.0);
  EXPECT_DOUBLE_EQ((Segment{"seg_1.ts", 1, 2.0, 3.5, 0}).duration(), 1.5);
}

}  // namespace
}  // namespace zavo
