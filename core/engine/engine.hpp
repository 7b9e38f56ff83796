// Engine: the one shared object of the recording engine, one per process,
// built by the desktop shell's setup and held by its application state.
//
// Owns: the capture settings in force, the cached FFmpeg `Tools` and the
// encoder test cache, the running pipeline (a failed one stays in its slot
// until a restart, a stop or the next start takes it out), the clip library,
// the state that auto-capture and the window watchdog leave for the next
// start, and the `EventSink` through which every `EngineEvent` leaves the core.
//
// Locks: `state.control` serialises starting and stopping capture and long
// recordings, the restart after a failure, each auto-capture start (not its
// decision) and the settings update; it is always taken first. Every other field has a lock of
// its own (no field is guarded by another's), taken one at a time for a short
// copy or swap and never held while FFmpeg runs, a pipeline starts or the
// event sink is called. Nested pairs: the tools lock, then the settings lock
// (`tools`); the settings lock, then the library's tools lock
// (`sync_library_tools`); `auto_trigger`, then `capture_source` (`status`);
// `auto_watcher`, then the workers lock (`sync_auto_capture`).
//
// Lifetime: always held by std::shared_ptr (`create`). Long-lived threads and
// every callback handed to the pipeline and the library hold weak
// references; a callback whose engine is gone does nothing. When the last
// strong reference goes, the pipeline is taken out of its slot and stopped,
// and its work folder is deleted (errors ignored) unless a long recording is
// attached to it. That may happen on any thread that held the last strong
// reference, the pipeline's and the watcher's threads included, so neither
// may join the calling thread when stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/auto_trigger.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/library/clip_library.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/engine/engine_events.hpp"
#include "core/engine/start_calls.hpp"
#include "core/base/locked.hpp"
#include "core/base/reaped_threads.hpp"
#include "core/ffmpeg/tools.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

class AutoCaptureWatcher;  // the auto-capture thread's handle
struct BufferRangeRequest;  // the Vuvido save's request (core/engine/save_buffer_range.hpp)
class WatchdogClock;       // the window watchdog's tick and clock
struct CaptureTarget;      // one window or screen-area region to capture

class Engine;

// The sound choices auto-capture leaves for its next start.
struct AutoCaptureAudio {
  AutoCaptureMicrophone microphone = AutoCaptureMicrophone::SameAsCapture;
  AutoCaptureSound sound = AutoCaptureSound::App;
  std::vector<std::string> apps;

  bool operator==(const AutoCaptureAudio&) const = default;
};

// What the desktop setup hands the engine: its folders, event sink and
// settings, and the facilities it runs with (the library, the pipeline
// starter, the capture backend, the clock and the free-space query).
struct EngineInputs {
  std::filesystem::path data_dir;   // the roaming data folder ("bin" lies in it)
  std::filesystem::path cache_dir;  // the local data folder ("sessions", "review")
  std::shared_ptr<EventSink> events;
  Settings settings;                           // loaded and normalised
  std::optional<std::string> settings_notice;  // what loading "settings.json" said, if anything
  std::shared_ptr<ClipLibrary> library;        // required: new, not loaded, rooted at the settings' library folder
  std::shared_ptr<PipelineStarter> pipelines;  // starts each capture
  std::shared_ptr<CaptureBackend> backend;     // none in the desktop program: the X11 backend of $DISPLAY
  // The running program's folder for the FFmpeg search; none: the folder of
  // the executable (no folder when that cannot be read).
  std::optional<std::filesystem::path> program_dir;
  // The tick and the clock of the window watchdog; none: the steady clock
  // and one-second sleeps.
  std::shared_ptr<WatchdogClock> watchdog_clock;
  // The free space a save checks before it writes; empty: the system's answer.
  FreeSpaceQuery disk_free_space;
  // How long an FFmpeg run of a clip save, a Vuvido snapshot, a recording's
  // finish or its recovery may make no progress before it is ended (tests
  // shorten it). A run that keeps making progress is never cut.
  std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit;
  // How long a clip save waits for the library (its first load) before it
  // tells the user it goes on (tests shorten it).
  std::chrono::milliseconds save_notice_after = std::chrono::milliseconds(1500);
  // Whether the desktop session is a Wayland one, where the screens cannot
  // be captured; none: the environment's answer when the engine is built.
  std::optional<bool> wayland_session;
};

