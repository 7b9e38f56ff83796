// The program's folders on a Linux desktop (the XDG base directories).
//
//   roaming_dir()  $XDG_CONFIG_HOME/io.zavo.app   (default ~/.config/io.zavo.app)
//                  settings, desktop settings, window placement, "bin"
//   local_dir()    $XDG_DATA_HOME/io.zavo.app     (default ~/.local/share/io.zavo.app)
//                  "sessions", "review", "exports", "logs"
//   videos_dir()   the XDG user folder VIDEOS from user-dirs.dirs, else the home folder
//
// An XDG variable that is unset, empty or not an absolute path counts as unset
// (as the XDG base directory rules say); ~ is `home_dir`. The environment and
// user-dirs.dirs are read afresh at every call; nothing is created here:
// callers make the folders they write into.
//
// Threads: any thread (reads the environment; nobody in the program changes it
// while it runs).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::platform {

// The application identifier that names both data folders.
inline constexpr std::string_view kAppId = "io.zavo.app";

std::filesystem::path roaming_dir();
std::filesystem::path local_dir();
std::filesystem::path videos_dir();

// The folder of the running program's executable (from /proc/self/exe); Io
// when the link cannot be read.
Result<std::filesystem::path> executable_dir();

// The user's home folder: $HOME; when that is unset or empty, the home folder
// of the user's entry in the password database (as GLib takes it); "." only
// when neither names one.
std::filesystem::path home_dir();

// The folder of user configuration: $XDG_CONFIG_HOME when absolute, else
// ~/.config. user-dirs.dirs lives here.
std::filesystem::path config_home();

// Reads one entry (such as "VIDEOS") from the text of a user-dirs.dirs file:
// the last line XDG_<name>_DIR="..." whose value is "$HOME", "$HOME/..." (the
// home folder put in front) or an absolute path; backslash escapes of the
// shell are undone and a trailing "/" is dropped. None when the file has no
// usable entry of that name.
std::optional<std::filesystem::path> parse_user_dir(std::string_view file_text, std::string_view name,
                                                    const std::filesystem::path& home);

}  // namespace zavo::platform
