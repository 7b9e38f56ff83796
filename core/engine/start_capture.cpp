#include "core/engine/start_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/engine/capture_target.hpp"
#include "core/engine/display_watch.hpp"
#include "core/engine/engine.hpp"
#include "core/ffmpeg/failure_text.hpp"
#include "core/engine/track_plan.hpp"
#include "core/pipeline/pipeline_config.hpp"
#include "core/platform/system.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

double estimate_factor(double width, double height, std::uint32_t fps, std::uint32_t buffer_seconds) {
  double share = width * height * static_cast<double>(std::max<std::uint32_t>(fps, 1)) / 124416000.0;
  return std::max(share, 0.05) * 2621440.0 * static_cast<double>(buffer_seconds);
}

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::uint64_t memory_estimate(const std::vector<Display>& plan, const std::optional<Canvas>& canvas,
                              std::uint32_t fps, std::optional<std::uint32_t> max_height,
                              std::uint32_t buffer_seconds) {
  if (canvas) {
    return saturating_u64(estimate_factor(std::max<std::uint32_t>(canvas->width, 1),
                                          std::max<std::uint32_t>(canvas->height, 1), fps, buffer_seconds));
  }
  std::uint64_t sum = 0;
  for (const Display& d : plan) {
    double w = std::max<std::uint32_t>(d.width, 1);
    double h = std::max<std::uint32_t>(d.height, 1);
    if (max_height && static_cast<double>(*max_height) < h) {
      w = w * static_cast<double>(*max_height) / h;
      h = static_cast<double>(*max_height);
    }
    sum = saturating_add(sum, saturating_u64(estimate_factor(w, h, fps, buffer_seconds)));
  }
  return sum;
}

bool buffer_in_memory(BufferStorage storage, std::uint64_t estimate) {
  switch (storage) {
    case BufferStorage::Disk:
      return false;
    case BufferStorage::Memory:
      return true;
    case BufferStorage::Auto:
      break;
  }
  return estimate <= kAutoDiskThreshold;
}


std::optional<std::string> memory_notice(std::uint64_t estimate, std::optional<std::uint64_t> available) {
  if (!available || estimate / 3 <= *available) return std::nullopt;
  return fmt::format(
      "An in-memory replay buffer this long can take several GB and only {} of memory is free. It will be cut short "
      "if memory runs out; keep the buffer on disk for long lengths.",
      size_text(*available));
}

std::optional<std::string> disk_notice(std::uint64_t estimate, std::optional<std::uint64_t> free_space,
                                       std::uint32_t buffer_seconds, const fs::path& cache_dir) {
  if (!free_space || *free_space >= saturating_add(estimate, kAutoDiskThreshold)) return std::nullopt;
  return fmt::format(
      "A {:.0f}-minute replay buffer can take up to {} and only {} is free on the drive of {}. If the disk fills up, "
      "capture stops. Shorten the buffer or free some space.",
      static_cast<double>(buffer_seconds) / 60.0, size_text(estimate), size_text(*free_space), cache_dir.string());
}

std::optional<std::uint64_t> parse_encoder_sessions(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kU64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

TestSwitches read_test_switches() {
  TestSwitches switches;
  switches.fail_encoder = raw_env("ZAVO_FAIL_ENCODER");
  if (std::optional<std::string> sessions = raw_env("ZAVO_ENCODER_SESSIONS")) {
    switches.encoder_sessions = parse_encoder_sessions(*sessions);
  }
  return switches;
}

std::vector<bool> simulated_failures(const std::vector<std::string>& encoders, const TestSwitches& switches) {
  std::vector<bool> out(encoders.size(), false);
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    if (switches.fail_encoder && encoders[i] == *switches.fail_encoder) out[i] = true;
    if (switches.encoder_sessions && encoders[i] != "libx264") {
      auto earlier = static_cast<std::uint64_t>(
          std::count(encoders.begin(), encoders.begin() + static_cast<std::ptrdiff_t>(i), encoders[i]));
      if (earlier >= *switches.encoder_sessions) out[i] = true;
    }
  }
  return out;
}

