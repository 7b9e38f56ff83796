// The displays of an X server: its RandR monitors, listed afresh on every
// call over a connection of the call's own (any thread; nothing is kept),
// or over one the caller keeps.
//
// Per monitor, in the order the server reports them:
//   id       "x11:" + the name of the monitor's first output ("x11:DP-1");
//            a monitor without an output (as `xrandr --setmonitor … none`
//            makes) or whose output cannot be read: "x11:" + its own name
//   name     the monitor name in the output's EDID; else the output's name;
//            else the monitor's name
//   geometry the monitor's rectangle on the screen, in pixels
//   primary  the monitor is the primary one; when RandR marks none, the
//            first monitor
// Failures: Invalid "Could not enumerate displays: {}" when the server cannot
// be reached or offers no RandR 1.5 monitor list; Invalid "Could not read
// display info: {}" when a monitor's name cannot be read (the whole list
// fails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"

struct _XDisplay;

namespace zavo::x11 {

Result<std::vector<Display>> list_x11_displays(const std::string& display_name);

// The same over a connection the caller keeps (the display preview's list,
// x11_preview.hpp).
Result<std::vector<Display>> list_x11_displays_on(_XDisplay* connection);

// A watch of the server's display layout on a connection of its own that
// hears RandR's screen, CRTC and output notices and the root window's
// ConfigureNotify (all the server sends when a monitor is added or deleted).
// A burst of notices (one xrandr call sends several) is taken as one change
// once it has been quiet for a moment. None when the server cannot be
// reached.
std::unique_ptr<DisplayWatch> watch_x11_displays(const std::string& display_name);

// The monitor name descriptor (tag 0xFC) of an EDID base block: its text up
// to the line feed, trailing spaces removed, printable ASCII only. None when
// the block is short, its header is wrong, or it has no non-empty name.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

}  // namespace zavo::x11
