/*
 * Turns a settings record into JSON and back, and cleans its display and app lists. Reading starts
 * from a record of defaults and fills it key by key. Writing builds one ordered JSON value in
 * settings_to_value(), which both text forms then print. The enum texts live in tables indexed by
 * enumerator, shared by both directions. normalize() is a separate step that none of the readers
 * or writers here runs, so a caller that wants clean lists must call it.
 */
#include "core/settings/settings.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"
#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/folders.hpp"

namespace zavo {

namespace {

// The position in each of these tables is the enumerator's value: "separate" at index 1 is
// MultiDisplayOutput::Separate. A text must be added, moved or removed together with its
// enumerator in settings.hpp, or files would be read and written with the wrong meaning.
constexpr std::string_view kMultiDisplayOutput[] = {"combined", "separate"};
constexpr std::string_view kQuality[] = {"low", "medium", "high"};
constexpr std::string_view kBufferStorage[] = {"auto", "memory", "disk"};
constexpr std::string_view kAudioSource[] = {"system", "apps", "window"};
constexpr std::string_view kCaptureSource[] = {"screens", "window", "area"};
constexpr std::string_view kAutoCaptureTarget[] = {"window", "screens"};
constexpr std::string_view kAutoCaptureSound[] = {"app", "everything", "off", "sameAsCapture"};
constexpr std::string_view kAutoCaptureMicrophone[] = {"sameAsCapture", "on", "off"};

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Finds the position of the text in its table and casts it to E, the reverse of json_text(). TRY
// returns on a failed read before `out` is assigned, so `out` then keeps its value.
template <class E, std::size_t N>
json::Read<void> read_enum(json::Value v, E& out, const std::string_view (&names)[N]) {
  const std::size_t index = TRY(json::read_variant(v, names));
  out = static_cast<E>(index);
  return {};
}

// True for an empty text too, as all_of() finds nothing that fails, so normalize() tests for blank
// first. Only ASCII 0 to 9 count: "123" is true, " 12 " is false.
bool only_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `encoder`: a string, trimmed; empty or "auto" in any letter case is none.
json::FieldReader read_encoder(std::optional<std::string>& out) {
  // The reader holds a reference to `out`, so the record being filled must outlive it. " AUTO "
  // gives none and " h264_qsv " gives "h264_qsv"; whether the name is a known encoder is left to
  // validate_settings().
  return [&out](json::Value v) -> json::Read<void> {
    std::string text;
    TRY(json::read_string(v, text, "a string"));
    std::string trimmed = trim_unicode(text);
    if (trimmed.empty() || ascii_iequals(trimmed, "auto"))
      out.reset();
    else
      out = std::move(trimmed);
    return {};
  };
}

template <class T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  // None becomes JSON null, so the key is still written.
  if (!value) return nullptr;
  return *value;
}

nlohmann::ordered_json targets_value(const std::vector<TargetConfig>& targets) {
  // Starting from array() makes an empty list come out as [], where a default-made JSON value
  // would be null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : targets) list.push_back(target_config_to_json(t));
  return list;
}

}  // namespace

// The cast value indexes the table with no bounds check, so these overloads need a value that is a
// named enumerator.
std::string_view json_text(MultiDisplayOutput value) { return kMultiDisplayOutput[static_cast<std::size_t>(value)]; }
std::string_view json_text(Quality value) { return kQuality[static_cast<std::size_t>(value)]; }
std::string_view json_text(BufferStorage value) { return kBufferStorage[static_cast<std::size_t>(value)]; }
std::string_view json_text(AudioSource value) { return kAudioSource[static_cast<std::size_t>(value)]; }
std::string_view json_text(CaptureSource value) { return kCaptureSource[static_cast<std::size_t>(value)]; }
std::string_view json_text(AutoCaptureTarget value) { return kAutoCaptureTarget[static_cast<std::size_t>(value)]; }
std::string_view json_text(AutoCaptureSound value) { return kAutoCaptureSound[static_cast<std::size_t>(value)]; }
std::string_view json_text(AutoCaptureMicrophone value) {
  return kAutoCaptureMicrophone[static_cast<std::size_t>(value)];
}

bool WindowChoice::eq(const WindowChoice& other) const {
  return id == other.id && exe == other.exe && title == other.title && name == other.name;
}

