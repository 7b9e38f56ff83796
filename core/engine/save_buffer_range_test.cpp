/*
 * Tests the helpers of the range save that need neither an engine nor FFmpeg: the limits and texts
 * of check_buffer_range, the fallback of read_layout_file and the mapping done by trim_video_for.
 * The shared fixture sets a decimal-comma locale, under which a text formatted by locale would
 * read "30,1" instead of the expected "30.1".
 */
#include "core/engine/save_buffer_range.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/decimal_comma_locale.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class BufferRange : public test::DecimalCommaLocale {};

TEST_F(BufferRange, ChecksAndTheirTexts) {
  struct Case {
    double start, end, duration;
    std::string error;  // empty: accepted
  };
  const std::string shorter = "Choose a range at least 0.5 s long.";
  // The cases sit on both sides of each limit: 0.49 and 0.5 s of length, and ends of 30.05 and
  // 30.1 in 30 s.
  const std::vector<Case> cases = {
      {0, 0.5, 30, ""},
      {0, 0.49, 30, shorter},
      {10, 10.4, 30, shorter},
      {10, 10.5, 30, ""},
      {-0.1, 5, 30, shorter},
      {0, std::nan(""), 30, shorter},
      {std::nan(""), 5, 30, shorter},
      {0, INFINITY, 30, shorter},
      {0, 30.04, 30, ""},
      {0, 30.05, 30, ""},
      {0, 30.1, 30, "The range ends at 30.1 s but the snapshot is only 30.0 s long."},
      {0, 12.26, 12.04, "The range ends at 12.3 s but the snapshot is only 12.0 s long."},
  };
  for (const Case& c : cases) {
    auto checked = check_buffer_range(c.start, c.end, c.duration);
    EXPECT_EQ(checked.has_value(), c.error.empty()) << c.start << " " << c.end;
    if (!checked) {
      EXPECT_EQ(checked.error().fmt(), c.error);
    }
  }
}

TEST_F(BufferRange, AMissingOrBrokenLayoutIsTheEmptyOne) {
  test::TempDir dir;
  EXPECT_EQ(read_layout_file(dir / "none.layout"), Layout{});
  test::write_file(dir / "broken.layout", R"({"displays":[],"tiles":[]})");
  EXPECT_EQ(read_layout_file(dir / "broken.layout"), Layout{});
  // A folder exists under the name but is no regular file, so the read must fail and give the
  // empty layout.
  std::filesystem::create_directories(dir / "folder.layout");
  EXPECT_EQ(read_layout_file(dir / "folder.layout"), Layout{});
  // Shows that a complete file gets through and is not replaced by the fallback too.
  test::write_file(dir / "good.layout", R"({"displays":[{"id":"A","name":"a"}],"separate":false,"tiles":[]})");
  EXPECT_EQ(read_layout_file(dir / "good.layout").displays.size(), 1u);
}

TEST_F(BufferRange, EveryOutputPickBecomesItsTrimPicture) {
  EXPECT_EQ(trim_video_for({OutputPick::Copy{}}), (TrimVideo{TrimVideo::StreamIndex{}}));
  EXPECT_EQ(trim_video_for({OutputPick::Copy{2}}), (TrimVideo{TrimVideo::StreamIndex{2}}));
  // Four different numbers, so that swapped tile fields would show.
  EXPECT_EQ(trim_video_for({OutputPick::Crop{{{1, 2, 3, 4}}}}), (TrimVideo{TrimVideo::Crop{{{1, 2, 3, 4}}}}));
}

}  // namespace
}  // namespace zavo
