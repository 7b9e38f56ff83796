/*
 * Checks trimming, taking and the error slot on a single thread. Samples are numbered by their
 * position in the stream, so the value at the front tells how many were dropped and whether the
 * cut fell on a frame boundary.
 */
#include "core/audio/sample_queue.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zavo::audio {
namespace {

// Gives n rising values starting at `from`. Floats hold whole numbers exactly up to 2^24, far
// above the counts used here, so exact comparison works.
std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SampleQueue, TrimsWholeFramesFromTheFront) {
  struct Case {
    const char* what;
    std::uint64_t channels, bound;
    std::size_t first, second;  // two pushes
    std::size_t kept;
    float oldest_kept;
  };
  // The fifth row traced: 4 + 31 = 35 samples are 25 over the bound of 10, which rounds up to 13
  // stereo frames. So 26 samples go and 9 stay, the oldest being number 26.
  const Case cases[] = {
      {"stereo at its bound gets 480 more: the 480 oldest go", 2, 192000, 192000, 480, 192000, 480.0f},
      {"3 samples over the bound: two whole frames go", 2, 192000, 192000, 3, 191999, 4.0f},
      {"under the bound nothing goes", 2, 100, 40, 40, 80, 0.0f},
      {"six channels, one sample over: one frame goes", 6, 60, 60, 1, 55, 6.0f},
      {"a push larger than everything: only the newest whole frames stay", 2, 10, 4, 31, 9, 26.0f},
      {"a bound smaller than one frame drops everything", 4, 3, 0, 4, 0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleQueue q(c.channels, c.bound);
    q.push(ramp(c.first));
    q.push(ramp(c.second, static_cast<float>(c.first)));
    // The size is read before the take, because an odd remainder such as 191999 leaves one sample
    // behind.
    EXPECT_EQ(q.size(), c.kept);
    auto taken = q.take_frames();
    if (c.kept > 0) {
      ASSERT_FALSE(taken.empty());
      EXPECT_EQ(taken.front(), c.oldest_kept);
    }
  }
}

TEST(SampleQueue, TakeFramesLeavesAPartialFrame) {
  SampleQueue q(2, 100);
  q.push(ramp(7));
  EXPECT_EQ(q.take_frames(), ramp(6));
  EXPECT_EQ(q.size(), 1u);
  q.push(std::vector<float>{7.0f});
  // The left sample 6 that stayed behind is completed by the 7 pushed after it, so the pair comes
  // out in order.
  EXPECT_EQ(q.take_frames(), (std::vector<float>{6.0f, 7.0f}));
  q.push(ramp(4));
  q.clear();
  EXPECT_TRUE(q.take_frames().empty());
}

TEST(SampleQueue, NeverHoldsMoreThanItsBoundOrAPartialTrim) {
  // Nobody drains: pushes of odd sizes keep the queue within the bound and
  // its front on a frame boundary (the oldest kept sample is a left sample).
  SampleQueue q(2, 960);
  std::size_t pushed = 0;
  for (int i = 0; i < 50; ++i) {
    // Always even, so each push is whole stereo frames. The sizes run from 74 to 1348, so the
    // later pushes alone exceed the bound.
    const std::size_t n = 2 * (37 + i * 13);
    q.push(ramp(n, static_cast<float>(pushed)));
    pushed += n;
    ASSERT_LE(q.size(), 960u);
  }
  const auto taken = q.take_frames();
  EXPECT_EQ(static_cast<std::size_t>(taken.front()) % 2, 0u);
  EXPECT_EQ(taken.back(), static_cast<float>(pushed - 1));
}

TEST(SampleQueue, KeepsTheFirstErrorUntilTaken) {
  SampleQueue q(1, 10);
  EXPECT_FALSE(q.take_error());
  keep_first_error(q, "first");
  keep_first_error(q, "second");
  EXPECT_EQ(q.take_error(), "first");
  EXPECT_FALSE(q.take_error());
  keep_first_error(q, "third");
  EXPECT_EQ(q.take_error(), "third");
}

TEST(SampleQueue, ZeroChannelsCountAsOne) {
  SampleQueue q(0, 10);
  EXPECT_EQ(q.channels(), 1u);
  q.push(ramp(3));
  EXPECT_EQ(q.take_frames().size(), 3u);
}

}  // namespace
}  // namespace zavo::audio
