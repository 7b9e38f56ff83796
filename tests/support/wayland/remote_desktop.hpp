// RemoteDesktop: input into the headless desktop as a user would give it,
// through mutter's org.gnome.Mutter.RemoteDesktop. For tests only.
//
// `open` creates a RemoteDesktop session, a ScreenCast session linked to it
// (remote-desktop-session-id) that records one monitor with the pointer left
// out of the picture, and starts it; the stream's PipeWire node (on the
// stack's own PipeWire, so `ScreenProbe::connect` can watch the monitor) is
// known once mutter has announced it. Pointer positions are in that monitor's
// pixels. Keys are evdev key codes (KEY_F9 = 67, KEY_LEFTCTRL = 29, …) and go
// to the client that has the keyboard (an X11 window that mutter has
// activated gets them through XWayland). A key sent before the keyboard's
// focus has reached the client is lost (mutter activates an X11 window
// before XWayland has the keyboard), and so, it seems, is the first key of
// a new session; a test that needs its key to land first calls
// `wait_for_keys_to_reach`, which sends Shift until the client has seen a
// key press.
//
// The portal's dialog ("Screen Share", 520 × 300 at scale 1, centred on the
// first monitor, below GNOME's top bar on the gnome-shell form, so 16 px
// lower than with mutter alone; one row a monitor, in the monitors' order,
// or one row a window, each with its icon and title): the presses follow
// what the screen shows, through a probe of the recorded monitor. `wait_for_dialog` waits until the dialog's header bar
// and "Share" button are on the monitor. `press_share` waits for it, presses
// the monitor rows asked for (0 is the first) until "Share" turns from its
// pale insensitive blue to GNOME's suggested-action blue, of several rows
// then each one not yet ticked until it shows its tick, then presses
// "Share" until the dialog has gone. `press_cancel` presses "Cancel" until it
// has gone. A press that lands before the dialog can take it is made again,
// so none of these depends on timing; each gives up after `limit`.
//
// One thread uses an object; its sessions end when it goes (the bus
// connection that made them closes). Failures name the call that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "tests/support/wayland/wayland_bus.hpp"

namespace zavo::test {

class ScreenProbe;
class WaylandStack;

// Where the portal's dialog is centred on the recorded monitor, in its pixels.
struct DialogCentre {
  int x = 0;
  int y = 0;
};

class RemoteDesktop {
 public:
  static constexpr std::uint32_t kLeftButton = 0x110;  // BTN_LEFT

  // `monitor` indexes the stack's monitors.
  static Result<std::unique_ptr<RemoteDesktop>> open(const WaylandStack& stack, int monitor = 0);
  ~RemoteDesktop();
  RemoteDesktop(const RemoteDesktop&) = delete;
  RemoteDesktop& operator=(const RemoteDesktop&) = delete;

  // The PipeWire node of the recorded monitor.
  std::uint32_t node() const { return node_; }
  int width() const { return width_; }
  int height() const { return height_; }

  Result<void> move_pointer(double x, double y);
  Result<void> button(std::uint32_t button, bool pressed);
  // Moves to (x, y) and presses and lets go of the left button.
  Result<void> click(double x, double y);
  Result<void> key(std::uint32_t evdev_code, bool pressed);
  // Presses `codes` in order and lets them go in the reverse order (a chord
  // such as {KEY_LEFTCTRL, KEY_F9}).
  Result<void> press_keys(const std::vector<std::uint32_t>& codes);

  static constexpr std::uint32_t kLeftShift = 42;
  // Presses and lets go of Shift, again every half second, until
  // `presses_seen` (the key presses the client has counted, as the window
  // program's "presses") is above 0; that count.
  Result<int> wait_for_keys_to_reach(const std::function<Result<int>()>& presses_seen,
                                     std::chrono::milliseconds limit);

  // A probe of this session's monitor (made on first use).
  Result<ScreenProbe*> probe();
  // Waits until the portal's dialog shows on this monitor.
  Result<void> wait_for_dialog(std::chrono::milliseconds limit);
  // Waits for the dialog, presses the rows `rows` (monitors, or windows in
  // a dialog of windows), then "Share".
  Result<void> press_share(std::chrono::milliseconds limit, const std::vector<int>& rows = {0});
  // Waits for the dialog and presses "Cancel".
  Result<void> press_cancel(std::chrono::milliseconds limit);
  // Waits until the dialog has gone from the monitor.
  Result<void> wait_for_no_dialog(std::chrono::milliseconds limit);

 private:
  RemoteDesktop(const WaylandStack& stack, WaylandBus bus);
  Result<void> call(const char* method, GVariant* args);

  const WaylandStack& stack_;
  WaylandBus bus_;
  std::string session_;         // the RemoteDesktop session's path
  std::string cast_session_;    // the linked ScreenCast session's path
  std::string stream_;          // the recorded monitor's stream path
  std::uint32_t node_ = 0;
  int width_ = 0;
  int height_ = 0;
  DialogCentre dialog_;
  std::unique_ptr<ScreenProbe> probe_;
};

}  // namespace zavo::test
