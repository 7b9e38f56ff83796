#include "core/pipeline/snapshot.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

// `count` segments of `each` seconds, oldest first.
std::vector<Segment> segments(std::size_t count, double each = 1.0) {
  std::vector<Segment> out;
  for (std::size_t i = 0; i < count; ++i) {
    Segment s;
    s.index = i;
    s.name = "seg_" + std::to_string(i) + ".ts";
    s.start = static_cast<double>(i) * each;
    s.end = s.start + each;
    out.push_back(s);
  }
  return out;
}

TEST(SnapshotSegments, TheBufferMustHoldTwoSecondsAndTheLimitKeepsTheNewest) {
  auto none = choose_snapshot_segments({}, 600);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fmt(), "The replay buffer only holds 0.0 s so far.");

  auto short_one = choose_snapshot_segments(segments(3, 0.5), 600);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().fmt(), "The replay buffer only holds 1.5 s so far.");

  auto two = choose_snapshot_segments(segments(2), 600);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  const std::vector<Segment> long_buffer = segments(900);
  auto limited = choose_snapshot_segments(long_buffer, 600);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 600u);  // the newest that reach 599.95 s
  EXPECT_EQ(limited->front().index, 300u);
  EXPECT_EQ(limited->back().index, 899u);

  auto all = choose_snapshot_segments(long_buffer, 4294967295u);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 900u);

  // Just under the limit in total: every candidate.
  auto within = choose_snapshot_segments(segments(10), 10);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 10u);
}

TEST(SnapshotSegments, OnlySeveralSeparateDisplaysAreSeparate) {
  EXPECT_FALSE(snapshot_layout({{{"A", "A"}}, true, {}, {}, {}}).separate);
  EXPECT_TRUE(snapshot_layout({{{"A", "A"}, {"B", "B"}}, true, {}, {}, {}}).separate);
  const Layout tiled = snapshot_layout({{{"A", "A"}, {"B", "B"}}, false, {{0, 0, 2, 2}, {2, 0, 2, 2}}, {}, {}});
  EXPECT_FALSE(tiled.separate);
  EXPECT_EQ(tiled.tiles.size(), 2u);
}

}  // namespace
}  // namespace zavo
