/*
 * Checks the format table in both directions, the chunk test, and the region copy against
 * synthetic pictures. Each pixel made by recorded() encodes its own position, so pixel_is can tell
 * from the copied bytes alone which source pixel landed where.
 */
#include "core/capture/wayland/stream_format.hpp"

#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>

#include <numeric>
#include <vector>

namespace zavo::wayland {
namespace {

TEST(StreamFormat, TakesTheFourLayoutsAndNamesThemAsFfmpegDoes) {
  struct Row {
    std::uint32_t spa;
    std::optional<StreamPixels> pixels;
    std::string_view pix_fmt;
  };
  // The last four formats have no row in the table and must answer none, so the loop skips the
  // reverse lookups for them.
  const Row rows[] = {
      {SPA_VIDEO_FORMAT_BGRx, StreamPixels::BGRx, "bgr0"}, {SPA_VIDEO_FORMAT_RGBx, StreamPixels::RGBx, "rgb0"},
      {SPA_VIDEO_FORMAT_BGRA, StreamPixels::BGRA, "bgra"}, {SPA_VIDEO_FORMAT_RGBA, StreamPixels::RGBA, "rgba"},
      {SPA_VIDEO_FORMAT_xRGB, std::nullopt, ""},           {SPA_VIDEO_FORMAT_ARGB, std::nullopt, ""},
      {SPA_VIDEO_FORMAT_NV12, std::nullopt, ""},           {SPA_VIDEO_FORMAT_RGB, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stream_pixels_of(row.spa), row.pixels) << row.spa;
    if (row.pixels) {
      EXPECT_EQ(ffmpeg_pix_fmt(*row.pixels), row.pix_fmt);
      EXPECT_EQ(spa_format_of(*row.pixels), row.spa);
    }
  }
}

TEST(StreamFormat, AnEmptyOrCorruptedChunkHoldsNoPicture) {
  EXPECT_TRUE(chunk_holds_picture(8294400, 0));
  EXPECT_FALSE(chunk_holds_picture(0, 0));
  EXPECT_FALSE(chunk_holds_picture(8294400, SPA_CHUNK_FLAG_CORRUPTED));
  // Only size 0 is refused; a small chunk of 16 bytes still passes, as no picture size is compared
  // here.
  EXPECT_TRUE(chunk_holds_picture(16, SPA_CHUNK_FLAG_NONE));
}

// A recorded buffer: h rows of `stride` bytes, each pixel (x, y) holding
// bytes {x, y, x ^ y, row marker}, the padding 0xEE.
std::vector<std::byte> recorded(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  std::vector<std::byte> out(stride * h, std::byte{0xEE});
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::byte* p = out.data() + y * stride + x * 4;
      p[0] = std::byte(x);
      p[1] = std::byte(y);
      p[2] = std::byte(x ^ y);
      // The top bit keeps this byte apart from the 0x11 that targets are filled with, and with at
      // most 32 rows here it stays within 0x80 to 0x9F, so it never equals the 0xEE padding.
      p[3] = std::byte(0x80 | (y & 0x7f));
    }
  return out;
}

// (px, py) is the place in the packed copy and (sx, sy) the source pixel expected there. For the
// region {10, 6, 20, 8}, copy pixel (0, 0) must hold source pixel (10, 6): bytes 0x0A, 0x06, 0x0C,
// 0x86.
bool pixel_is(const std::vector<std::byte>& packed, std::uint32_t width, std::uint32_t px, std::uint32_t py,
              std::uint32_t sx, std::uint32_t sy) {
  const std::byte* p = packed.data() + (py * width + px) * 4;
  return p[0] == std::byte(sx) && p[1] == std::byte(sy) && p[2] == std::byte(sx ^ sy) &&
         p[3] == std::byte(0x80 | (sy & 0x7f));
}

TEST(StreamFormat, RepacksPaddedRowsAndCutsRegions) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    std::size_t stride;
    StreamRegion region;
  };
  // Only the first case has a stride equal to the region's row (64 * 4 = 256) and takes the
  // single-block copy; the others go row by row. The last region ends exactly at the source's last
  // byte, 3200.
  const Case cases[] = {
      {"packed rows, whole picture", 64, 16, 256, {0, 0, 64, 16}},
      {"rows padded to 64 bytes", 50, 12, 256, {0, 0, 50, 12}},
      {"an odd stride", 33, 9, 33 * 4 + 12, {0, 0, 33, 9}},
      {"a region off the corner", 64, 32, 320, {10, 6, 20, 8}},
      {"a region at the far edge of packed rows", 40, 20, 160, {20, 10, 20, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::byte> source = recorded(c.w, c.h, c.stride);
    std::vector<std::byte> target(packed_size(c.region), std::byte{0x11});
    ASSERT_TRUE(copy_region(source, c.stride, c.region, target));
    for (std::uint32_t y = 0; y < c.region.height; ++y)
      for (std::uint32_t x = 0; x < c.region.width; ++x)
        ASSERT_TRUE(pixel_is(target, c.region.width, x, y, c.region.x + x, c.region.y + y)) << x << "," << y;
  }
}

TEST(StreamFormat, RefusesASourceTooShortOrATargetOfTheWrongSize) {
  // Eight rows of 80 bytes, 64 of pixels and 16 of padding. The last pixel ends at byte 624, so
  // dropping 17 of the 640 bytes leaves 623, one too few.
  const std::vector<std::byte> source = recorded(16, 8, 80);
  std::vector<std::byte> target(16 * 8 * 4, std::byte{0x11});
  const std::vector<std::byte> before = target;
  // The last row ends past the buffer.
  EXPECT_FALSE(copy_region(std::span(source).first(source.size() - 17), 80, {0, 0, 16, 8}, target));
  // A stride shorter than a row.
  EXPECT_FALSE(copy_region(source, 60, {0, 0, 16, 8}, target));
  // A region that reaches past the right edge of a row.
  std::vector<std::byte> small(8 * 8 * 4);
  // The region starts at byte 52 of its row and is 32 bytes wide, so it would end at 84, past the
  // stride of 80.
  EXPECT_FALSE(copy_region(source, 80, {13, 0, 8, 8}, small));
  // A target of another size.
  EXPECT_FALSE(copy_region(source, 80, {0, 0, 16, 7}, target));
  // A refused copy must leave no partial rows behind, so the target still holds its fill after the
  // three failed calls on it.
  EXPECT_EQ(target, before);
}

}  // namespace
}  // namespace zavo::wayland
