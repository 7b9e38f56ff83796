// Fitting a picture into a picture of another size.
#include "core/capture/frame_fit.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zavo {
namespace {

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
  {
    // R,G,B,X in, B,G,R,X out: at the same size (a padded stride) and fitted.
    const std::uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 99, 99};
    std::vector<std::byte> same(2 * 4);
    copy_frame_fit(std::as_bytes(std::span(src)), 2, 1, 12, same, 2, 1, true);
    const std::uint8_t swapped[] = {3, 2, 1, 4, 7, 6, 5, 8};
    EXPECT_EQ(std::memcmp(same.data(), swapped, 8), 0);
    std::vector<std::byte> wide(4 * 2 * 4);
    copy_frame_fit(std::as_bytes(std::span(src)), 2, 1, 12, wide, 4, 2, true);
    const std::uint8_t row[] = {3, 2, 1, 4, 3, 2, 1, 4, 7, 6, 5, 8, 7, 6, 5, 8};
    EXPECT_EQ(std::memcmp(wide.data(), row, 16), 0);
  }
  {
    // A source shorter than its sizes say gives black, not a read past its end.
    auto source = filled(4, 4, 0x7f);
    source.resize(4 * 4 * 3);
    auto target = filled(4, 4, 0x01);
    copy_frame_fit(source, 4, 4, 16, target, 4, 4);
    EXPECT_EQ(target, filled(4, 4, 0));
  }
}

}  // namespace
}  // namespace zavo
