// Fitting a window's picture into the capture's picture, and the pacing of
// the pictures written.
#include "core/capture/x11/window_capture.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zavo::x11 {
namespace {

using namespace std::chrono_literals;

std::vector<std::byte> filled(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return std::vector<std::byte>(std::size_t{w} * h * 4, std::byte{value});
}

TEST(FitGeometry, KeepsTheAspectAndCentres) {
  struct Case {
    std::uint32_t w, h, tw, th;
    FitGeometry fit;
  };
  const Case cases[] = {
      {1280, 720, 1920, 1080, {1920, 1080, 0, 0}},
      {1000, 1000, 1920, 1080, {1080, 1080, 420, 0}},
      {1920, 540, 1920, 1080, {1920, 540, 0, 270}},
      {1, 5000, 100, 100, {1, 100, 49, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_geometry(c.w, c.h, c.tw, c.th), c.fit) << c.w << "x" << c.h;
}

TEST(CopyFrameFit, FillsOrLeavesZeroBarsAndPicksNearestPixels) {
  {
    // 1280×720 fills 1920×1080 exactly.
    auto source = filled(1280, 720, 0x7f);
    auto target = filled(1920, 1080, 0x01);
    copy_frame_fit(source, 1280, 720, 1280 * 4, target, 1920, 1080);
    EXPECT_EQ(target, filled(1920, 1080, 0x7f));
  }
  {
    // 1000×1000 becomes a centred 1080×1080 square with 420 zero columns each side.
    auto source = filled(1000, 1000, 0xff);
    auto target = filled(1920, 1080, 0x01);
    copy_frame_fit(source, 1000, 1000, 1000 * 4, target, 1920, 1080);
    for (std::uint32_t y : {0u, 539u, 1079u}) {
      const std::byte* row = target.data() + std::size_t{y} * 1920 * 4;
      EXPECT_EQ(row[419 * 4], std::byte{0}) << y;
      EXPECT_EQ(row[420 * 4], std::byte{0xff}) << y;
      EXPECT_EQ(row[1499 * 4 + 3], std::byte{0xff}) << y;
      EXPECT_EQ(row[1500 * 4], std::byte{0}) << y;
    }
  }
  {
    // 2×1 into 4×2, with a padded source stride: each column doubles.
    const std::uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99};
    std::vector<std::byte> target(4 * 2 * 4);
    copy_frame_fit(std::as_bytes(std::span(src)), 2, 1, 12, target, 4, 2);
    const std::uint8_t row[] = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(target.data(), row, 16), 0);
    EXPECT_EQ(std::memcmp(target.data() + 16, row, 16), 0);
  }
}

TEST(FramePacer, WritesOnePicturePerPeriodBegunAndCatchesUpAfterAStall) {
  const auto start = FramePacer::clock::time_point{} + 1h;
  FramePacer pacer(60, start);
  EXPECT_EQ(pacer.due(start), 1u);  // the first picture at once
  pacer.wrote();
  EXPECT_EQ(pacer.due(start + 1ms), 0u);
  EXPECT_EQ(pacer.next(), start + std::chrono::nanoseconds(16'666'666));
  // A stall of three periods: the picture goes three times.
  EXPECT_EQ(pacer.due(start + std::chrono::nanoseconds(3 * 16'666'667)), 3u);
  for (int i = 0; i < 3; ++i) pacer.wrote();
  EXPECT_EQ(pacer.due(start + std::chrono::nanoseconds(3 * 16'666'667)), 0u);
  // Twenty seconds give 1200 periods begun plus the first.
  EXPECT_EQ(pacer.due(start + 20s), 1201u - 4u);
  FramePacer zero(0, start);  // no rate counts as one a second
  zero.wrote();
  EXPECT_EQ(zero.due(start + 2s), 2u);
}

}  // namespace
}  // namespace zavo::x11
