// StreamPointer: the pointer of a screen stream whose desktop sends it beside
// the picture (SPA_META_Cursor) rather than drawing it in. Each buffer the
// stream dequeues, with a picture or without one (a buffer of chunk size 0
// carries only a move of the pointer), may tell where the pointer is, its
// hotspot and, when it changed, its bitmap; the bitmap is kept across the
// buffers that bring none. A cursor id of 0 is the pointer not on this
// stream (hidden, or on another screen), as the desktops that send it mean
// it. `draw` blends the pointer into a picture of the stream, as the
// desktop would have drawn it in.
//
// Pure state of one stream, used on its PipeWire thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/capture/wayland/stream_format.hpp"

struct spa_buffer;

namespace zavo::wayland {

// The size range of the cursor metadata a stream asks for: desktops send it
// only when the range reaches their own fixed size (mutter's is 384 × 384).
std::int32_t cursor_meta_size(std::int32_t side);

// A pointer bitmap: premultiplied R, G, B, A bytes, rows packed.
struct PointerBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class StreamPointer {
 public:
  // Takes what `buffer`'s cursor metadata tells (none: nothing); whether
  // the pointer as drawn changed (shown or hidden, moved, a new bitmap).
  bool read(const spa_buffer& buffer);

  // The pointer covers some pixel of a picture of `width` × `height`.
  bool shows_in(std::uint32_t width, std::uint32_t height) const;

  // Blends the pointer into `pixels` (a picture of `width` × `height` of
  // `layout`, rows `stride` bytes apart); the parts outside are left out.
  void draw(std::span<std::byte> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
            StreamPixels layout) const;

 private:
  bool shown_ = false;
  std::int32_t x_ = 0;  // the hotspot's place in the picture
  std::int32_t y_ = 0;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  std::shared_ptr<const PointerBitmap> bitmap_;  // none: no bitmap yet, or an empty one
};

}  // namespace zavo::wayland