std::vector<EncoderSpec> stream_specs(const std::vector<std::string>& encoders, Quality quality, std::uint32_t fps,
                                      const TestSwitches& switches) {
  std::vector<bool> failing = simulated_failures(encoders, switches);
  std::vector<EncoderSpec> specs;
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    EncoderSpec spec = encoder_quality_args(encoders[i], quality, fps);
    if (failing[i]) {
      spec.output_args.push_back("-zavo_simulated_failure");
      spec.output_args.push_back("1");
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::optional<std::string> start_culprit(const std::vector<std::string>& encoders, const TestSwitches& switches,
                                         std::string_view failure) {
  std::optional<std::string> culprit;
  if (switches.encoder_sessions) {
    for (const std::string& name : encoders) {
      if (name == "libx264") continue;
      if (static_cast<std::uint64_t>(std::count(encoders.begin(), encoders.end(), name)) > *switches.encoder_sessions) {
        culprit = name;
        break;
      }
    }
  }
  if (switches.fail_encoder &&
      std::find(encoders.begin(), encoders.end(), *switches.fail_encoder) != encoders.end()) {
    culprit = *switches.fail_encoder;
  }
  if (!culprit) culprit = blame_encoder(encoders, failure);
  return culprit;
}

// --- the engine's start ---

namespace {

void apply_auto_audio(Settings& settings, const AutoCaptureAudio& wish) {
  switch (wish.sound) {
    case AutoCaptureSound::App:
      settings.audio_apps = wish.apps;
      settings.system_audio = true;
      settings.audio_source = AudioSource::Apps;
      break;
    case AutoCaptureSound::Everything:
      settings.system_audio = true;
      settings.audio_source = AudioSource::System;
      break;
    case AutoCaptureSound::Off:
      settings.system_audio = false;
      break;
    case AutoCaptureSound::SameAsCapture:
      break;
  }
  switch (wish.microphone) {
    case AutoCaptureMicrophone::On:
      if (!settings.microphone) settings.microphone = "default";
      break;
    case AutoCaptureMicrophone::Off:
      settings.microphone.reset();
      break;
    case AutoCaptureMicrophone::SameAsCapture:
      break;
  }
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (std::string& text : from) to.push_back(std::move(text));
}

std::string display_names(const std::vector<Display>& displays) {
  std::string out;
  for (const Display& d : displays) {
    if (!out.empty()) out += ", ";
    out += d.name;
  }
  return out;
}

// Asks the desktop through `ask` (share_screens or share_window) with the
// start's request (the desktop's dialog may show, and the wait lasts as long
// as the user takes, or until the start is called off); its answer. From now
// until the start ends the status says capture is starting. The desktop's own
// failure is a failure of capture, kept as the last error; the user's refusal
// and a start called off are not.
template <typename Ask>
auto ask_desktop(Engine& engine, std::vector<Display> wanted, std::uint32_t fps, Ask ask)
    -> decltype(ask(std::declval<const ScreenShareRequest&>())) {
  if (engine.start_called_off()) return fail(CoreError::cancelled());
  if (!engine.state.starting.exchange(true)) engine.emit(StatusEvent{engine.status()});
  auto shared = ask(ScreenShareRequest{
      .displays = std::move(wanted),
      .fps = fps,
      .on_dialog = [&engine] { engine.emit(WarningEvent{std::string(kScreenShareDialogNotice)}); },
      .called_off = [&engine] { return engine.start_called_off(); },
      .on_notice = [&engine](std::string text) { engine.emit(WarningEvent{std::move(text)}); }});
  if (!shared) {
    const CoreError& error = shared.error();
    if (error.kind() != CoreError::Kind::Cancelled && !is_share_refusal(error)) {
      log::warn("zavo_lib", "the desktop's screen sharing failed: {}", error.fmt());
      engine.state.last_error.set(error.fmt());
    }
    return shared;
  }
  if (engine.start_called_off()) return fail(CoreError::cancelled());
  return shared;
}

// Asks the desktop to share `wanted`; the ids it shares.
Result<std::vector<std::string>> ask_to_share(Engine& engine, const CaptureBackend& backend,
                                              std::vector<Display> wanted, std::uint32_t fps) {
  return ask_desktop(engine, std::move(wanted), fps,
                     [&](const ScreenShareRequest& request) { return backend.share_screens(request); });
}

// Whether the start captures the window of a Wayland program that the
// desktop shares: chosen in the settings, with nothing pinned.
bool wayland_window_chosen(const Engine& engine, const Settings& settings, const CaptureBackend& backend) {
  return !engine.state.pinned_target.get() && settings.capture_source == CaptureSource::Window &&
         settings.capture_window && settings.capture_window->id == kWaylandWindowId && backend.shares_windows();
}

// The status says capture is starting while a start waits for the desktop
// (ask_to_share); this ends that with the start, and tells the page and the
// tray so, unless capture runs (its own status told them).
class StartingStatus {
 public:
  explicit StartingStatus(Engine& engine) : engine_(engine) {}
  ~StartingStatus() {
    if (engine_.state.starting.exchange(false) && !running_) engine_.emit(StatusEvent{engine_.status()});
  }
  StartingStatus(const StartingStatus&) = delete;
  StartingStatus& operator=(const StartingStatus&) = delete;
  void running() { running_ = true; }

 private:
  Engine& engine_;
  bool running_ = false;
};

bool among(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where the desktop shares the screens: the displays the capture grabs are
// asked for before any input is built (once per start: the attempts and a
// restart use the same sharing). Chosen displays it did not share are left
// out with a notice; when it shared none of them, the ones it shared are
// captured instead. An area needs every display it lies on.
Result<void> share_plan(Engine& engine, const CaptureBackend& backend, TargetResolution& resolution,
                        std::uint32_t fps, std::vector<std::string>& notices) {
  const std::vector<Display> wanted = grabbed_displays(resolution, false);
  if (wanted.empty()) return {};
  const std::vector<std::string> shared = TRY(ask_to_share(engine, backend, wanted, fps));
  if (resolution.target) {
    for (const Display& d : wanted)
      if (!among(shared, d.id))
        return fail(CoreError::device(
            fmt::format("The desktop did not share {}, where the area lies, so capture did not start.", d.name)));
    return {};
  }
  std::vector<Display> kept;
  std::vector<Display> left;
  for (const Display& d : resolution.plan) (among(shared, d.id) ? kept : left).push_back(d);
  if (left.empty()) return {};
  if (!kept.empty()) {
    notices.push_back(fmt::format("The desktop did not share {}, so capture leaves it out.", display_names(left)));
    resolution.plan = std::move(kept);
    return {};
  }
  for (const Display& d : TRY(backend.displays()))
    if (among(shared, d.id)) kept.push_back(d);
  if (kept.empty()) return fail(CoreError::device("The desktop shared none of the screens, so capture did not start."));
  notices.push_back(fmt::format("The desktop did not share {}, so capture records {}, which it shared.",
                                display_names(left), display_names(kept)));
  resolution.plan = std::move(kept);
  return {};
}

// The start attempts: start, and after each failure change one thing and
// try again, until the capture runs or nothing is left to change.
struct Attempts {
  Engine& engine;
  const Tools& tools;
  const Settings& settings;
  const CaptureBackend& backend;
  const TargetResolution& resolution;
  const TestSwitches& switches;
  PipelineConfig config;
  std::vector<std::string> encoders;
  std::optional<WindowCapture> window_capture;
  std::vector<VideoInput> inputs;
  std::vector<std::string>& notices;
  bool region_fallback = false;  // a window is recorded as the region it covers

  Result<PipelineStart> run() {
    bool sessions_done = false;
    bool gdi_done = false;
    for (;;) {
      config.window = window_capture;
      config.video_inputs = inputs;
      config.encoders = stream_specs(encoders, settings.quality, settings.fps, switches);
      Result<PipelineStart> started = engine.pipelines()->start(config, engine.pipeline_callbacks());
      if (started) return started;
      const CoreError error = std::move(started).error();
      const std::string failure = error.fmt();
      const fs::path ffmpeg = *tools.ffmpeg;

      if (std::optional<std::string> culprit = start_culprit(encoders, switches, failure)) {
        const bool all_on_culprit =
            std::all_of(encoders.begin(), encoders.end(), [&](const std::string& e) { return e == *culprit; });
        if (all_on_culprit && encoders.size() >= 2 && !sessions_done) {
          sessions_done = true;
          Result<std::string> other = fallback_encoder(engine.encoder_tests, tools, *culprit);
          if (other && *other != *culprit) {
            notices.push_back(fmt::format(
                "The {} encoder could not encode {} videos at once ({}); displays after the first use {}.", *culprit,
                encoders.size(), short_reason(failure), *other));
            fill_encoders(std::span<std::string>(encoders).subspan(1), *other);
            continue;
          }
        }
        mark_encoder_failed(engine.encoder_tests, ffmpeg, *culprit);
        Result<EncoderChoice> next = choose_encoder(engine.encoder_tests, tools, settings.encoder);
        if (next && next->encoder != *culprit) {
          notices.push_back(fmt::format("The {} encoder failed to start ({}); using {} instead.", *culprit,
                                        short_reason(failure), next->encoder));
          replace_encoder(encoders, *culprit, next->encoder);
          continue;
        }
      }

      // A Wayland program's window has no screen region of its own to fall
      // back to: its start fails.
      if (window_capture && window_capture->hwnd != kWaylandWindowHandle) {
        window_capture.reset();
        if (resolution.target) {
          notices.push_back(fmt::format(
              "The {} window could not be captured on its own ({}), so capture records the part of the screen it "
              "covers: it does not follow the window, and windows on top of it are recorded too.",
              resolution.target->label, short_reason(failure)));
          const AreaTarget region = resolution.target->area();
          if (backend.shares_screens()) {
            const std::vector<std::string> shared = TRY(ask_to_share(engine, backend, {region.display}, settings.fps));
            if (!among(shared, region.display.id))
              return fail(CoreError::device(fmt::format(
                  "The desktop did not share {}, where the window lies, so capture did not start.",
                  region.display.name)));
          }
          region_fallback = true;
          inputs = {TRY(backend.area_input(region, settings.fps))};
          continue;
        }
      }

      if (!gdi_done) {
        bool replaced = false;
        const std::size_t n = std::min(resolution.plan.size(), inputs.size());
        for (std::size_t i = 0; i < n; ++i) {
          std::optional<VideoInput> other;
          if (resolution.target) {
            const CaptureTarget& area = i < resolution.tiles.size() ? resolution.tiles[i] : *resolution.target;
            other = backend.area_fallback_input(area.area(), settings.fps);
          } else {
            other = backend.display_fallback_input(resolution.plan[i], settings.fps);
          }
          if (other) {
            inputs[i] = std::move(*other);
            replaced = true;
          }
        }
        if (replaced) {
          notices.push_back(fmt::format(
              "Fast screen capture failed ({}); capturing with the slower fallback route instead, which uses more CPU "
              "and may show a black window for some games and protected video.",
              short_reason(failure)));
          gdi_done = true;
          continue;
        }
      }

      log::warn("zavo_lib", "capture could not start: {}", failure);
      engine.state.last_error.set(failure);
      return fail(error);
    }
  }
};

}  // namespace

std::size_t remove_leftover_sessions(const fs::path& sessions, const std::optional<fs::path>& owned) {
  const std::optional<std::vector<std::string>> names = list_folder_names(sessions);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with("session-")) continue;
    const fs::path folder = sessions / name;
    if (owned && same_path_components(folder, *owned)) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) continue;
    const fs::file_status manifest = fs::symlink_status(folder / "recording.json", ec);
    if (ec && manifest.type() != fs::file_type::not_found) continue;  // cannot tell: keep it
    if (fs::exists(manifest)) continue;                                // a recording to recover
    fs::remove_all(folder, ec);
    if (!ec) ++removed;
  }
  return removed;
}

