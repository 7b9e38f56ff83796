// The pointer a desktop sends beside the picture: read from each buffer's
// cursor metadata (a move alone, a new bitmap, the pointer leaving the
// stream), kept across buffers that bring no bitmap, and blended into a
// picture as the desktop would have drawn it; and which pointer mode the
// portal is asked for.
#include "core/capture/wayland/stream_pointer.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/wayland/portal_session.hpp"

namespace zavo::wayland {
namespace {

struct Bitmap {
  std::uint32_t format = SPA_VIDEO_FORMAT_RGBA;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // in `format`, rows packed
  bool empty = false;                // the desktop's empty pointer (no image data)
};

// One buffer as a desktop sends it: no picture data, only the cursor
// metadata (or none at all).
class CursorBuffer {
 public:
  CursorBuffer() = default;  // no cursor metadata
  CursorBuffer(std::uint32_t id, int x, int y, std::optional<Bitmap> bitmap = std::nullopt, int hot_x = 0,
               int hot_y = 0)
      : block_(static_cast<std::size_t>(cursor_meta_size(32)), 0xEE) {
    auto* cursor = reinterpret_cast<spa_meta_cursor*>(block_.data());
    cursor->id = id;
    cursor->flags = 0;
    cursor->position = {x, y};
    cursor->hotspot = {hot_x, hot_y};  // stale when no bitmap comes: left as it is
    cursor->bitmap_offset = 0;
    if (bitmap) {
      cursor->bitmap_offset = sizeof(spa_meta_cursor);
      auto* b = reinterpret_cast<spa_meta_bitmap*>(block_.data() + sizeof(spa_meta_cursor));
      b->format = bitmap->format;
      b->size = {bitmap->width, bitmap->height};
      b->stride = static_cast<std::int32_t>(bitmap->width * 4);
      b->offset = bitmap->empty ? 0 : sizeof(spa_meta_bitmap);
      std::memcpy(block_.data() + sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap), bitmap->pixels.data(),
                  bitmap->pixels.size());
    }
    meta_ = spa_meta{.type = SPA_META_Cursor, .size = static_cast<std::uint32_t>(block_.size()), .data = block_.data()};
    buffer_.n_metas = 1;
    buffer_.metas = &meta_;
  }
  CursorBuffer(const CursorBuffer&) = delete;
  const spa_buffer& get() const { return buffer_; }

 private:
  std::vector<std::uint8_t> block_;
  spa_meta meta_{};
  spa_buffer buffer_{};
};

// A picture of 8 × 6 B,G,R,X pixels, all of one grey.
struct Picture {
  static constexpr std::uint32_t kWidth = 8, kHeight = 6;
  std::vector<std::byte> bytes = std::vector<std::byte>(kWidth * kHeight * 4, std::byte{0x40});
  // R, G, B at (x, y) of a picture in `layout`.
  std::array<int, 3> at(int x, int y, StreamPixels layout = StreamPixels::BGRx) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + (y * kWidth + x) * 4;
    return layout == StreamPixels::RGBx ? std::array<int, 3>{p[0], p[1], p[2]} : std::array<int, 3>{p[2], p[1], p[0]};
  }
  void draw(const StreamPointer& pointer, StreamPixels layout = StreamPixels::BGRx) {
    pointer.draw(bytes, kWidth, kHeight, kWidth * 4, layout);
  }
};

constexpr std::array<int, 3> kGrey{0x40, 0x40, 0x40};
constexpr std::array<int, 3> kRed{255, 0, 0};

// A 2 × 2 opaque red pointer.
Bitmap red_square(std::uint32_t format = SPA_VIDEO_FORMAT_RGBA) {
  Bitmap b{.format = format, .width = 2, .height = 2};
  const std::array<std::uint8_t, 4> rgba{255, 0, 0, 255};
  std::array<std::uint8_t, 4> px{};
  const std::array<int, 4> place = format == SPA_VIDEO_FORMAT_BGRA   ? std::array<int, 4>{2, 1, 0, 3}
                                   : format == SPA_VIDEO_FORMAT_ARGB ? std::array<int, 4>{1, 2, 3, 0}
                                                                     : std::array<int, 4>{0, 1, 2, 3};
  for (int c = 0; c < 4; ++c) px[place[c]] = rgba[c];
  for (int i = 0; i < 4; ++i) b.pixels.insert(b.pixels.end(), px.begin(), px.end());
  return b;
}

