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
  };
  std::optional<Box> box_of(std::uint32_t rgb, int tolerance = 8) const;
  // The picture as a binary PPM, to look at a failure.
  std::string ppm() const;
};

// Whether two colours are alike, each channel within `tolerance`.
bool colours_near(std::uint32_t a, std::uint32_t b, int tolerance = 8);

class ScreenProbe {
 public:
  static Result<std::unique_ptr<ScreenProbe>> connect(const WaylandStack& stack, std::uint32_t node);
  static Result<std::unique_ptr<ScreenProbe>> connect_fd(int fd, std::uint32_t node);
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
  // The stream's error so far ("" while it has none).
  std::string error() const;

  struct Impl;

 private:
  explicit ScreenProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::test
