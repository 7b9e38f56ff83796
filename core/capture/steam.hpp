// Where Steam for Linux is installed: the folder "~/.steam/steam" (Steam's own
// link to its install folder), when it is there.
//
// Reads the file system afresh at every call; no state; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace zavo {

// "$HOME/.steam/steam" when it is a folder (through links); none without a
// home folder or without Steam.
std::optional<std::filesystem::path> steam_path();
// The same below a given home folder.
std::optional<std::filesystem::path> steam_path_in(const std::filesystem::path& home);

}  // namespace zavo
