// Engine::start_recording, Engine::stop_recording and recover_recordings:
// the engine's side of long recordings and of their recovery after the
// program ended without stopping one.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/base/time.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/recording.hpp"
#include "core/pipeline/save.hpp"
#include "core/pipeline/segments.hpp"

namespace zavo {

namespace fs = std::filesystem;

Result<EngineStatus> Engine::start_recording() {
  StartLock control(state);
  std::shared_ptr<CapturePipeline> running = pipeline();
  if (!running) {
    state.restart_count.store(0);
    Result<std::shared_ptr<CapturePipeline>> started = start_capture_locked();
    // A stop called the start off: no capture, no recording, and no error.
    if (!started && started.error().kind() == CoreError::Kind::Cancelled) return status();
    running = TRY(std::move(started));
  }
  const std::string id = new_ulid();
  const std::string started_at = to_rfc3339(std::chrono::system_clock::now());
  TRY(running->attach_recording(id, started_at));
  EngineStatus after = status();
  emit(StatusEvent{after});
  return after;
}

std::function<void(const LibraryItem&)> Engine::announce_recording() const {
  return [this](const LibraryItem& item) { emit(RecordingSavedEvent{item}); };
}

Result<LibraryItem> Engine::stop_recording() {
  std::lock_guard control(state.control);
  std::shared_ptr<CapturePipeline> running = pipeline();
  if (!running || !running->is_recording()) return fail(CoreError::invalid("Not recording."));
  std::vector<LibraryItem> items = TRY(running->finish_recording(*this, announce_recording()));
  emit(StatusEvent{status()});
  if (items.empty()) return fail(CoreError::invalid("Nothing was saved."));
  return std::move(items.front());
}

std::string recording_start_text(std::string_view started_at) {
  // "startedAt" is stored in UTC ("…Z"); one with an offset is read as well.
  if (const std::optional<std::int64_t> seconds = parse_rfc3339(started_at))
    return local_date_time_text(SystemTime(std::chrono::seconds(*seconds)));
  std::string text(started_at);
  std::replace(text.begin(), text.end(), 'T', ' ');
  while (text.ends_with('Z')) text.pop_back();
  return text;
}

std::string recovered_title(std::string_view started_at) {
  return fmt::format("Recovered recording {}", recording_start_text(started_at));
}

namespace {

// The inputs of an interrupted recording: its listed parts that exist, then
// the segments left in the folder from `next_index` on that hold data.
std::vector<std::string> recovery_inputs(const fs::path& folder, const Recording& record) {
  std::vector<std::string> inputs;
  for (const std::string& part : record.parts) {
    if (!is_part_entry(part)) continue;  // never a file outside the parts folder
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(folder / part, ec)) && !ec) inputs.push_back(part);
  }
  std::vector<std::pair<std::uint64_t, std::string>> leftovers;
  if (const auto names = list_folder_names(folder)) {
    for (const std::string& name : *names) {
      const std::optional<std::uint64_t> index = parse_segment_index(name);
      if (!index || *index < record.next_index) continue;
      std::error_code ec;
      const fs::path path = folder / name;
      if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) continue;
      const auto size = fs::file_size(path, ec);
      if (ec || size == 0) continue;
      leftovers.emplace_back(*index, name);
    }
  }
  std::sort(leftovers.begin(), leftovers.end());
  for (auto& [index, name] : leftovers) inputs.push_back(std::move(name));
  return inputs;
}

std::optional<Recording> read_manifest(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  auto parsed = parse_recording(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One line of FFmpeg's error text without the context FFmpeg puts before
// it: the input's own "concatf:{list}: " and a "[muxer @ 0x…] " tag.
std::string_view bare_ffmpeg_line(std::string_view line) {
  if (line.starts_with("concatf:")) {
    if (const std::size_t end = line.find(".txt: "); end != std::string_view::npos) line.remove_prefix(end + 6);
  }
  if (line.starts_with('[')) {
    const std::size_t end = line.find("] ");
    if (end != std::string_view::npos && line.substr(0, end).find(" @ ") != std::string_view::npos)
      line.remove_prefix(end + 2);
  }
  return line;
}

}  // namespace

std::string recovery_failure_reason(const CoreError& error) {
  std::string reason;
  if (error.kind() == CoreError::Kind::Ffmpeg) {
    // FFmpeg's text may run over several lines: the line that names the
    // joined input says what was wrong with it; without one the first line
    // is the cause and the later ones its consequences.
    std::string_view text = error.text();
    std::optional<std::string_view> first;
    std::optional<std::string_view> input;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = trim_end_unicode(trim_start_unicode(text.substr(0, end)));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (line.empty()) continue;
      if (!first) first = line;
      if (line.starts_with("concatf:")) input = line;
    }
    if (input || first) reason = std::string(bare_ffmpeg_line(input ? *input : *first));
  }
  if (reason.empty()) reason = error.fmt();
  // The reason stands in brackets inside a sentence: no full stop of its own.
  if (reason.ends_with('.')) reason.pop_back();
  return reason;
}

