/*
 * Turns engine, library, upload, hotkey and system values into ordered JSON for the page. Objects
 * serialise in insertion order, so the sequence of assignments in a function is part of its
 * output. Small writers are reused inside larger ones: an event visits its body writer, which
 * calls the item, snapshot or status writer, and an automatic upload's report gains a stage built
 * from the outcome or error writer. Writers that handle file paths check them for UTF-8 and can
 * return an error; the others return plain JSON.
 */
#include "apps/desktop/page/page_records.hpp"

#include <variant>

#include <fmt/format.h>

#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/shell/bridge.hpp"
#include "core/base/unicode.hpp"

namespace zavo::page {

namespace {

using ojson = nlohmann::ordered_json;

// The check comes before the text enters JSON because nlohmann's dump() by default throws on a
// string that is not valid UTF-8. Refusing here makes a bad path an ordinary error instead of an
// exception at serialisation.
Written<ojson> path_value(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return std::unexpected(std::string(kInvalidPathText));
  return ojson(text);
}

// Both branches are wrapped in ojson since a conditional needs one common type. A present but
// empty string stays ""; only an absent value becomes null.
ojson optional_text(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }

// Adds one event's fields to the object `out` refers to, with an overload for each alternative
// that std::visit may pass. That object must outlive the visitor, and after an error it holds no
// complete event, so the caller must drop it.
struct EventBody {
  ojson& out;

  Written<void> operator()(const StatusEvent& e) const {
    // The status fields land beside "type", not in a nested object. The status is kept in a named
    // local because items() only refers to it, and it has to live through the loop.
    const ojson status = page::engine_status_json(e.status);
    for (const auto& [key, value] : status.items()) out[key] = value;
    return {};
  }
  Written<void> operator()(const LibraryChangedEvent& e) const {
    // Without change details the event is "type" alone; details with empty lists still write both
    // keys as [], so the two cases stay distinct.
    if (!e.change) return {};
    out["changed"] = e.change->changed;
    out["removed"] = e.change->removed;
    return {};
  }
  Written<void> operator()(const LibraryLoadingEvent& e) const {
    out["found"] = e.progress.found;
    out["added"] = e.progress.added;
    return {};
  }
  Written<void> operator()(const ClipSavedEvent& e) const {
    // The item goes first, and its failure ends the write. The extras are keys that may be
    // missing: a present `behind_seconds` of 0 would still be written, while an absent one leaves
    // no key, not even a null.
    if (auto ok = item(e.item); !ok) return ok;
    if (e.behind_seconds) out["behindSeconds"] = *e.behind_seconds;
    if (e.pictures_left_out) out["picturesLeftOut"] = true;
    return {};
  }
  Written<void> operator()(const RecordingSavedEvent& e) const { return item(e.item); }
  Written<void> operator()(const CaptureStoppedEvent& e) const {
    out["error"] = optional_text(e.error);
    return {};
  }
  Written<void> operator()(const WarningEvent& e) const {
    out["message"] = e.message;
    return {};
  }
  Written<void> operator()(const AutoCaptureEvent& e) const {
    out["action"] = auto_capture_action_text(e.action);
    out["trigger"] = e.trigger;
    out["message"] = optional_text(e.message);
    return {};
  }
  Written<void> operator()(const BufferKeptEvent& e) const {
    // A null pointer is an accepted case and is written as "snapshot":null, so the key is there
    // either way.
    if (e.snapshot) {
      auto snapshot = buffer_snapshot_json(*e.snapshot);
      if (!snapshot) return std::unexpected(snapshot.error());
      out["snapshot"] = std::move(*snapshot);
    } else {
      out["snapshot"] = nullptr;
    }
    out["trigger"] = e.trigger;
    return {};
  }

  Written<void> operator()(const SaveNoticeEvent& e) const {
    out["message"] = e.message;
    return {};
  }

