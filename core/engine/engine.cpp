/*
 * Builds and tears down the engine, answers its status, and connects the library, the pipeline and
 * the FFmpeg tools to it. State sits in separately locked slots: a method copies what it needs out
 * of a slot and works on the copy, and `status` puts its whole answer together that way without
 * the control lock. Work that may take long goes to threads in `workers_`. Callbacks given to the
 * library and the pipeline hold weak references, turn what they hear into events or a restart
 * worker, and fall silent once the engine is gone. StartLock ties a start's ticket to the control
 * lock so that a waiting start can still be called off.
 */
#include "core/engine/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/window_watchdog.hpp"
#include "core/platform/folders.hpp"
#include "core/platform/system.hpp"

namespace zavo {
namespace fs = std::filesystem;

namespace {

// A folder that cannot be read is no error here: the reason is dropped and the tool search runs
// without a program folder.
std::optional<fs::path> running_program_dir() {
  Result<fs::path> dir = platform::executable_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

// Appends where the files stayed to the error's own text. For a clip, "Disk full" and one path
// /v/a.mp4 become "Disk full. The clip was kept as /v/a.mp4."; the full stop is added when the
// text lacks one. With no kept files the error comes back unchanged.
CoreError with_kept_files(const CoreError& error, ItemKind kind, const std::vector<fs::path>& kept) {
  if (kept.empty()) return error;
  std::string_view noun = "clip";
  if (kind == ItemKind::Recording) noun = "recording";
  if (kind == ItemKind::Import) noun = "video";
  std::string paths;
  for (const fs::path& path : kept) paths += (paths.empty() ? "" : ", ") + path.string();
  std::string text = error.fmt();
  if (!text.empty() && !text.ends_with('.')) text += '.';
  text += kept.size() == 1 ? fmt::format(" The {} was kept as {}.", noun, paths)
                           : fmt::format(" The {}s were kept as {}.", noun, paths);
  // The same kind where it can carry the longer text.
  switch (error.kind()) {
    case CoreError::Kind::Ffmpeg: return CoreError::ffmpeg(text);
    case CoreError::Kind::Io: return CoreError::io(IoError::make(error.source()->kind, text));
    case CoreError::Kind::Http: return CoreError::http(text);
    case CoreError::Kind::Device: return CoreError::device(text);
    case CoreError::Kind::Unsupported: return CoreError::unsupported(text);
    case CoreError::Kind::Network: return CoreError::network(text);
    // Kinds not listed above become Invalid, so a caller that branches on the kind no longer sees
    // the original one.
    default: return CoreError::invalid(text);
  }
}

std::uint32_t part_seconds_for(std::uint32_t minutes) {
  // Multiplies in 64 bits, since the product can exceed 32. 71582788 minutes give 4294967280 and
  // fit; 71582789 would give 4294967340 and are capped at 4294967295.
  std::uint64_t seconds = static_cast<std::uint64_t>(minutes) * 60;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

// Members are initialised in the order the class declares them, and some lines rely on it:
// `capture_backend_` reads `backend_`, which must already be set, and the two shared atomics read
// `inputs.settings` before the body moves it away.
Engine::Engine(EngineInputs inputs)
    : data_dir_(std::move(inputs.data_dir)),
      cache_dir_(std::move(inputs.cache_dir)),
      events_(std::move(inputs.events)),
      library_(std::move(inputs.library)),
      pipelines_(std::move(inputs.pipelines)),
      backend_(std::move(inputs.backend)),
      capture_backend_(backend_ ? backend_ : wayland::desktop_capture_backend()),
      program_dir_(inputs.program_dir ? std::move(inputs.program_dir) : running_program_dir()),
      watchdog_clock_(inputs.watchdog_clock ? std::move(inputs.watchdog_clock) : steady_watchdog_clock()),
      disk_free_space_(std::move(inputs.disk_free_space)),
      save_silence_limit_(inputs.save_silence_limit),
      save_notice_after_(inputs.save_notice_after),
      wayland_session_(inputs.wayland_session.value_or(platform::wayland_session())),
      buffer_seconds_(std::make_shared<std::atomic<std::uint32_t>>(inputs.settings.buffer_seconds)),
      part_seconds_(
          std::make_shared<std::atomic<std::uint32_t>>(part_seconds_for(inputs.settings.recording_part_minutes))) {
  // A stored encoder that makes no H.264 would capture a buffer no clip can
  // be cut from: the automatic choice takes its place.
  std::optional<std::string> encoder_notice = keep_h264_encoder(inputs.settings);
  // Comes after keep_h264_encoder, so that the slot receives the settings as that call left them.
  state.settings.set(std::move(inputs.settings));
  std::vector<std::string> notices;
  if (inputs.settings_notice) notices.push_back(std::move(*inputs.settings_notice));
  if (encoder_notice) notices.push_back(std::move(*encoder_notice));
  if (!notices.empty()) state.notices.set(std::move(notices));
}

// The callbacks are set here and not in the constructor because a weak reference to the engine
// exists only once a shared_ptr owns it. The engine owns the library, so strong references in
// these callbacks would form a cycle and neither would ever be destroyed.
std::shared_ptr<Engine> Engine::create(EngineInputs inputs) {
  std::shared_ptr<Engine> engine(new Engine(std::move(inputs)));
  std::weak_ptr<Engine> weak = engine;
  engine->library_->set_change_callback(std::make_shared<const ChangeCallback>(library_changed_callback(weak)));
  std::function<void(std::string)> notice = library_notice_callback(weak);
  engine->library_->set_notice_callback(
      std::make_shared<const NoticeCallback>([notice = std::move(notice)](const std::string& text) { notice(text); }));
  engine->library_->set_progress_callback(std::make_shared<const ProgressCallback>(library_progress_callback(weak)));
  return engine;
}

// By now no strong reference is left, so the weak callbacks find no engine and the teardown sends
// no events through them. The order matters: starts are called off and workers joined before the
// slot is emptied, and the screen share ends after the pipeline has stopped.
Engine::~Engine() {
  end_starts();  // a start waiting for the desktop's dialog ends
  stop_auto_capture_watcher(*this);  // woken at once, its thread is joined below
  // A worker that is still listed has ended its work (each holds the engine
  // while it works); the one on this thread, if any, is left to end.
  workers_.join_all();
  std::shared_ptr<CapturePipeline> pipeline = state.pipeline.take();
  if (pipeline) {
    pipeline->end_saves();
    pipeline->stop();
    // An attached recording still has its files in the work folder, so the folder is deleted only
    // without one.
    if (!pipeline->is_recording()) {
      std::error_code ec;
      fs::remove_all(pipeline->folder(), ec);  // a folder that stays is left to the next start's recovery
    }
  }
  capture_backend_->end_screen_share();
}

void Engine::emit(EngineEvent event) const {
  if (events_) events_->send(std::move(event));
}

void Engine::end_starts() const {
  // Starts are called off before the waiting one is woken; the other way round, it could wake and
  // find itself still wanted.
  state.starts.end();
  capture_backend_->interrupt_screen_share();
}

// The slot holds the ticket of whoever has the control lock, so without that lock the answer could
// concern another start.
bool Engine::start_called_off() const { return state.starts.called_off(state.start_ticket.load()); }

// The member order does the work: `ticket_` is drawn before `lock_` blocks, so a stop that arrives
// during the wait already covers this start. The number is published only once the lock is held,
// as the slot belongs to the lock's holder.
StartLock::StartLock(EngineState& state) : state_(state), ticket_(state.starts.ask()), lock_(state.control) {
  state.start_ticket.store(ticket_.number());
}

StartLock::~StartLock() {
  if (lock_.owns_lock()) unlock();
}

void StartLock::unlock() {
  // Cleared while the lock is still held. Cleared afterwards, it could wipe the ticket that the
  // next holder has just stored.
  state_.start_ticket.store(0);  // a start under a plain control lock has none
  lock_.unlock();
}

// Hides a failed pipeline, which stays in the slot until it is taken out. `status` reads the slot
// directly instead, because it has to show that failure.
std::shared_ptr<CapturePipeline> Engine::pipeline() const {
  return state.pipeline.with([](const std::shared_ptr<CapturePipeline>& p) -> std::shared_ptr<CapturePipeline> {
    if (!p || p->last_error()) return nullptr;
    return p;
  });
}

Settings Engine::settings() const { return state.settings.get(); }

std::vector<std::string> Engine::take_notices() { return state.notices.take(); }

fs::path Engine::review_dir(const fs::path& base) { return base / "review"; }

EngineStatus Engine::status() const {
  EngineStatus s;
  std::optional<std::string> last_error = state.last_error.get();
  // This copy keeps the pipeline alive to the end of the call, even if a stop empties the slot
  // meanwhile.
  std::shared_ptr<CapturePipeline> pipeline = state.pipeline.get();
  if (!pipeline) {
    s.error = std::move(last_error);
    s.starting = state.starting.load();
    return s;
  }

  PipelineBufferStatus buffer = pipeline->buffer_status();
  s.capturing = buffer.capturing;
  s.starting = !s.capturing && state.starting.load();
  s.recording = buffer.recording;
  // The buffer can hold more than the set length: 63.5 buffered seconds with a setting of 60 are
  // reported as 60.
  s.buffered_seconds = std::min(buffer.buffered_seconds, static_cast<double>(buffer_seconds_->load()));
  s.buffer_bytes = buffer.buffered_bytes;
  s.recording_seconds = buffer.recording_seconds;

  std::vector<CapturedDisplay> displays = pipeline->displays();
  s.capture_target = state.target_name.get();
  // A named target stands in for the display list, so `displays` and `display_id` stay unset for
  // it.
  if (!s.capture_target) {
    for (const CapturedDisplay& d : displays) s.displays.push_back(d.id);
    if (!s.displays.empty()) s.display_id = s.displays.front();
  }
  s.can_choose_displays = s.capturing && displays.size() > 1;

  // Drops repeated names but keeps their order: encoders a, a, b are shown as "a + b".
  std::vector<std::string> distinct;
  for (const std::string& name : pipeline->encoder_names()) {
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
  }
  if (!distinct.empty()) {
    std::string joined = distinct.front();
    for (std::size_t i = 1; i < distinct.size(); ++i) joined += " + " + distinct[i];
    s.encoder = std::move(joined);
  }
  s.audio_tracks = pipeline->track_titles();
  s.buffer_storage = pipeline->in_memory() ? "memory" : "disk";

  // Takes the source's lock inside the trigger's. Code that nests the two the other way round
  // could deadlock with this.
  state.auto_trigger.with([&](const std::optional<std::string>& trigger) {
    s.auto_capture_trigger = trigger;
    s.capture_source = state.capture_source.get();
  });

  // A failure, else the warning of a capture that falls behind, else the
  // last start's error.
  s.error = buffer.failure  ? std::move(buffer.failure)
            : buffer.behind ? std::move(buffer.behind)
                            : std::move(last_error);
  return s;
}

Tools Engine::tools() {
  // Held through the whole search, so callers that arrive together wait for one search instead of
  // each running their own.
  std::lock_guard lock(tools_mutex_);
  if (tools_cache_) return *tools_cache_;

  ToolSearch search;
  // Copies the path out, so the settings lock is free again before the slow search begins.
  search.ffmpeg_path = state.settings.with([](const Settings& s) { return s.ffmpeg_path; });
  search.bin_dir = data_dir_ / "bin";
  search.program_dir = program_dir_;
  if (const char* path = std::getenv("PATH")) search.path_env = std::string(path);

  tools_cache_ = discover_tools(search);
  return *tools_cache_;
}

void Engine::forget_tools() {
  std::lock_guard lock(tools_mutex_);
  tools_cache_.reset();
}

Tools Engine::refresh_tools() {
  forget_tools();
  // This call already refills the emptied cache, so the `tools` call after it normally returns the
  // cached copy without a second search.
  sync_library_tools();
  return tools();
}

void Engine::sync_library_tools() {
  Tools found = tools();  // before the settings lock: the tools lock comes first
  std::weak_ptr<Engine> weak = weak_from_this();
  // The settings lock stays held until the library has the record, so a settings change cannot
  // slip in between reading the quality and handing it over.
  state.settings.with([&](const Settings& settings) {
    LibraryTools record;
    record.encoders = found.encoders;
    record.ffmpeg = found.ffmpeg;
    record.ffprobe = found.ffprobe;
    record.quality = settings.quality;
    record.encoder_callback =
        std::make_shared<const EncoderCallback>([weak] { return library_encoder(weak); });
    library_->set_tools(std::move(record));
  });
}

Result<std::vector<LibraryItem>> Engine::add_to_library(ItemKind kind, const std::vector<LibraryFile>& files,
                                                        const std::vector<std::string>& labels,
                                                        std::optional<std::string> title,
                                                        const std::function<void(const LibraryItem&)>& on_filed,
                                                        std::optional<fs::path> into) {
  // Made once, so that the labelled files of one save share the same base title. With the title
  // "Match" and the labels "Left" and "Right", the files become "Match — Left" and "Match —
  // Right"; a third file without a label is just "Match".
  const std::string base = title ? *title : library_->default_title(kind);
  std::vector<LibraryItem> items;
  for (std::size_t j = 0; j < files.size(); ++j) {
    std::optional<std::string> item_title;
    if (j < labels.size()) {
      item_title = fmt::format("{} \u2014 {}", base, labels[j]);
    } else if (title) {
      item_title = *title;
    }
    Result<LibraryItem> item = library_->add(kind, files[j].id, files[j].path, std::move(item_title), into);
    if (!item) {
      // The files are the user's videos: they stay, and the error says where.
      std::vector<fs::path> kept;
      // Starts at j, not j + 1: the file that failed was not filed either, so it is named along
      // with the later ones.
      for (std::size_t k = j; k < files.size(); ++k) kept.push_back(files[k].path);
      return fail(with_kept_files(std::move(item).error(), kind, kept));
    }
    if (on_filed) on_filed(*item);
    items.push_back(std::move(*item));
  }
  return items;
}

void Engine::start_restart_worker(std::string failure) {
  // The strong reference keeps the engine alive until the restart is over, unlike the weak ones in
  // the callbacks. The lambda is mutable so that the text can be moved on.
  start_worker([engine = shared_from_this(), failure = std::move(failure)]() mutable {
    engine->restart_after_failure(std::move(failure));
  });
}

void Engine::start_worker(std::function<void()> body) { workers_.start(std::move(body)); }

void Engine::join_workers() {
  stop_auto_capture_watcher(*this);  // the watcher never ends by itself
  workers_.join_all();
}

PipelineCallbacks Engine::pipeline_callbacks() {
  std::weak_ptr<Engine> weak = weak_from_this();
  return PipelineCallbacks{
      .on_failure = on_capture_failure(weak),
      .on_status = notify_status(weak),
      .on_notice = library_notice_callback(weak),
  };
}

std::function<void()> notify_status(std::weak_ptr<Engine> weak) {
  // The status is read when the callback runs, so it describes that moment and not the one when
  // the callback was made.
  return [weak = std::move(weak)] {
    if (std::shared_ptr<Engine> engine = weak.lock()) engine->emit(StatusEvent{engine->status()});
  };
}

// The restart needs the control lock and may take long, so it runs on a worker and the thread that
// reports the failure returns at once.
std::function<void(std::string)> on_capture_failure(std::weak_ptr<Engine> weak) {
  return [weak = std::move(weak)](std::string text) {
    std::shared_ptr<Engine> engine = weak.lock();
    if (!engine) return;  // the text is dropped
    try {
      engine->start_restart_worker(std::move(text));
    } catch (const std::system_error&) {
      // No thread could be made: the failed pipeline stays in its slot and
      // the next status shows its failure.
    }
  };
}

std::function<void(std::string)> library_notice_callback(std::weak_ptr<Engine> weak) {
  return [weak = std::move(weak)](std::string text) {
    if (std::shared_ptr<Engine> engine = weak.lock()) engine->emit(WarningEvent{std::move(text)});
  };
}

ChangeCallback library_changed_callback(std::weak_ptr<Engine> weak) {
  return [weak = std::move(weak)](const std::optional<LibraryChange>& change) {
    if (std::shared_ptr<Engine> engine = weak.lock()) engine->emit(LibraryChangedEvent{change});
  };
}

ProgressCallback library_progress_callback(std::weak_ptr<Engine> weak) {
  return [weak = std::move(weak)](const AdoptionProgress& progress) {
    if (std::shared_ptr<Engine> engine = weak.lock()) engine->emit(LibraryLoadingEvent{progress});
  };
}

// Reads settings and tools anew on each call, so a changed encoder setting counts from the next
// call. The strong reference holds the engine for the length of the choice, which uses its test
// cache.
Result<std::string> library_encoder(const std::weak_ptr<Engine>& weak) {
  std::shared_ptr<Engine> engine = weak.lock();
  if (!engine) return fail(CoreError::not_capturing());
  std::optional<std::string> preferred = engine->state.settings.with([](const Settings& s) { return s.encoder; });
  Tools tools = engine->tools();
  // TRY returns the error to the caller when no encoder can be chosen.
  EncoderChoice choice = TRY(choose_encoder(engine->encoder_tests, tools, std::move(preferred)));
  return std::move(choice.encoder);
}

}  // namespace zavo
