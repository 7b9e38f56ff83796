// The pointer's picture as XFixes gives it, and its drawing into a captured
// picture, as FFmpeg's X11 grab draws it ("-draw_mouse 1"). Functions of the
// caller's connection, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct _XDisplay;

namespace zavo::x11 {

struct Pointer {
  int x = 0;  // of the picture's top left corner, in pixels of the window it was read for
  int y = 0;
  unsigned long serial = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;  // premultiplied
  bool operator==(const Pointer& o) const { return x == o.x && y == o.y && serial == o.serial; }
};

// The pointer's picture and place relative to `window`'s origin; none when
// XFixes gives no picture or the window cannot be placed.
std::optional<Pointer> read_pointer(_XDisplay* dpy, unsigned long window);

// Blends the pointer (placed for a picture of w × h) into `target` (tw × th,
// 4-byte B,G,R,X pixels) into which that picture was fitted (frame_fit.hpp);
// the parts outside the picture are left out.
void draw_pointer(const Pointer& p, std::uint32_t w, std::uint32_t h, std::span<std::byte> target, std::uint32_t tw,
                  std::uint32_t th);

}  // namespace zavo::x11
