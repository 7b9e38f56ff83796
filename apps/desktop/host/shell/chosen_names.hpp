// The names of files that the user chose in a dialog or dropped on the
// window, checked before they go to the page. The page reads paths as JSON
// text, which is UTF-8: a path whose bytes are not UTF-8 cannot reach it
// unchanged, so it is refused here with a sentence the user can act on
// instead of reaching the page altered.
//
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zavo::shell {

// None for a path that is valid UTF-8; else "The name of {name} is not valid
// UTF-8, so Zavo cannot import it. Rename the file and try again." with {name}
// the file's name when the bad bytes are in it, else the whole path (the bad
// bytes are in a folder's name), each bad byte sequence shown as U+FFFD.
std::optional<std::string> import_name_refusal(const std::filesystem::path& path);

// The same for a single program or file the user chose to use (the FFmpeg
// program, at the first run or in Settings): "The name of {name} is not valid
// UTF-8, so Zavo cannot use it. Rename the file and try again."
std::optional<std::string> use_name_refusal(const std::filesystem::path& path);

}  // namespace zavo::shell
