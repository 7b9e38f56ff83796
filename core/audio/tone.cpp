#include "core/audio/tone.hpp"

#include <cmath>

namespace zavo::audio {

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr auto kToneCycle = std::chrono::milliseconds(10);
}  // namespace

float tone_sample(float frequency, std::uint64_t frame) {
  const float w = frequency * kTwoPi;
  return std::sin((static_cast<float>(frame) * w) / 48000.0f) * 0.2f;
}

void append_tone(SampleQueue& queue, float frequency, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  // Frames that the trim would drop at once are not made at all, so that a
  // late cycle after a stall never grows the queue beyond its bound.
  const std::uint64_t keep = queue.bound() / 2;
  if (to - from > keep) from = to - keep;
  const std::size_t frames = static_cast<std::size_t>(to - from);
  queue.push_converted(frames * 2, [&](std::size_t i) { return tone_sample(frequency, from + i / 2); });
}

void run_tone(ControlReceiver control, std::shared_ptr<SampleQueue> queue, float frequency,
              std::shared_ptr<PaceClock> clock) {
  if (!clock) clock = steady_pace_clock();
  const auto start = clock->now();
  std::uint64_t produced = 0;
  for (;;) {
    if (control.wait_for(kToneCycle)) return;
    const std::uint64_t due = due_frames(elapsed_since(start, clock->now()), kToneRate);
    append_tone(*queue, frequency, produced, due);
    if (due > produced) produced = due;
  }
}

}  // namespace zavo::audio
