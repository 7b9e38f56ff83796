/*
 * Holds samples in a deque under one mutex and the error text under another, so reporting an error
 * never waits for a copy of samples. Writers append and then trim the oldest frames, and readers
 * take whole frames, so both ends work on the front under the same lock.
 */
#include "core/audio/sample_queue.hpp"

#include <algorithm>

namespace zavo::audio {

// At least one channel keeps the divisions by channels_ defined.
SampleQueue::SampleQueue(std::uint64_t channels, std::uint64_t bound)
    : channels_(std::max<std::uint64_t>(channels, 1)), bound_(bound) {}

void SampleQueue::push(std::span<const float> samples) {
  std::lock_guard lock(samples_mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  trim_locked();
}

// The caller must hold samples_mutex_, which is not recursive.
void SampleQueue::trim_locked() {
  const std::uint64_t length = samples_.size();
  if (length <= bound_) return;
  const std::uint64_t excess = length - bound_;
  // Rounds up to whole frames: 3 samples over in stereo give 2 frames, so 4 samples go.
  const std::uint64_t frames = excess / channels_ + (excess % channels_ != 0 ? 1 : 0);
  const std::uint64_t drop = frames * channels_;
  // Rounding up can pass the end: 4 channels, bound 0 and 5 samples give a drop of 8.
  if (drop >= length) {
    samples_.clear();
    return;
  }
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void SampleQueue::clear() {
  std::lock_guard lock(samples_mutex_);
  samples_.clear();
}

std::vector<float> SampleQueue::take_frames() {
  std::vector<float> out;
  take_frames_into(out);
  return out;
}

void SampleQueue::take_frames_into(std::vector<float>& out) {
  out.clear();
  std::lock_guard lock(samples_mutex_);
  const std::size_t whole = samples_.size() - samples_.size() % channels_;
  const auto end = samples_.begin() + static_cast<std::ptrdiff_t>(whole);
  out.assign(samples_.begin(), end);
  samples_.erase(samples_.begin(), end);
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(samples_mutex_);
  return samples_.size();
}

void SampleQueue::keep_first_error(std::string text) {
  std::lock_guard lock(error_mutex_);
  if (!first_error_) first_error_ = std::move(text);
}

std::optional<std::string> SampleQueue::take_error() {
  std::lock_guard lock(error_mutex_);
  std::optional<std::string> out = std::move(first_error_);
  // A moved-from optional still holds a value, so without the reset later errors would be dropped.
  first_error_.reset();
  return out;
}

}  // namespace zavo::audio
