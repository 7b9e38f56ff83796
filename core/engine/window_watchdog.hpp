// The window watchdog: while a capture follows one window, a thread of its
// own looks once a second at the window source's lost flag, hands the
// program's new window to the capture (for up to 10 s after the loss was
// seen) and stops capture once 5 s have passed without finding one.
//
// The thread holds only weak references to the engine and the pipeline and
// ends at the first tick at which either is gone or the engine's slot holds
// another pipeline; the engine owns the thread and joins it at its end. It
// takes no engine lock from one tick to the next; the stop it calls takes the
// control lock.
#pragma once

#include <chrono>
#include <memory>

namespace zavo {

class Engine;
class CapturePipeline;

// The watchdog's tick and monotonic clock. The real one sleeps one second
// per tick; tests inject a scripted one. Thread-safe.
class WatchdogClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WatchdogClock() = default;
  virtual time_point now() = 0;
  // Waits until the next tick is due (one second).
  virtual void tick() = 0;
};

// The steady clock with one-second sleeps.
std::shared_ptr<WatchdogClock> steady_watchdog_clock();

// The watchdog thread's body; runs until its capture is over. `clock` none:
// the steady clock.
void watch_window_target(std::weak_ptr<Engine> engine, std::weak_ptr<CapturePipeline> pipeline,
                         std::shared_ptr<WatchdogClock> clock = nullptr);

}  // namespace zavo
