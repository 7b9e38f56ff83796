// The checks of a settings record the page sends: held against fixed limits
// (`validate_settings`), and compared with the record of a running capture
// (`capture_change`). `Engine::update_settings` (core/engine/settings_update.cpp)
// normalises the record, runs these checks, writes "settings.json" and puts
// the record into force.
//
// `capture_change` is a pure function of its records; `validate_settings` is
// one too, but for a look at what stands at the library folder's path (it
// must be a folder when something is there). Any thread, no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

inline constexpr std::string_view kStopCaptureFirst =
    "Stop capture before changing the display, frame rate, resolution, quality, encoder, audio or FFmpeg path.";

// The first limit the (normalised) record breaks, as Invalid with its message.
Result<void> validate_settings(const Settings& settings);

// Why a library folder cannot be used, or none. The whole folder is in the
// page's file scope, so it is an absolute path (nobody expands a leading
// "~"; no NUL byte), never the whole disk, never the home folder itself or a
// folder above it (as written or with links resolved; the home folder is
// $HOME), and a folder when something already stands there. The texts, in
// this order: "Choose a library folder.", "The library folder must be an
// absolute path.", "Choose a folder for the library, not the whole disk.",
// "Choose a folder of its own for the library, not your whole home folder.",
// "The library folder must be a folder.". Looks at the file system only to
// resolve links and for what stands at the path.
std::optional<std::string_view> library_dir_problem(const std::filesystem::path& dir);

// True when `next` changes a field that defines a capture running with
// `current`.
bool capture_change(const Settings& current, const Settings& next);

// Paths compared component by component on "/": empty and "." components do
// not count; letter case does; "\" is an ordinary character.
bool same_settings_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_settings_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

}  // namespace zavo
