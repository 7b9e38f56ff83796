// The page's source lists and previews: `list_displays`, `list_windows`,
// `list_running_apps`, `list_audio_apps`, `list_audio_devices`,
// `capture_preview` and `window_preview`.
//
// `list_windows` lists X11 programs' windows, and where the desktop's screen
// sharing offers single windows one more entry: a window of a Wayland
// program, which the desktop's dialog chooses when capture starts.
//
// Each lists or pictures the machine as it is at the call and keeps nothing
// between calls. The bodies run on the blocking pool; the preview commands
// read their arguments on the delivering thread first, so a bad argument is
// answered before any work. Displays and display previews come from the
// engine's capture backend (the X11 backend of $DISPLAY when the engine has
// none); windows from the window manager's lists and /proc; sound from the
// sound server.
//
// The pure steps (the program merge, the window id, the window picture's
// size and its wait) are free functions for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/audio/device_capture.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display_preview.hpp"
#include "core/capture/preview_image.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/x11/x11_windows.hpp"
#include "core/engine/engine.hpp"

namespace zavo::commands {

// The entries of `list_windows` and `list_running_apps`.
using page::RunningApp;
using page::WindowEntry;

// Whether a process whose program file is `file` is the chosen program
// `chosen`: equal without regard to ASCII case once a final ".exe" is taken
// from either.
bool matches_app(std::string_view file, std::string_view chosen);

// The programs with a window, merged with the chosen ones:
//   - `window_pids` in window order; a pid of 0, one of this program
//     (`own_pid`) or of its descendants (up the parent chain, at most 64
//     processes), one missing from `table` or of an excluded program is
//     skipped; one entry per program file (ASCII case ignored), named by
//     `name_of(pid, exe)`, running;
//   - then each chosen text, trimmed (empty ones skipped), unless an entry
//     already has that whole file name (ASCII case ignored); named by the
//     file part of `app_name`; running when a process of the table matches;
//   - sorted by name after full Unicode lower-casing, bytewise, stable.
std::vector<RunningApp> merge_running_apps(const std::vector<std::uint32_t>& window_pids,
                                           const x11::ProcessTable& table, std::uint32_t own_pid,
                                           const std::vector<std::string>& chosen,
                                           const std::function<std::string(std::uint32_t, std::string_view)>& name_of);

// The windows of `list_windows` on the X display `display_name`; none
// there, or no server: an empty list.
std::vector<WindowEntry> list_window_entries(const std::string& display_name);

// The entry `list_windows` adds where the desktop's sharing offers single
// windows: id "wayland", the title "A window of a Wayland program (choose it
// in the desktop's dialog)", named "Wayland program", no program file.
WindowEntry wayland_window_entry();

// The programs of `list_running_apps` on `display_name`.
std::vector<RunningApp> list_running_app_entries(const std::string& display_name,
                                                 const std::vector<std::string>& chosen);

// The reply of `list_audio_devices` from the device layer; Invalid "Could
// not list audio devices: {}" when it cannot list.
Result<nlohmann::ordered_json> audio_devices_reply(audio::DeviceLayer& layer);

// The reply of `list_displays`: the displays as the backend lists them.
Result<nlohmann::ordered_json> displays_reply(const CaptureBackend& backend);

// The window id of `window_preview`: white space trimmed, an optional sign
// and decimal digits in the range of a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> parse_window_id(std::string_view text);

// The window picture's size for a window of w × h: each side made even (at
// least 2), the width max(max_width, 16) but at most the window's and 1920,
// the height in proportion (at least 2).
PreviewSize window_preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// The wait for a window's picture: `read` is asked at once and then every
// 15 ms (`sleep`), until it gives a picture or fails for good; after a
// second on `now` (a clock going back counts as no time) the answer is
// Unsupported "the window sent no picture (it may be minimised)".
// `read` answers a picture, none (nothing yet), or a failure.
using WindowRead = std::function<Result<std::optional<PreviewFrame>>()>;
Result<PreviewFrame> wait_for_window_picture(const WindowRead& read,
                                             const std::function<std::chrono::steady_clock::time_point()>& now,
                                             const std::function<void(std::chrono::milliseconds)>& sleep);

// The window's picture fitted into the preview size (nearest pixel, the
// aspect kept, centred on black).
PreviewFrame fit_window_picture(const PreviewFrame& picture, const PreviewSize& size);

// `window_preview` on `display_name`: the id read, the window's picture
// waited for (on `now` and `sleep`; the real clock when empty), fitted and
// encoded. A window that cannot be read fails with Unsupported and the X
// error's text; one that is there but shows nothing waits. The entry of a
// Wayland program's window answers Device "The preview appears once capture
// runs".
Result<PreviewImage> window_preview_image(
    const std::string& display_name, std::string_view id, std::uint32_t max_width,
    std::function<std::chrono::steady_clock::time_point()> now = {},
    std::function<void(std::chrono::milliseconds)> sleep = {});

// The backend the lists and previews use: the engine's.
std::shared_ptr<CaptureBackend> preview_backend(const Engine& engine);

void register_source_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app);

}  // namespace zavo::commands
