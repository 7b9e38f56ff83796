// Engine::update_settings: the page sends a whole `Settings` record; it is
// normalised, held against fixed limits, refused when it would change the
// running capture, written to "settings.json" and put into force in the
// running engine (the checks are core/settings/settings_checks.hpp).
//
// It runs on a blocking worker: validation before any lock, then the engine's
// control lock to the end; the settings lock only for the copy and the
// replacement. A refusal or a failed write leaves the engine, both files, the
// counters, the library and the FFmpeg probe as they were.
#include <optional>
#include <string>

#include "core/base/unicode.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/library/library.hpp"
#include "core/settings/settings_checks.hpp"
#include "core/settings/settings_file.hpp"

namespace zavo {

Result<void> Engine::update_settings(Settings record) {
  record.normalize();
  if (record.encoder) {  // typed text: trimmed; blank or "auto" is the automatic choice
    std::string name = trim_unicode(*record.encoder);
    std::string lower = name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    record.encoder = name.empty() || lower == "auto" ? std::nullopt : std::optional(std::move(name));
  }
  TRY(validate_settings(record));

  std::lock_guard control(state.control);
  const Settings current = state.settings.get();
  if (pipeline() && capture_change(current, record)) return fail(CoreError::invalid(std::string(kStopCaptureFirst)));

  TRY(save_settings(data_dir(), record));

  buffer_seconds()->store(record.buffer_seconds);
  part_seconds()->store(part_seconds_for(record.recording_part_minutes));
  library()->set_root(record.library_dir);
  const bool ffmpeg_changed = !same_settings_path(current.ffmpeg_path, record.ffmpeg_path);
  const bool library_changed = !same_settings_path(current.library_dir, record.library_dir);
  state.settings.set(std::move(record));
  if (ffmpeg_changed) forget_tools();
  sync_library_tools();
  if (library_changed) emit(LibraryChangedEvent{});
  sync_auto_capture(*this);  // the watcher started or told to stop as the new settings ask
  return {};
}

}  // namespace zavo
