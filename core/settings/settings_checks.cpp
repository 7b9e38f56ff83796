/*
 * Decides whether a settings record is acceptable and whether a new one alters the capture.
 * validate_settings() runs its tests in a fixed order and returns the first failure as an Invalid
 * error with text for the user, leaning on small predicates for the compound values.
 * capture_change() compares two records, some fields only when the current choice uses them.
 * Neither alters a record, but the library folder test reads the file system.
 */
#include "core/settings/settings_checks.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <string>
#include <vector>

#include "core/base/path_components.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/asset_scope.hpp"
#include "core/platform/folders.hpp"

namespace zavo {

namespace {

Result<void> refuse(std::string text) { return fail(CoreError::invalid(std::move(text))); }

// Sizes are in bytes and the limits are inclusive, so an exe of 260 bytes passes. Separators are
// looked for in exe only, as a window title may well hold a slash. The id is not looked at.
bool bad_window(const WindowChoice& w) {
  return has_path_separator(w.exe) || w.exe.size() > 260 || w.title.size() > 1024 || w.name.size() > 260;
}

// The end values pass: 16384 is accepted, 16385 is not. x and y may be negative because a display
// can lie left of or above the origin of the desktop.
bool bad_area(const CaptureArea& a) {
  return a.width > 16384 || a.height > 16384 || a.x < -16384 || a.x > 16384 || a.y < -16384 || a.y > 16384;
}

bool bad_targets(const std::vector<TargetConfig>& targets) {
  std::set<std::string> seen;
  for (const auto& t : targets) {
    if (trim_unicode(t.id()).empty()) return true;
    // Secrets are stored under the trimmed id: " a" and "a" would share one.
    if (insert_unique_id(seen, trim_unicode(t.id()))) return true;
  }
  return false;
}

// Whether `folder` is the home folder or lies above it, as written or with
// its links resolved.
bool holds_home(const std::filesystem::path& folder) {
  const std::filesystem::path home = platform::home_dir();
  if (!home.is_absolute()) return false;
  // lexically_normal() can leave a closing slash: "/home/a/b/.." becomes "/home/a/", cut here to
  // "/home/a" so that both sides have one form. A lone "/" is kept.
  const auto tidy = [](const std::filesystem::path& p) {
    std::string text = p.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text);
  };
  if (platform::path_is_within(tidy(home), tidy(folder))) return true;
  std::error_code ec;
  // This second comparison catches a link that leads to the home folder or above it.
  // weakly_canonical() resolves as much of the path as exists, so a folder not yet made is no
  // error.
  const std::filesystem::path real_home = std::filesystem::weakly_canonical(home, ec);
  if (ec) return false;
  const std::filesystem::path real_folder = std::filesystem::weakly_canonical(folder, ec);
  return !ec && platform::path_is_within(tidy(real_home), tidy(real_folder));
}

}  // namespace

std::optional<std::string_view> library_dir_problem(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  if (text.empty()) return "Choose a library folder.";
  // System calls would cut a path short at a NUL byte, and "~" is not expanded here.
  if (text.find('\0') != std::string::npos || text.starts_with('~') || !dir.is_absolute())
    return "The library folder must be an absolute path.";
  // Normalised first, so that "/a/.." counts as the root too.
  if (dir.lexically_normal() == dir.root_path()) return "Choose a folder for the library, not the whole disk.";
  if (holds_home(dir)) return "Choose a folder of its own for the library, not your whole home folder.";
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // Only a path known to exist as something else is refused; a folder not yet made passes.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    return "The library folder must be a folder.";
  return std::nullopt;
}

Result<void> validate_settings(const Settings& s) {
  // Counts the list as it stands, so repeats count too unless normalize() ran before.
  if (s.display_ids.size() > 4) return refuse(fmt::format("Choose at most {} displays.", 4));
  if (s.fps < 10 || s.fps > 120) return refuse("Frame rate must be between 10 and 120 (30 or 60 recommended).");
  if (s.buffer_seconds < 15) return refuse("Replay buffer length must be at least 15 seconds.");
  if (s.clip_seconds == 0) return refuse("Clip length must be at least 1 second.");
  if (s.max_height && (*s.max_height < 144 || *s.max_height > 4320))
    return refuse("Resolution cap must be between 144 and 4320 pixels.");
  if (s.recording_part_minutes < 1 || s.recording_part_minutes > 1440)
    return refuse("Recording part length must be between 1 and 1440 minutes.");
  if (const auto problem = library_dir_problem(s.library_dir)) return refuse(std::string(*problem));
  if (s.auto_capture.apps.size() > 64) return refuse(fmt::format("Choose at most {} apps to start capture.", 64));
  if (has_bad_app_name(s.auto_capture.apps))
    return refuse("Apps that start capture are named by their program file, like Game.exe.");
  if (s.auto_capture.stop_delay_seconds > 600)
    return refuse(fmt::format("The wait before stopping capture must be at most {} seconds.", 600));
  if (s.capture_window && bad_window(*s.capture_window))
    return refuse("The chosen window is named by its program file and title.");
  if (s.capture_area && bad_area(*s.capture_area)) return refuse("The screen area must lie on a display.");
  if (bad_targets(s.targets)) return refuse("Every upload target needs a unique, non-empty id.");
  if (s.encoder && !is_h264_candidate(*s.encoder))
    return refuse("Choose an H.264 encoder: h264_nvenc, h264_vaapi, h264_qsv, libx264 or automatic.");
  return {};
}

bool same_settings_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return same_path_components(a, b);
}

bool same_settings_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  // With one side or both absent, the paths are the same only when both are.
  if (!a || !b) return !a && !b;
  return same_path_components(*a, *b);
}

// Buffer and clip length, library folder, part length, targets and the auto-capture rules are not
// compared, so a difference in those alone gives false.
bool capture_change(const Settings& cur, const Settings& next) {
  if (!same_settings_path(cur.ffmpeg_path, next.ffmpeg_path)) return true;
  // Compares the displays asked for, not the two fields behind them, so moving a single id from
  // display_id into the list is no change.
  if (settings_display_ids(cur) != settings_display_ids(next)) return true;
  // The display lists are equal by here, so the size of cur's list holds for next as well; with
  // fewer than two displays the output mode is ignored.
  if (cur.display_ids.size() >= 2 && cur.multi_display_output != next.multi_display_output) return true;
  if (cur.fps != next.fps) return true;
  if (cur.max_height != next.max_height) return true;
  if (cur.quality != next.quality) return true;
  if (cur.buffer_storage != next.buffer_storage) return true;
  if (cur.encoder != next.encoder) return true;
  if (cur.system_audio != next.system_audio) return true;
  if (cur.system_audio_device != next.system_audio_device) return true;
  if (cur.audio_source != next.audio_source) return true;
  // audio_source is equal by here, so cur's value stands for both. The same holds for
  // capture_source in the window and area tests below.
  if (cur.audio_source == AudioSource::Apps && !same_app_set(cur.audio_apps, next.audio_apps)) return true;
  if (cur.microphone != next.microphone) return true;
  if (cur.audio_app_tracks != next.audio_app_tracks) return true;
  if (cur.capture_source != next.capture_source) return true;
  auto same_opt = [](const auto& a, const auto& b) { return (!a && !b) || (a && b && a->eq(*b)); };
  if (cur.capture_source == CaptureSource::Window && !same_opt(cur.capture_window, next.capture_window)) return true;
  if (cur.capture_source == CaptureSource::Area && !same_opt(cur.capture_area, next.capture_area)) return true;
  return false;
}

}  // namespace zavo
