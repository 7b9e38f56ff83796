// "window-state.json": the main window's placement in the roaming data
// folder, its reader, its writer with the one-second throttle and the ".bak"
// companion, and its recovering load at start.
//
// `save_window_placement` may be called from any thread: it copies the
// placement under `AppState::geometry_mutex`, releases it, and then holds
// `AppState::geometry_saved_mutex` across both file writes, so saves queue.
// A failed write leaves the in-memory placement as it was (warn record).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/state/app_state.hpp"
#include "core/base/time.hpp"
#include "core/settings/settings_file.hpp"

namespace zavo::app {

inline constexpr std::string_view kWindowStateFile = "window-state.json";

// The placement in the bytes of the file (a byte-order mark skipped; the five
// keys required once each, other keys ignored; an array of the five accepted),
// or the JSON reader's message.
std::expected<Geometry, std::string> load_geometry(std::string_view bytes);

// The file's six-line text: two-space indent, no line break at the end.
std::string geometry_to_json(const Geometry& geometry);

// The placement file of `folder` read with the recovery of the settings
// files; none when it is missing or unusable. The notice is for the log only.
Loaded<std::optional<Geometry>> load_window_state(const std::filesystem::path& folder);

// Writes `AppState::geometry` unless none is known or, when not forced, less
// than a second has passed since the last save by `clock`.
void save_window_placement(AppState& state, const Clock& clock, bool force);

}  // namespace zavo::app
