/*
 * Pins the arithmetic behind preview pictures with fixed inputs: the size each route yields, when
 * a picture counts as black, when an entry is idle, and how pixels are halved, averaged, reordered
 * and turned. Several checks are tables run in a loop, where the streamed text names the failing
 * case. The pixel tests build small byte arrays by hand and wrap them in a PixelView of data,
 * width, height and bytes per row. Halving fills a buffer owned by the caller and returns a view,
 * which can be fed on into rgb_frame.
 */
#include "core/capture/preview_rules.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

using namespace std::chrono_literals;

// The size of the picture the fast route gives for a display of w × h.
PreviewSize fast_size(std::uint32_t w, std::uint32_t h, std::uint32_t rotation, std::uint32_t max_width) {
  // The level is chosen by the width seen after turning, but the size is read from the unturned
  // picture, so a quarter turn swaps the sides last. For 1920 × 1080 with rotation 2 at 640, the
  // visible width 1080 halves once to 540, level 1 reads 960 × 540, and the answer is 540 × 960.
  const std::uint32_t level =
      preview_mip_level(preview_visible_width(w, h, rotation), max_width, preview_mip_levels(w, h));
  const PreviewSize read = preview_level_size(w, h, level);
  return rotation == 2 || rotation == 4 ? PreviewSize{read.height, read.width} : read;
}

TEST(PreviewRules, TheFastRouteTakesTheFirstHalvingNoWiderThanAsked) {
  struct Case {
    std::uint32_t w, h, rotation, max_width;
    PreviewSize expected;
  };
  // Asking for one pixel less can cost a whole level: 960 is met exactly by one halving, 959 falls
  // to 480. With the floor of 16, 1920 halves seven times to 15, and 1080 / 128 = 8.4 is cut to 8.
  const Case cases[] = {
      {3840, 2160, 1, 640, {480, 270}},
      {1920, 1080, 1, 960, {960, 540}},
      {1920, 1080, 1, 959, {480, 270}},
      {1920, 1080, 1, 0, {15, 8}},     // 0 counts as 16
      {1920, 1080, 1, 10, {15, 8}},    // so does 10
      {1920, 1080, 1, 16, {15, 8}},
      {1920, 1080, 1, 4000, {1920, 1080}},
      {1920, 1080, 2, 640, {540, 960}},  // a quarter turn: the height is the visible width
      {1920, 1080, 4, 640, {540, 960}},
      {1920, 1080, 3, 640, {480, 270}},
      {1920, 1080, 0, 640, {480, 270}},
      {8, 8, 1, 0, {8, 8}},  // never more halvings than the picture has
      {1, 1, 1, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fast_size(c.w, c.h, c.rotation, c.max_width), c.expected)
        << c.w << "×" << c.h << " r" << c.rotation << " at " << c.max_width;
  }
  // The full size counts as a level too: 1920 reaches 1 after ten halvings, which makes 11. An
  // empty picture still has one.
  EXPECT_EQ(preview_mip_levels(1920, 1080), 11u);
  EXPECT_EQ(preview_mip_levels(1, 1), 1u);
  EXPECT_EQ(preview_mip_levels(0, 0), 1u);
  // 5000 needs nine halvings to get down to 16, but with three levels the answer stops at the last
  // index, 2.
  EXPECT_EQ(preview_mip_level(5000, 16, 3), 2u);
}

