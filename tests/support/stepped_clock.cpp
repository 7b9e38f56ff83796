/*
 * Offsets the real clocks by two amounts kept under one mutex: one applies to both clocks, the
 * other to the system clock alone. After advance(5s) and step_system(-2s) the system clock reads 3
 * s ahead and the monotonic clock 5 s. The same mutex and condition variable pass a held reader
 * between its thread and the test.
 */
#include "tests/support/stepped_clock.hpp"

namespace zavo::test {

SystemTime SteppedClock::now_system() const {
  std::unique_lock lock(mutex_);
  if (hold_next_) {
    // Cleared at once, so one request holds one reader. The wait gives up the mutex, so the clocks
    // can move meanwhile, and the time returned below includes those moves.
    hold_next_ = false;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
  }
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead_ + stepped_);
}

MonotonicTime SteppedClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() + ahead_;
}

void SteppedClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  ahead_ += by;
}

void SteppedClock::step_system(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  stepped_ += by;
}

void SteppedClock::hold_next_system_read() {
  std::lock_guard lock(mutex_);
  hold_next_ = true;
}

bool SteppedClock::wait_until_held() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return holding_; });
}

void SteppedClock::release() {
  std::lock_guard lock(mutex_);
  // Also cancels a hold that no reader has reached yet.
  hold_next_ = false;
  holding_ = false;
  changed_.notify_all();
}

}  // namespace zavo::test
