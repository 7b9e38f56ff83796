#include "core/audio/pipe_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zavo::audio {

PacingLimits PacingLimits::for_rate(std::uint32_t rate) {
  const std::uint64_t r = rate;
  return PacingLimits{r * 6 / 100, r * 3 / 100, r / 4, r / 10, r, 2 * r};
}

WriterPacer::WriterPacer(std::uint32_t rate, std::uint16_t channels)
    : rate_(rate), channels_(std::max<std::uint64_t>(channels, 1)), limits_(PacingLimits::for_rate(rate)) {}

void WriterPacer::cycle(std::chrono::nanoseconds elapsed, std::vector<float>& block) {
  const std::uint64_t due = due_frames(elapsed, rate_);
  const std::uint64_t frames = block.size() / channels_;
  if (stand_in_ > 0 && due >= stand_in_until_) stand_in_ = 0;  // what it stood in for will not come now

  // Ahead of the clock by more than the lead limit: drop the oldest surplus
  // down to the lead keep.
  const std::uint64_t total = frames + written_;
  const std::uint64_t ahead = total > due ? total - due : 0;
  std::uint64_t cut = ahead > limits_.lead_limit ? ahead - limits_.lead_keep : 0;
  if (frames > 0) {
    // Late frames that silence stood in for: their oldest go, never more
    // than the silence, until the track stands where the silence left it
    // (the lag keep behind the clock), or as far ahead of that as the
    // source's longest recent wait between deliveries needs, so that its
    // next wait does not take the track past the lag limit again.
    if (stand_in_ > 0) {
      const std::uint64_t wait = *std::max_element(waits_.begin(), waits_.end());
      const std::uint64_t slack = limits_.lag_limit - limits_.lag_keep;
      const std::uint64_t place = due - std::min(due, limits_.lag_keep) + (wait > slack ? wait - slack : 0);
      if (total > place) cut = std::max(cut, std::min(total - place, stand_in_));
    }
    waits_[next_wait_] = due - last_delivery_.value_or(0);
    next_wait_ = (next_wait_ + 1) % waits_.size();
    last_delivery_ = due;
  }
  cut = std::min(cut, frames);
  block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut * channels_));
  stand_in_ -= std::min(stand_in_, cut);
  written_ += frames - cut;

  // Behind the clock by more than the lag limit: top up with silence towards
  // the lag keep, one second at most per cycle. Once the source has
  // delivered, the silence stands in for its samples for a while.
  if (written_ + limits_.lag_limit < due) {
    const std::uint64_t gap = due - limits_.lag_keep - written_;
    const std::uint64_t top_up = std::min(gap, limits_.max_top_up);
    block.insert(block.end(), static_cast<std::size_t>(top_up * channels_), 0.0f);
    written_ += top_up;
    if (last_delivery_) {
      stand_in_ = std::min(stand_in_ + top_up, limits_.max_stand_in);
      stand_in_until_ = due + limits_.max_stand_in;
    }
  }
}

void encode_f32le(const std::vector<float>& samples, std::vector<std::byte>& out) {
  out.resize(samples.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::uint32_t bits = std::byteswap(std::bit_cast<std::uint32_t>(samples[i]));
      std::memcpy(out.data() + i * 4, &bits, 4);
    }
  }
}

Result<void> connect_pipe(platform::ServerPipe& pipe, const std::atomic<bool>& stop) {
  return pipe.connect(stop);
}

void run_pipe_writer(PipeWriterArgs args) {
  platform::ServerPipe pipe = std::move(args.pipe);
  const std::shared_ptr<PaceClock> clock = args.clock ? args.clock : steady_pace_clock();
  const std::atomic<bool>& stop = *args.stop;

  if (!connect_pipe(pipe, stop)) return;
  if (stop.load()) {
    pipe.close();
    return;
  }
  // The track's time 0 is that of FFmpeg's first input, which FFmpeg opened
  // before this pipe: the sound captured since then is the track's opening,
  // and where the queue holds less of it, silence stands before it. Samples
  // captured earlier are not part of the track.
  const std::chrono::nanoseconds late = std::min(pipe.opened_after_first(), kMostLate);
  const auto start = clock->now() - late;
  WriterPacer pacer(args.rate, args.channels);
  const std::size_t channels = std::max<std::uint16_t>(args.channels, 1);
  const std::size_t owed = due_frames(late, args.rate);
  std::vector<float> block;
  args.queue->take_frames_into(block);
  const std::size_t kept = std::min(block.size() / channels, owed);
  block.erase(block.begin(), block.end() - static_cast<std::ptrdiff_t>(kept * channels));
  block.insert(block.begin(), (std::max<std::size_t>(owed, kOpeningFrames) - kept) * channels, 0.0f);
  std::vector<std::byte> bytes;
  pacer.cycle(late, block);
  encode_f32le(block, bytes);
  if (!pipe.write_all(bytes, stop)) {
    pipe.close();
    return;
  }
  do {
    clock->sleep_for(kWriterCycle);
    const auto elapsed = elapsed_since(start, clock->now());
    args.queue->take_frames_into(block);
    pacer.cycle(elapsed, block);
    if (block.empty()) continue;
    encode_f32le(block, bytes);
    if (!pipe.write_all(bytes, stop)) break;
  } while (!stop.load());
  pipe.close();
}

}  // namespace zavo::audio
