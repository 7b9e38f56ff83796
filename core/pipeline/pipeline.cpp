#include "core/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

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

}  // namespace

std::string stall_text(std::chrono::milliseconds stall) {
  return fmt::format(
      "Capture stalled: no video for {} s (the display may have been unplugged or changed mode, or the graphics "
      "driver restarted).",
      seconds_text(stall));
}

std::string simulated_failure_text(std::string_view encoder) {
  return fmt::format("Simulated failure of the {} encoder (ZAVO_CRASH_AFTER).", encoder);
}

std::optional<std::chrono::nanoseconds> parse_crash_after(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(value->c_str(), &end);
  if (end != value->c_str() + value->size() || errno == ERANGE) return std::nullopt;
  // A delay longer than a century is as good as none.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > 3.2e9) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

Result<Pipeline::Started> Pipeline::start(PipelineConfig config, PipelineCallbacks callbacks, PipelineDeps deps) {
  const PipelineTimings timings = deps.timings;
  const std::string id = new_ulid();
  const std::filesystem::path folder = config.sessions_dir / ("session-" + id);
  TRY(make_session_folder(folder));

  std::shared_ptr<Pipeline> pipeline(new Pipeline());
  Pipeline& p = *pipeline;
  std::vector<std::string> notices;
  std::shared_ptr<MemStore> store;
  // Undoes what was started so far; the session folder goes last.
  const auto undo = [&] {
    pipeline::stop_track_feeders(p.track_feeders_);
    if (p.window_feeder_ && p.window_feeder_->stop) p.window_feeder_->stop();
    p.window_feeder_.reset();
    if (store) store->stop();
    store.reset();
    p.pipe_folder_.reset();
    remove_folder(folder);
  };

  std::optional<std::string> pipe_folder_error;
  if (config.window || !config.tracks.empty()) {
    auto pipes = platform::PipeFolder::create(folder / "pipes");
    if (pipes) {
      p.pipe_folder_.emplace(std::move(*pipes));
    } else {
      pipe_folder_error = pipes.error().fmt();
    }
  }

  if (config.window) {
    Result<WindowFeeder> feeder = pipe_folder_error ? Result<WindowFeeder>(fail(CoreError::unsupported(*pipe_folder_error)))
                                  : deps.start_window ? deps.start_window(*p.pipe_folder_, id, *config.window)
                                                      : Result<WindowFeeder>(fail(CoreError::unsupported(
                                                            "window capture is not available")));
    if (!feeder) {
      const CoreError& error = feeder.error();
      const std::string reason = error.kind() == CoreError::Kind::Unsupported ? error.text() : error.fmt();
      undo();
      return fail(CoreError::unsupported(fmt::format("Window capture failed: {}", reason)));
    }
    if (config.video_inputs.empty()) config.video_inputs.emplace_back();
    config.video_inputs.front() = window_pipe_input(*config.window, feeder->pipe_path);
    p.window_feeder_ = std::move(*feeder);
  }

  if (!config.tracks.empty()) {
    if (p.pipe_folder_) {
      auto started = pipeline::start_track_feeders(*p.pipe_folder_, id, config.tracks, deps.feeders);
      p.track_feeders_ = std::move(started.feeders);
      notices.insert(notices.end(), started.notices.begin(), started.notices.end());
    } else {
      for (const auto& track : config.tracks) notices.push_back(fmt::format("{} is off: {}", track.title, *pipe_folder_error));
    }
  }

  std::vector<CaptureTrackInput> track_inputs;
  for (const auto& feeder : p.track_feeders_)
    track_inputs.push_back({.pipe_path = feeder.pipe_path, .rate = feeder.rate, .channels = feeder.channels,
                            .title = feeder.title});
  std::vector<std::string> args = capture_args(config, track_inputs);

  if (config.memory_cap) {
    auto started = MemStore::start();
    if (started) {
      store = std::move(*started);
      args = memory_capture_args(std::move(args), store->port(), store->token());
    } else {
      notices.push_back(fmt::format(
          "The replay buffer is kept on disk: the in-memory buffer could not start ({}).",
          started.error().source() ? started.error().source()->text() : started.error().fmt()));
    }
  }

  auto child = ChildProcess::spawn(
      // The segments and the list it writes are for our own user only.
      ChildCommand{.program = config.ffmpeg.string(), .args = std::move(args), .working_dir = folder, .env = {},
                   .umask = 077},
      ChildStdio{.in = ChildStream::Pipe, .out = ChildStream::Null, .err = ChildStream::Pipe});
  if (!child) {
    const std::string reason = child.error().source() ? child.error().source()->text() : child.error().fmt();
    undo();
    return fail(CoreError::ffmpeg(fmt::format("Could not start FFmpeg: {}", reason)));
  }
  // Linux has no job object: every child dies with the program through its
  // parent-death signal, set by the spawner.

  auto shared = std::make_shared<PipelineShared>();
  if (deps.now) shared->now = deps.now;
  shared->folder = folder;
  shared->ffmpeg = config.ffmpeg;
  shared->store = store;
  shared->buffer_seconds = config.buffer_seconds;
  shared->part_seconds = config.part_seconds;
  shared->save_silence_limit = config.save_silence_limit;
  shared->memory_cap = config.memory_cap.value_or(std::numeric_limits<std::uint64_t>::max());
  shared->copy_parts = deps.copy_parts ? deps.copy_parts : PartCopier(copy_recording_parts);
  if (store) {
    // The store makes room under the cap before it takes each segment.
    store->set_before_store([weak = std::weak_ptr<PipelineShared>(shared)](std::uint64_t bytes) {
      if (auto alive = weak.lock()) make_room(alive, bytes);
    });
  }
  {
    const auto now = shared->now();
    shared->media_origin = now;
    shared->last_progress = now;
  }

  p.child_.emplace(std::move(*child));
  p.pid_ = p.child_->pid();
  p.stdin_.emplace(p.child_->take_stdin());
  const auto start_thread = [&deps](std::move_only_function<void()> body) {
    return start_capture_thread(deps.start_thread, std::move(body));
  };
  Result<std::thread> reader =
      start_thread([pipe = p.child_->take_stderr(), shared]() mutable { read_ffmpeg_stderr(std::move(pipe), shared); });
  // Ends the start: FFmpeg (killed when it still runs; a reaped one is left
  // alone) and the reader are done with before the rest is undone.
  const auto fail_start = [&](CoreError error) -> Result<Started> {
    p.child_->kill();
    (void)p.child_->wait();
    if (reader && reader->joinable()) reader->join();
    shared->store.reset();
    shared.reset();
    undo();
    return fail(std::move(error));
  };
  if (!reader) return fail_start(std::move(reader).error());
  std::thread& stderr_reader = *reader;

  // The wait for the first video.
  const std::filesystem::path first_segment = folder / "seg_00000000.ts";
  const auto deadline = std::chrono::steady_clock::now() + timings.first_video_wait;
  bool present = false;
  while (true) {
    std::error_code ec;
    const bool file_exists = !store && std::filesystem::exists(first_segment, ec);
    const bool video = store ? store->received() != 0 : file_exists;
    if (video && !present) {
      present = true;
      std::lock_guard lock(shared->origin_mutex);
      shared->media_origin = shared->now();
    }
    auto exited = p.child_->try_wait();
    if (exited && *exited) {
      stderr_reader.join();
      std::string bytes;
      {
        std::lock_guard lock(shared->stderr_mutex);
        bytes = shared->stderr_buf;
      }
      return fail_start(CoreError::ffmpeg(capture_failure_text(**exited, bytes)));
    }
    const bool ready = store ? video : (file_exists && std::filesystem::file_size(first_segment, ec) != 0 && !ec);
    if (ready) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      p.child_->kill();
      (void)p.child_->wait();
      stderr_reader.join();
      std::string bytes;
      {
        std::lock_guard lock(shared->stderr_mutex);
        bytes = shared->stderr_buf;
      }
      return fail_start(CoreError::ffmpeg(no_video_text(seconds_text(timings.first_video_wait), bytes)));
    }
    std::this_thread::sleep_for(timings.first_video_poll);
  }
  {
    std::lock_guard lock(shared->progress_mutex);
    shared->last_progress = shared->now();
  }

  std::vector<MonitoredTrack> monitored;
  for (const auto& feeder : p.track_feeders_) monitored.push_back({feeder.title, feeder.queue});
  Result<std::thread> monitor =
      start_thread([monitored = std::move(monitored), shared, on_status = callbacks.on_status,
                    on_notice = callbacks.on_notice, period = timings.monitor_period]() mutable {
        run_monitor(std::move(monitored), std::move(shared), std::move(on_status), std::move(on_notice), period);
      });
  if (!monitor) return fail_start(std::move(monitor).error());

  p.folder_ = folder;
  for (const auto& encoder : config.encoders) p.encoder_names_.push_back(encoder.name);
  p.displays_ = config.displays;
  if (const auto* combined = std::get_if<VideoLayout::Combined>(&config.layout.value)) p.tiles_ = combined->tiles;
  for (const auto& feeder : p.track_feeders_) p.track_titles_.push_back(feeder.title);
  const std::size_t app_count = std::min(config.app_track_count, config.tracks.size());
  for (std::size_t i = config.tracks.size() - app_count; i < config.tracks.size(); ++i)
    p.app_titles_.push_back(config.tracks[i].title);
  p.separate_streams_ = std::holds_alternative<VideoLayout::Separate>(config.layout.value) && config.displays.size() > 1;
  p.in_memory_ = store != nullptr;
  p.timings_ = timings;
  p.shared_ = shared;
  {
    std::lock_guard lock(p.threads_mutex_);
    p.threads_.push_back(std::move(stderr_reader));
    p.threads_.push_back(std::move(*monitor));
  }

  const auto crash_after = parse_crash_after(platform::env_switch("ZAVO_CRASH_AFTER"));
  Result<std::thread> watchdog =
      start_thread([weak = std::weak_ptr<Pipeline>(pipeline), shared, on_failure = callbacks.on_failure, crash_after,
                    started = shared->now(), timings]() mutable {
        run_watchdog(std::move(weak), std::move(shared), std::move(on_failure), crash_after, started, timings);
      });
  if (!watchdog) {
    // The pipeline stands without its watchdog: stopped as any capture is,
    // then its folder goes as for every failed start.
    p.stop();
    undo();
    return fail(std::move(watchdog).error());
  }
  {
    std::lock_guard lock(p.threads_mutex_);
    p.threads_.push_back(std::move(*watchdog));
  }
  return Started{std::move(pipeline), std::move(notices)};
}

