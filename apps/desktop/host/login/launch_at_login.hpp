// Launch at login: the program's XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/io.zavo.app.desktop" (default
// "~/.config/autostart/..."), which the desktop runs at login as the running
// program with "--autostart". The entry is the only record: launch at login
// is on while the entry exists and the user has not switched it off
// (`Hidden=true`, or `X-GNOME-Autostart-enabled=false` as GNOME's settings
// write it, both of which disable an entry without deleting it).
//
// Holds no state beyond the two paths it is given; every call is synchronous
// on the caller's thread (the desktop-settings command holds its lock around
// them; setup calls `refresh` once before any command). The entry is read and
// written as a key file through GLib's GKeyFile, keeping its comments, blank
// lines, translations and other keys. Reading never fails: an entry that
// cannot be read, or is no key file, counts as absent. A failed write leaves
// the previous entry in place (it is replaced by an atomic rename).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::desktop {

inline constexpr std::string_view kAutostartFlag = "--autostart";
inline constexpr std::string_view kAutostartFileName = "io.zavo.app.desktop";

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else
// $HOME/.config/autostart; none without either.
std::optional<std::filesystem::path> autostart_dir_from_environment();
// The running program (/proc/self/exe), or the Io error.
Result<std::filesystem::path> running_executable();
// The program a link of /proc/<pid>/exe names: the link's text without the
// final " (deleted)" that the kernel adds once the file has been replaced or
// removed (an upgrade while the program runs), so that an entry written then
// names the program where it now is.
std::filesystem::path executable_from_link(std::string_view link_text);

// The Exec value that runs `program` with "--autostart", as the entry stores
// it: the path in double quotes with the Exec rules of desktop entries, then
// the key file's escapes of a string.
std::string autostart_exec(const std::filesystem::path& program);
// The whole entry written when launch at login is switched on.
std::string autostart_entry(const std::filesystem::path& program);

class LaunchAtLogin {
 public:
  // `autostart_dir`: the folder of the entry; `program`: the running program,
  // or the error of finding it (then switching on and `refresh` fail or do
  // nothing).
  LaunchAtLogin(std::filesystem::path autostart_dir, Result<std::filesystem::path> program);

  const std::filesystem::path& entry_path() const { return entry_; }

  // The entry exists, is readable and is not switched off.
  bool enabled() const;
  // On: points the entry at the running program, adds the keys of
  // `autostart_entry` it lacks and drops a `Hidden=true` or an
  // `X-GNOME-Autostart-enabled=false`, keeping the rest of a user's entry; an
  // entry that is missing, no key file, or does not begin with the
  // "[Desktop Entry]" group is written afresh.
  // Off: deletes it (a missing entry is no error). Failures are Invalid
  // "Could not change the autostart entry ({}).", or the Io error of finding
  // the running program.
  Result<void> set(bool enable);
  // Points an existing entry at the running program, keeping every other key
  // and comment (a user's `Hidden=true` or GNOME's switch stays; a new Exec
  // key goes at the end of the group); none when nothing changed, the entry
  // is no key file with a "[Desktop Entry]" group, or the write failed, else
  // "startup entry pointed at {}; now {}" with the old and new
  // Exec values. A missing entry is never created.
  std::optional<std::string> refresh();

 private:
  std::filesystem::path entry_;
  Result<std::filesystem::path> program_;
};

// True when an argument after the program path is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args_after_program);

}  // namespace zavo::desktop