// The engine's slots, each with its own lock.
struct EngineState {
  Locked<Settings> settings;
  Locked<std::shared_ptr<CapturePipeline>> pipeline;
  Locked<std::optional<std::string>> last_error;
  Locked<std::vector<std::string>> notices;
  Locked<std::optional<std::string>> auto_trigger;  // the name of the game auto-capture started capture for
  Locked<std::shared_ptr<AutoCaptureWatcher>> auto_watcher;
  Locked<std::shared_ptr<const CaptureTarget>> pinned_target;
  Locked<std::optional<AutoCaptureAudio>> auto_audio;
  Locked<std::shared_ptr<const AutoTrigger>> auto_game;  // the game auto-capture follows
  Locked<std::optional<WindowChoice>> capture_window;
  Locked<std::optional<std::string>> target_name;
  Locked<std::optional<std::string>> capture_source;  // "window" or "area"
  Locked<std::shared_ptr<const BufferSnapshot>> kept_snapshot;
  // The displays whose pixels the capture last started grabs, as they were
  // at its start (the display watch and the restart compare them with now).
  Locked<std::vector<Display>> grabbed_displays;
  std::atomic<std::int32_t> restart_count{0};
  std::atomic<bool> recovery_done{false};
  // The starts asked for and called off; the ticket of the start that holds
  // the control lock (StartLock); whether that start waits for the desktop
  // to share the screens (the status's `starting`).
  mutable StartCalls starts;
  std::atomic<std::uint64_t> start_ticket{0};
  std::atomic<bool> starting{false};
  std::mutex control;  // guards nothing; serialises the operations above
};

// The control lock of an operation that may start capture: the start is
// asked for first, so that a stop asked for while it waits for the lock
// calls it off, and start_capture_locked looks at that ticket. The ticket
// is given back once the lock is let go.
class StartLock {
 public:
  explicit StartLock(EngineState& state);
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  ~StartLock();
  // Lets the lock go before the end of the scope (the ticket stays).
  void unlock();

 private:
  EngineState& state_;
  StartCalls::Ticket ticket_;
  std::unique_lock<std::mutex> lock_;
};

