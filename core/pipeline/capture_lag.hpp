// LagWatch: whether a running capture keeps up with real time. Two measures
// are read each time new segments are listed, against the steady clock:
// - the buffer's timeline (where FFmpeg's newest segment ends): an input of
//   FFmpeg's own whose encoder cannot keep its rate fills the buffer more
//   slowly than time passes, so what it holds lags ever further behind the
//   screen;
// - the pictures of the video inputs the program feeds (PictureCounts):
//   those keep their time when FFmpeg cannot take them all, and leave
//   pictures out instead, so the share of frame periods that got a picture
//   is the rate FFmpeg keeps.
//
// The rule, for each measure: over the last 10 s of steady time (from the
// newest listing back to the newest listing at least 10 s older), a timeline
// that advanced by less than 90 % of that time, or fewer than 90 % of the
// periods passed with a picture, is behind; the warning text is given once,
// and again only after the capture has kept up (at least 95 % by both
// measures over a whole window) in between. A plain value, guarded by its
// owner (the pipeline's list lock); the clock is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace zavo {

inline constexpr std::chrono::seconds kLagWindow{10};
inline constexpr double kBehindSpeed = 0.9;    // below this over a window: behind
inline constexpr double kKeptUpSpeed = 0.95;   // at least this over a window: keeping up again

// How a capture falls behind: its timeline lags the clock (clips end
// before the moment asked for), or its pictures keep their time and some
// are left out (clips hold fewer pictures).
enum class LagKind { timeline, pictures };

// "Capture is falling behind: it records {speed}× real time, so clips hold
// less than they should. …" for the timeline, "… so clips hold fewer pictures
// than they should. …" for the pictures; the speed with two decimals and a
// decimal point whatever the locale.
std::string falling_behind_text(double speed, LagKind kind = LagKind::timeline);

// The frame periods passed and the pictures taken, summed over the fed
// video inputs; both 0 when the program feeds none.
struct PictureTally {
  std::uint64_t due = 0;
  std::uint64_t taken = 0;
};

class LagWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One listing: the timeline's newest end and the pictures' tally at `now`.
  // Gives the warning text when the capture has just fallen behind; none
  // otherwise.
  std::optional<std::string> observe(Clock::time_point now, double timeline_end, PictureTally pictures = {});
  // The warning while the capture is behind; none while it keeps up.
  const std::optional<std::string>& warning() const { return warning_; }
  // How the capture falls behind while the warning stands.
  std::optional<LagKind> behind() const { return warning_ ? std::optional(kind_) : std::nullopt; }

 private:
  struct Sample {
    Clock::time_point at;
    double end = 0.0;
    PictureTally pictures;
  };
  std::deque<Sample> samples_;
  std::optional<std::string> warning_;
  LagKind kind_ = LagKind::timeline;
};

}  // namespace zavo
