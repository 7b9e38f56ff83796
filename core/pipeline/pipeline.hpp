// Pipeline: one running capture — its session folder "session-{ULID}", the
// feeders of its window, of the displays and areas it grabs itself and of its
// sound tracks, the optional in-memory segment
// store, the capture FFmpeg and the three threads that watch it (the stderr
// reader, the monitor that polls the segment list five times a second, and
// the watchdog that reports FFmpeg's end, a stall or a simulated crash once,
// and tells whether the failure came with a step of the system clock).
//
// `Pipeline::start` runs on the engine's thread under its control lock and
// blocks until the first video has arrived (at most 8 s) or the start has
// failed. A failed start (a thread that cannot be made included) leaves
// nothing running and no session folder, and never calls the callbacks. `Pipeline::stop` may run on any thread, the
// pipeline's own included (it never joins the calling thread), on a running
// or a failed pipeline, more than once; after it returns FFmpeg has ended and
// no thread of the pipeline runs. The session folder outlives the pipeline:
// the engine removes it. Dropping the last reference stops a pipeline that
// was not stopped.
//
// Every query may run on any thread at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/time.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/pipeline/pipeline_config.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/platform/fifo.hpp"
#include "core/pipeline/pipes_feeders.hpp"

namespace zavo {

// The waits and periods of the supervision; tests shorten them.
struct PipelineTimings {
  std::chrono::milliseconds first_video_wait{8000};
  std::chrono::milliseconds first_video_poll{50};
  std::chrono::milliseconds watchdog_period{250};
  std::chrono::milliseconds exit_settle{200};   // before the exit's text is read
  std::chrono::milliseconds stall{15000};       // no new segment for this long: killed
  std::chrono::milliseconds monitor_period{200};
  std::chrono::milliseconds quit_grace{5000};   // after "q" before the kill
};

// Starts one of the capture's own threads (the stderr reader, the monitor,
// the watchdog) running `body`; throws std::system_error when the system
// makes no thread, as std::thread does. The start turns that into its error.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()> body)>;

// What each capture is started with besides its config and callbacks: the
// sound feeders' facilities, the window feeder's start, the part copier,
// the thread start, the waits and the clock.
struct PipelineFacilities {
  pipeline::FeederFacilities feeders;
  WindowFeederStarter start_window;  // empty: window capture is not available
  PartCopier copy_parts;             // the long recordings' part copier
  ThreadStarter start_thread;        // empty: std::thread
  PipelineTimings timings;
  // The clocks: the monotonic one of the time rules (stall, simulated crash,
  // the timeline origin), and the system clock that the watchdog compares
  // with it to see it step. Empty: the real clocks.
  std::shared_ptr<const Clock> clock;
};

// ZAVO_CRASH_AFTER's value as a delay: a positive number of seconds; none for
// a missing, blank, non-numeric, zero, negative or absurdly large value.
std::optional<std::chrono::nanoseconds> parse_crash_after(const std::optional<std::string>& value);

// The watchdog's causes: "Capture stalled: no video for {} s (…)." with the
// stall time in seconds, its form for a stall that came with a step of the
// system clock, and "Simulated failure of the {} encoder (ZAVO_CRASH_AFTER)."
std::string stall_text(std::chrono::milliseconds stall);
std::string clock_stall_text(std::chrono::milliseconds stall);
std::string simulated_failure_text(std::string_view encoder);

// A failure comes with a step of the system clock (a resume from suspend, a
// clock set) when capture made new segments for at most this long after
// the step: an FFmpeg that the step upset stops soon after it, while a
// failure after a longer healthy run has another cause.
inline constexpr std::chrono::seconds kClockStepGrace{10};

inline constexpr std::string_view kMemoryLimitNotice =
    "The in-memory replay buffer reached its memory limit, so it holds less time than its set length. Shorten the "
    "buffer, lower the quality, or keep the buffer on disk.";

class Pipeline final : public CapturePipeline {
 public:
  struct Started {
    std::shared_ptr<Pipeline> pipeline;
    std::vector<std::string> notices;  // whole sentences, in the order they arose
  };

  // Errors: Io (the session folder, a thread the system would not make),
  // Unsupported (the window capture), Device (a display or area the program
  // grabs itself: "Screen capture failed: {why}"), Ffmpeg (FFmpeg could not start, ended
  // early, or produced no video).
  static Result<Started> start(PipelineConfig config, PipelineCallbacks callbacks, PipelineFacilities facilities = {});

