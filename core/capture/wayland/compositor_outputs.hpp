// The monitors as the Wayland compositor names them, and XWayland's displays
// named after them. XWayland's RandR monitors carry names of its own
// ("XWAYLAND0", …); the compositor knows what the user's desktop calls each
// monitor.
//
// `compositor_outputs` asks the compositor over a connection of its own,
// opened and closed for each call (the program's window is an X11 one, so
// nothing else of it speaks Wayland). Per wl_output, in the order the
// compositor announces them:
//   name         its connector ("DP-1") from wl_output version 4, else from
//                xdg-output (version 2 or later); empty when neither gives one
//   description  the words for it that the desktop shows ("Dell 27\""), from
//                the same sources; empty likewise
//   place        its rectangle on the desktop: xdg-output's logical position
//                and size, which XWayland lays its monitors out by, else
//                wl_output's position and its current mode's size (turned by
//                the output's transform)
// It fails with Device (the reason) when the compositor cannot be reached or
// does not answer within the limit; nothing is kept.
//
// `named_by_compositor` gives each display the description of the output
// whose rectangle is its own (as a portal stream is matched to a display,
// display_match.hpp), else that output's name; a display no output matches,
// or whose output gives neither (or text that is not UTF-8), keeps its name.
// Two displays whose outputs give the same words (two monitors of one model)
// each have their connector added: "Dell 27\" (DP-1)".
// Ids are never touched. Pure.
//
// Any thread; calls may run at the same time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/display.hpp"
#include "core/capture/wayland/display_match.hpp"

namespace zavo::wayland {

struct CompositorOutput {
  std::string name;
  std::string description;
  StreamPlace place;
  bool operator==(const CompositorOutput&) const = default;
};

// The compositor's socket for a WAYLAND_DISPLAY value (none or empty:
// "wayland-0") and XDG_RUNTIME_DIR: the value itself when it is an absolute
// path, else the file of that name in the runtime folder; empty when the
// folder is needed but not given.
std::string compositor_socket(const char* wayland_display, const char* runtime_dir);

// The outputs of the compositor listening on `socket`.
Result<std::vector<CompositorOutput>> compositor_outputs(const std::string& socket,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(2));

std::vector<Display> named_by_compositor(std::vector<Display> displays, const std::vector<CompositorOutput>& outputs);

// XWayland's `displays` named by the compositor of this process's
// environment (WAYLAND_DISPLAY, XDG_RUNTIME_DIR); unchanged when it cannot be
// asked.
std::vector<Display> named_by_this_compositor(std::vector<Display> displays);

}  // namespace zavo::wayland
