/*
 * Checks the arithmetic of the screen feed on plain buffers, with no stream or writer running. One
 * test covers the format declared for the FIFO, the other the offset of a region, including the
 * regions and pictures that must be turned down.
 */
#include "core/capture/wayland/screen_feed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zavo::wayland {
namespace {

TEST(ScreenFeed, TheFifoCarriesTheStreamsOwnLayoutAndTheRegionsSize) {
  const PacedFormat whole = screen_fifo_format(StreamPixels::BGRx, {0, 0, 1920, 1080}, 60);
  EXPECT_EQ(whole.pixel_format, "bgr0");
  EXPECT_EQ(whole.width, 1920u);
  EXPECT_EQ(whole.height, 1080u);
  EXPECT_EQ(whole.fps, 60u);
  const PacedFormat area = screen_fifo_format(StreamPixels::RGBA, {100, 50, 640, 480}, 30);
  EXPECT_EQ(area.pixel_format, "rgba");
  EXPECT_EQ(area.width, 640u);
  EXPECT_EQ(area.height, 480u);
}

TEST(ScreenFeed, ARegionStartsWhereItsFirstRowLiesAndOnlyInAPictureOfTheFedShape) {
  // Rows are 1000 bytes apart though 200 pixels fill only 800, so an offset worked out from the
  // width instead of the stride would fail the cases.
  std::vector<std::byte> buffer(1000 * 100);
  ScreenPicture picture{.owner = nullptr,
                        .pixels = buffer.data(),
                        .bytes = buffer.size(),
                        .width = 200,
                        .height = 100,
                        .stride = 1000,
                        .layout = StreamPixels::BGRx};
  const StreamShape shape{200, 100, StreamPixels::BGRx};
  struct Case {
    const char* what;
    StreamRegion region;
    std::optional<std::size_t> offset;
  };
  const Case cases[] = {
      {"the whole picture", {0, 0, 200, 100}, 0},
      {"an area", {10, 20, 50, 30}, 20 * 1000 + 10 * 4},
      {"an area to the far corner", {150, 60, 50, 40}, 60 * 1000 + 150 * 4},
      {"past the right edge", {160, 0, 50, 10}, std::nullopt},
      {"past the bottom", {0, 90, 10, 20}, std::nullopt},
      {"empty", {0, 0, 0, 10}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(region_offset(picture, shape, c.region), c.offset) << c.what;
  // A picture of a renegotiated size, or one cut short, is not written.
  EXPECT_EQ(region_offset(picture, StreamShape{1920, 1080, StreamPixels::BGRx}, {0, 0, 200, 100}), std::nullopt);
  // Same size, other byte order: refused as well.
  EXPECT_EQ(region_offset(picture, StreamShape{200, 100, StreamPixels::RGBx}, {0, 0, 200, 100}), std::nullopt);
  // The last row starts at 99000 and needs 800 bytes for the full width, so 99799 bytes are one
  // too few. A region 199 pixels wide ends at 99796 and still fits.
  picture.bytes = 1000 * 99 + 799;
  EXPECT_EQ(region_offset(picture, shape, {0, 0, 200, 100}), std::nullopt);
  EXPECT_EQ(region_offset(picture, shape, {0, 0, 199, 100}), 0u);
}

}  // namespace
}  // namespace zavo::wayland
