// PaceClock: the monotonic clock and the sleep that pace the sound sources and
// pipe writers. The real one is the steady clock; tests inject a manual clock
// so that pacing rules run without real waiting. Implementations are
// thread-safe; one clock may serve several threads.
#pragma once

#include <chrono>
#include <memory>

namespace zavo::audio {

class PaceClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PaceClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and std::this_thread::sleep_for.
std::shared_ptr<PaceClock> steady_pace_clock();

// Time from `start` to `now` (zero when the clock reads earlier than the start).
std::chrono::nanoseconds elapsed_since(PaceClock::time_point start, PaceClock::time_point now);

// Frames due after `elapsed` at `rate` Hz: floor(e × rate) with e in seconds as
// a double (whole seconds plus nanoseconds / 1e9), saturated to 0..2^64−1.
std::uint64_t due_frames(std::chrono::nanoseconds elapsed, std::uint32_t rate);

}  // namespace zavo::audio