std::string unrecovered_text(std::string_view started_at, const CoreError& error, const fs::path& folder) {
  return fmt::format("A recording begun at {} could not be recovered ({}); its parts stay in {}.",
                     recording_start_text(started_at), recovery_failure_reason(error), folder.string());
}

Result<std::vector<LibraryItem>> recover_recordings(Engine& engine) {
  std::optional<fs::path> owned;
  if (std::shared_ptr<CapturePipeline> running = engine.state.pipeline.get()) owned = running->folder();
  const fs::path sessions = engine.cache_dir() / "sessions";
  const std::optional<std::vector<std::string>> names = list_folder_names(sessions);
  std::vector<LibraryItem> recovered;
  if (!names) return recovered;

  for (const std::string& name : *names) {
    if (!name.starts_with("session-")) continue;
    const fs::path folder = sessions / name;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) continue;
    if (owned && same_path_components(folder, *owned)) continue;

    const fs::path manifest = folder / "recording.json";
    const fs::file_status manifest_status = fs::symlink_status(manifest, ec);
    if (manifest_status.type() == fs::file_type::not_found) {
      fs::remove_all(folder, ec);  // the buffer of a capture that did not end normally
      continue;
    }
    // A manifest that cannot be read stays with its folder for the user.
    const std::optional<Recording> record = read_manifest(manifest);
    if (!record) continue;

    std::vector<std::string> inputs = recovery_inputs(folder, *record);
    if (inputs.empty()) {
      // A buffer in memory leaves no list in the folder: its recording
      // reaches the disk only with its first part.
      if (record->parts.empty() && !fs::exists(folder / "segments.csv", ec)) {
        engine.emit(WarningEvent{fmt::format(
            "A recording begun at {} could not be recovered: it was held in memory and Zavo ended before its first "
            "part was written.",
            recording_start_text(record->started_at))});
      }
      fs::remove_all(folder, ec);
      continue;
    }

    const Tools tools = engine.tools();
    if (!tools.ffmpeg) return fail(CoreError::ffmpeg_missing());

    // One output per display when there were at least two. An output the
    // library already holds was filed by a finish that failed on a later
    // one: it is neither joined nor filed again.
    const std::size_t n = record->separate_displays.size();
    std::vector<CopyOutput> outputs;
    std::vector<LibraryFile> files;
    std::vector<std::string> labels;
    const std::vector<std::string> ids = recording_output_ids(record->id, n >= 2 ? n : 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (engine.library()->get(ids[i])) continue;
      fs::path dest = TRY(engine.library()->new_item_path(ItemKind::Recording, ids[i], "mp4"));
      CopyOutput output{std::nullopt, dest};
      if (n >= 2) output.stream = static_cast<std::uint32_t>(i);
      outputs.push_back(output);
      files.push_back(LibraryFile{ids[i], dest});
      if (n >= 2) labels.push_back(record->separate_displays[i]);
    }
    if (outputs.empty()) {
      fs::remove_all(folder, ec);
      continue;
    }

    const SaveWatch watch{std::string(kRecoveryStalledText), engine.save_silence_limit()};
    Result<void> joined = concat_to_mp4(*tools.ffmpeg, folder, inputs, outputs, watch);
    if (!joined && inputs.size() > 1) {
      inputs.pop_back();  // the last segment may have been cut off by the end of the program
      joined = concat_to_mp4(*tools.ffmpeg, folder, inputs, outputs, watch);
    }
    // A folder that cannot be joined or filed keeps its parts for a later
    // rescue; it must not hold back the recordings after it.
    if (!joined) {
      engine.emit(WarningEvent{unrecovered_text(record->started_at, joined.error(), folder)});
      continue;
    }
    // Each item counts once it is filed, also when a later one of the folder fails.
    const auto announce = engine.announce_recording();
    Result<std::vector<LibraryItem>> items =
        engine.add_to_library(ItemKind::Recording, files, labels, recovered_title(record->started_at),
                              [&](const LibraryItem& item) {
                                announce(item);
                                recovered.push_back(item);
                              });
    if (!items) {
      engine.emit(WarningEvent{unrecovered_text(record->started_at, items.error(), folder)});
      continue;
    }
    fs::remove_all(folder, ec);
  }
  return recovered;
}

}  // namespace zavo