class Engine : public std::enable_shared_from_this<Engine>, public LibraryFiler {
 public:
  // Builds the engine and puts its change and notice callbacks into the
  // library's slots. The setup then runs `sync_library_tools` and starts the
  // auto-capture watcher as the settings ask.
  static std::shared_ptr<Engine> create(EngineInputs inputs);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::shared_ptr<ClipLibrary>& library() const override { return library_; }
  const std::shared_ptr<PipelineStarter>& pipelines() const { return pipelines_; }
  const std::shared_ptr<CaptureBackend>& backend() const { return backend_; }  // as injected
  // The backend capture uses: the injected one, else the X11 backend of $DISPLAY.
  const std::shared_ptr<CaptureBackend>& capture_backend() const { return capture_backend_; }
  // What the display watch heard of the desktop's screen sharing under the
  // capture `watched` (core/engine/restart.cpp): its end stops capture with
  // "The desktop ended screen sharing, so capture stopped." (a running
  // recording saved, no restart); a new size restarts once without spending
  // the restart; a failed stream and the sharing's own failure are capture
  // failures. Takes the control lock.
  void follow_screen_share(const std::shared_ptr<CapturePipeline>& watched, DisplayWatch::Heard heard,
                           const std::string& text);
  // Calls off every start of capture, those asked for later too, and wakes
  // one that waits for the desktop's screen sharing (the quit calls it
  // before it waits for the work; the engine's end calls it). Any thread.
  void end_starts() const;
  // Whether the start that holds the control lock has been called off (a
  // stop asked for after it, the quit); under the control lock.
  bool start_called_off() const;
  // The window watchdog's tick and clock (the steady one unless injected).
  const std::shared_ptr<WatchdogClock>& watchdog_clock() const { return watchdog_clock_; }
  // The no-progress limit of the save road's FFmpeg runs, handed to every pipeline.
  std::chrono::milliseconds save_silence_limit() const { return save_silence_limit_; }
  // Whether the session is a Wayland one (read once, when the engine was built).
  bool wayland_session() const { return wayland_session_; }
  // The buffer length and the part length in seconds, shared with every pipeline.
  const std::shared_ptr<std::atomic<std::uint32_t>>& buffer_seconds() const { return buffer_seconds_; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& part_seconds() const { return part_seconds_; }

  // Sends one event to the sink (a plain call; the sink only queues it).
  void emit(EngineEvent event) const;

  // The pipeline in the slot, unless it has a failure text.
  std::shared_ptr<CapturePipeline> pipeline() const;
  // A copy of the settings in force.
  Settings settings() const;
  // Takes the start-up notices, leaving none.
  std::vector<std::string> take_notices();
  // base / "review".
  static std::filesystem::path review_dir(const std::filesystem::path& base);

  // The status from the engine's fields and the pipeline in the slot, failed
  // or not. Takes no control lock and never waits for FFmpeg.
  EngineStatus status() const;

  // The cached tools, else a search and the probes, all under the tools lock
  // (concurrent callers wait and get the cached copy). Never fails.
  Tools tools();
  // Drops the cached tools; the next `tools` searches again.
  void forget_tools();
  // Drops the cache, probes again, hands the library the new record, and
  // gives it.
  Tools refresh_tools();
  // Hands the library the tools, the settings' quality and a `library_encoder`
  // callback, under the settings lock (probing only when nothing is cached).
  void sync_library_tools();

  // Files each file with the library, in order, into the library folder
  // `into` (none: the library's root). File j is titled
  // "{base} — {label j}" when there is a label j (base: `title`, else the
  // kind's default title, made once), else `title` (none: the library's
  // default title). Labels beyond the files are ignored. Each item is passed
  // to `on_filed` as soon as it is filed. When one fails, nothing more is
  // filed: that file and every later one stay where they are (the next load
  // of their library adopts them) and the library's error is returned with a
  // sentence that says where they were kept; items already filed stay.
  Result<std::vector<LibraryItem>> add_to_library(ItemKind kind, const std::vector<LibraryFile>& files,
                                                  const std::vector<std::string>& labels,
                                                  std::optional<std::string> title,
                                                  const std::function<void(const LibraryItem&)>& on_filed = {},
                                                  std::optional<std::filesystem::path> into = std::nullopt) override;

  // Saves the newest `seconds` (none: the settings' clip length) of the
  // running buffer as clips, one per chosen display or one cut-out of the
  // chosen tiles (`displays`: ids; none or empty: all), files them and emits
  // `clipSaved` for each in plan order; gives the first item. The segments
  // are taken (and held) at the call, before the library is waited for;
  // a wait for the library longer than `save_notice_after` sends
  // `saveNotice`. No control lock; runs beside capture and other saves, and
  // a stop that comes while it reads the buffer waits for it
  // (core/engine/save_clip.cpp).
  Result<LibraryItem> save_clip(std::optional<std::uint32_t> seconds,
                                std::optional<std::vector<std::string>> displays = std::nullopt);

  // Saves a range of the Vuvido snapshot `request.id` of the review folder as
  // clips, one per chosen display or one cut-out of the chosen tiles, and
  // emits `clipSaved` for each once all are filed; gives the first item. No
  // control lock, no pipeline (core/engine/save_buffer_range.cpp).
  Result<LibraryItem> save_buffer_range(const BufferRangeRequest& request);

  // Sends `recordingSaved` with the item: what a recording's finish and the
  // recovery call as each of its files is filed.
  std::function<void(const LibraryItem&)> announce_recording() const;

  // The callbacks for a new pipeline: on_failure (the restart after failure on
  // a new thread), on_status (`notify_status`), on_notice (a `warning`).
  PipelineCallbacks pipeline_callbacks();

  // Validates, checks against the running capture, saves and puts a new
  // settings record into force (core/engine/settings_update.cpp).
  Result<void> update_settings(Settings record);

  // The user's start of capture: under the control lock, resets the restart
  // count and the auto-capture slots, starts, and answers the status (also
  // when a stop called the start off: no capture then, and no error).
  Result<EngineStatus> start_capture();
  // The start itself; the caller holds the control lock (StartLock). A
  // failure leaves the slot empty; `last_error` is set only when FFmpeg
  // refused in the end or the desktop's screen sharing failed (not when the
  // user refused it). Cancelled when the start was called off before its
  // pipeline started; while it waits for the desktop the status says it is
  // starting, and a `status` event goes out when that begins and, unless
  // capture then runs, when it ends.
  Result<std::shared_ptr<CapturePipeline>> start_capture_locked();
  // The long recording (core/engine/long_recording.cpp), each under the
  // control lock: the start starts capture first when none runs (the restart
  // count reset), attaches a recording and answers the status (also sent as
  // `status`); the stop finishes it into library items, sends
  // `recordingSaved` for each and then `status`, and gives the first
  // (Invalid "Not recording." without one, "Nothing was saved." when none).
  Result<EngineStatus> start_recording();
  Result<LibraryItem> stop_recording();
  // The stop of capture (core/engine/stop_capture.cpp): calls off the starts
  // asked for before it, then under the control lock clears the trigger,
  // target and auto-capture slots, takes the
  // pipeline out of its slot, waits for the saves and snapshots that began
  // before (a later one answers NotCapturing; one whose FFmpeg stops making
  // progress ends by `save_silence_limit`), stops it, finishes an attached long
  // recording (`recordingSaved` per item, or the warning "The recording could
  // not be saved ({}); it will be recovered on next start."), removes its
  // work folder unless a recording is still attached, puts `kept` in place of
  // the kept snapshot, sends the status as a `status` event and gives it.
  // NotCapturing when the slot was empty (no event then, `kept` dropped),
  // unless the stop called off a start that had not ended: that start ends
  // first (one that waits for the desktop at once), and the status after it
  // is the answer. Deletes no snapshot files: the page may still have one open.
  Result<EngineStatus> stop_capture(std::shared_ptr<const BufferSnapshot> kept = nullptr);
  // The stop of a capture that auto-capture started: keeps the buffer for
  // Vuvido first when the settings ask ("The buffer could not be kept for
  // Vuvido ({})." when that fails), stops, then sends `autoCapture`
  // "stopped", `bufferKept` when the buffer was kept, and a second `status`.
  // Sends nothing more when the stop fails. No control lock of its own.
  void stop_auto_capture(std::string trigger, std::optional<std::string> message);

  // The restart after a reported capture failure (core/engine/restart.cpp),
  // the body of a restart worker: under the control lock, takes the failed
  // pipeline out, saves its long recording, marks a blamed encoder failed
  // and restarts (display loss, or the one restart of a start) with a
  // `warning`; else `captureStopped` and `status`. Nothing when the slot no
  // longer holds a failed pipeline.
  void restart_after_failure(std::string failure);
  // The display watch's restart (core/engine/restart.cpp): under the control
  // lock, when `watched` is still in the slot and some of its captured
  // displays are gone or a grabbed display's size or position changed, takes
  // it out and restarts as for a failure, without counting, with a
  // `warning` that names what changed. False when nothing changed (the watch
  // goes on); true when it restarted or `watched` is no longer in the slot.
  bool restart_after_display_change(const std::shared_ptr<CapturePipeline>& watched);
  // Runs `restart_after_failure` on a restart worker of its own that holds a
  // strong reference; the engine keeps the worker until `join_workers`.
  void start_restart_worker(std::string failure);
  // Runs `body` on a thread the engine owns (a restart worker, a window
  // watchdog) until `join_workers` or the engine's end; what `body` holds is
  // let go before the thread counts as done. Throws std::system_error when
  // no thread can be made.
  void start_worker(std::function<void()> body);
  // Tells the auto-capture watcher to stop, then waits for every worker
  // (the watcher's thread among them), those started meanwhile too; a worker
  // that calls it skips itself. The program's final exit calls it after the stop of
  // capture (a watchdog ends at its next look once its capture is gone) and
  // before the engine goes.
  void join_workers();

  // The test cache of the encoder choice (its own lock).
  EncoderTests encoder_tests;
  // Every other slot, each under its own lock.
  EngineState state;

 private:
  explicit Engine(EngineInputs inputs);

  // Stops a pipeline taken out of its slot, files its long recording (one
  // `recordingSaved` per item, else the warning that recovery will bring it
  // back) and removes its folder unless a recording stays in it. True when a
  // recording was filed.
  bool end_pipeline(CapturePipeline& pipeline);
  // The restart of a capture already taken out of its slot, given the
  // displays listed for it; `heard`: the display watch asked for it.
  void restart_taken(CapturePipeline& failed, const std::string& failure,
                     const Result<std::vector<Display>>& connected, bool heard);

  const std::filesystem::path data_dir_;
  const std::filesystem::path cache_dir_;
  const std::shared_ptr<EventSink> events_;
  const std::shared_ptr<ClipLibrary> library_;
  const std::shared_ptr<PipelineStarter> pipelines_;
  const std::shared_ptr<CaptureBackend> backend_;
  const std::shared_ptr<CaptureBackend> capture_backend_;
  const std::optional<std::filesystem::path> program_dir_;
  const std::shared_ptr<WatchdogClock> watchdog_clock_;
  const FreeSpaceQuery disk_free_space_;
  const std::chrono::milliseconds save_silence_limit_;
  const std::chrono::milliseconds save_notice_after_;
  const bool wayland_session_;
  const std::shared_ptr<std::atomic<std::uint32_t>> buffer_seconds_;
  const std::shared_ptr<std::atomic<std::uint32_t>> part_seconds_;

  mutable std::mutex tools_mutex_;  // the tools lock: held for a whole search
  std::optional<Tools> tools_cache_;

  // The workers (restarts, watchdogs, the auto-capture watcher); the
  // workers lock is theirs.
  ReapedThreads workers_;
};

// The error of a filing that failed, with the sentence "The clip was kept as
// {path}." (recording, video; "The clips were kept as {a}, {b}." for several)
// after its text; the kind stays where it carries a text, else Invalid.
CoreError with_kept_files(const CoreError& error, ItemKind kind, const std::vector<std::filesystem::path>& kept);

// `recordingPartMinutes` × 60, saturating at 4294967295.
std::uint32_t part_seconds_for(std::uint32_t minutes);


// The callbacks the engine hands out; each holds a weak reference and does
// nothing once the engine is gone.
std::function<void()> notify_status(std::weak_ptr<Engine> engine);                // emits `status`
std::function<void(std::string)> on_capture_failure(std::weak_ptr<Engine> engine);  // the restart thread
std::function<void(std::string)> library_notice_callback(std::weak_ptr<Engine> engine);  // emits `warning`
ChangeCallback library_changed_callback(std::weak_ptr<Engine> engine);      // emits `libraryChanged`
ProgressCallback library_progress_callback(std::weak_ptr<Engine> engine);  // emits `libraryLoading`

// The library's encoder callback: the encoder capture would use now (the
// settings' encoder, else the automatic choice), the notice dropped.
// NotCapturing once the engine is gone; the choice's error otherwise.
Result<std::string> library_encoder(const std::weak_ptr<Engine>& engine);

}  // namespace zavo
