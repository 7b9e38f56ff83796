// CapturePipeline and PipelineStarter: what the engine uses of one running
// capture, as interfaces, so that the real pipeline and a scriptable fake
// stand behind one shape.
//
// The engine holds the running capture as a shared `CapturePipeline` in its
// pipeline slot and reads the fixed facts (work folder, displays, encoders,
// tracks, storage) and the live buffer summary; `stop` ends the capture.
// A pipeline must not join the calling thread in `stop`: the engine may be
// dropped, and stop its pipeline, on any thread, the pipeline's own threads
// included.
//
// `PipelineStarter::start` is called only with the engine's control lock
// held; a start that fails has stopped and removed everything it started and
// never calls the callbacks.
//
// Threads: every query may run on any thread at any time, also while
// another thread stops the pipeline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/locked.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"
#include "core/capture/window_feeder.hpp"
#include "core/library/buffer_snapshot.hpp"
#include "core/library/clip_library.hpp"
#include "core/pipeline/save_output.hpp"

namespace zavo {

// Where a long recording's finish files its outputs: the engine, which files
// them into its library (Engine::add_to_library) and announces each one.
class LibraryFiler {
 public:
  virtual ~LibraryFiler() = default;
  virtual const std::shared_ptr<ClipLibrary>& library() const = 0;
  virtual Result<std::vector<LibraryItem>> add_to_library(ItemKind kind, const std::vector<LibraryFile>& files,
                                                          const std::vector<std::string>& labels,
                                                          std::optional<std::string> title,
                                                          const std::function<void(const LibraryItem&)>& on_filed = {},
                                                          std::optional<std::filesystem::path> into = std::nullopt) = 0;
};

// Held by a save or a snapshot for as long as it reads a capture's buffer
// (its session folder or its in-memory store); empty once a stop has begun.
using SaveTicket = std::shared_ptr<const void>;

// The gate through which saves and snapshots reach a capture's buffer. A
// stop closes it and waits for every ticket to go before the capture ends
// and its folder is removed, so that a save begun before the stop is
// filed; a save that comes after it is refused.
class SaveGate : public std::enable_shared_from_this<SaveGate> {
 public:
  // A ticket while the gate is open; none once it is closed.
  SaveTicket enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    ++inside_;
    return SaveTicket(this, [gate = shared_from_this()](const void*) { gate->leave(); });
  }
  // Closes the gate and waits until every ticket has gone.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ == 0; });
  }
  std::size_t inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

// One captured display: the id the settings and the page use, and its name.
// The live buffer summary, read at one instant.
struct PipelineBufferStatus {
  std::optional<std::string> failure;  // the first failure text, none while healthy
  std::optional<std::string> behind;   // the falling-behind warning while capture lags real time
  double buffered_seconds = 0.0;       // at most the current buffer length
  std::uint64_t buffered_bytes = 0;
  double recording_seconds = 0.0;      // 0 without a long recording
  bool capturing = false;              // no failure and not stopping
  bool recording = false;              // a long recording is attached

  bool operator==(const PipelineBufferStatus&) const = default;
};

// The stretch of the buffer a clip save has taken at the moment it was
// asked for: its segments stay in the buffer, whatever the buffer length,
// for as long as this lives (a pipeline's own kind holds them).
class HeldClip {
 public:
  virtual ~HeldClip() = default;
  double moment = 0.0;      // the moment asked for, on the segment timeline
  double end = 0.0;         // where the taken segments end on that timeline
  std::uint64_t bytes = 0;  // their summed size
  // The capture was leaving pictures out (FFmpeg could not take them all)
  // when the clip was taken.
  bool pictures_left_out = false;
};

class CapturePipeline {
 public:
  virtual ~CapturePipeline() = default;

  // The capture's own folder "session-{ULID}" under the sessions folder.
  virtual std::filesystem::path folder() const = 0;
  virtual std::filesystem::path ffmpeg() const = 0;
  // In capture order; empty for a window capture.
  virtual std::vector<CapturedDisplay> displays() const = 0;
  // Every captured display is a video stream of its own.
  virtual bool separate_streams() const = 0;
  // One tile per captured display when several were tiled into one picture,
  // in capture order; else empty.
  virtual std::vector<Tile> tiles() const = 0;
  // The encoder of each output video stream, in stream order (repeats allowed).
  virtual std::vector<std::string> encoder_names() const = 0;
  // The titles of the sound tracks, in track order.
  virtual std::vector<std::string> track_titles() const = 0;
  // The titles of the program-sound tracks asked for (the last tracks),
  // whether or not they run.
  virtual std::vector<std::string> app_titles() const { return {}; }
  // The buffer is held in the in-memory store.
  virtual bool in_memory() const = 0;