void Pipeline::run_watchdog(std::weak_ptr<Pipeline> weak, std::shared_ptr<PipelineShared> shared,
                            std::function<void(std::string)> on_failure,
                            std::optional<std::chrono::nanoseconds> crash_after, PipelineClock::time_point started,
                            PipelineTimings timings) {
  while (true) {
    std::this_thread::sleep_for(timings.watchdog_period);
    std::shared_ptr<Pipeline> pipeline = weak.lock();
    if (!pipeline || shared->stopping.load()) return;

    std::optional<std::string> cause;
    const auto now = shared->now();
    if (crash_after && now - started >= *crash_after) {
      const std::string encoder = pipeline->encoder_names_.empty() ? std::string() : pipeline->encoder_names_.front();
      cause = simulated_failure_text(encoder);
    } else {
      std::lock_guard lock(shared->progress_mutex);
      if (now - shared->last_progress >= timings.stall)
        cause = stall_text(timings.stall);
    }
    if (cause) {
      std::lock_guard cause_lock(shared->cause_mutex);
      if (!shared->pending_cause) {
        shared->pending_cause = std::move(cause);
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
  auto started = TRY(Pipeline::start(config, std::move(callbacks), deps_));
  return PipelineStart{std::move(started.pipeline), std::move(started.notices)};
}

}  // namespace zavo
