// SteppedClock: the real clocks, which a test moves ahead (both at once, as
// time passing) or whose system clock it steps alone (a resume from suspend,
// a date set). For tests only; every function may be called from any thread.
//
// A test may also hold a reader between its two reads: the next read of the
// system clock after hold_next_system_read waits until release, so that a
// test can move the clocks while a reader has read the monotonic clock but not
// yet the system clock, as a thread preempted between its reads sees them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/time.hpp"

namespace zavo::test {

class SteppedClock final : public Clock {
 public:
  SystemTime now_system() const override;
  MonotonicTime now_monotonic() const override;

  // Both clocks move ahead by `by`.
  void advance(std::chrono::nanoseconds by);
  // The system clock alone moves by `by` (ahead or back).
  void step_system(std::chrono::nanoseconds by);

  void hold_next_system_read();
  // Waits (up to 20 s) until a reader is held; false when none came.
  bool wait_until_held();
  void release();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds ahead_{0};
  std::chrono::nanoseconds stepped_{0};
  mutable bool hold_next_ = false;
  mutable bool holding_ = false;
};

}  // namespace zavo::test
