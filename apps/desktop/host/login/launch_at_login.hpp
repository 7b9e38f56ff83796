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
// them; setup calls `refresh` once before any command). Reading never fails:
// an entry that cannot be read counts as absent. A failed write leaves the
// previous entry in place (it is replaced by an atomic rename).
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

// The Exec value that runs `program` with "--autostart": the path in double
// quotes with the quoting and escaping rules of desktop entries.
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
  // On: writes the entry for the running program (dropping a `Hidden=true` or
  // an `X-GNOME-Autostart-enabled=false`);
  // off: deletes it (a missing entry is no error). Failures are Invalid
  // "Could not change the autostart entry ({}).", or the Io error of finding
  // the running program.
  Result<void> set(bool enable);
  // Points an existing entry at the running program, keeping every other line
  // (a user's `Hidden=true` or GNOME's switch stays); none when nothing changed or the write
  // failed, else "startup entry pointed at {}; now {}" with the old and new
  // Exec values. A missing entry is never created.
  std::optional<std::string> refresh();

 private:
  std::filesystem::path entry_;
  Result<std::filesystem::path> program_;
};

// True when an argument after the program path is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args_after_program);

}  // namespace zavo::desktop
