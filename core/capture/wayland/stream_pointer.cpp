/*
 * Decodes the cursor metadata of stream buffers into a kept pointer state and blends that pointer
 * into 4-byte pixels on request. `read` runs first, per buffer: it updates visibility, position
 * and, when a usable bitmap comes, the RGBA copy and its hotspot. `draw` relies on `shows_in` to
 * rule out a hidden, bitmapless or wholly outside pointer before it touches pixels. Both place the
 * bitmap's top left corner at position minus hotspot.
 */
#include "core/capture/wayland/stream_pointer.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <array>
#include <optional>

namespace zavo::wayland {
namespace {

// Where red, green, blue and alpha lie in a bitmap pixel of a SPA format;
// none for a format no desktop sends a pointer in.
std::optional<std::array<int, 4>> bitmap_channels(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return std::array<int, 4>{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRA:
      return std::array<int, 4>{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_ARGB:
      return std::array<int, 4>{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_ABGR:
      return std::array<int, 4>{3, 2, 1, 0};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Room for both headers and a square bitmap of 4-byte pixels: a side of 32 adds 4096 bytes to the
// headers.
std::int32_t cursor_meta_size(std::int32_t side) {
  return static_cast<std::int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

bool StreamPointer::read(const spa_buffer& buffer) {
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
  if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return false;
  const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
  if (cursor->id == 0) {
    // Position, bitmap and hotspot outlive the hiding, so a pointer that returns without a bitmap
    // can be drawn at once.
    const bool was = shown_;
    shown_ = false;
    return was;
  }
  // Compared before the fields are overwritten; a pointer that reappears at its old place counts
  // as changed too.
  bool changed = !shown_ || cursor->position.x != x_ || cursor->position.y != y_;
  shown_ = true;
  x_ = cursor->position.x;
  y_ = cursor->position.y;
  // A new bitmap, and with it the hotspot (which means nothing without one).
  if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
      std::size_t{cursor->bitmap_offset} + sizeof(spa_meta_bitmap) <= meta->size) {
    const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
    const std::optional<std::array<int, 4>> channels = bitmap_channels(bitmap->format);
    const std::size_t w = bitmap->size.width;
    const std::size_t h = bitmap->size.height;
    // A stride of zero or less is taken as packed rows.
    const std::size_t stride = bitmap->stride > 0 ? static_cast<std::size_t>(bitmap->stride) : w * 4;
    if (bitmap->format != 0 && (bitmap->offset == 0 || w == 0 || h == 0)) {
      // The desktop's empty pointer: nothing to draw.
      changed = changed || bitmap_ != nullptr;
      bitmap_.reset();
      hot_x_ = hot_y_ = 0;
    } else if (channels && bitmap->offset >= sizeof(spa_meta_bitmap) && stride >= w * 4 &&
               std::size_t{cursor->bitmap_offset} + bitmap->offset + stride * (h - 1) + w * 4 <= meta->size) {
      // The bounds check above counts only the pixels of the last row, not its padding: 2 × 2 with
      // stride 16 needs 16 + 8 = 24 bytes. A bitmap that fails it, or has an unlisted format,
      // leaves the earlier bitmap and hotspot in place.
      auto read = std::make_shared<PointerBitmap>();
      read->width = static_cast<std::uint32_t>(w);
      read->height = static_cast<std::uint32_t>(h);
      read->rgba.resize(w * h * 4);
      const auto* from = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
      for (std::size_t row = 0; row < h; ++row)
        for (std::size_t col = 0; col < w; ++col)
          for (int c = 0; c < 4; ++c)
            read->rgba[(row * w + col) * 4 + c] = from[row * stride + col * 4 + (*channels)[c]];
      bitmap_ = std::move(read);
      hot_x_ = cursor->hotspot.x;
      hot_y_ = cursor->hotspot.y;
      // Pixels are not compared, so a repeated identical bitmap also reports a change.
      changed = true;
    }
  }
  return changed;
}

bool StreamPointer::shows_in(std::uint32_t width, std::uint32_t height) const {
  if (!shown_ || !bitmap_) return false;
  // Widened to 64 bits before subtracting, so extreme coordinates cannot overflow. With left -1
  // and width 2 the sum is 1, so one column still shows.
  const std::int64_t left = std::int64_t{x_} - hot_x_;
  const std::int64_t top = std::int64_t{y_} - hot_y_;
  return left < width && top < height && left + bitmap_->width > 0 && top + bitmap_->height > 0;
}

void StreamPointer::draw(std::span<std::byte> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                         StreamPixels layout) const {
  // Also ensures that `bitmap_` is set before it is dereferenced below.
  if (!shows_in(width, height)) return;
  const bool rgb_order = layout == StreamPixels::RGBx || layout == StreamPixels::RGBA;
  // Where red, green and blue lie in a picture pixel.
  const std::array<int, 3> at = rgb_order ? std::array<int, 3>{0, 1, 2} : std::array<int, 3>{2, 1, 0};
  const std::int64_t left = std::int64_t{x_} - hot_x_;
  const std::int64_t top = std::int64_t{y_} - hot_y_;
  const PointerBitmap& b = *bitmap_;
  for (std::uint32_t row = 0; row < b.height; ++row) {
    const std::int64_t y = top + row;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t col = 0; col < b.width; ++col) {
      const std::int64_t x = left + col;
      if (x < 0 || x >= width) continue;
      const std::uint8_t* src = &b.rgba[(std::size_t{row} * b.width + col) * 4];
      const std::uint32_t alpha = src[3];
      if (alpha == 0) continue;
      const std::size_t offset = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      // Pixels that would end past the span are skipped, whatever the stated size and stride.
      if (offset + 4 > pixels.size()) continue;
      auto* px = reinterpret_cast<std::uint8_t*>(pixels.data() + offset);
      // Colour is already multiplied by alpha, so only the picture is scaled: 100 at alpha 128
      // over 200 gives 100 + 99 = 199. The cap matters when colour exceeds alpha; the picture's
      // fourth byte stays untouched.
      for (int c = 0; c < 3; ++c)
        px[at[c]] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src[c] + px[at[c]] * (255 - alpha) / 255));
    }
  }
}

}  // namespace zavo::wayland
