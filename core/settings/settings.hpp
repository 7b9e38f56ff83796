// Settings: the one record of every capture setting, its parts and defaults,
// its JSON form in both directions, and its normalisation.
//
// The record is a plain value copied whole; the engine keeps the one in force
// under its settings lock and hands out copies. Field order is the order of
// the JSON keys. Reading is strict and all or nothing (a failure yields no
// record); the file form carries positions in its messages, the page's form
// (already parsed values) does not. Writing gives all 24 keys in order.
//
// Pure functions; any thread. `Settings::defaults` reads the environment (the
// Videos folder) and nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/settings/target_config.hpp"

namespace zavo {

enum class MultiDisplayOutput : std::uint8_t { Combined, Separate };
enum class Quality : std::uint8_t { Low, Medium, High };
enum class BufferStorage : std::uint8_t { Auto, Memory, Disk };
enum class AudioSource : std::uint8_t { System, Apps, Window };
enum class CaptureSource : std::uint8_t { Screens, Window, Area };
enum class AutoCaptureTarget : std::uint8_t { Window, Screens };
enum class AutoCaptureSound : std::uint8_t { App, Everything, Off, SameAsCapture };
enum class AutoCaptureMicrophone : std::uint8_t { SameAsCapture, On, Off };

// The JSON text of each value ("combined", "medium", "sameAsCapture", …).
std::string_view json_text(MultiDisplayOutput value);
std::string_view json_text(Quality value);
std::string_view json_text(BufferStorage value);
std::string_view json_text(AudioSource value);
std::string_view json_text(CaptureSource value);
std::string_view json_text(AutoCaptureTarget value);
std::string_view json_text(AutoCaptureSound value);
std::string_view json_text(AutoCaptureMicrophone value);

// The rules for starting and stopping capture by itself.
struct AutoCapture {
  bool enabled = false;
  bool steam_games = true;
  bool chosen_apps = true;
  std::vector<std::string> apps;
  bool fullscreen_games = false;
  bool stop_when_closed = true;
  std::uint32_t stop_delay_seconds = 10;
  bool review_when_closed = true;
  AutoCaptureTarget capture = AutoCaptureTarget::Window;
  AutoCaptureSound sound = AutoCaptureSound::App;
  AutoCaptureMicrophone microphone = AutoCaptureMicrophone::SameAsCapture;

  static AutoCapture defaults() { return AutoCapture{}; }
  bool operator==(const AutoCapture&) const = default;
};

// The window chosen for capture; each text empty when absent.
struct WindowChoice {
  std::string id;
  std::string exe;
  std::string title;
  std::string name;

  // All four texts equal, byte for byte.
  bool eq(const WindowChoice& other) const;
  bool operator==(const WindowChoice&) const = default;
};

// The screen area chosen for capture.
struct CaptureArea {
  bool desktop = false;  // x and y in virtual-desktop coordinates, else relative to display_id
  std::string display_id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool eq(const CaptureArea& other) const;
  bool operator==(const CaptureArea&) const = default;
};

struct Settings {
  std::optional<std::filesystem::path> ffmpeg_path;
  std::filesystem::path library_dir;
  std::optional<std::string> display_id;
  std::vector<std::string> display_ids;
  MultiDisplayOutput multi_display_output = MultiDisplayOutput::Combined;
  std::uint32_t fps = 60;
  std::optional<std::uint32_t> max_height;
  Quality quality = Quality::Medium;
  std::optional<std::string> encoder;  // none: chosen automatically ("auto")
  std::uint32_t buffer_seconds = 60;
  BufferStorage buffer_storage = BufferStorage::Auto;
  std::uint32_t clip_seconds = 30;
  bool system_audio = true;
  std::optional<std::string> system_audio_device;
  AudioSource audio_source = AudioSource::System;
  std::vector<std::string> audio_apps;
  bool audio_app_tracks = false;
  std::optional<std::string> microphone;
  std::uint32_t recording_part_minutes = 30;
  std::vector<TargetConfig> targets;
  AutoCapture auto_capture;
  CaptureSource capture_source = CaptureSource::Screens;
  std::optional<WindowChoice> capture_window;
  std::optional<CaptureArea> capture_area;

