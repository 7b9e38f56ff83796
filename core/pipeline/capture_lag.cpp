#include "core/pipeline/capture_lag.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zavo {

std::string falling_behind_text(double speed, LagKind kind) {
  return fmt::format(
      "Capture is falling behind: it records {:.2f}\u00d7 real time, so clips hold {} than they should. Lower the "
      "frame rate or the resolution, or choose a hardware encoder.",
      std::isfinite(speed) && speed > 0.0 ? speed : 0.0, kind == LagKind::pictures ? "fewer pictures" : "less");
}

std::optional<std::string> LagWatch::observe(Clock::time_point now, double timeline_end, PictureTally pictures) {
  if (!std::isfinite(timeline_end)) return std::nullopt;
  if (!samples_.empty() && now < samples_.back().at) return std::nullopt;  // never on a clock that runs back
  samples_.push_back({now, timeline_end, pictures});
  // The base of the window: the newest listing at least a window old.
  while (samples_.size() >= 2 && now - samples_[1].at >= kLagWindow) samples_.pop_front();
  const Sample& base = samples_.front();
  if (now - base.at < kLagWindow) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - base.at).count();
  const double speed = (timeline_end - base.end) / seconds;
  // A count that went back (another feed set) is read as keeping up.
  const std::uint64_t due = pictures.due > base.pictures.due ? pictures.due - base.pictures.due : 0;
  const std::uint64_t taken = pictures.taken > base.pictures.taken ? pictures.taken - base.pictures.taken : 0;
  const double share = due == 0 ? 1.0 : static_cast<double>(taken) / static_cast<double>(due);
  if (!warning_ && (speed < kBehindSpeed || share < kBehindSpeed)) {
    kind_ = speed < kBehindSpeed ? LagKind::timeline : LagKind::pictures;
    warning_ = falling_behind_text(kind_ == LagKind::timeline ? speed : share, kind_);
    return warning_;
  }
  if (warning_ && speed >= kKeptUpSpeed && share >= kKeptUpSpeed) warning_.reset();
  return std::nullopt;
}

}  // namespace zavo
