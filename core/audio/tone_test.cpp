/*
 * Checks the tone's samples, first by calling append_tone directly with frame ranges, then through
 * the run_tone thread with a hand-moved clock. Since a sample depends only on frequency and
 * absolute frame index, expected values can be compared exactly with tone_sample or with a second
 * queue.
 */
#include "core/audio/tone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tests/support/manual_clock.hpp"

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;

TEST(Tone, StartsAtZeroAndIsTheSameOnBothChannels) {
  SampleQueue q(2, kStereoQueueBound);
  append_tone(q, 440.0f, 0, 3);
  const auto s = q.take_frames();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[1], 0.0f);
  // The tolerance covers the gap between the single-precision tone and this double-precision
  // reference.
  EXPECT_NEAR(s[2], std::sin(2.0 * M_PI * 440.0 / 48000.0) * 0.2, 1e-6);
  EXPECT_EQ(s[2], s[3]);
  EXPECT_NEAR(s[4], std::sin(2.0 * M_PI * 880.0 / 48000.0) * 0.2, 1e-6);
}

TEST(Tone, IsContinuousAcrossCyclesAndHasItsFrequency) {
  SampleQueue stepped(2, kStereoQueueBound), whole(2, kStereoQueueBound);
  append_tone(stepped, 660.0f, 0, 100);
  append_tone(stepped, 660.0f, 100, 100);  // nothing due
  append_tone(stepped, 660.0f, 100, 48000);
  append_tone(whole, 660.0f, 0, 48000);
  const auto a = stepped.take_frames();
  // Exact equality holds only while the phase comes from the absolute frame; a phase restarted at
  // frame 100 would differ.
  EXPECT_EQ(a, whole.take_frames());

  // One second of 660 Hz crosses zero upwards 660 times; its peak is 0.2.
  int ups = 0;
  float peak = 0.0f;
  // Steps through left samples only, starting at the second frame because each is compared with
  // the one before.
  for (std::size_t k = 2; k < a.size(); k += 2) {
    if (a[k - 2] < 0.0f && a[k] >= 0.0f) ++ups;
    peak = std::max(peak, std::abs(a[k]));
  }
  // The start at frame 0 has no negative sample before it and is not counted, hence the tolerance
  // of 1.
  EXPECT_NEAR(ups, 660, 1);
  EXPECT_NEAR(peak, 0.2f, 1e-4);
}

TEST(Tone, ALateCycleAfterAStallKeepsOnlyTheBound) {
  SampleQueue q(2, kStereoQueueBound);
  const std::uint64_t hour = 48000ull * 3600;
  append_tone(q, 440.0f, 0, hour);
  const auto s = q.take_frames();
  ASSERT_EQ(s.size(), kStereoQueueBound);
  // The bound of 192000 samples is 96000 frames, so the oldest one kept is 96000 before the end.
  EXPECT_EQ(s.front(), tone_sample(440.0f, hour - kStereoQueueBound / 2));
  EXPECT_EQ(s.back(), tone_sample(440.0f, hour - 1));
}

TEST(Tone, ThreadProducesWhatTheClockMakesDueAndEndsOnClose) {
  auto clock = std::make_shared<test::ManualClock>();
  auto queue = SampleQueue::create(2, kStereoQueueBound);
  auto [sender, receiver] = make_control_channel();
  std::thread tone(run_tone, std::move(receiver), queue, 880.0f, clock);
  // The thread wakes every 10 ms of real time and makes what the manual clock
  // says is due; move the clock on until 100 ms of tone were made.
  for (int i = 0; i < 5000 && queue->size() < 9600; ++i) {
    clock->advance(1ms);
    std::this_thread::sleep_for(1ms);
  }
  // Closing must come before the join, since run_tone loops until its control channel ends the
  // wait.
  sender.close();
  tone.join();
  const auto s = queue->take_frames();
  ASSERT_GE(s.size(), 9600u);
  // Frame 0 is still at the front because the loop stops near 9600 samples, well below the bound.
  for (std::size_t k = 0; k < s.size() / 2; ++k) {
    ASSERT_EQ(s[2 * k], tone_sample(880.0f, k)) << "frame " << k;
    ASSERT_EQ(s[2 * k + 1], s[2 * k]);
  }
}

}  // namespace
}  // namespace zavo::audio