bool CaptureArea::eq(const CaptureArea& other) const {
  return desktop == other.desktop && display_id == other.display_id && x == other.x && y == other.y &&
         width == other.width && height == other.height;
}

std::filesystem::path default_library_dir() { return platform::videos_dir() / "Zavo"; }

Settings Settings::defaults() {
  Settings s;
  s.library_dir = default_library_dir();
  return s;
}

// Reading.

json::Read<void> read_json(json::Value v, MultiDisplayOutput& out) { return read_enum(v, out, kMultiDisplayOutput); }
json::Read<void> read_json(json::Value v, Quality& out) { return read_enum(v, out, kQuality); }
json::Read<void> read_json(json::Value v, BufferStorage& out) { return read_enum(v, out, kBufferStorage); }
json::Read<void> read_json(json::Value v, AudioSource& out) { return read_enum(v, out, kAudioSource); }
json::Read<void> read_json(json::Value v, CaptureSource& out) { return read_enum(v, out, kCaptureSource); }
json::Read<void> read_json(json::Value v, AutoCaptureTarget& out) { return read_enum(v, out, kAutoCaptureTarget); }
json::Read<void> read_json(json::Value v, AutoCaptureSound& out) { return read_enum(v, out, kAutoCaptureSound); }
json::Read<void> read_json(json::Value v, AutoCaptureMicrophone& out) {
  return read_enum(v, out, kAutoCaptureMicrophone);
}

json::Read<void> read_json(json::Value v, AutoCapture& a) {
  using json::into;
  return json::read_record(v, {"struct AutoCapture",
                               {{"enabled", into(a.enabled)},
                                {"steamGames", into(a.steam_games)},
                                {"chosenApps", into(a.chosen_apps)},
                                {"apps", into(a.apps)},
                                {"fullscreenGames", into(a.fullscreen_games)},
                                {"stopWhenClosed", into(a.stop_when_closed)},
                                {"stopDelaySeconds", into(a.stop_delay_seconds)},
                                {"reviewWhenClosed", into(a.review_when_closed)},
                                {"capture", into(a.capture)},
                                {"sound", into(a.sound)},
                                {"microphone", into(a.microphone)}}});
}

json::Read<void> read_json(json::Value v, WindowChoice& w) {
  using json::into;
  return json::read_record(
      v, {"struct WindowChoice", {{"id", into(w.id)}, {"exe", into(w.exe)}, {"title", into(w.title)}, {"name", into(w.name)}}});
}

json::Read<void> read_json(json::Value v, CaptureArea& a) {
  using json::into;
  return json::read_record(v, {"struct CaptureArea",
                               {{"desktop", into(a.desktop)},
                                {"displayId", into(a.display_id)},
                                {"x", into(a.x)},
                                {"y", into(a.y)},
                                {"width", into(a.width)},
                                {"height", into(a.height)}}});
}

// The keys here must stay equal to those in settings_to_value(), or a saved record would not read
// back. "encoder" has a reader of its own because its none is written as the text "auto", not as
// null.
json::Read<void> read_json(json::Value v, Settings& s) {
  using json::into;
  return json::read_record(v, {"struct Settings",
                               {{"ffmpegPath", into(s.ffmpeg_path)},
                                {"libraryDir", into(s.library_dir)},
                                {"displayId", into(s.display_id)},
                                {"displayIds", into(s.display_ids)},
                                {"multiDisplayOutput", into(s.multi_display_output)},
                                {"fps", into(s.fps)},
                                {"maxHeight", into(s.max_height)},
                                {"quality", into(s.quality)},
                                {"encoder", read_encoder(s.encoder)},
                                {"bufferSeconds", into(s.buffer_seconds)},
                                {"bufferStorage", into(s.buffer_storage)},
                                {"clipSeconds", into(s.clip_seconds)},
                                {"systemAudio", into(s.system_audio)},
                                {"systemAudioDevice", into(s.system_audio_device)},
                                {"audioSource", into(s.audio_source)},
                                {"audioApps", into(s.audio_apps)},
                                {"audioAppTracks", into(s.audio_app_tracks)},
                                {"microphone", into(s.microphone)},
                                {"recordingPartMinutes", into(s.recording_part_minutes)},
                                {"targets", into(s.targets)},
                                {"autoCapture", into(s.auto_capture)},
                                {"captureSource", into(s.capture_source)},
                                {"captureWindow", into(s.capture_window)},
                                {"captureArea", into(s.capture_area)}}});
}

