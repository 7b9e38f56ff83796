/*
 * Copies the X server's cursor picture into a Pointer, and blends a Pointer into a
 * 4-byte-per-pixel picture at the place the picture's fit gives it.
 */
#include "core/capture/x11/pointer_image.hpp"

#include <algorithm>

#include "core/capture/frame_fit.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace zavo::x11 {

std::optional<Pointer> read_pointer(::Display* dpy, unsigned long window) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(dpy);
  if (cursor == nullptr) return std::nullopt;
  int wx = 0;
  int wy = 0;
  ::Window child = None;
  std::optional<Pointer> out;
  if (XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child) != 0) {
    Pointer p;
    // XFixes reports the hotspot's place on the root window: with the hotspot at 500, xhot 4 and
    // the window at 100, the corner is at 396.
    p.x = cursor->x - cursor->xhot - wx;
    p.y = cursor->y - cursor->yhot - wy;
    p.serial = cursor->cursor_serial;
    p.width = cursor->width;
    p.height = cursor->height;
    p.argb.resize(std::size_t{p.width} * p.height);
    // XFixes keeps each pixel in an unsigned long, 8 bytes on 64-bit Linux, so a plain memcpy
    // would not do.
    for (std::size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    out = std::move(p);
  }
  XFree(cursor);
  return out;
}

void draw_pointer(const Pointer& p, std::uint32_t w, std::uint32_t h, std::span<std::byte> target, std::uint32_t tw,
                  std::uint32_t th) {
  const FitGeometry g = fit_geometry(w, h, tw, th);
  if (g.width == 0) return;
  // Only the place is scaled, not the pointer's size: x 960 of 1920, fitted to 1280 wide at g.x 0,
  // lands at 640.
  const std::int64_t ox = g.x + std::int64_t{p.x} * g.width / w;
  const std::int64_t oy = g.y + std::int64_t{p.y} * g.height / h;
  for (std::uint32_t cy = 0; cy < p.height; ++cy) {
    const std::int64_t ty = oy + cy;
    if (ty < g.y || ty >= g.y + g.height) continue;
    for (std::uint32_t cx = 0; cx < p.width; ++cx) {
      const std::int64_t tx = ox + cx;
      if (tx < g.x || tx >= g.x + g.width) continue;
      const std::uint32_t argb = p.argb[std::size_t{cy} * p.width + cx];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      auto* px = reinterpret_cast<std::uint8_t*>(target.data() + (static_cast<std::size_t>(ty) * tw + tx) * 4);
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t src = (argb >> (8 * c)) & 0xFF;  // B, G, R: premultiplied
        // Source 100 with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199.
        px[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + px[c] * (255 - alpha) / 255));
      }
    }
  }
}

}  // namespace zavo::x11
