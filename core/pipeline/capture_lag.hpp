// LagWatch: whether a running capture keeps up with real time. The buffer's
// timeline (where FFmpeg's newest segment ends) is read each time new
// segments are listed, against the steady clock: a capture whose encoder or
// input cannot keep its rate fills its buffer more slowly than time passes,
// so what it holds lags ever further behind the screen.
//
// The rule: over the last 10 s of steady time (from the newest listing back
// to the newest listing at least 10 s older), a timeline that advanced by
// less than 90 % of that time is behind; the warning text is given once,
// and again only after the capture has kept up (at least 95 % over a whole
// window) in between. A plain value, guarded by its owner (the pipeline's
// list lock); the clock is the caller's.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace zavo {

inline constexpr std::chrono::seconds kLagWindow{10};
inline constexpr double kBehindSpeed = 0.9;    // below this over a window: behind
inline constexpr double kKeptUpSpeed = 0.95;   // at least this over a window: keeping up again

// "Capture is falling behind: it records {speed}× real time, …", the speed
// with two decimals and a decimal point whatever the locale.
std::string falling_behind_text(double speed);

class LagWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One listing: the timeline's newest end at `now`. Gives the warning text
  // when the capture has just fallen behind; none otherwise.
  std::optional<std::string> observe(Clock::time_point now, double timeline_end);
  // The warning while the capture is behind; none while it keeps up.
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  struct Sample {
    Clock::time_point at;
    double end = 0.0;
  };
  std::deque<Sample> samples_;
  std::optional<std::string> warning_;
};

}  // namespace zavo
