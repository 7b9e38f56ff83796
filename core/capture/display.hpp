// Displays and the layout of several displays on one canvas.
//
// `Display` is how everything captured from the screen is addressed: the
// capture backend lists them, the engine picks one by id, a screen area is
// clipped to one, and a capture of several displays lays them out on one
// `Canvas`. The helpers here are pure functions of their arguments: no state,
// callable from any thread at the same time. The only failure is
// `choose_display` on an empty list (Invalid "No display was found to
// capture.").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace zavo {

// One monitor of the desktop. Geometry in physical pixels of the current
// mode, position on the virtual desktop.
struct Display {
  std::string id;    // stable key under which settings, previews and layouts name it
  std::string name;  // shown to the user
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;

  bool operator==(const Display&) const = default;
};

// A display as a running capture took it: its id and the name shown.
struct CapturedDisplay {
  std::string id;
  std::string name;

  bool operator==(const CapturedDisplay&) const = default;
};

// A rectangle in desktop coordinates; right and bottom are exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool operator==(const ScreenRect&) const = default;
};

// A screen area clipped to one display: absolute desktop coordinates, even
// sizes of at least 64.
struct AreaTarget {
  std::string label;  // the caller's name for the target, copied unchanged
  Display display;    // a copy of the display the area was clipped to
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const AreaTarget&) const = default;
};

// One display's scaled picture on a combined canvas.
struct Tile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Tile&) const = default;
};

// Several displays captured into one picture: one tile per display in the
// order given; the canvas is even, 2 … 4096 wide and 2 … 2160 high.
struct Canvas {
  std::vector<Tile> tiles;
  std::uint32_t width = 2;
  std::uint32_t height = 2;

  bool operator==(const Canvas&) const = default;
};

// The display whose id equals `id` byte for byte; else the primary display;
// else the first. An id that matches nothing is not an error.
Result<Display> choose_display(std::vector<Display> displays, const std::optional<std::string>& id);

// `area` clipped to the display it overlaps most (equal overlaps go to the
// later display), its sizes rounded down to even. None when it overlaps no
// display or the largest overlap is narrower or lower than 64 pixels.
std::optional<AreaTarget> area_on_display(const std::string& label, const ScreenRect& area,
                                          const std::vector<Display>& displays);

// The displays' bounding box scaled by min(1, 2160 / height, 4096 / width,
// max_height / height) onto an even canvas; the picture is never enlarged.
Canvas tile_displays(const std::vector<Display>& displays, std::optional<std::uint32_t> max_height);

}  // namespace zavo
