// ScreenProbe: the newest picture of one screen-cast stream, received with
// libpipewire, so that a test can wait until something is on screen. For
// tests only.
//
// `connect` reaches the stream's node on the stack's PipeWire (a node that
// mutter's own ScreenCast made, as RemoteDesktop's); `connect_fd` goes
// through the descriptor the portal's OpenPipeWireRemote gave (the probe then
// owns it). The probe offers BGRx, RGBx, BGRA and RGBA in shared memory and
// keeps a copy of the newest picture as 0xRRGGBB values. The screen cast
// sends a picture only when the screen changes.
//
// A probe opened with `ProbeOptions` also asks for the buffers' metadata a
// window's stream carries (the window's rectangle in SPA_META_VideoCrop, the
// pointer in SPA_META_Cursor, which mutter sends only to a consumer whose
// size range for it reaches 384 × 384) and keeps a record of every buffer,
// the empty ones too (`frames`), and of every format it was given
// (`formats`): what a test needs to see what the stream carries.
//
// Threads: PipeWire's own loop thread fills the picture; every method may be
// called from any thread. The stream and its thread end when the object
// goes. Failures are errors that say which step failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::test {

class WaylandStack;

// A picture of the screen: 0xRRGGBB per pixel, rows top down.
struct ScreenPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint64_t sequence = 0;  // 1 for the stream's first picture, then one more each

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // Whether the colour at (x, y) is `rgb`, each channel within `tolerance`.
  bool near(int x, int y, std::uint32_t rgb, int tolerance = 8) const;
  // The smallest rectangle holding every pixel of colour `rgb` (within
  // `tolerance`); none when there is none.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
  };
  std::optional<Box> box_of(std::uint32_t rgb, int tolerance = 8) const;
  // The region of the buffer's SPA_META_VideoCrop (a probe that asked for
  // it, of a buffer that had a valid one); none otherwise.
  std::optional<Box> crop;
  // The picture as a binary PPM, to look at a failure.
  std::string ppm() const;
};

// Whether two colours are alike, each channel within `tolerance`.
bool colours_near(std::uint32_t a, std::uint32_t b, int tolerance = 8);

// What a probe asks of the stream beyond its pictures.
struct ProbeOptions {
  bool crop_meta = false;    // SPA_META_VideoCrop
  bool cursor_meta = false;  // SPA_META_Cursor
};

// The pointer as one buffer's SPA_META_Cursor told it.
struct StreamCursor {
  std::uint32_t id = 0;  // 0: no new pointer data
  int x = 0, y = 0;      // its position in the stream's picture
  int hotspot_x = 0, hotspot_y = 0;
  int bitmap_width = 0, bitmap_height = 0;  // 0 × 0: no new picture of it
};

// One buffer the stream delivered, as it came.
struct StreamFrame {
  std::uint64_t index = 0;  // 1 for the stream's first buffer, then one more each
  std::chrono::steady_clock::time_point at;
  std::uint32_t chunk_size = 0;   // 0: a buffer with no picture
  bool corrupted = false;         // SPA_CHUNK_FLAG_CORRUPTED
  std::uint64_t picture = 0;      // the `ScreenPicture::sequence` it gave; 0 if none
  bool has_crop_meta = false;     // the buffer carried a SPA_META_VideoCrop
  std::optional<ScreenPicture::Box> crop;  // its region, when valid
  bool has_cursor_meta = false;   // the buffer carried a SPA_META_Cursor
  StreamCursor cursor;
};

// One format the stream was given (a new one is a renegotiation).
struct StreamFormat {
  std::uint32_t format = 0;  // spa_video_format
  std::string format_name;   // "BGRx", …
  int width = 0, height = 0;
  std::uint64_t modifier = 0;
  int framerate_num = 0, framerate_denom = 0;
  int max_framerate_num = 0, max_framerate_denom = 0;
};

class ScreenProbe {
 public:
  static Result<std::unique_ptr<ScreenProbe>> connect(const WaylandStack& stack, std::uint32_t node);
  static Result<std::unique_ptr<ScreenProbe>> connect_fd(int fd, std::uint32_t node);
  static Result<std::unique_ptr<ScreenProbe>> connect_fd(int fd, std::uint32_t node, const ProbeOptions& options);
  ~ScreenProbe();
  ScreenProbe(const ScreenProbe&) = delete;
  ScreenProbe& operator=(const ScreenProbe&) = delete;

  // The newest picture; none before the first.
  std::optional<ScreenPicture> latest() const;
  // Waits until a picture satisfies `condition` (the newest one is tried
  // first), up to `limit`; that picture. TimedOut (Io) when none did;
  // Device (with its error) when the stream failed.
  Result<ScreenPicture> wait_for(const std::function<bool(const ScreenPicture&)>& condition,
                                 std::chrono::milliseconds limit) const;
  // Waits until the colour `rgb` covers a box at least `min_width` ×
  // `min_height` (the box of every pixel of that colour); that box.
  Result<ScreenPicture::Box> wait_for_box(std::uint32_t rgb, int min_width, int min_height,
                                          std::chrono::milliseconds limit) const;
  // The states the stream has been in, in order ("connecting", "paused",
  // "streaming", "unconnected", "error").
  std::vector<std::string> states() const;
  // Every buffer so far, in order (kept by a probe opened with options).
  std::vector<StreamFrame> frames() const;
  // Waits until a buffer after the `after`th satisfies `condition`; that
  // buffer. TimedOut (Io) when none did.
  Result<StreamFrame> wait_for_frame(const std::function<bool(const StreamFrame&)>& condition, std::uint64_t after,
                                     std::chrono::milliseconds limit) const;
  // The formats the stream was given, in order.
  std::vector<StreamFormat> formats() const;
  // The stream's error so far ("" while it has none).
  std::string error() const;

  struct Impl;

 private:
  explicit ScreenProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::test
