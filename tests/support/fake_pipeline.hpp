// FakePipeline and FakePipelineStarter: scriptable stand-ins for the capture
// pipeline, for engine tests. For tests only.
//
// A FakePipeline answers with the facts and the buffer summary the test put
// into it (changeable at any time, from any thread) and counts its stops.
// The starter hands out the pipelines queued with `queue_pipeline` (or the
// errors queued with `queue_failure`), in order, and keeps the callbacks of
// every start so that a test can fire them.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline/capture_pipeline.hpp"
#include "core/pipeline/pipeline_config.hpp"

namespace zavo::test {

struct FakePipelineFacts {
  std::filesystem::path folder;
  std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
  std::vector<CapturedDisplay> displays;
  bool separate_streams = false;
  std::vector<Tile> tiles;
  std::vector<std::string> encoder_names = {"libx264"};
  std::vector<std::string> track_titles;
  bool in_memory = false;
};

class FakePipeline final : public CapturePipeline {
 public:
  explicit FakePipeline(FakePipelineFacts facts = {});

  std::filesystem::path folder() const override;
  std::filesystem::path ffmpeg() const override;
  std::vector<CapturedDisplay> displays() const override;
  bool separate_streams() const override;
  std::vector<Tile> tiles() const override;
  std::vector<std::string> encoder_names() const override;
  std::vector<std::string> track_titles() const override;
  bool in_memory() const override;
  void stop() override;
  bool is_recording() const override;
  std::optional<std::string> last_error() const override;
  bool failed_on_clock_step() const override;
  PipelineBufferStatus buffer_status() const override;
  // Attaches (the checks of a real pipeline: failure, stopping, one at a time).
  Result<void> attach_recording(const std::string& id, const std::string& started_at) override;
  Result<std::vector<LibraryItem>> finish_recording(LibraryFiler& engine,
                                                    const std::function<void(const LibraryItem&)>& on_filed) override;
  Result<BufferSnapshot> snapshot(const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                                  const std::filesystem::path& review_dir, std::uint32_t max_seconds) override;
  std::shared_ptr<WindowSignals> window_source() const override;

  // Scripting. `set_buffer` sets the summary's numbers; `capturing` and
  // `failure` follow `fail`, `stop` and `set_recording` as a real pipeline's do.
  void set_buffer(double seconds, std::uint64_t bytes, double recording_seconds = 0.0);
  void set_recording(bool recording);
  // The first failure stays; `clock_step`: it came with a step of the system clock.
  void fail(std::string text, bool clock_step = false);
  int stop_count() const { return stops_.load(); }
  // What `finish_recording` answers (default Unsupported); a success detaches
  // the recording. Its items are handed to `on_filed` in order; a failure
  // first hands over `filed_before` (the items filed before it failed).
  void set_finish(Result<std::vector<LibraryItem>> result, std::vector<LibraryItem> filed_before = {});
  // What `snapshot` answers (default Unsupported); a success first writes
  // "{id}.mp4" and "{id}.layout" into the review folder it was given.
  void set_snapshot(Result<BufferSnapshot> result);
  // The arguments of the snapshots asked for: "{ffmpeg} {ffprobe} {folder} {seconds}".
  std::vector<std::string> snapshot_calls() const;
  // The window source (default none).
  void set_window_source(std::shared_ptr<WindowSignals> signals);

 private:
  FakePipelineFacts facts_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  bool clock_step_ = false;
  bool recording_ = false;
  bool stopping_ = false;
  double buffered_seconds_ = 0.0;
  std::uint64_t buffered_bytes_ = 0;
  double recording_seconds_ = 0.0;
  std::atomic<int> stops_{0};
  std::optional<Result<std::vector<LibraryItem>>> finish_;
  std::vector<LibraryItem> filed_before_;
  std::optional<Result<BufferSnapshot>> snapshot_;
  std::vector<std::string> snapshot_calls_;
  std::shared_ptr<WindowSignals> window_;
};

class FakePipelineStarter final : public PipelineStarter {
 public:
  Result<PipelineStart> start(const PipelineConfig& config, PipelineCallbacks callbacks) override;

  void queue_pipeline(std::shared_ptr<FakePipeline> pipeline, std::vector<std::string> notices = {});
  void queue_failure(CoreError error);
  std::vector<PipelineCallbacks> callbacks() const;
  int start_count() const;
  // A copy of the config of every start, in order.
  std::vector<PipelineConfig> configs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<PipelineStart>> results_;
  std::vector<PipelineCallbacks> callbacks_;
  int starts_ = 0;
  std::vector<PipelineConfig> configs_;
};

}  // namespace zavo::test
