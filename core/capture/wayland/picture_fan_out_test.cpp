#include "core/capture/wayland/picture_fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zavo::wayland {
namespace {

ScreenPicture picture_at(const std::vector<std::byte>& buffer, std::size_t row) {
  return ScreenPicture{.owner = nullptr,
                       .pixels = buffer.data() + row * 16,
                       .bytes = 16,
                       .width = 4,
                       .height = 1,
                       .stride = 16,
                       .layout = StreamPixels::BGRx};
}

// Two feeds of one stream (two tiles of a display, or two displays mirrored
// onto one stream) each see every picture; one that stops leaves the other.
TEST(PictureFanOut, EveryFeedOfAStreamGetsEveryPictureAndOneThatLeavesTakesNoneFromTheOthers) {
  std::vector<std::byte> buffer(16 * 8);
  PictureFanOut fan_out;
  std::vector<const std::byte*> left;
  std::vector<const std::byte*> right;
  const std::uint64_t left_id = fan_out.add([&](const ScreenPicture& p) { left.push_back(p.pixels); });
  fan_out.add([&](const ScreenPicture& p) { right.push_back(p.pixels); });
  for (std::size_t row = 0; row < 4; ++row) fan_out.deliver(picture_at(buffer, row));
  const std::vector<const std::byte*> first_four{buffer.data(), buffer.data() + 16, buffer.data() + 32,
                                                 buffer.data() + 48};
  EXPECT_EQ(left, first_four);
  EXPECT_EQ(right, first_four);

  fan_out.remove(left_id);
  fan_out.remove(left_id);  // a second stop changes nothing
  fan_out.deliver(picture_at(buffer, 4));
  EXPECT_EQ(left.size(), 4u);
  ASSERT_EQ(right.size(), 5u);
  EXPECT_EQ(right.back(), buffer.data() + 64);

  // A feed that starts later gets the pictures from then on, beside the other.
  std::vector<const std::byte*> late;
  fan_out.add([&](const ScreenPicture& p) { late.push_back(p.pixels); });
  fan_out.deliver(picture_at(buffer, 5));
  EXPECT_EQ(late, std::vector<const std::byte*>{buffer.data() + 80});
  EXPECT_EQ(right.size(), 6u);
}

// The stream's thread delivers while a feed stops on another thread: once
// the stop has returned, that feed's listener (whose writer is then gone)
// is never called again.
TEST(PictureFanOut, AListenerIsNotCalledOnceItsRemovalHasReturned) {
  std::vector<std::byte> buffer(16);
  PictureFanOut fan_out;
  std::atomic<bool> removed{false};
  std::atomic<int> calls_after{0};
  std::atomic<int> other_calls{0};
  const std::uint64_t id = fan_out.add([&](const ScreenPicture&) {
    if (removed.load()) calls_after.fetch_add(1);
  });
  fan_out.add([&](const ScreenPicture&) { other_calls.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop.load()) fan_out.deliver(picture_at(buffer, 0));
  });
  while (other_calls.load() < 100) std::this_thread::yield();
  fan_out.remove(id);
  removed.store(true);
  const int seen = other_calls.load();
  while (other_calls.load() < seen + 100) std::this_thread::yield();
  stop.store(true);
  stream.join();
  EXPECT_EQ(calls_after.load(), 0);
}

}  // namespace
}  // namespace zavo::wayland