// Fills a local record, so a failure partway returns the error and the half-filled record is
// dropped.
json::Read<Settings> settings_visit_json(json::Value value) {
  Settings s = Settings::defaults();
  TRY(read_json(value, s));
  return s;
}

json::Read<Settings> settings_from_json(std::string_view bytes) {
  return json::read_text<Settings>(json::strip_bom(bytes), Settings::defaults());
}

json::Read<Settings> settings_from_value(const nlohmann::json& value) {
  return json::read_value<Settings>(value, Settings::defaults());
}

// Writing.

void settings_pretty_targets(nlohmann::ordered_json& object, const std::vector<TargetConfig>& targets) {
  object["targets"] = targets_value(targets);
}

void settings_compact_targets(nlohmann::ordered_json& object, const std::vector<TargetConfig>& targets) {
  object["targets"] = targets_value(targets);
}

json::Read<nlohmann::ordered_json> settings_to_value(const Settings& s) {
  // Checked before anything is built: a POSIX path is raw bytes, and by default the dump() of
  // nlohmann::json throws on a string that is not UTF-8. An absent ffmpeg_path has nothing to
  // check. The error carries no position, since no text was parsed.
  if ((s.ffmpeg_path && !is_valid_utf8(s.ffmpeg_path->native())) || !is_valid_utf8(s.library_dir.native()))
    return std::unexpected(json::JsonError{std::string(kInvalidPath), std::nullopt});
  // ordered_json keeps the order of insertion, so the order of the assignments below is the order
  // of the keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ffmpegPath"] = s.ffmpeg_path ? nlohmann::ordered_json(s.ffmpeg_path->native()) : nullptr;
  j["libraryDir"] = s.library_dir.native();
  j["displayId"] = optional_value(s.display_id);
  j["displayIds"] = s.display_ids;
  j["multiDisplayOutput"] = json_text(s.multi_display_output);
  j["fps"] = s.fps;
  j["maxHeight"] = optional_value(s.max_height);
  j["quality"] = json_text(s.quality);
  // None is written as "auto", which read_encoder() turns back into none, so the value survives a
  // round trip.
  j["encoder"] = s.encoder ? *s.encoder : std::string("auto");
  j["bufferSeconds"] = s.buffer_seconds;
  j["bufferStorage"] = json_text(s.buffer_storage);
  j["clipSeconds"] = s.clip_seconds;
  j["systemAudio"] = s.system_audio;
  j["systemAudioDevice"] = optional_value(s.system_audio_device);
  j["audioSource"] = json_text(s.audio_source);
  j["audioApps"] = s.audio_apps;
  j["audioAppTracks"] = s.audio_app_tracks;
  j["microphone"] = optional_value(s.microphone);
  j["recordingPartMinutes"] = s.recording_part_minutes;
  settings_pretty_targets(j, s.targets);
  const AutoCapture& a = s.auto_capture;
  nlohmann::ordered_json auto_capture = nlohmann::ordered_json::object();
  auto_capture["enabled"] = a.enabled;
  auto_capture["steamGames"] = a.steam_games;
  auto_capture["chosenApps"] = a.chosen_apps;
  auto_capture["apps"] = a.apps;
  auto_capture["fullscreenGames"] = a.fullscreen_games;
  auto_capture["stopWhenClosed"] = a.stop_when_closed;
  auto_capture["stopDelaySeconds"] = a.stop_delay_seconds;
  auto_capture["reviewWhenClosed"] = a.review_when_closed;
  auto_capture["capture"] = json_text(a.capture);
  auto_capture["sound"] = json_text(a.sound);
  auto_capture["microphone"] = json_text(a.microphone);
  j["autoCapture"] = std::move(auto_capture);
  j["captureSource"] = json_text(s.capture_source);
  if (s.capture_window) {
    const WindowChoice& w = *s.capture_window;
    // A braced list whose entries are all pairs starting with a string becomes a JSON object, not
    // an array.
    j["captureWindow"] = nlohmann::ordered_json{{"id", w.id}, {"exe", w.exe}, {"title", w.title}, {"name", w.name}};
  } else {
    j["captureWindow"] = nullptr;
  }
  if (s.capture_area) {
    const CaptureArea& c = *s.capture_area;
    nlohmann::ordered_json area = nlohmann::ordered_json::object();
    area["desktop"] = c.desktop;
    area["displayId"] = c.display_id;
    area["x"] = c.x;
    area["y"] = c.y;
    area["width"] = c.width;
    area["height"] = c.height;
    j["captureArea"] = std::move(area);
  } else {
    j["captureArea"] = nullptr;
  }
  return j;
}

