// Which portal stream shows which display. The display list is the X
// server's (XWayland's RandR monitors); the screen-cast portal describes each
// stream it hands out by a position and a size in the desktop's layout. A
// stream shows the display whose rectangle equals its own, either exactly or
// under one scale factor that maps every stream onto a display (a desktop
// whose X11 side is scaled reports X11 sizes a multiple of the portal's).
// Also: where an area of a display lies in its stream's pixels.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/capture/display.hpp"
#include "core/capture/wayland/stream_format.hpp"

namespace zavo::wayland {

// A stream as the portal places it: its "position" and "size".
struct StreamPlace {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamPlace&) const = default;
};

// For each display, in the displays' order, the index of the stream that
// shows it; none when no stream does. Mirrored displays (one rectangle) are
// both shown by the stream of that rectangle. When no single factor places
// every stream, the exact matches stand alone.
std::vector<std::optional<std::size_t>> match_streams(const std::vector<StreamPlace>& streams,
                                                      const std::vector<Display>& displays);

// The area's rectangle on `display` in the pixels of a stream picture of
// stream_width × stream_height that shows the whole display: scaled, each
// side rounded down to even (at least 2) and kept inside the picture.
StreamRegion area_in_stream(const AreaTarget& area, const Display& display, std::uint32_t stream_width,
                            std::uint32_t stream_height);

}  // namespace zavo::wayland
