/*
 * Plays a capture pipeline and its starter from scripted state, with no FFmpeg run. The facts are
 * set once in the constructor and read without a lock, while the changeable state sits behind the
 * mutex and the stop count is atomic. A test scripts answers with the setters, and the engine's
 * calls then read them or move the recording, stopping and failure flags. The starter keeps a
 * queue of results, and each `start` takes the front one, so they must be queued before the engine
 * starts.
 */
#include "tests/support/fake_pipeline.hpp"

#include <fmt/format.h>

#include "core/pipeline/pipeline_config.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

FakePipeline::FakePipeline(FakePipelineFacts facts) : facts_(std::move(facts)) {}

std::filesystem::path FakePipeline::folder() const { return facts_.folder; }
std::filesystem::path FakePipeline::ffmpeg() const { return facts_.ffmpeg; }
std::vector<CapturedDisplay> FakePipeline::displays() const { return facts_.displays; }
bool FakePipeline::separate_streams() const { return facts_.separate_streams; }
std::vector<Tile> FakePipeline::tiles() const { return facts_.tiles; }
std::vector<std::string> FakePipeline::encoder_names() const { return facts_.encoder_names; }
std::vector<std::string> FakePipeline::track_titles() const { return facts_.track_titles; }
bool FakePipeline::in_memory() const { return facts_.in_memory; }

// Counts repeated calls too, and nothing here clears `stopping_` again. A running recording stays
// marked as such, so `finish_recording` can still end it after the stop.
void FakePipeline::stop() {
  ++stops_;
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool FakePipeline::is_recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

std::optional<std::string> FakePipeline::last_error() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

PipelineBufferStatus FakePipeline::buffer_status() const {
  std::lock_guard lock(mutex_);
  return PipelineBufferStatus{
      .failure = failure_,
      .buffered_seconds = buffered_seconds_,
      .buffered_bytes = buffered_bytes_,
      .recording_seconds = recording_ ? recording_seconds_ : 0.0,
      .capturing = !failure_ && !stopping_,
      .recording = recording_,
  };
}

// The order of the checks decides the error: a failed pipeline that was also stopped reports its
// failure. `set_recording` bypasses these checks.
Result<void> FakePipeline::attach_recording(const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  // Qualified because the member `fail` hides the free function of that name inside this class.
  if (failure_) return zavo::fail(CoreError::ffmpeg(*failure_));
  if (stopping_) return zavo::fail(CoreError::not_capturing());
  if (recording_) return zavo::fail(CoreError::invalid("A recording is already in progress."));
  recording_ = true;
  return {};
}

// Never uses the filer, so the scripted items reach the caller only through the result and
// `on_filed`. It does not check that a recording runs.
Result<std::vector<LibraryItem>> FakePipeline::finish_recording(
    LibraryFiler&, const std::function<void(const LibraryItem&)>& on_filed) {
  Result<std::vector<LibraryItem>> result = zavo::fail(CoreError::unsupported("This capture cannot finish recordings."));
  std::vector<LibraryItem> filed;
  {
    std::lock_guard lock(mutex_);
    if (!finish_) return result;
    // Copied, not moved, so a repeated call gets the same answer.
    result = *finish_;
    // A failure leaves the recording attached.
    if (result) recording_ = false;
    filed = result ? *result : filed_before_;
  }
  // Runs after the lock is released, so the callback may query this pipeline without a deadlock.
  if (on_filed)
    for (const LibraryItem& item : filed) on_filed(item);
  return result;
}

Result<BufferSnapshot> FakePipeline::snapshot(const std::filesystem::path& ffmpeg,
                                              const std::filesystem::path& ffprobe,
                                              const std::filesystem::path& review_dir, std::uint32_t max_seconds) {
  std::lock_guard lock(mutex_);
  // Noted before the answer is chosen, so unsupported and failing snapshots are listed as well.
  snapshot_calls_.push_back(
      fmt::format("{} {} {} {}", ffmpeg.string(), ffprobe.string(), review_dir.string(), max_seconds));
  if (!snapshot_) return zavo::fail(CoreError::unsupported("This capture cannot keep its buffer."));
  // Tests the result inside the optional, which the line above has shown to be set. For the id
  // "s1" this writes "s1.mp4" and "s1.layout"; a scripted error writes nothing.
  if (*snapshot_) {
    write_file(review_dir / ((*snapshot_)->id + ".mp4"), "video");
    write_file(review_dir / ((*snapshot_)->id + ".layout"), "{}");
  }
  return *snapshot_;
}

std::shared_ptr<WindowSignals> FakePipeline::window_source() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void FakePipeline::set_finish(Result<std::vector<LibraryItem>> result, std::vector<LibraryItem> filed_before) {
  std::lock_guard lock(mutex_);
  finish_ = std::move(result);
  filed_before_ = std::move(filed_before);
}

void FakePipeline::set_snapshot(Result<BufferSnapshot> result) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(result);
}

std::vector<std::string> FakePipeline::snapshot_calls() const {
  std::lock_guard lock(mutex_);
  return snapshot_calls_;
}

void FakePipeline::set_window_source(std::shared_ptr<WindowSignals> signals) {
  std::lock_guard lock(mutex_);
  window_ = std::move(signals);
}

void FakePipeline::set_buffer(double seconds, std::uint64_t bytes, double recording_seconds) {
  std::lock_guard lock(mutex_);
  buffered_seconds_ = seconds;
  buffered_bytes_ = bytes;
  recording_seconds_ = recording_seconds;
}

void FakePipeline::set_recording(bool recording) {
  std::lock_guard lock(mutex_);
  recording_ = recording;
}

void FakePipeline::fail(std::string text, bool clock_step) {
  std::lock_guard lock(mutex_);
  // A later call changes neither the text nor `clock_step_`, so the two always belong to the same
  // failure.
  if (failure_) return;
  failure_ = std::move(text);
  clock_step_ = clock_step;
}

bool FakePipeline::failed_on_clock_step() const {
  std::lock_guard lock(mutex_);
  return clock_step_;
}

// Counts the start and stores its config even when it fails. Callbacks are kept for successful
// starts only, so indexes can differ: after one queued failure and one queued pipeline,
// `configs()` has two entries and `callbacks()` has one.
Result<PipelineStart> FakePipelineStarter::start(const PipelineConfig& config, PipelineCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  ++starts_;
  configs_.push_back(config);
  // An empty queue acts as a start that failed, not as a test error.
  if (results_.empty()) return fail(CoreError::ffmpeg("FFmpeg produced no video within 8 s."));
  Result<PipelineStart> result = std::move(results_.front());
  results_.pop_front();
  if (result) callbacks_.push_back(std::move(callbacks));
  return result;
}

void FakePipelineStarter::queue_pipeline(std::shared_ptr<FakePipeline> pipeline, std::vector<std::string> notices) {
  std::lock_guard lock(mutex_);
  results_.emplace_back(PipelineStart{std::move(pipeline), std::move(notices)});
}

void FakePipelineStarter::queue_failure(CoreError error) {
  std::lock_guard lock(mutex_);
  results_.emplace_back(std::unexpected(std::move(error)));
}

std::vector<PipelineCallbacks> FakePipelineStarter::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::vector<PipelineConfig> FakePipelineStarter::configs() const {
  std::lock_guard lock(mutex_);
  return configs_;
}

int FakePipelineStarter::start_count() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace zavo::test