TEST(StreamPointer, ABitmapIsDrawnWithItsHotspotAtThePositionInEveryPixelLayout) {
  for (const auto& [format, layout] : std::vector<std::pair<std::uint32_t, StreamPixels>>{
           {SPA_VIDEO_FORMAT_RGBA, StreamPixels::BGRx},
           {SPA_VIDEO_FORMAT_BGRA, StreamPixels::RGBx},
           {SPA_VIDEO_FORMAT_ARGB, StreamPixels::BGRA}}) {
    SCOPED_TRACE(format);
    StreamPointer pointer;
    EXPECT_TRUE(pointer.read(CursorBuffer(1, 4, 3, red_square(format), 1, 1).get()));
    Picture picture;
    picture.draw(pointer, layout);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(picture.at(x, y, layout), (x >= 3 && x <= 4 && y >= 2 && y <= 3) ? kRed : kGrey) << x << "," << y;
  }
}

TEST(StreamPointer, AMoveWithoutABitmapKeepsTheBitmapAndItsHotspot) {
  StreamPointer pointer;
  ASSERT_TRUE(pointer.read(CursorBuffer(1, 4, 3, red_square(), 1, 1).get()));
  // The move's hotspot field is stale (9, 9): the bitmap's hotspot stays.
  EXPECT_TRUE(pointer.read(CursorBuffer(1, 1, 1, std::nullopt, 9, 9).get()));
  Picture picture;
  picture.draw(pointer);
  EXPECT_EQ(picture.at(0, 0), kRed);
  EXPECT_EQ(picture.at(1, 1), kRed);
  EXPECT_EQ(picture.at(3, 2), kGrey);
  // The same place again, and a buffer with no cursor metadata: no change.
  EXPECT_FALSE(pointer.read(CursorBuffer(1, 1, 1).get()));
  EXPECT_FALSE(pointer.read(CursorBuffer().get()));
  EXPECT_TRUE(pointer.shows_in(8, 6));
}

TEST(StreamPointer, ThePointerOffTheStreamOrEmptyIsNotDrawn) {
  StreamPointer pointer;
  ASSERT_TRUE(pointer.read(CursorBuffer(1, 4, 3, red_square()).get()));
  // Id 0: the pointer left this stream.
  EXPECT_TRUE(pointer.read(CursorBuffer(0, 4, 3).get()));
  EXPECT_FALSE(pointer.shows_in(8, 6));
  Picture hidden;
  hidden.draw(pointer);
  EXPECT_EQ(hidden.at(4, 3), kGrey);
  // Back, with the bitmap it had.
  EXPECT_TRUE(pointer.read(CursorBuffer(1, 4, 3).get()));
  EXPECT_TRUE(pointer.shows_in(8, 6));
  // The desktop's empty pointer.
  Bitmap empty = red_square();
  empty.empty = true;
  EXPECT_TRUE(pointer.read(CursorBuffer(1, 4, 3, empty).get()));
  EXPECT_FALSE(pointer.shows_in(8, 6));
  // Wholly outside the picture.
  EXPECT_TRUE(pointer.read(CursorBuffer(1, 40, 3, red_square()).get()));
  EXPECT_FALSE(pointer.shows_in(8, 6));
}

TEST(StreamPointer, APointerAcrossTheEdgeIsDrawnWhereItLiesOnThePicture) {
  StreamPointer pointer;
  ASSERT_TRUE(pointer.read(CursorBuffer(1, -1, 5, red_square()).get()));
  EXPECT_TRUE(pointer.shows_in(8, 6));
  Picture picture;
  picture.draw(pointer);
  EXPECT_EQ(picture.at(0, 5), kRed);
  EXPECT_EQ(picture.at(1, 5), kGrey);
  EXPECT_EQ(picture.at(0, 4), kGrey);
}

TEST(StreamPointer, APremultipliedHalfTransparentPixelIsBlended) {
  Bitmap half{.format = SPA_VIDEO_FORMAT_RGBA, .width = 1, .height = 1, .pixels = {128, 0, 0, 128}};
  StreamPointer pointer;
  ASSERT_TRUE(pointer.read(CursorBuffer(1, 2, 2, half).get()));
  Picture picture;
  picture.draw(pointer);
  // 128 + 64 × 127 / 255, and 64 × 127 / 255.
  EXPECT_EQ(picture.at(2, 2), (std::array<int, 3>{159, 31, 31}));
}

TEST(CursorMode, ThePointerInThePictureWhereOfferedElseBesideIt) {
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cases = {
      {kCursorHidden | kCursorEmbedded | kCursorMetadata, kCursorEmbedded},
      {kCursorEmbedded, kCursorEmbedded},
      {kCursorHidden | kCursorMetadata, kCursorMetadata},
      {kCursorMetadata, kCursorMetadata},
      {kCursorHidden, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [offered, asked] : cases) EXPECT_EQ(cursor_mode_for(offered), asked) << offered;
}

}  // namespace
}  // namespace zavo::wayland