Result<EngineStatus> Engine::start_capture() {
  StartLock control(state);
  state.restart_count.store(0);
  state.pinned_target.set(nullptr);
  state.auto_audio.set(std::nullopt);
  state.auto_game.set(nullptr);
  Result<std::shared_ptr<CapturePipeline>> started = start_capture_locked();
  // A stop or the quit ended the wait for the desktop's dialog: no capture,
  // and no error either.
  if (!started && started.error().kind() == CoreError::Kind::Cancelled) return status();
  std::shared_ptr<CapturePipeline> pipeline = TRY(std::move(started));
  pipeline.reset();
  state.auto_trigger.set(std::nullopt);
  return status();
}

namespace {

// A failed capture left in the slot is stopped and cleared away; its folder
// goes unless a long recording is still attached to it (recovery finds it).
void clear_failed_capture(Engine& engine) {
  std::shared_ptr<CapturePipeline> old = engine.state.pipeline.take();
  if (!old) return;
  old->end_saves();
  old->stop();
  if (!old->is_recording()) {
    std::error_code ec;
    fs::remove_all(old->folder(), ec);
  }
}

// Recovery runs once per process, after the buffers that earlier runs left
// without a recording are cleared away: what is left holds recordings.
void recover_once(Engine& engine) {
  if (engine.state.recovery_done.exchange(true)) return;
  std::optional<fs::path> owned;
  if (std::shared_ptr<CapturePipeline> running = engine.state.pipeline.get()) owned = running->folder();
  remove_leftover_sessions(engine.cache_dir() / "sessions", owned);
  if (Result<void> recovered = recover_interrupted_recordings(engine); !recovered) {
    engine.emit(WarningEvent{fmt::format("Could not recover a previous recording: {}", recovered.error().fmt())});
  }
}

// The settings in force with the sound an auto-capture start wishes for.
Settings capture_settings(Engine& engine) {
  Settings settings = engine.state.settings.get();
  if (std::optional<AutoCaptureAudio> wish = engine.state.auto_audio.get()) apply_auto_audio(settings, *wish);
  return settings;
}

// What to capture: the pinned target, else the settings' choice, resolved
// against the displays there are now.
Result<TargetResolution> resolve_target(Engine& engine, const Settings& settings, CaptureBackend& backend) {
  std::vector<Display> displays = TRY(backend.displays());
  std::optional<CaptureTarget> pinned;
  if (std::shared_ptr<const CaptureTarget> p = engine.state.pinned_target.get()) pinned = *p;
  TargetChoice choice = choose_target(settings, pinned, displays, backend);
  engine.state.capture_window.set(choice.capture_window);
  return plan_capture(std::move(choice), settings, displays, backend);
}

// The video streams: the canvas the displays are tiled on, if any, and the
// encoder of each stream.
struct StreamPlan {
  std::optional<Canvas> canvas;
  std::vector<std::string> encoders;
};

// One display is one stream; several are tiled on one canvas when the
// settings ask for it or an area spans them, else each is a stream of its
// own. Sets the layout (and the canvas) of `config`.
StreamPlan plan_streams(const TargetResolution& resolution, const Settings& settings, const std::string& encoder,
                        PipelineConfig& config) {
  StreamPlan streams;
  if (resolution.plan.size() == 1) {
    config.layout.value = VideoLayout::Single{};
    streams.encoders = {encoder};
  } else if (settings.multi_display_output == MultiDisplayOutput::Combined ||
             (resolution.is_area && !resolution.tiles.empty())) {
    streams.canvas = tile_displays(resolution.plan, settings.max_height);
    config.layout.value = VideoLayout::Combined{streams.canvas->tiles};
    config.canvas_width = streams.canvas->width;
    config.canvas_height = streams.canvas->height;
    streams.encoders = {encoder};
  } else {
    config.layout.value = VideoLayout::Separate{};
    streams.encoders.assign(resolution.plan.size(), encoder);
  }
  return streams;
}

// Where the buffer lies: in memory (capped at half the machine's memory)
// when the settings and the estimate allow it, else on disk; a notice when
// the room for it looks short.
void place_buffer(PipelineConfig& config, const Settings& settings, std::uint64_t estimate, const fs::path& cache_dir,
                  std::vector<std::string>& notices) {
  if (buffer_in_memory(settings.buffer_storage, estimate)) {
    std::optional<platform::MemoryStatus> memory = platform::memory_status();
    config.memory_cap = memory ? memory->total / 2 : kDefaultMemoryCap;
    if (auto notice = memory_notice(estimate, memory ? std::optional(memory->available) : std::nullopt)) {
      notices.push_back(std::move(*notice));
    }
  } else if (auto notice =
                 disk_notice(estimate, platform::disk_free_space(cache_dir), settings.buffer_seconds, cache_dir)) {
    notices.push_back(std::move(*notice));
  }
}

// The rest of the pipeline's configuration: FFmpeg, the sessions folder,
// the sound, the captured displays and what the engine shares with every
// pipeline (the buffer and part lengths, the saves' no-progress limit).
void complete_config(PipelineConfig& config, const Engine& engine, const Tools& found, TrackPlan& tracks,
                     const TargetResolution& resolution, const Settings& settings) {
  config.ffmpeg = *found.ffmpeg;
  config.sessions_dir = engine.cache_dir() / "sessions";
  config.tracks = std::move(tracks.tracks);
  config.app_track_count = tracks.app_tracks;
  // Only whole displays are captured displays: the plan of an area or a
  // window holds display-like pieces that no save may ask for by id.
  if (!resolution.target) {
    for (const Display& d : resolution.plan) config.displays.push_back(CapturedDisplay{d.id, d.name});
  }
  config.max_height = settings.max_height;
  config.buffer_seconds = engine.buffer_seconds();
  config.part_seconds = engine.part_seconds();
  config.save_silence_limit = engine.save_silence_limit();
  config.fps = settings.fps;
}

// The capture runs: the slots tell what it captures, a window is watched,
// and the notices and the status go out.
void announce_capture(Engine& engine, const TargetResolution& resolution, PipelineStart& started,
                      const std::optional<WindowCapture>& window_capture, bool region_fallback,
                      std::vector<std::string>& notices) {
  append(notices, std::move(started.notices));
  // A Wayland compositor runs XWayland without a picture on its root window:
  // screens and areas (and a window recorded as its region) capture black
  // there unless the desktop shares them; windows of X11 programs do not.
  if (engine.wayland_session() && (!resolution.target || resolution.is_area || region_fallback) &&
      !engine.capture_backend()->shares_screens())
    notices.emplace_back(kWaylandScreensNotice);
  engine.state.last_error.set(std::nullopt);
  std::optional<std::string> source;
  if (resolution.target) source = resolution.is_area ? "area" : "window";
  engine.state.capture_source.set(source);
  engine.state.target_name.set(resolution.target && !resolution.is_area ? std::optional(resolution.target->label)
                                                                        : std::nullopt);
  std::vector<Display> grabbed = grabbed_displays(resolution, window_capture.has_value());
  const bool layout_watched = !grabbed.empty();
  engine.state.grabbed_displays.set(std::move(grabbed));
  engine.state.pipeline.set(started.pipeline);
  if (window_capture) start_window_watchdog(engine, started.pipeline);
  if (layout_watched) start_display_watch(engine, started.pipeline);
  for (std::string& notice : notices) engine.emit(WarningEvent{std::move(notice)});
  engine.emit(StatusEvent{engine.status()});
}

}  // namespace