  ~Pipeline() override;

  // --- CapturePipeline ---
  std::filesystem::path folder() const override { return folder_; }
  std::filesystem::path ffmpeg() const override { return shared_->ffmpeg; }
  std::vector<CapturedDisplay> displays() const override { return displays_; }
  bool separate_streams() const override { return separate_streams_; }
  std::vector<Tile> tiles() const override { return tiles_; }
  std::vector<std::string> encoder_names() const override { return encoder_names_; }
  std::vector<std::string> track_titles() const override { return track_titles_; }
  bool in_memory() const override { return in_memory_; }
  void stop() override;
  bool is_recording() const override;
  std::optional<std::string> last_error() const override { return shared_->failure_text(); }
  bool failed_on_clock_step() const override { return shared_->clock_failure.load(); }
  PipelineBufferStatus buffer_status() const override;
  // core/pipeline/save.cpp
  Result<std::shared_ptr<const HeldClip>> take_clip(double seconds) override;
  Result<void> save_taken(const HeldClip& taken, const ClipSaveRequest& request) override;
  std::shared_ptr<WindowSignals> window_source() const override;
  // core/pipeline/pipeline_recording.cpp
  Result<void> attach_recording(const std::string& id, const std::string& started_at) override;
  Result<std::vector<LibraryItem>> finish_recording(LibraryFiler& engine,
                                                    const std::function<void(const LibraryItem&)>& on_filed) override;

  std::vector<std::string> app_titles() const override { return app_titles_; }
  // core/pipeline/snapshot.cpp
  Result<BufferSnapshot> snapshot(const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                                  const std::filesystem::path& review_dir, std::uint32_t max_seconds) override;
  const std::shared_ptr<PipelineShared>& shared() const { return shared_; }
  // Brings the segment list up to date; true when segments were added.
  bool poll_segments() { return zavo::poll_segments(shared_); }
  // Seconds since time 0 of the stream timeline.
  std::chrono::nanoseconds elapsed() const;
  // The capture FFmpeg's process id (for the tests that end it from outside).
  pid_t ffmpeg_pid() const;

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  // One start in progress (core/pipeline/pipeline.cpp): what it has made so
  // far and the one way back when a step fails.
  class Starting;

  Pipeline() = default;
  // The watchdog thread's body: one pass per period until it reports or the
  // pipeline is gone or stopping; `clock_steps` holds the clocks' reading
  // at its start.
  static void run_watchdog(std::weak_ptr<Pipeline> weak, std::shared_ptr<PipelineShared> shared,
                           std::function<void(std::string)> on_failure,
                           std::optional<std::chrono::nanoseconds> crash_after, PipelineClock::time_point started,
                           PipelineTimings timings, ClockStepWatch clock_steps);
  std::filesystem::path folder_;
  std::vector<std::string> encoder_names_;
  std::vector<CapturedDisplay> displays_;
  std::vector<Tile> tiles_;
  std::vector<std::string> track_titles_;
  std::vector<std::string> app_titles_;
  std::shared_ptr<PipelineShared> shared_;
  bool separate_streams_ = false;
  bool in_memory_ = false;
  PipelineTimings timings_;
  pid_t pid_ = 0;

  mutable std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
  std::mutex stdin_mutex_;
  std::optional<ChildPipe> stdin_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // stderr reader, monitor, watchdog
  // The pipe folder outlives the feeders that hold FIFOs in it.
  std::optional<platform::PipeFolder> pipe_folder_;
  std::mutex feeders_mutex_;
  std::vector<pipeline::TrackFeeder> track_feeders_;
  mutable std::mutex window_mutex_;
  std::optional<WindowFeeder> window_feeder_;
  std::vector<std::function<void()>> video_feeds_;  // the stops of the fed video inputs (window_mutex_)
};

// The engine's starter of real pipelines.
class FfmpegPipelineStarter final : public PipelineStarter {
 public:
  explicit FfmpegPipelineStarter(PipelineFacilities facilities = {}) : facilities_(std::move(facilities)) {}
  Result<PipelineStart> start(const PipelineConfig& config, PipelineCallbacks callbacks) override;

 private:
  PipelineFacilities facilities_;
};

}  // namespace zavo
