// SampleQueue: the bounded queue of interleaved 32-bit float samples between a
// sound source and the pipe writer of its track, with the source's first-error
// slot and the flag that it records again after it had stopped.
//
// Shared (std::shared_ptr) by the source (a device callback, the tone thread,
// the program-sound mix), the pipe writer and the pipeline's monitor. Every
// member is thread-safe: the sample lock is held for one append-and-trim or
// one take, the error lock for one store or take. The queue never holds more
// than `bound` samples and trims only whole frames from the front, so a reader
// that takes whole frames stays in step with the channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavo::audio {

class SampleQueue {
 public:
  // `channels` is raised to 1 when 0 is given.
  SampleQueue(std::uint64_t channels, std::uint64_t bound);
  static std::shared_ptr<SampleQueue> create(std::uint64_t channels, std::uint64_t bound) {
    return std::make_shared<SampleQueue>(channels, bound);
  }

  std::uint64_t channels() const { return channels_; }
  std::uint64_t bound() const { return bound_; }

  // Appends the samples at the back, then trims to the bound by whole frames.
  void push(std::span<const float> samples);

  // Appends `count` samples made by `convert(i)` for i in 0..count−1 under one
  // hold of the lock, then trims: the device callbacks convert in one pass.
  template <class Convert>
  void push_converted(std::size_t count, Convert&& convert) {
    std::lock_guard lock(samples_mutex_);
    for (std::size_t i = 0; i < count; ++i) samples_.push_back(convert(i));
    trim_locked();
  }

  // Empties the queue.
  void clear();

  // Removes and returns every sample of the whole frames at the front; a
  // trailing partial frame stays.
  std::vector<float> take_frames();
  // The same into `out` (cleared first), so that a writer reuses its buffer.
  void take_frames_into(std::vector<float>& out);

  std::size_t size() const;

  // Stores `text` when the error slot is empty; drops it otherwise.
  void keep_first_error(std::string text);
  // Moves the stored error text out, leaving the slot empty.
  std::optional<std::string> take_error();

  // The source records again after it had stopped (its sound server came
  // back); the monitor tells the user once per call.
  void note_resumed() { resumed_.store(true); }
  bool take_resumed() { return resumed_.exchange(false); }

 private:
  void trim_locked();

  std::atomic<bool> resumed_{false};

  mutable std::mutex error_mutex_;
  std::optional<std::string> first_error_;
  mutable std::mutex samples_mutex_;
  std::deque<float> samples_;
  const std::uint64_t channels_;
  const std::uint64_t bound_;
};

// Stores `text` in the queue's error slot unless it already holds one.
inline void keep_first_error(SampleQueue& queue, std::string text) { queue.keep_first_error(std::move(text)); }

// The bound of the tone and program-mix queues: two seconds of 48 kHz stereo.
inline constexpr std::uint64_t kStereoQueueBound = 192000;

}  // namespace zavo::audio
