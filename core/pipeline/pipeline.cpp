#include "core/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/time.hpp"
#include "core/base/ulid.hpp"
#include "core/ffmpeg/failure_text.hpp"
#include "core/pipeline/capture_args.hpp"
#include "core/pipeline/recording.hpp"
#include "core/platform/system.hpp"

namespace zavo {
namespace {

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The thread that keeps the end of FFmpeg's error output.
void read_ffmpeg_stderr(ChildPipe pipe, std::shared_ptr<PipelineShared> shared) {
  std::array<char, 4096> buffer{};
  while (true) {
    auto got = pipe.read_some(buffer);
    if (!got || *got == 0) break;
    shared->append_stderr(std::string_view(buffer.data(), *got));
  }
  pipe.close();
}

struct MonitoredTrack {
  std::string title;
  std::shared_ptr<audio::SampleQueue> queue;
};

void run_monitor(std::vector<MonitoredTrack> tracks, std::shared_ptr<PipelineShared> shared,
                 std::function<void()> on_status, std::function<void(std::string)> on_notice,
                 std::chrono::milliseconds period) {
  while (!shared->monitor_stop.load()) {
    if (poll_segments(shared) && on_status) on_status();
    if (shared->memory_limit_reached.load() && !shared->memory_notice_sent.exchange(true) && on_notice)
      on_notice(std::string(kMemoryLimitNotice));
    std::vector<std::string> notices;
    {
      std::lock_guard lock(shared->list_mutex);
      notices = std::exchange(shared->list.notices, {});
    }
    for (auto& notice : notices)
      if (on_notice) on_notice(std::move(notice));
    for (const auto& track : tracks) {
      if (!track.queue) continue;
      if (auto text = track.queue->take_error(); text && on_notice)
        on_notice(fmt::format("{} stopped ({}); the track continues silent. Video is not affected.", track.title, *text));
      if (track.queue->take_resumed() && on_notice) on_notice(fmt::format("{} is recording again.", track.title));
    }
    std::this_thread::sleep_for(period);
  }
}

void join_threads(std::vector<std::thread> threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// One of the capture's threads, or the start's error when none can be made.
Result<std::thread> start_capture_thread(const ThreadStarter& starter, std::move_only_function<void()> body) {
  try {
    if (starter) return starter(std::move(body));
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(CoreError::io(IoError::make(IoError::from_errno(e.code().value()).kind,
                                            fmt::format("Could not start capture: the system made no new thread ({}).",
                                                        e.code().message()))));
  }
}

// Under the progress lock: the system clock stepped, and capture made new
// segments for no longer than the grace after it (or none at all).
bool clock_step_before_stop(const PipelineShared& shared) {
  return shared.clock_step_at && shared.last_progress <= *shared.clock_step_at + kClockStepGrace;
}

}  // namespace

std::string stall_text(std::chrono::milliseconds stall) {
  return fmt::format(
      "Capture stalled: no video for {} s (the display may have been unplugged or changed mode, or the graphics "
      "driver restarted).",
      seconds_text(stall));
}

std::string clock_stall_text(std::chrono::milliseconds stall) {
  return fmt::format("No video for {} s after the system clock jumped (the computer may have resumed from sleep).",
                     seconds_text(stall));
}

std::string simulated_failure_text(std::string_view encoder) {
  return fmt::format("Simulated failure of the {} encoder (ZAVO_CRASH_AFTER).", encoder);
}

std::optional<std::chrono::nanoseconds> parse_crash_after(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // Read without the process locale, which may take "," for the decimal point.
  double seconds = 0.0;
  const char* last = value->data() + value->size();
  const auto [end, ec] = std::from_chars(value->data(), last, seconds);
  if (ec != std::errc() || end != last) return std::nullopt;
  // A delay longer than a century is as good as none.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > 3.2e9) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The steps of `Pipeline::start`, in their order. A step that fails undoes
// what the start has made: before FFmpeg runs through `undo`, after it through
// `end_start`, which ends FFmpeg and its reader first.
class Pipeline::Starting {
 public:
  Starting(PipelineConfig config, PipelineCallbacks callbacks, PipelineFacilities facilities, std::string id,
           std::filesystem::path folder)
      : config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        facilities_(std::move(facilities)),
        timings_(facilities_.timings),
        id_(std::move(id)),
        folder_(std::move(folder)),
        pipeline_(new Pipeline()),
        p_(*pipeline_) {}

  Result<Started> run() {
    open_pipe_folder();
    if (config_.window) TRY(start_window_feeder());
    TRY(start_video_feeds());
    if (!config_.tracks.empty()) start_track_feeders();
    std::vector<std::string> args = capture_args(config_, track_inputs());
    if (config_.memory_cap) args = start_memory_store(std::move(args));
    TRY(spawn_ffmpeg(std::move(args)));
    make_shared_state();
    TRY(start_stderr_reader());
    TRY(wait_for_first_video());
    TRY(start_monitor());
    hand_over();
    TRY(start_watchdog());
    return Started{std::move(pipeline_), std::move(notices_)};
  }

 private:
  // The FIFO folder the window and the sound tracks need; a folder that
  // cannot be made turns those off with its reason, not the start.
  void open_pipe_folder() {
    const bool feeds = std::any_of(config_.video_inputs.begin(), config_.video_inputs.end(),
                                   [](const VideoInput& input) { return input.feed != nullptr; });
    if (!config_.window && config_.tracks.empty() && !feeds) return;
    auto pipes = platform::PipeFolder::create(folder_ / "pipes");
    if (pipes) {
      p_.pipe_folder_.emplace(std::move(*pipes));
    } else {
      pipe_folder_error_ = pipes.error().fmt();
    }
  }

  // The window's feeder, whose FIFO becomes the first video input.
  Result<void> start_window_feeder() {
    Result<WindowFeeder> feeder =
        pipe_folder_error_ ? Result<WindowFeeder>(fail(CoreError::unsupported(*pipe_folder_error_)))
        : facilities_.start_window
            ? facilities_.start_window(*p_.pipe_folder_, id_, *config_.window)
            : Result<WindowFeeder>(fail(CoreError::unsupported("window capture is not available")));
    if (!feeder) {
      const CoreError& error = feeder.error();
      const std::string reason = error.kind() == CoreError::Kind::Unsupported ? error.text() : error.fmt();
      undo();
      return fail(CoreError::unsupported(fmt::format("Window capture failed: {}", reason)));
    }
    if (config_.video_inputs.empty()) config_.video_inputs.emplace_back();
    config_.video_inputs.front() = window_pipe_input(feeder->pipe_path);
    if (feeder->counts) picture_counts_.push_back(feeder->counts);
    p_.window_feeder_ = std::move(*feeder);
    return {};
  }

  // The feeds of the video inputs the program writes itself: one FIFO
  // "zavo-{id}-video-{n}" each, n the input's position; its FIFO becomes
  // the input. A feed that cannot start fails the start.
  Result<void> start_video_feeds() {
    for (std::size_t n = 0; n < config_.video_inputs.size(); ++n) {
      VideoInput& input = config_.video_inputs[n];
      if (!input.feed) continue;
      if (pipe_folder_error_) {
        undo();
        return fail(CoreError::device(fmt::format("The screen's pictures cannot reach FFmpeg: {}", *pipe_folder_error_)));
      }
      auto pipe = platform::create_pipe(*p_.pipe_folder_, platform::video_pipe_name(id_, n));
      if (!pipe) {
        undo();
        return fail(CoreError::device(fmt::format("The screen's pictures cannot reach FFmpeg: {}", pipe.error().fmt())));
      }
      const std::string path = pipe->path();
      Result<VideoFeeder> feeder = input.feed->start(std::move(*pipe));
      if (!feeder) {
        undo();
        return fail(std::move(feeder).error());
      }
      if (feeder->counts) picture_counts_.push_back(feeder->counts);
      {
        std::lock_guard lock(p_.window_mutex_);
        p_.video_feeds_.push_back(std::move(feeder->stop));
      }
      std::vector<std::string> args = input.feed->input_options();
      args.push_back("-i");
      args.push_back(path);
      input.args = std::move(args);
      input.feed.reset();
    }
    return {};
  }

  // The sound tracks' feeders; a track that cannot start is a notice.
  void start_track_feeders() {
    if (p_.pipe_folder_) {
      auto started = pipeline::start_track_feeders(*p_.pipe_folder_, id_, config_.tracks, facilities_.feeders);
      p_.track_feeders_ = std::move(started.feeders);
      notices_.insert(notices_.end(), started.notices.begin(), started.notices.end());
    } else {
      for (const auto& track : config_.tracks)
        notices_.push_back(fmt::format("{} is off: {}", track.title, *pipe_folder_error_));
    }
  }

  std::vector<CaptureTrackInput> track_inputs() const {
    std::vector<CaptureTrackInput> inputs;
    for (const auto& feeder : p_.track_feeders_)
      inputs.push_back(
          {.pipe_path = feeder.pipe_path, .rate = feeder.rate, .channels = feeder.channels, .title = feeder.title});
    return inputs;
  }

  // The in-memory segment store and FFmpeg's arguments that write into it;
  // a store that cannot start leaves the buffer on disk with a notice.
  std::vector<std::string> start_memory_store(std::vector<std::string> args) {
    auto started = MemStore::start();
    if (!started) {
      notices_.push_back(
          fmt::format("The replay buffer is kept on disk: the in-memory buffer could not start ({}).",
                      started.error().source() ? started.error().source()->text() : started.error().fmt()));
      return args;
    }
    store_ = std::move(*started);
    return memory_capture_args(std::move(args), store_->port(), store_->token());
  }

  Result<void> spawn_ffmpeg(std::vector<std::string> args) {
    auto child = ChildProcess::spawn(
        // The segments and the list it writes are for our own user only.
        ChildCommand{.program = config_.ffmpeg.string(), .args = std::move(args), .working_dir = folder_, .env = {},
                     .umask = 077},
        ChildStdio{.in = ChildStream::Pipe, .out = ChildStream::Null, .err = ChildStream::Pipe});
    if (!child) {
      const std::string reason = child.error().source() ? child.error().source()->text() : child.error().fmt();
      undo();
      return fail(CoreError::ffmpeg(fmt::format("Could not start FFmpeg: {}", reason)));
    }
    // Linux has no job object: every child dies with the program through its
    // parent-death signal, set by the spawner.
    p_.child_.emplace(std::move(*child));
    p_.pid_ = p_.child_->pid();
    p_.stdin_.emplace(p_.child_->take_stdin());
    return {};
  }

  // The state the capture's threads and the saves share.
  void make_shared_state() {
    shared_ = std::make_shared<PipelineShared>();
    if (facilities_.clock) shared_->now = [clock = facilities_.clock] { return clock->now_monotonic(); };
    shared_->read_clocks = [clock = facilities_.clock] { return (clock ? *clock : real_clock()).now_both(); };
    shared_->folder = folder_;
    shared_->ffmpeg = config_.ffmpeg;
    shared_->store = store_;
    shared_->buffer_seconds = config_.buffer_seconds;
    shared_->part_seconds = config_.part_seconds;
    shared_->save_silence_limit = config_.save_silence_limit;
    shared_->memory_cap = config_.memory_cap.value_or(std::numeric_limits<std::uint64_t>::max());
    shared_->picture_counts = std::move(picture_counts_);
    shared_->copy_parts = facilities_.copy_parts ? facilities_.copy_parts : PartCopier(copy_recording_parts);
    if (store_) {
      // The store makes room under the cap before it takes each segment.
      store_->set_before_store([weak = std::weak_ptr<PipelineShared>(shared_)](std::uint64_t bytes) {
        if (auto alive = weak.lock()) make_room(alive, bytes);
      });
    }
    const auto now = shared_->now();
    shared_->media_origin = now;
    shared_->last_progress = now;
  }

  Result<std::thread> start_thread(std::move_only_function<void()> body) const {
    return start_capture_thread(facilities_.start_thread, std::move(body));
  }

  Result<void> start_stderr_reader() {
    Result<std::thread> reader = start_thread(
        [pipe = p_.child_->take_stderr(), shared = shared_]() mutable { read_ffmpeg_stderr(std::move(pipe), shared); });
    if (!reader) return fail(end_start(std::move(reader).error()));
    reader_ = std::move(*reader);
    return {};
  }

  // Until FFmpeg's first video has arrived (in memory: the store has received
  // it; on disk: the first segment has bytes), which sets time 0 of the
  // timeline. An FFmpeg that ends first, or the end of the wait, fails the
  // start with FFmpeg's words.
  Result<void> wait_for_first_video() {
    const std::filesystem::path first_segment = folder_ / "seg_00000000.ts";
    const auto deadline = std::chrono::steady_clock::now() + timings_.first_video_wait;
    bool present = false;
    while (true) {
      std::error_code ec;
      const bool file_exists = !store_ && std::filesystem::exists(first_segment, ec);
      const bool video = store_ ? store_->received() != 0 : file_exists;
      if (video && !present) {
        present = true;
        std::lock_guard lock(shared_->origin_mutex);
        shared_->media_origin = shared_->now();
      }
      auto exited = p_.child_->try_wait();
      if (exited && *exited) {
        const ExitStatus status = **exited;
        return fail(end_start(CoreError::ffmpeg(capture_failure_text(status, end_ffmpeg()))));
      }
      const bool ready = store_ ? video : (file_exists && std::filesystem::file_size(first_segment, ec) != 0 && !ec);
      if (ready) break;
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(end_start(CoreError::ffmpeg(no_video_text(seconds_text(timings_.first_video_wait), end_ffmpeg()))));
      std::this_thread::sleep_for(timings_.first_video_poll);
    }
    std::lock_guard lock(shared_->progress_mutex);
    shared_->last_progress = shared_->now();
    return {};
  }

  Result<void> start_monitor() {
    std::vector<MonitoredTrack> monitored;
    for (const auto& feeder : p_.track_feeders_) monitored.push_back({feeder.title, feeder.queue});
    Result<std::thread> monitor =
        start_thread([monitored = std::move(monitored), shared = shared_, on_status = callbacks_.on_status,
                      on_notice = callbacks_.on_notice, period = timings_.monitor_period]() mutable {
          run_monitor(std::move(monitored), std::move(shared), std::move(on_status), std::move(on_notice), period);
        });
    if (!monitor) return fail(end_start(std::move(monitor).error()));
    monitor_ = std::move(*monitor);
    return {};
  }

  // The pipeline takes what the start made: from here its own stop ends it.
  void hand_over() {
    p_.folder_ = folder_;
    for (const auto& encoder : config_.encoders) p_.encoder_names_.push_back(encoder.name);
    p_.displays_ = config_.displays;
    if (const auto* combined = std::get_if<VideoLayout::Combined>(&config_.layout.value)) p_.tiles_ = combined->tiles;
    for (const auto& feeder : p_.track_feeders_) p_.track_titles_.push_back(feeder.title);
    shared_->track_titles = p_.track_titles_;
    const std::size_t app_count = std::min(config_.app_track_count, config_.tracks.size());
    for (std::size_t i = config_.tracks.size() - app_count; i < config_.tracks.size(); ++i)
      p_.app_titles_.push_back(config_.tracks[i].title);
    p_.separate_streams_ =
        std::holds_alternative<VideoLayout::Separate>(config_.layout.value) && config_.displays.size() > 1;
    p_.in_memory_ = store_ != nullptr;
    p_.timings_ = timings_;
    p_.shared_ = shared_;
    std::lock_guard lock(p_.threads_mutex_);
    p_.threads_.push_back(std::move(*reader_));
    p_.threads_.push_back(std::move(*monitor_));
  }

  Result<void> start_watchdog() {
    const auto crash_after = parse_crash_after(platform::env_switch("ZAVO_CRASH_AFTER"));
    // The clocks' first reading is taken now, so that a step from here on
    // is seen whenever the watchdog's first pass comes.
    ClockStepWatch clock_steps;
    if (shared_->read_clocks)
      if (const auto reading = shared_->read_clocks()) (void)clock_steps.read(*reading);
    Result<std::thread> watchdog =
        start_thread([weak = std::weak_ptr<Pipeline>(pipeline_), shared = shared_, on_failure = callbacks_.on_failure,
                      crash_after, started = shared_->now(), timings = timings_, clock_steps]() mutable {
          run_watchdog(std::move(weak), std::move(shared), std::move(on_failure), crash_after, started, timings,
                       clock_steps);
        });
    if (!watchdog) {
      // The pipeline stands without its watchdog: stopped as any capture is,
      // then its folder goes as for every failed start.
      p_.stop();
      undo();
      return fail(std::move(watchdog).error());
    }
    std::lock_guard lock(p_.threads_mutex_);
    p_.threads_.push_back(std::move(*watchdog));
    return {};
  }

  // Ends FFmpeg (killed when it still runs; a reaped one is left alone) and
  // its stderr reader, and gives the error output the reader kept.
  std::string end_ffmpeg() {
    p_.child_->kill();
    (void)p_.child_->wait();
    if (reader_ && reader_->joinable()) reader_->join();
    std::lock_guard lock(shared_->stderr_mutex);
    return shared_->stderr_buf;
  }

  // Ends a start that has FFmpeg running: FFmpeg and the reader are done
  // with before the rest is undone. Gives `error` back.
  CoreError end_start(CoreError error) {
    (void)end_ffmpeg();
    shared_->store.reset();
    shared_.reset();
    undo();
    return error;
  }

  // Undoes what was started so far; the session folder goes last.
  void undo() {
    pipeline::stop_track_feeders(p_.track_feeders_);
    if (p_.window_feeder_ && p_.window_feeder_->stop) p_.window_feeder_->stop();
    p_.window_feeder_.reset();
    for (auto& stop : std::exchange(p_.video_feeds_, {}))
      if (stop) stop();
    if (store_) store_->stop();
    store_.reset();
    p_.pipe_folder_.reset();
    remove_folder(folder_);
  }

  PipelineConfig config_;
  PipelineCallbacks callbacks_;
  PipelineFacilities facilities_;
  const PipelineTimings timings_;
  const std::string id_;
  const std::filesystem::path folder_;
  std::shared_ptr<Pipeline> pipeline_;
  Pipeline& p_;
  std::vector<std::string> notices_;
  std::optional<std::string> pipe_folder_error_;
  // The slots and pictures of the program's own video feeds, for the lag watch.
  std::vector<std::shared_ptr<const PictureCounts>> picture_counts_;
  std::shared_ptr<MemStore> store_;
  std::shared_ptr<PipelineShared> shared_;
  std::optional<std::thread> reader_;   // FFmpeg's stderr reader, until the pipeline takes it
  std::optional<std::thread> monitor_;  // the monitor, until the pipeline takes it
};

Result<Pipeline::Started> Pipeline::start(PipelineConfig config, PipelineCallbacks callbacks,
                                          PipelineFacilities facilities) {
  std::string id = new_ulid();
  std::filesystem::path folder = config.sessions_dir / ("session-" + id);
  TRY(make_session_folder(folder));
  Starting starting(std::move(config), std::move(callbacks), std::move(facilities), std::move(id), std::move(folder));
  return starting.run();
}

void Pipeline::run_watchdog(std::weak_ptr<Pipeline> weak, std::shared_ptr<PipelineShared> shared,
                            std::function<void(std::string)> on_failure,
                            std::optional<std::chrono::nanoseconds> crash_after, PipelineClock::time_point started,
                            PipelineTimings timings, ClockStepWatch clock_steps) {
  bool simulated = false;  // FFmpeg was killed for the simulated crash
  while (true) {
    std::this_thread::sleep_for(timings.watchdog_period);
    std::shared_ptr<Pipeline> pipeline = weak.lock();
    if (!pipeline || shared->stopping.load()) return;

    std::optional<std::string> cause;
    const auto now = shared->now();
    // A pass that gets no reading of both clocks (its thread was held up
    // between the reads every time) leaves the comparison to the next one.
    if (const auto reading = shared->read_clocks ? shared->read_clocks() : std::nullopt) {
      if (const auto step = clock_steps.read(*reading)) {
        log::warn("zavo_lib", "the system clock jumped by {} s",
                  std::chrono::duration_cast<std::chrono::milliseconds>(*step).count() / 1000.0);
        std::lock_guard lock(shared->progress_mutex);
        shared->clock_step_at = now;
      }
    }
    bool crash = false;
    if (crash_after && now - started >= *crash_after) {
      const std::string encoder = pipeline->encoder_names_.empty() ? std::string() : pipeline->encoder_names_.front();
      cause = simulated_failure_text(encoder);
      crash = true;
    } else {
      std::lock_guard lock(shared->progress_mutex);
      if (now - shared->last_progress >= timings.stall)
        cause = clock_step_before_stop(*shared) ? clock_stall_text(timings.stall) : stall_text(timings.stall);
    }
    if (cause) {
      std::lock_guard cause_lock(shared->cause_mutex);
      if (!shared->pending_cause) {
        shared->pending_cause = std::move(cause);
        simulated = crash;
        std::lock_guard child_lock(pipeline->child_mutex_);
        pipeline->child_->kill();
      }
    }

    std::optional<ExitStatus> status;
    {
      std::lock_guard lock(pipeline->child_mutex_);
      auto exited = pipeline->child_->try_wait();
      if (exited) status = *exited;
    }
    if (!status) continue;
    if (shared->stopping.load()) return;
    // The last pass: let go of the pipeline so that it may go while we report.
    pipeline.reset();
    std::this_thread::sleep_for(timings.exit_settle);
    std::optional<std::string> pending;
    {
      std::lock_guard lock(shared->cause_mutex);
      pending = std::exchange(shared->pending_cause, std::nullopt);
    }
    std::string text;
    if (pending) {
      text = std::move(*pending);
    } else {
      std::lock_guard lock(shared->stderr_mutex);
      text = capture_failure_text(*status, shared->stderr_buf);
    }
    if (!simulated) {
      std::lock_guard lock(shared->progress_mutex);
      shared->clock_failure.store(clock_step_before_stop(*shared));
    }
    {
      std::lock_guard lock(shared->failure_mutex);
      shared->failure = text;
    }
    shared->wake();
    if (on_failure) on_failure(std::move(text));
    return;
  }
}

Pipeline::~Pipeline() { stop(); }

void Pipeline::stop() {
  if (!shared_) return;
  shared_->stopping.exchange(true);

  if (std::optional<ChildPipe> input = [&] {
        std::lock_guard lock(stdin_mutex_);
        return std::exchange(stdin_, std::nullopt);
      }()) {
    (void)input->write_all("q\n");  // an FFmpeg that has gone gives EPIPE: nothing to do
    input->close();
  }

  const auto deadline = std::chrono::steady_clock::now() + timings_.quit_grace;
  while (true) {
    std::unique_lock lock(child_mutex_);
    if (!child_) break;
    auto exited = child_->try_wait();
    if (exited && *exited) break;
    if (!exited || std::chrono::steady_clock::now() >= deadline) {
      child_->kill();
      (void)child_->wait();
      break;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  {
    std::lock_guard lock(feeders_mutex_);
    pipeline::stop_track_feeders(track_feeders_);
  }
  {
    std::lock_guard lock(window_mutex_);
    if (auto feeder = std::exchange(window_feeder_, std::nullopt); feeder && feeder->stop) feeder->stop();
    for (auto& stop : std::exchange(video_feeds_, {}))
      if (stop) stop();
  }
  shared_->monitor_stop.exchange(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads = std::exchange(threads_, {});
  }
  join_threads(std::move(threads));

  zavo::poll_segments(shared_);
  std::unique_lock lock(shared_->list_mutex);
  wait_for_part_copy(*shared_, lock);  // a copy that makes no progress is left behind
}

bool Pipeline::is_recording() const {
  std::lock_guard lock(shared_->list_mutex);
  return shared_->list.recording.has_value();
}

PipelineBufferStatus Pipeline::buffer_status() const { return zavo::buffer_status(*shared_); }

std::chrono::nanoseconds Pipeline::elapsed() const {
  std::lock_guard lock(shared_->origin_mutex);
  return shared_->now() - shared_->media_origin;
}

pid_t Pipeline::ffmpeg_pid() const { return pid_; }

std::shared_ptr<WindowSignals> Pipeline::window_source() const {
  std::lock_guard lock(window_mutex_);
  return window_feeder_ ? window_feeder_->signals : nullptr;
}

Result<PipelineStart> FfmpegPipelineStarter::start(const PipelineConfig& config, PipelineCallbacks callbacks) {
  auto started = TRY(Pipeline::start(config, std::move(callbacks), facilities_));
  return PipelineStart{std::move(started.pipeline), std::move(started.notices)};
}

}  // namespace zavo
