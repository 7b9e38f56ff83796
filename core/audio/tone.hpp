// The test-tone source: a 48 kHz stereo sine of amplitude 0.2 (−14 dBFS),
// identical on both channels, paced by the injected clock. The phase comes
// from the absolute frame index, so the tone is continuous across cycles.
//
// run_tone is the body of the tone thread: it appends the frames that are due
// every 10 ms and ends within about 10 ms of a message on its control channel
// or the closing of that channel. It reports nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/audio/control.hpp"
#include "core/audio/pace_clock.hpp"
#include "core/audio/sample_queue.hpp"

namespace zavo::audio {

inline constexpr std::uint32_t kToneRate = 48000;

// Sample k of a tone of `frequency` Hz: sin((k × w) / 48000) × 0.2 in single
// precision, with w = frequency × 2π (in single precision).
float tone_sample(float frequency, std::uint64_t frame);

// Appends frames `from` up to `to` − 1 (none when to ≤ from) of the tone to
// the queue, each twice (left, right), under one hold of its lock, then trims
// as push does.
void append_tone(SampleQueue& queue, float frequency, std::uint64_t from, std::uint64_t to);

// The tone thread's body. `clock` is the steady clock when empty.
void run_tone(ControlReceiver control, std::shared_ptr<SampleQueue> queue, float frequency,
              std::shared_ptr<PaceClock> clock = nullptr);

}  // namespace zavo::audio
