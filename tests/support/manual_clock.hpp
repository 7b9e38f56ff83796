// ManualClock: a PaceClock that moves only when the test says so. A thread in
// sleep_for waits until the clock has been advanced past its wake time, so a
// test steps a paced thread one cycle at a time: wait_for_sleepers, advance,
// and again. release() makes every sleep return at once (for tear-down).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "core/audio/pace_clock.hpp"

namespace zavo::test {

class ManualClock final : public audio::PaceClock {
 public:
  time_point now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  // Moves the clock forward and wakes the sleepers that are due.
  void advance(std::chrono::nanoseconds duration);
  // Waits (up to 10 s of real time) until `count` threads sleep on a wake time
  // still ahead of the clock; false when that did not happen.
  bool wait_for_sleepers(std::size_t count = 1);
  // From now on every sleep returns at once.
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1)};
  std::multiset<time_point> wakes_;  // wake times of the sleeping threads
  bool released_ = false;
};

}  // namespace zavo::test