  // A save or snapshot holds a ticket from its start until it has read the
  // buffer; none once a stop has begun (the save then answers NotCapturing).
  SaveTicket enter_save() const { return saves_->enter(); }
  // Refuses new saves and waits for those under way: the engine calls it
  // before it stops the capture and removes its folder.
  void end_saves() const { saves_->close(); }
  // How many saves and snapshots hold a ticket now.
  std::size_t saves_running() const { return saves_->inside(); }

  // Asks FFmpeg to quit, then kills it; never fails; also on a failed pipeline.
  virtual void stop() = 0;
  virtual bool is_recording() const = 0;
  virtual std::optional<std::string> last_error() const = 0;
  // The failure came with a step of the system clock (a resume from suspend,
  // a clock set), so it is the clock's, not the display's or the encoder's.
  virtual bool failed_on_clock_step() const { return false; }
  virtual PipelineBufferStatus buffer_status() const = 0;

  // The clip save's road through the running capture, in two steps (the
  // caller holds a ticket of `enter_save` throughout). `take_clip` waits for
  // the segment that reaches this moment, picks the newest `seconds` and
  // holds them; `save_taken` checks the disk and lets FFmpeg write every
  // output of the request from them (all or none). The hold goes with the
  // taken clip. A capture that cannot save says Unsupported.
  virtual Result<std::shared_ptr<const HeldClip>> take_clip(double seconds) {
    (void)seconds;
    return fail(CoreError::unsupported("This capture cannot save clips."));
  }
  virtual Result<void> save_taken(const HeldClip& taken, const ClipSaveRequest& request) {
    (void)taken, (void)request;
    return fail(CoreError::unsupported("This capture cannot save clips."));
  }
  // Both steps at once, for `request.seconds`.
  Result<void> save_clip(const ClipSaveRequest& request) {
    const std::shared_ptr<const HeldClip> taken = TRY(take_clip(request.seconds));
    return save_taken(*taken, request);
  }

  // Attaches a new long recording with this id and start text, from the
  // segment that holds the present moment, once its "recording.json" is
  // written: Ffmpeg with a failure text, NotCapturing while stopping,
  // Invalid "A recording is already in progress.", Io when the file cannot
  // be written (nothing is attached then).
  virtual Result<void> attach_recording(const std::string& id, const std::string& started_at) {
    (void)id, (void)started_at;
    return fail(CoreError::unsupported("This capture cannot record."));
  }

  // Joins the attached long recording's parts and the segments not yet
  // copied into files, files them through `engine` and detaches the
  // recording; its items in file order, each also passed to `on_filed` as
  // soon as it is filed (so the items filed before a failure are told too).
  // On failure the recording stays attached with its files in place; a
  // later finish makes and files only the files the library does not hold
  // yet (the first has the recording's id, the others the ids after it).
  virtual Result<std::vector<LibraryItem>> finish_recording(LibraryFiler& engine,
                                                            const std::function<void(const LibraryItem&)>& on_filed) {
    (void)engine, (void)on_filed;
    return fail(CoreError::unsupported("This capture cannot finish recordings."));
  }

  // Freezes the newest buffered segments (at most `max_seconds`) into
  // `review_dir` as a Vuvido snapshot whose every file name begins with the
  // snapshot's id; it holds a ticket of `enter_save` while it copies them.
  virtual Result<BufferSnapshot> snapshot(const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                                          const std::filesystem::path& review_dir, std::uint32_t max_seconds) {
    (void)ffmpeg, (void)ffprobe, (void)review_dir, (void)max_seconds;
    return fail(CoreError::unsupported("This capture cannot keep its buffer."));
  }

  // The window source's signals while the capture follows one window; none
  // for displays and areas, and once the window capture has ended.
  virtual std::shared_ptr<WindowSignals> window_source() const { return nullptr; }

 private:
  const std::shared_ptr<SaveGate> saves_ = std::make_shared<SaveGate>();
};

// The three callbacks the engine hands each pipeline; each holds only a weak
// reference to the engine.
struct PipelineCallbacks {
  std::function<void(std::string)> on_failure;  // once, with the failure text
  std::function<void()> on_status;              // after new segments were listed
  std::function<void(std::string)> on_notice;   // a notice for the user
};

// What the engine fills for a start (the pipeline's own record).
struct PipelineConfig;

struct PipelineStart {
  std::shared_ptr<CapturePipeline> pipeline;
  std::vector<std::string> notices;  // whole sentences, in the order they arose
};

class PipelineStarter {
 public:
  virtual ~PipelineStarter() = default;
  virtual Result<PipelineStart> start(const PipelineConfig& config, PipelineCallbacks callbacks) = 0;
};

}  // namespace zavo