  Written<void> item(const LibraryItem& i) const {
    // The page:: qualifier picks this namespace's writer, whose error is the page's text; core has
    // a function of the same name for the same argument.
    auto written = page::library_item_json(i);
    if (!written) return std::unexpected(written.error());
    out["item"] = std::move(*written);
    return {};
  }
};

}  // namespace

Written<ojson> engine_event_json(const EngineEvent& event) {
  ojson out = ojson::object();
  // Set before the visit, since insertion order is output order and "type" has to lead.
  out["type"] = event_type(event);
  // Only the error text is returned on failure, which discards the unfinished object.
  if (auto ok = std::visit(EventBody{out}, event); !ok) return std::unexpected(ok.error());
  return out;
}

ojson program_warning_json(std::string_view message) {
  ojson out = ojson::object();
  out["message"] = message;
  out["type"] = "warning";
  return out;
}

// Serves both the bare reply and the status event, which copies these keys one by one, so a key
// added or moved here changes both.
ojson engine_status_json(const EngineStatus& s) {
  ojson j = ojson::object();
  j["capturing"] = s.capturing;
  j["recording"] = s.recording;
  j["bufferedSeconds"] = s.buffered_seconds;
  j["bufferBytes"] = s.buffer_bytes;
  j["recordingSeconds"] = s.recording_seconds;
  j["displayId"] = optional_text(s.display_id);
  j["displays"] = s.displays;
  j["canChooseDisplays"] = s.can_choose_displays;
  j["encoder"] = optional_text(s.encoder);
  j["audioTracks"] = s.audio_tracks;
  j["bufferStorage"] = optional_text(s.buffer_storage);
  j["autoCaptureTrigger"] = optional_text(s.auto_capture_trigger);
  j["captureTarget"] = optional_text(s.capture_target);
  j["captureSource"] = optional_text(s.capture_source);
  j["error"] = optional_text(s.error);
  j["starting"] = s.starting;
  return j;
}

Written<ojson> library_item_json(const LibraryItem& item) {
  // Core's writer does the work; whatever error it returns is replaced by the page's one text for
  // a bad path.
  auto written = zavo::library_item_json(item);
  if (!written) return std::unexpected(std::string(kInvalidPathText));
  return std::move(*written);
}

Written<ojson> tools_json(const Tools& tools) {
  // Both paths are checked before anything is built. An absent tool skips the check and ends up as
  // null.
  for (const auto& path : {tools.ffmpeg, tools.ffprobe})
    if (path && !is_valid_utf8(path->native())) return std::unexpected(std::string(kInvalidPathText));
  // Lossy decoding is given only text that passed the check above.
  const auto path = [](const std::optional<std::filesystem::path>& p) {
    return p ? ojson(utf8_decode_lossy(p->native())) : ojson(nullptr);
  };
  ojson j = ojson::object();
  j["ffmpeg"] = path(tools.ffmpeg);
  j["ffprobe"] = path(tools.ffprobe);
  j["version"] = optional_text(tools.version);
  j["encoders"] = tools.encoders;
  j["inputs"] = tools.inputs;
  return j;
}

ojson display_json(const Display& display) {
  // Starts as a null value; nlohmann turns it into an object at the first assignment by key.
  ojson out;
  out["id"] = display.id;
  out["name"] = display.name;
  out["width"] = display.width;
  out["height"] = display.height;
  out["x"] = display.x;
  out["y"] = display.y;
  out["primary"] = display.primary;
  return out;
}

ojson displays_json(const std::vector<Display>& displays) {
  // Made an array explicitly, since a default value would serialise as null and not [] when there
  // are no displays.
  ojson j = ojson::array();
  for (const Display& d : displays) j.push_back(display_json(d));
  return j;
}

ojson window_entry_json(const WindowEntry& entry) {
  ojson j = ojson::object();
  j["id"] = entry.id;
  j["title"] = entry.title;
  j["exe"] = entry.exe;
  j["name"] = entry.name;
  j["width"] = entry.width;
  j["height"] = entry.height;
  j["minimised"] = entry.minimised;
  return j;
}

ojson running_app_json(const RunningApp& app) {
  ojson j = ojson::object();
  j["exe"] = app.exe;
  j["name"] = app.name;
  j["running"] = app.running;
  return j;
}

ojson audio_app_json(const AudioApp& app) {
  ojson j = ojson::object();
  j["exe"] = app.exe;
  j["name"] = app.name;
  j["active"] = app.active;
  j["running"] = app.running;
  return j;
}

ojson audio_devices_json(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  ojson j = ojson::object();
  j["inputs"] = inputs;
  j["outputs"] = outputs;
  return j;
}

ojson auto_capture_support_json(bool steam_installed, bool wayland_session, bool screen_cast, bool global_shortcuts,
                                const std::vector<std::string>& remembered_screens) {
  ojson j = ojson::object();
  // These three are fixed at true; only the keys after them depend on the arguments.
  j["steamGames"] = true;
  j["chosenApps"] = true;
  j["fullscreenGames"] = true;
  j["steamInstalled"] = steam_installed;
  j["waylandSession"] = wayland_session;
  j["screenCast"] = screen_cast;
  j["globalShortcuts"] = global_shortcuts;
  j["rememberedScreens"] = remembered_screens;
  return j;
}

ojson hotkeys_not_in_force_json(const desktop::IdleBindings& idle) {
  ojson j = ojson::object();
  // The slot number is both the index into `idle` and the source of the key, so the two orders
  // must agree. Empty slots are skipped, and with none filled the result is {}. The inner braces
  // become an object because nlohmann reads a list of pairs that each begin with a string that
  // way.
  for (int slot = 0; slot < desktop::kSlotCount; ++slot)
    if (const auto& b = idle[std::size_t(slot)])
      j[std::string(desktop::slot_key(slot))] = ojson{{"accelerator", b->accelerator}, {"reason", b->reason}};
  return j;
}

ojson hotkey_commands_json(std::string_view program) {
  ojson j = ojson::object();
  // Each slot gets an entry, bound or not. `program` goes in unchanged, so "zavo" gives "zavo
  // --save-clip" for the first slot, and any quoting has to be in the argument already.
  for (int slot = 0; slot < desktop::kSlotCount; ++slot)
    j[std::string(desktop::slot_key(slot))] = fmt::format("{} {}", program, desktop::slot_command(slot));
  return j;
}

ojson hotkey_check_json(const desktop::HotkeyCheck& check) {
  ojson j;
  j["ok"] = check.ok;
  j["reason"] = check.reason ? ojson(*check.reason) : ojson(nullptr);
  return j;
}

// Each reading may be missing on its own. The available and total figures come from the first
// memory reading and the cap from the second, so the cap can be the fallback while the total is
// known.
ojson buffer_room_json(std::optional<std::uint64_t> disk_free, std::optional<platform::MemoryStatus> memory,
                       std::optional<platform::MemoryStatus> memory_again) {
  ojson j = ojson::object();
  j["diskFree"] = disk_free ? ojson(*disk_free) : ojson(nullptr);
  j["memoryAvailable"] = memory ? ojson(memory->available) : ojson(nullptr);
  j["memoryTotal"] = memory ? ojson(memory->total) : ojson(nullptr);
  // Half of the total, rounded down by the shift: 17179869185 >> 1 is 8589934592. Without a second
  // reading the cap is 4294967296.
  j["memoryCap"] = memory_again ? memory_again->total >> 1 : kMemoryCapFallback;
  j["autoMemoryBytes"] = kAutoMemoryBytes;
  return j;
}

ojson preview_image_json(const PreviewImage& image) {
  ojson j = ojson::object();
  j["dataUrl"] = image.data_url;
  j["width"] = image.width;
  j["height"] = image.height;
  return j;
}

ojson install_progress_json(const installer::InstallProgress& progress) {
  using Phase = installer::InstallProgress::Phase;
  ojson j = ojson::object();
  // "phase" is set only inside the cases, so a phase added to the enum needs a case here to be
  // named in the output.
  switch (progress.phase) {
    case Phase::Downloading:
      j["phase"] = "downloading";
      j["receivedBytes"] = progress.received_bytes;
      j["totalBytes"] = progress.total_bytes;
      break;
    case Phase::Verifying: j["phase"] = "verifying"; break;
    case Phase::Extracting: j["phase"] = "extracting"; break;
    case Phase::Done: j["phase"] = "done"; break;
  }
  return j;
}

Result<ojson> export_result_json(const ExportResult& result) {
  const std::string path = result.path.string();
  // The same check as in `path_value`, but the failure is a CoreError because this function
  // returns Result and not Written.
  if (!is_valid_utf8(path)) return fail(CoreError::from_json(std::string(kInvalidPathText)));
  ojson j = ojson::object();
  j["path"] = path;
  j["sizeBytes"] = result.size_bytes;
  j["width"] = result.width;
  j["height"] = result.height;
  j["durationSeconds"] = result.duration_seconds;
  return j;
}

ojson export_progress_json(const ExportProgress& progress) {
  ojson payload = ojson::object();
  payload["id"] = progress.id;
  payload["fraction"] = progress.fraction;
  return payload;
}

ojson command_error_json(const CoreError& error) {
  ojson v = ojson::object();
  v["code"] = shell::error_code(error);
  v["message"] = error.fmt();
  return v;
}

ojson upload_progress_json(const upload::UploadProgress& progress) {
  ojson payload = ojson::object();
  payload["id"] = progress.id;
  payload["targetId"] = progress.target_id;
  payload["uploadedBytes"] = progress.uploaded_bytes;
  payload["totalBytes"] = progress.total_bytes;
  return payload;
}

ojson upload_outcome_json(const upload::UploadOutcome& outcome) {
  ojson j = ojson::object();
  j["url"] = outcome.url;
  j["remoteId"] = outcome.remote_id;
  j["processing"] = outcome.processing;
  return j;
}

namespace {

// The stage object: {"stage": name} followed by the members of `more`.
ojson stage_json(std::string_view name, const ojson& more = ojson::object()) {
  ojson s = ojson::object();
  s["stage"] = name;
  // Members follow "stage" in their own order. A member itself called "stage" would overwrite the
  // name, so the objects passed in must not use that key.
  for (const auto& [key, value] : more.items()) s[key] = value;
  return s;
}

// One overload for each alternative of AutoUploadStage; std::visit does not compile if one has no
// match. The uploaded and failed stages reuse the writers of the ordinary replies, so their fields
// change together with those.
struct StageBody {
  ojson operator()(const AutoUploadSending&) const { return stage_json("sending"); }
  ojson operator()(const AutoUploadUploaded& s) const { return stage_json("uploaded", upload_outcome_json(s.outcome)); }
  ojson operator()(const AutoUploadFailed& s) const { return stage_json("failed", command_error_json(s.error)); }
  ojson operator()(const AutoUploadProcessed& s) const {
    ojson end = ojson::object();
    end["url"] = s.url;
    // An empty outcome becomes null, while a known one becomes its text, such as "ready" for
    // WaitOutcome::Ready.
    end["outcome"] = s.outcome ? ojson(std::string(upload::wait_outcome_text(*s.outcome))) : ojson(nullptr);
    return stage_json("processed", end);
  }
};

}  // namespace

ojson auto_upload_progress_json(const upload::UploadProgress& progress, const AutoUploadStage& stage) {
  ojson payload = upload_progress_json(progress);
  // The plain report is extended in place, so "auto" follows its four keys.
  payload["auto"] = std::visit(StageBody{}, stage);
  return payload;
}

// The file, filmstrip pictures, previews, audio tracks and waveforms all go through `path_value`,
// and the first bad one ends the write. A new path field needs the same call, or a bad path would
// surface only at serialisation.
Written<ojson> buffer_snapshot_json(const BufferSnapshot& s) {
  ojson out = ojson::object();
  out["id"] = s.id;
  auto path = path_value(s.path);
  if (!path) return std::unexpected(path.error());
  out["path"] = std::move(*path);
  out["durationSeconds"] = s.duration_seconds;
  out["createdAt"] = s.created_at;
  // An explicit array keeps an empty list as []; the same holds for previews and audio below.
  ojson filmstrip = ojson::array();
  for (const auto& p : s.filmstrip) {
    auto v = path_value(p);
    if (!v) return std::unexpected(v.error());
    filmstrip.push_back(std::move(*v));
  }
  out["filmstrip"] = std::move(filmstrip);
  out["bufferedSeconds"] = s.buffered_seconds;
  out["limitSeconds"] = s.limit_seconds;
  out["displays"] = s.displays;
  ojson previews = ojson::array();
  for (const auto& p : s.previews) {
    ojson preview = ojson::object();
    preview["display"] = p.display;
    preview["name"] = p.name;
    auto v = path_value(p.path);
    if (!v) return std::unexpected(v.error());
    preview["path"] = std::move(*v);
    previews.push_back(std::move(preview));
  }
  out["previews"] = std::move(previews);
  ojson audio = ojson::array();
  for (const auto& t : s.audio) {
    ojson track = ojson::object();
    track["label"] = t.label;
    auto v = path_value(t.path);
    if (!v) return std::unexpected(v.error());
    track["path"] = std::move(*v);
    // A track without a waveform is accepted and gets null; only a waveform that is present is
    // checked.
    if (t.waveform) {
      auto w = path_value(*t.waveform);
      if (!w) return std::unexpected(w.error());
      track["waveform"] = std::move(*w);
    } else {
      track["waveform"] = nullptr;
    }
    track["kind"] = t.kind;
    track["silent"] = t.silent;
    audio.push_back(std::move(track));
  }
  out["audio"] = std::move(audio);
  return out;
}

}  // namespace zavo::page
