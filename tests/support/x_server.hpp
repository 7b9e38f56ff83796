// DummyXServer: an Xorg server with the dummy video driver, for tests that
// need several RandR monitors (Xvfb's RandR ignores added monitors). For
// tests only.
//
// The server picks a free display number itself (-displayfd), runs from a
// configuration and log of its own in a temporary folder, shares the current
// console instead of switching it, and is stopped (SIGTERM, then SIGKILL)
// and reaped when the object goes. Xorg needs root; `unavailable_reason`
// says when it cannot run here. One thread uses an object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

struct _XDisplay;

namespace zavo::test {

class DummyXServer {
 public:
  // None when a dummy server can be started here, else why not.
  static std::optional<std::string> unavailable_reason();

  // Starts the server and waits until it accepts clients. Its only monitor
  // is then "DUMMY0" (output DUMMY0, primary).
  static Result<std::unique_ptr<DummyXServer>> start();

  ~DummyXServer();
  DummyXServer(const DummyXServer&) = delete;
  DummyXServer& operator=(const DummyXServer&) = delete;

  // ":N".
  const std::string& display_name() const { return display_name_; }

  // Runs xrandr with `args` against this server; its standard output.
  Result<std::string> xrandr(const std::vector<std::string>& args) const;

  // The two-monitor desktop: DUMMY0 set to 1920 × 1080 at (0, 0) and
  // primary, the screen widened to 3200 × 1080, and a monitor "SECOND" of
  // 1280 × 1024 at (1920, 0) that has no output.
  Result<void> arrange_two_monitors() const;

  // Two real outputs: DUMMY0 set to 1920 × 1080 at (0, 0) and primary, and
  // DUMMY1 given a 1280 × 1024 mode and set to it at (1920, 0), so that
  // either may be moved or switched off.
  Result<void> arrange_two_outputs() const;

 private:
  DummyXServer(std::unique_ptr<TempDir> dir, ChildProcess server, std::string display_name);

  std::unique_ptr<TempDir> dir_;
  std::optional<ChildProcess> server_;
  std::string display_name_;
};

// XvfbServer: an Xvfb server of the test's own (one screen, depth 24), for
// tests that stop and continue their X server (SIGSTOP, SIGCONT) or that must
// not draw over the display other tests share. Picks a free display number
// itself (-displayfd), does not reset when its last client leaves, and is
// continued, stopped and reaped when the object goes. One thread uses it.
class XvfbServer {
 public:
  static Result<std::unique_ptr<XvfbServer>> start(unsigned width, unsigned height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display_name() const { return display_name_; }
  // Stops the server as a hung X server stops (SIGSTOP), and lets it go on.
  void pause();
  void resume();

 private:
  XvfbServer(ChildProcess server, std::string display_name)
      : server_(std::move(server)), display_name_(std::move(display_name)) {}
  std::optional<ChildProcess> server_;
  std::string display_name_;
};

// A window of one colour over a rectangle of the screen of `display_name`,
// drawn as an override-redirect window (no window manager needed) on a
// connection of its own, kept while the object lives. One thread uses it.
class ColouredWindow {
 public:
  ColouredWindow(const std::string& display_name, int x, int y, unsigned w, unsigned h, unsigned long rgb);
  ~ColouredWindow();
  ColouredWindow(const ColouredWindow&) = delete;
  ColouredWindow& operator=(const ColouredWindow&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Moves the pointer (which x11grab draws) to a point no check looks at.
  void park_pointer(int x, int y);

 private:
  _XDisplay* dpy_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace zavo::test
