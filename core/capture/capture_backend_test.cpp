/*
 * Checks `even_capture_size` against a table that includes zero and negative sides; 3 gives 2 just
 * as 1 does, and 1919 gives 1918.
 */
#include "core/capture/capture_backend.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(EvenCaptureSize, SidesBelowThreeBecomeTwoOthersRoundDown) {
  struct Case {
    std::int64_t w, h;
    CaptureSize expected;
  } cases[] = {{1, 1, {2, 2}}, {1919, 1081, {1918, 1080}}, {0, -5, {2, 2}}, {2, 3, {2, 2}},
               {4, 5, {4, 4}}, {1920, 1080, {1920, 1080}}};
  for (const auto& c : cases) EXPECT_EQ(even_capture_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace zavo
