// Things of known colours on the headless desktop's screen. For tests only.
//
// `WaylandClientWindow` is foot, a Wayland terminal, with its background (and
// its text cursor, so no block shows) in one colour and no program text:
// full screen on the first monitor, or a window of a given size that mutter
// places (centred on an empty desktop). `ColourWindow` is the tests' own
// Wayland client (tests/support/wayland/colour_window): one window of one
// colour with no decorations, of a given app id, title and size, placed by
// the compositor, which a test resizes, repaints, retitles, maximizes and
// closes, each answered once the compositor has the new picture; over it
// the pointer is a magenta square of its own (`kPointerColour`). Its
// default app id "zavo-test-client" has a desktop entry in the gnome-shell
// form, where its windows are "zavo-test-client.desktop". `X11Window` is an override-redirect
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
#include <string>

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

class ColourWindow {
 public:
  static constexpr const char* kAppId = "zavo-test-client";
  // Over the window the pointer is a square of this colour and side, its
  // hotspot at its top left.
  static constexpr std::uint32_t kPointerColour = 0xff00ff;
  static constexpr int kPointerSide = 16;
  struct Options {
    std::uint32_t rgb = 0;
    int width = 640;
    int height = 480;
    std::string title = "Zavo test client";
    std::string app_id = kAppId;
  };

  // Starts the client on the stack's Wayland display and waits until its
  // first picture is committed.
  static Result<std::unique_ptr<ColourWindow>> show(const WaylandStack& stack, const Options& options);

  // The size it has drawn itself at last.
  int width() const { return width_; }
  int height() const { return height_; }
  // Draws itself anew at this size.
  Result<void> resize(int width, int height);
  // Draws itself anew in this colour (damage, so a new frame of its stream).
  Result<void> paint(std::uint32_t rgb);
  Result<void> set_title(const std::string& title);
  // Asks the compositor; answers once drawn at the size it gave.
  Result<void> maximize();
  Result<void> unmaximize();
  // Destroys the window; the program ends.
  Result<void> close();
  ChildProcess& process() { return child_; }

 private:
  explicit ColourWindow(ChildProcess child);
  // One command line; the answer after "ok" (trimmed).
  Result<std::string> send(const std::string& command);
  Result<std::string> answer(const std::string& what);
  Result<void> take_size(const std::string& answer);

  ChildProcess child_;
  ChildPipe in_;
  ChildPipe out_;
  std::string pending_;
  int width_ = 0;
  int height_ = 0;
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