  // The record of the defaults; `library_dir` is `default_library_dir()`.
  static Settings defaults();

  // Drops blank, all-digit and repeated display ids, fixes `display_id` to the
  // first remaining one, and drops blank and repeated auto-capture programs.
  // Never fails; running it twice changes nothing more.
  void normalize();

  bool operator==(const Settings&) const = default;
};

// The user's Videos folder (else the home folder, else ".") with "Zavo"
// appended. Nothing is created.
std::filesystem::path default_library_dir();

// Record readers (the strict rules of the file; the page's values use the same
// readers through a position-free document).
json::Read<void> read_json(json::Value v, Settings& out);
json::Read<void> read_json(json::Value v, AutoCapture& out);
json::Read<void> read_json(json::Value v, WindowChoice& out);
json::Read<void> read_json(json::Value v, CaptureArea& out);
json::Read<void> read_json(json::Value v, MultiDisplayOutput& out);
json::Read<void> read_json(json::Value v, Quality& out);
json::Read<void> read_json(json::Value v, BufferStorage& out);
json::Read<void> read_json(json::Value v, AudioSource& out);
json::Read<void> read_json(json::Value v, CaptureSource& out);
json::Read<void> read_json(json::Value v, AutoCaptureTarget& out);
json::Read<void> read_json(json::Value v, AutoCaptureSound& out);
json::Read<void> read_json(json::Value v, AutoCaptureMicrophone& out);

// One JSON value read into a Settings; absent keys take `Settings::defaults`.
json::Read<Settings> settings_visit_json(json::Value value);
// The bytes of "settings.json": one leading byte-order mark skipped (positions
// count from after it), one value, then only white space.
json::Read<Settings> settings_from_json(std::string_view bytes);
// The page's `settings` argument, already parsed; messages carry no position.
json::Read<Settings> settings_from_value(const nlohmann::json& value);

// The record as JSON, all 24 keys in order; fails with "path contains invalid
// UTF-8 characters" when `ffmpeg_path` or `library_dir` is not UTF-8.
json::Read<nlohmann::ordered_json> settings_to_value(const Settings& settings);
// The text of "settings.json" (two-space indentation, no final line break).
// Fails with Invalid "Invalid JSON: path contains invalid UTF-8 characters".
Result<std::string> settings_to_pretty_json(const Settings& settings);
// The compact text the page reads; the same failure.
Result<std::string> settings_to_json(const Settings& settings);

// Adds the key "targets" with the list to an object being written.
void settings_pretty_targets(nlohmann::ordered_json& object, const std::vector<TargetConfig>& targets);
void settings_compact_targets(nlohmann::ordered_json& object, const std::vector<TargetConfig>& targets);

// Normalisation helpers and the comparisons the settings update uses.

// Adds `text`; true when an equal text was there already (the new one dropped).
bool insert_unique_name(std::set<std::string>& seen, const std::string& text);
// Adds `id`; true when an equal id was there already. Ids compare byte for byte.
bool insert_unique_id(std::set<std::string>& seen, const std::string& id);
// Each name trimmed and lower-cased, blanks dropped, sorted by bytes, no repeats.
std::vector<std::string> normalized_app_set(const std::vector<std::string>& names);
// The two lists name the same programs (order, repeats, surrounding white space
// and letter case ignored).
bool same_app_set(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A name holds "/" or "\" or is longer than 260 bytes.
bool has_bad_app_name(const std::vector<std::string>& names);
// The text holds "/" or "\".
bool has_path_separator(std::string_view text);

// The displays a capture asks for: `display_ids`, each present, when not
// empty; else the one entry `display_id` (none: the primary display).
std::vector<std::optional<std::string>> settings_display_ids(const Settings& settings);

// The H.264 encoders a settings record may name, in the order the automatic
// choice tries them (core/ffmpeg/encoder.hpp).
inline constexpr std::array<std::string_view, 4> kEncoderCandidates = {"h264_nvenc", "h264_vaapi", "h264_qsv",
                                                                       "libx264"};

// Whether `name` is one of the H.264 candidates.
bool is_h264_candidate(std::string_view name);

}  // namespace zavo