Result<std::string> settings_to_pretty_json(const Settings& settings) {
  auto value = settings_to_value(settings);
  if (!value) return fail(json::to_core_error(value.error()));
  return json::to_pretty(*value);
}

Result<std::string> settings_to_json(const Settings& settings) {
  auto value = settings_to_value(settings);
  if (!value) return fail(json::to_core_error(value.error()));
  return json::to_compact(*value);
}

// Normalisation.

bool insert_unique_name(std::set<std::string>& seen, const std::string& text) { return !seen.insert(text).second; }

// insert() reports true for a new element, so the negation means "was already there". The text is
// compared as given; normalize() therefore passes it trimmed, and lower-cased for apps.
bool insert_unique_id(std::set<std::string>& seen, const std::string& id) { return !seen.insert(id).second; }

// The set sorts and drops repeats in one go, which lets same_app_set() compare two results with a
// plain ==. The blank test follows the trimming, so "  " is dropped like "".
std::vector<std::string> normalized_app_set(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const auto& name : names) {
    std::string lowered = to_lower_unicode(trim_unicode(name));
    if (!lowered.empty()) set.insert(std::move(lowered));
  }
  return {set.begin(), set.end()};
}

bool same_app_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalized_app_set(a) == normalized_app_set(b);
}

bool has_path_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

// The size is counted in bytes on the name as given, so surrounding spaces count and a letter
// outside ASCII counts more than once. An empty list has no bad name.
bool has_bad_app_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return has_path_separator(name) || name.size() > 260; });
}

// Cleans the display ids first, then display_id, then the apps; display_id has to follow the list
// because it takes the list's first entry. In both lists the first of several equal entries wins
// and the order is kept.
void Settings::normalize() {
  std::set<std::string> seen_ids;
  std::vector<std::string> kept;
  for (auto& id : display_ids) {
    const std::string trimmed = trim_unicode(id);
    // The tests run left to right, so blank and all-digit ids never enter seen_ids. Letter case
    // counts: "x11:dp-1" and "x11:DP-1" both stay.
    if (trimmed.empty() || only_digits(trimmed) || insert_unique_name(seen_ids, trimmed)) continue;
    // Keeps the id as given, spaces included; only the comparison uses the trimmed text. The move
    // empties the entry in display_ids, which is replaced right after the loop.
    kept.push_back(std::move(id));
  }
  display_ids = std::move(kept);

  // The digit test looks at the untrimmed text, so "42" is cleared while " 12 " stays, as the
  // tests expect.
  if (display_id && (trim_unicode(*display_id).empty() || only_digits(*display_id))) display_id.reset();
  // A non-empty list overrides even a good display_id, so the two fields agree; with an empty
  // list, display_id stands on its own.
  if (!display_ids.empty()) display_id = display_ids.front();

  std::set<std::string> seen_apps;
  std::vector<std::string> apps;
  for (const auto& name : auto_capture.apps) {
    std::string trimmed = trim_unicode(name);
    // Unlike an id, a name is stored trimmed, and it is compared lower-cased while its own
    // capitals are kept: {"b.exe", " A.exe", "a.EXE", "B.exe"} gives {"b.exe", "A.exe"}.
    if (trimmed.empty() || insert_unique_name(seen_apps, to_lower_unicode(trimmed))) continue;
    apps.push_back(std::move(trimmed));
  }
  auto_capture.apps = std::move(apps);
}

// The result has at least one entry, which may be none. display_id "A" with an empty list gives
// the same result as the list {"A"}, and capture_change() relies on that.
std::vector<std::optional<std::string>> settings_display_ids(const Settings& settings) {
  if (settings.display_ids.empty()) return {settings.display_id};
  return {settings.display_ids.begin(), settings.display_ids.end()};
}

// An exact match: "H264_QSV" is not a candidate.
bool is_h264_candidate(std::string_view name) {
  return std::find(kEncoderCandidates.begin(), kEncoderCandidates.end(), name) != kEncoderCandidates.end();
}

}  // namespace zavo
