// Things of known colours on the headless desktop's screen. For tests only.
//
// `WaylandClientWindow` is foot, a Wayland terminal, with its background (and
// its text cursor, so no block shows) in one colour and no program text:
// full screen on the first monitor, or a window of a given size that mutter
// places (centred on an empty desktop). `X11Window` is an override-redirect
// window of one colour at a given place of XWayland's screen (mutter shows
// X11 windows in the screen cast as it shows Wayland ones). To see where a
// colour is, or to wait until it shows, use a `ScreenProbe` of the monitor
// (`wait_for_box`).
//
// For an X11 window a window manager has to focus (the hotkey case), run the
// window program of the window tests (TestWindowProgram, test_window.hpp)
// after `WaylandStack::export_to_this_process`: it opens its windows on
// XWayland, where mutter is the window manager.
//
// One thread uses an object; the window goes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/process.hpp"

struct _XDisplay;

namespace zavo::test {

class WaylandStack;

class WaylandClientWindow {
 public:
  // `width` × `height` in pixels, or full screen when both are 0.
  static Result<std::unique_ptr<WaylandClientWindow>> show(const WaylandStack& stack, std::uint32_t rgb, int width = 0,
                                                           int height = 0);
  ChildProcess& process() { return foot_; }

 private:
  explicit WaylandClientWindow(ChildProcess foot) : foot_(std::move(foot)) {}
  ChildProcess foot_;
};

class X11Window {
 public:
  // Opens the window on the stack's XWayland display (with its cookie) and
  // waits until the server has mapped it.
  static Result<std::unique_ptr<X11Window>> show(const WaylandStack& stack, int x, int y, unsigned width,
                                                 unsigned height, std::uint32_t rgb);
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

 private:
  X11Window() = default;
  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace zavo::test
