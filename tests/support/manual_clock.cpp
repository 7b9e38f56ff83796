#include "tests/support/manual_clock.hpp"

namespace zavo::test {

ManualClock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  if (released_) return;
  const time_point wake = now_ + duration;
  const auto it = wakes_.insert(wake);
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_ || now_ >= wake; });
  wakes_.erase(it);
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  changed_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Only sleepers whose wake time is still ahead count: one that the last
  // advance woke has not begun its next cycle yet.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    std::size_t ahead = 0;
    for (const auto& w : wakes_) ahead += w > now_ ? 1 : 0;
    return ahead >= count;
  });
}

void ManualClock::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace zavo::test
