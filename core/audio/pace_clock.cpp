/*
 * Supplies the process-wide real clock and turns two of its readings into a frame count:
 * elapsed_since clamps their difference at zero, and due_frames scales it by the rate.
 */
#include "core/audio/pace_clock.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace zavo::audio {

namespace {
class SteadyPaceClock final : public PaceClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() {
  // Built once, on the first call, even if threads race; sharing it works because the class holds
  // no state.
  static const std::shared_ptr<PaceClock> clock = std::make_shared<SteadyPaceClock>();
  return clock;
}

std::chrono::nanoseconds elapsed_since(PaceClock::time_point start, PaceClock::time_point now) {
  if (now <= start) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
}

std::uint64_t due_frames(std::chrono::nanoseconds elapsed, std::uint32_t rate) {
  const auto count = elapsed.count();
  if (count <= 0) return 0;
  // 1001 ms at 44100 Hz gives 1 + 0.001 s, so 44144.1, floored to 44144.
  const double seconds = static_cast<double>(count / 1'000'000'000) +
                         static_cast<double>(count % 1'000'000'000) / 1e9;
  const double due = std::floor(seconds * static_cast<double>(rate));
  if (!(due > 0.0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so this must come before the
  // cast.
  if (due >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(due);
}

}  // namespace zavo::audio