Result<std::shared_ptr<CapturePipeline>> Engine::start_capture_locked() {
  if (pipeline()) return fail(CoreError::already_capturing());
  clear_failed_capture(*this);
  // A stop (or the quit) asked for since this start was asked for ends it
  // at whichever step it has come to, until its pipeline starts.
  if (start_called_off()) return fail(CoreError::cancelled());
  StartingStatus starting(*this);
  recover_once(*this);

  Tools found = tools();
  if (!found.ffmpeg) return fail(CoreError::ffmpeg_missing());
  Settings settings = capture_settings(*this);
  CaptureBackend& backend = *capture_backend_;
  // The desktop's dialog or grant gives the window before it is resolved.
  if (wayland_window_chosen(*this, settings, backend))
    TRY(ask_desktop(*this, {}, settings.fps,
                    [&](const ScreenShareRequest& request) { return backend.share_window(request); }));
  TargetResolution resolution = TRY(resolve_target(*this, settings, backend));
  std::vector<std::string> notices = resolution.notices;
  if (backend.shares_screens() && (!resolution.target || resolution.is_area))
    TRY(share_plan(*this, backend, resolution, settings.fps, notices));
  if (start_called_off()) return fail(CoreError::cancelled());

  // The encoder's notice comes before the displays'.
  EncoderChoice encoder = TRY(choose_encoder(encoder_tests, found, settings.encoder));
  if (encoder.notice) notices.push_back(*encoder.notice);
  append(notices, display_notices(resolution, backend));

  PipelineConfig config;
  StreamPlan streams = plan_streams(resolution, settings, encoder.encoder, config);
  const std::uint64_t estimate =
      memory_estimate(resolution.plan, streams.canvas, settings.fps, settings.max_height, settings.buffer_seconds);
  place_buffer(config, settings, estimate, cache_dir_, notices);

  TrackPlan tracks = plan_tracks(settings, resolution.target, backend);
  append(notices, std::move(tracks.notices));
  const TestSwitches switches = read_test_switches();
  std::vector<VideoInput> inputs = TRY(video_inputs(resolution, backend, settings.fps));
  complete_config(config, *this, found, tracks, resolution, settings);

  Attempts attempts{*this,
                    found,
                    settings,
                    backend,
                    resolution,
                    switches,
                    std::move(config),
                    std::move(streams.encoders),
                    resolution.window_capture,
                    std::move(inputs),
                    notices};
  if (start_called_off()) return fail(CoreError::cancelled());
  PipelineStart started = TRY(attempts.run());
  announce_capture(*this, resolution, started, attempts.window_capture, attempts.region_fallback, notices);
  starting.running();
  return started.pipeline;
}

}  // namespace zavo
