// The pipe writer of one sound track: drains the track's SampleQueue every
// 10 ms and writes exactly as much audio as the clock says is due into the
// track's FIFO, as raw interleaved f32le samples.
//
// Silence fills in where the source lags (more than 60 ms behind: topped up
// to 30 ms behind, at most one second of silence per cycle, so a long stall
// is caught up over the following cycles instead of in one huge write); the
// oldest surplus is dropped where the source runs ahead (more than 250 ms:
// cut back to 100 ms ahead). A source that delivers late (its thread
// starved, a sound server that hands on its audio in a batch) gets silence
// in place of what it had not delivered yet; when that audio comes, the
// track would run later than the clock by as much, and every later sample
// with it. So once the source has delivered (the opening below counts),
// silence stands in for its samples for two seconds: late frames that come
// meanwhile lose their oldest, never more than the silence, back to where
// the silence left the track (30 ms behind the clock, or further ahead by as
// much as the source's longest wait between its recent deliveries needs not
// to lag 60 ms before its next one, so that a source that always delivers in
// large batches settles and keeps all its sound). Silence written before
// the first frames a pacer is given stands in for nothing. Pacing follows
// the injected clock from the moment FFmpeg opened its first input, so the
// writer never drifts: FFmpeg opens its inputs one after the other and
// starts each at its time 0, so a pipe opened later than the capture's first
// FIFO (ServerPipe::opened_after_first; at most kMostLate) begins with the
// sound of that lateness, taken from the newest in the queue, silence before
// what the queue lacks. Right at the connection at least kOpeningFrames
// frames go: FFmpeg opens its next input only once it has read the first
// bytes of this one, so the pipes after it open at once.
//
// run_pipe_writer is the body of the writer thread; it owns the pipe and
// closes it on every way out (stop flag, write failure, connection failure),
// and reports nothing. WriterPacer is the pacing rule alone, for one thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/audio/pace_clock.hpp"
#include "core/audio/sample_queue.hpp"
#include "core/base/error.hpp"
#include "core/platform/fifo.hpp"

namespace zavo::audio {

inline constexpr auto kWriterCycle = std::chrono::milliseconds(10);
inline constexpr std::uint64_t kOpeningFrames = 4;  // 16 bytes at least: FFmpeg's first read wants 10
inline constexpr std::chrono::nanoseconds kMostLate = std::chrono::seconds(2);  // what a queue holds

// The writer's limits in frames for one rate.
struct PacingLimits {
  std::uint64_t lag_limit = 0;   // ⌊R × 6 / 100⌋: 60 ms
  std::uint64_t lag_keep = 0;    // ⌊R × 3 / 100⌋: 30 ms
  std::uint64_t lead_limit = 0;  // ⌊R / 4⌋: 250 ms
  std::uint64_t lead_keep = 0;   // ⌊R / 10⌋: 100 ms
  std::uint64_t max_top_up = 0;  // R: one second of silence per cycle at most
  std::uint64_t max_stand_in = 0;  // 2R: silence that late samples may take back, and for how long

  static PacingLimits for_rate(std::uint32_t rate);
  bool operator==(const PacingLimits&) const = default;
};

class WriterPacer {
 public:
  WriterPacer(std::uint32_t rate, std::uint16_t channels);

  // One cycle: `elapsed` is the time since the connection, `block` the whole
  // frames just taken from the queue. On return `block` holds exactly what to
  // write: the block less any surplus beyond the lead limit and any late
  // frames that silence stood in for, plus silence where the track lags.
  void cycle(std::chrono::nanoseconds elapsed, std::vector<float>& block);

  // Frames counted as written so far, silence included.
  std::uint64_t written() const { return written_; }
  const PacingLimits& limits() const { return limits_; }

 private:
  std::uint32_t rate_;
  std::uint64_t channels_;  // at least 1
  PacingLimits limits_;
  std::uint64_t written_ = 0;
  std::uint64_t stand_in_ = 0;        // silence written in place of samples that may still come
  std::uint64_t stand_in_until_ = 0;  // the due frame from which they will not
  std::optional<std::uint64_t> last_delivery_;  // the due frame of the source's last delivery
  // Frames between the source's recent deliveries (the first: since the connection).
  std::array<std::uint64_t, 16> waits_{};
  std::size_t next_wait_ = 0;
};

struct PipeWriterArgs {
  platform::ServerPipe pipe;
  std::shared_ptr<SampleQueue> queue;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::shared_ptr<PaceClock> clock;  // the steady clock when empty
};

// Waits until FFmpeg opens the pipe (or the stop flag is set). Any failure
// closes the pipe and is returned.
Result<void> connect_pipe(platform::ServerPipe& pipe, const std::atomic<bool>& stop);

// The writer thread's body.
void run_pipe_writer(PipeWriterArgs args);

// Appends the f32le bytes of `samples` to `out` (cleared first).
void encode_f32le(const std::vector<float>& samples, std::vector<std::byte>& out);

}  // namespace zavo::audio
