/*
 * Mixes the sound of several captured programs into one limited stereo stream, paced by a clock
 * and not by the arrival of packets. A cycle first brings the set of captures in line with the
 * process table when a refresh is due, then drains the captures into per-stream buffers, and last
 * sums as many frames as the clock says are owed and pushes them to the queue. The state belongs
 * to the one thread that steps the cycles, so the mixer itself takes no lock.
 */
#include "core/audio/app_mix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zavo::audio {

namespace {
constexpr float kLimiterThreshold = 0.9f;
constexpr float kLimiterHeadroom = 1.0f - kLimiterThreshold;  // 0.100000024 in single precision
}  // namespace

float limit_sample(float x) {
  const float magnitude = std::fabs(x);
  // The negated test also returns NaN unchanged. Above the threshold, 1.2 gives v = 0.3 and 0.3 /
  // 0.4 * 0.1 + 0.9 = 0.975.
  if (!(magnitude > kLimiterThreshold)) return x;
  const float v = magnitude - kLimiterThreshold;
  const float y = v / (v + kLimiterHeadroom) * kLimiterHeadroom + kLimiterThreshold;
  return std::copysign(y, x);
}

void StreamBuffer::append(const std::uint8_t* data, std::size_t size) {
  if (data) {
    bytes.insert(bytes.end(), data, data + size);
  } else {
    bytes.insert(bytes.end(), size, 0);
  }
  // Bytes left over from the last packet come first, so a float split across packets is joined
  // here; up to three bytes stay for the next call.
  while (bytes.size() >= 4) {
    std::uint8_t b[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    pending.push_back(value);
  }
  if (pending.size() > kMaxPendingSamples) {
    // Whole frames: the pending length stays even.
    std::size_t drop = pending.size() - kMaxPendingSamples;
    // An even count keeps the two channels in step: 24001 pending samples give a drop of 1, raised
    // to 2.
    drop += drop % kMixChannels;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(drop, pending.size())));
  }
}

AppMix::AppMix(std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue, AppMixFacilities facilities)
    : apps_(std::move(apps)), queue_(std::move(queue)), facilities_(std::move(facilities)) {
  if (!facilities_.clock) facilities_.clock = steady_pace_clock();
  if (!facilities_.processes) facilities_.processes = read_process_table;
  own_pid_ = facilities_.own_pid ? *facilities_.own_pid : static_cast<std::uint32_t>(::getpid());
  // The first refresh is due at once, so the first cycle already opens captures.
  start_ = next_refresh_ = facilities_.clock->now();
}

AppMix::~AppMix() = default;

void AppMix::refresh(PaceClock::time_point now) {
  next_refresh_ = now + kMixRefresh;
  const ProcessTable table = facilities_.processes();
  std::vector<std::uint32_t> targets = target_processes(table, own_pid_, apps_);
  std::sort(targets.begin(), targets.end());
  auto is_target = [&](std::uint32_t pid) { return std::binary_search(targets.begin(), targets.end(), pid); };

  std::erase_if(captures_, [&](const auto& entry) { return !is_target(entry.first); });
  // Done before the opening loop, so an attempt that failed 10 s ago or earlier is repeated in
  // this same refresh.
  std::erase_if(failures_, [&](const auto& entry) {
    return !is_target(entry.first) || (now >= entry.second && now - entry.second >= kMixRetry);
  });
  for (auto& [pid, capture] : captures_) capture.loopback->refresh(table);
  for (std::uint32_t pid : targets) {
    if (captures_.contains(pid) || failures_.contains(pid)) continue;
    auto opened = facilities_.open ? facilities_.open(pid, table)
                                   : std::expected<std::unique_ptr<AppLoopback>, std::string>(
                                         std::unexpected(std::string("no program capture")));
    if (opened && *opened) {
      captures_.emplace(pid, ProgramCapture{std::move(*opened), {}});
    } else {
      failures_[pid] = now;
    }
  }
}

void AppMix::read_all() {
  for (auto it = captures_.begin(); it != captures_.end();) {
    ProgramCapture& capture = it->second;
    const bool ok = capture.loopback->read([&](std::size_t stream, const std::uint8_t* data, std::size_t bytes) {
      capture.streams[stream].append(data, bytes);
    });
    // Samples still buffered are lost with the capture. No failure is noted, so the next refresh
    // reopens it without the 10 s wait.
    it = ok ? std::next(it) : captures_.erase(it);
  }
}

void AppMix::mix(std::uint64_t frames) {
  const std::size_t samples = static_cast<std::size_t>(frames) * kMixChannels;
  block_.assign(samples, 0.0f);
  for (auto& [pid, capture] : captures_) {
    for (auto& [index, stream] : capture.streams) {
      // Only whole frames are taken; an odd last sample waits for its partner. A stream shorter
      // than the block leaves the rest as it is, which adds silence.
      const std::size_t k = std::min<std::size_t>(samples, stream.pending.size() / kMixChannels * kMixChannels);
      for (std::size_t i = 0; i < k; ++i) block_[i] += stream.pending[i];
      stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  // Limiting must follow the full sum: two programs at 0.6 pass singly but reach 1.2 together.
  for (float& x : block_) x = limit_sample(x);
  queue_->push(block_);
}

void AppMix::cycle() {
  const auto now = facilities_.clock->now();
  if (now >= next_refresh_) refresh(now);
  read_all();
  // Counting from the start, not from the last cycle, keeps rounding and late wake-ups from adding
  // up. The clock is read again because refreshing and reading take time.
  const std::uint64_t due = due_frames(elapsed_since(start_, facilities_.clock->now()), kMixRate);
  if (due <= produced_) return;
  const std::uint64_t frames = std::min(due - produced_, kMaxMixFrames);
  mix(frames);
  produced_ += frames;
}

void run_app_mix(ControlReceiver control, std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue,
                 AppMixFacilities facilities) {
  AppMix mix(std::move(apps), std::move(queue), std::move(facilities));
  while (!control.wait_for(std::chrono::milliseconds(10))) mix.cycle();
}

}  // namespace zavo::audio