TEST(PreviewRules, TheSlowRouteScalesToTheAskedWidth) {
  struct Case {
    std::uint32_t w, h, max_width;
    PreviewSize expected;
  };
  // The height follows the width in proportion: at the floor of 16 columns, 1080 × 16 / 1920 = 9
  // rows.
  const Case cases[] = {
      {3840, 2160, 2560, {1920, 1080}},  // never wider than 1920
      {1920, 1080, 960, {960, 540}},
      {1280, 1024, 5000, {1280, 1024}},  // never wider than the display
      {1920, 1080, 0, {16, 9}},
      {1920, 10, 100, {100, 1}},  // at least one row
      {0, 0, 100, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slow_preview_size(c.w, c.h, c.max_width), c.expected) << c.w << "×" << c.h << " at " << c.max_width;
}

TEST(PreviewRules, LooksBlackReadsEverySeventhByte) {
  struct Case {
    std::vector<std::uint8_t> pixels;
    bool black;
  };
  std::vector<std::uint8_t> bright_between(15, 255);
  bright_between[0] = bright_between[7] = bright_between[14] = 0;
  // A mean below 2 is black, 2 itself is not, and no pixels at all count as black.
  const Case cases[] = {
      {{}, true},
      {{0}, true},
      {{1}, true},
      {{2}, false},
      {{1, 255, 255, 255, 255, 255, 255, 2}, true},   // bytes 0 and 7 only: mean 1.5
      {{1, 255, 255, 255, 255, 255, 255, 3}, false},  // mean 2
      {bright_between, true},                          // only bytes 0, 7, 14 count
      {std::vector<std::uint8_t>(300, 1), true},
      {std::vector<std::uint8_t>(300, 2), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(looks_black(cases[i].pixels), cases[i].black) << "case " << i;
}

TEST(PreviewRules, AnEntryIsIdleAfterThirtyWholeSeconds) {
  // A fixed time point keeps the result independent of the real clock.
  const auto t = std::chrono::steady_clock::time_point(1h);
  EXPECT_FALSE(preview_entry_idle(t, t));
  EXPECT_FALSE(preview_entry_idle(t, t + 29s));
  EXPECT_FALSE(preview_entry_idle(t, t + 29999ms));
  EXPECT_TRUE(preview_entry_idle(t, t + 30s));
  EXPECT_TRUE(preview_entry_idle(t, t + 31s));
  EXPECT_FALSE(preview_entry_idle(t + 5s, t)) << "dated in the future";
}

// The call's parentheses keep the commas of a braced list from splitting the arguments of
// EXPECT_EQ.
std::vector<std::uint8_t> pixels_4(std::initializer_list<std::uint8_t> bytes) { return bytes; }

TEST(PreviewRules, HalvingAveragesTwoByTwoBoxes) {
  // 3 × 2 pixels of 4 bytes: the odd last column is dropped.
  const std::vector<std::uint8_t> source = pixels_4({
      0, 10, 20, 30, 4, 14, 24, 34, 99, 99, 99, 99,
      2, 12, 22, 32, 6, 16, 26, 36, 99, 99, 99, 99,
  });
  std::vector<std::uint8_t> target;
  // The first byte of the only box is (0 + 4 + 2 + 6) / 4 = 3; any 99 leaking in from the odd
  // column would raise it.
  PixelView half = halve_pixels(PixelView{source.data(), 3, 2, 12}, target);
  EXPECT_EQ(half.width, 1u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(target, pixels_4({3, 13, 23, 33}));

  // A single column halves its rows only.
  const std::vector<std::uint8_t> column = pixels_4({0, 0, 0, 0, 9, 9, 9, 9, 100, 0, 0, 0, 200, 0, 0, 0});
  // The mean of 0 and 9 is 4.5 and rounds up to 5. The buffer is reused from the call above, so it
  // must hold only the new picture.
  half = halve_pixels(PixelView{column.data(), 1, 4, 4}, target);
  EXPECT_EQ(half.width, 1u);
  EXPECT_EQ(half.height, 2u);
  EXPECT_EQ(target, pixels_4({5, 5, 5, 5, 150, 0, 0, 0}));
}

TEST(PreviewRules, HalvingRoundsEveryByteOfEveryPixel) {
  // Every byte value at every position of a 2 × 2 box, against the plain mean.
  std::vector<std::uint8_t> source(4 * 2 * 4);
  std::vector<std::uint8_t> target;
  for (int round = 0; round < 300; ++round) {
    // 31 is odd, so 256 rounds take each byte through all 256 values; the rounds beyond that bring
    // back the pattern that round 0 overwrites below.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>((i * 97 + round * 31) % 256);
    // All bytes at 255 give the largest sum, 1020, which must still come out as 255 and not
    // overflow.
    if (round == 0) std::fill(source.begin(), source.end(), 255);
    halve_pixels(PixelView{source.data(), 4, 2, 16}, target);
    for (std::size_t x = 0; x < 2; ++x)
      for (std::size_t c = 0; c < 4; ++c) {
        // A box starts every 8 bytes (two pixels of 4) and its lower row lies 16 bytes further on.
        const int sum = source[x * 8 + c] + source[x * 8 + 4 + c] + source[16 + x * 8 + c] + source[16 + x * 8 + 4 + c];
        ASSERT_EQ(target[x * 4 + c], (sum + 2) / 4) << "round " << round << " pixel " << x << " byte " << c;
      }
  }
}

TEST(PreviewRules, HalvingIntoRgbIsHalvingThenRgb) {
  std::vector<std::uint8_t> source(7 * 5 * 4);
  // The 140 bytes are all different, so a byte taken from the wrong place shows up.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 % 251);
  for (auto [w, h] : {std::pair{7u, 5u}, {1u, 5u}, {7u, 1u}, {1u, 1u}, {2u, 2u}}) {
    // The row step stays 28 bytes for the narrower views too, which catches code that derives it
    // from the width.
    const PixelView view{source.data(), w, h, 7 * 4};
    std::vector<std::uint8_t> half;
    const ChannelBytes channels{2, 1, 0};
    EXPECT_EQ(halve_to_rgb(view, channels), rgb_frame(halve_pixels(view, half), channels)) << w << "×" << h;
  }
}

TEST(PreviewRules, AreaAveragingMeansTheCoveredPixels) {
  // 4 × 1 into 2 × 1 and into 3 × 1 (each target pixel covers one or two).
  const std::vector<std::uint8_t> source = pixels_4({0, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 50, 0, 0, 0});
  std::vector<std::uint8_t> target;
  area_average(PixelView{source.data(), 4, 1, 16}, 2, 1, target);
  EXPECT_EQ(target, pixels_4({50, 0, 0, 0, 125, 0, 0, 0}));
  // Enlarging repeats source pixels: offsets 0 and 4 are target pixels 0 and 1, both from source
  // pixel 0, while offset 8 takes source pixel 1 and offset 28 the last one.
  area_average(PixelView{source.data(), 4, 1, 16}, 8, 1, target);
  EXPECT_EQ(target[0], 0);
  EXPECT_EQ(target[4], 0);
  EXPECT_EQ(target[8], 100);
  EXPECT_EQ(target[28], 50);
}

TEST(PreviewRules, RgbFrameTakesTheChannelBytes) {
  const std::vector<std::uint8_t> source = pixels_4({1, 2, 3, 4, 5, 6, 7, 8});
  // By default red, green and blue come from bytes 2, 1 and 0 of a pixel, and the fourth byte is
  // dropped.
  EXPECT_EQ(rgb_frame(PixelView{source.data(), 2, 1, 8}, ChannelBytes{}).pixels,
            (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5}));
  EXPECT_EQ(rgb_frame(PixelView{source.data(), 2, 1, 8}, ChannelBytes{1, 2, 3}).pixels,
            (std::vector<std::uint8_t>{2, 3, 4, 6, 7, 8}));
}

TEST(PreviewRules, TurnsMapPixelsAsTheRotationSays) {
  // A 3 × 2 picture whose pixels are numbered 0 … 5 in their red byte.
  PreviewFrame frame{{0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0}, 3, 2};
  auto reds = [](const PreviewFrame& f) {
    std::vector<int> out;
    for (std::size_t i = 0; i < f.pixels.size(); i += 3) out.push_back(f.pixels[i]);
    return out;
  };
  struct Case {
    std::uint32_t rotation, width, height;
    std::vector<int> reds;
  };
  // The source rows are 0 1 2 and 3 4 5. Clockwise, the left column read upwards becomes the top
  // row, 3 0. Rotation 0 is treated like 1, no turn.
  const Case cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}},
      {0, 3, 2, {0, 1, 2, 3, 4, 5}},
      {2, 2, 3, {3, 0, 4, 1, 5, 2}},  // a quarter turn clockwise
      {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 2, 3, {2, 5, 1, 4, 0, 3}},  // counter-clockwise
  };
  for (const Case& c : cases) {
    const PreviewFrame turned = rotate_preview(frame, c.rotation);
    EXPECT_EQ(turned.width, c.width) << c.rotation;
    EXPECT_EQ(turned.height, c.height) << c.rotation;
    EXPECT_EQ(reds(turned), c.reds) << c.rotation;
  }
}

}  // namespace
}  // namespace zavo
