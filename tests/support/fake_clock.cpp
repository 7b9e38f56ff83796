/*
 * Holds a system and a monotonic reading under one mutex and changes them only on request.
 */
#include "tests/support/fake_clock.hpp"

namespace zavo::test {

FakeClock::FakeClock()
    : system_(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
      monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

SystemTime FakeClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

MonotonicTime FakeClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // The cast drops any remainder finer than the system clock's tick, since that clock may be
  // coarser than nanoseconds.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  monotonic_ += by;
}

void FakeClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_ = t;
}

}  // namespace zavo::test
