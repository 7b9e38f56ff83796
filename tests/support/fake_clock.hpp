// FakeClock: a Clock that stands still until a test moves it. For tests only.
//
// Both readings start at fixed values (system: 2023-11-14T22:13:20Z, epoch
// 1700000000) and move together with `advance`; `set_system` moves the date
// alone (the monotonic reading never goes back). Thread-safe: code under test
// may read it from its own threads while the test advances it.
#pragma once

#include <mutex>

#include "core/base/time.hpp"

namespace zavo::test {

class FakeClock final : public Clock {
 public:
  FakeClock();
  SystemTime now_system() const override;
  MonotonicTime now_monotonic() const override;

  void advance(std::chrono::nanoseconds by);
  void set_system(SystemTime t);

 private:
  mutable std::mutex mutex_;
  SystemTime system_;
  MonotonicTime monotonic_;
};

}  // namespace zavo::test
