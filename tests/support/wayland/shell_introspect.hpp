// ShellIntrospect: the windows gnome-shell manages, as its
// org.gnome.Shell.Introspect tells them, so that a test of the gnome-shell
// form knows when a window (the portal's dialog "Screen Share", or a
// client's) is on the desktop. For tests only.
//
// The shell answers GetWindows only to a caller that owns
// org.freedesktop.impl.portal.desktop.gtk (or …desktop.gnome, which GNOME's
// portal backend holds). `open` takes the first name on a connection of its
// own (the stack's portal reads a folder without the GTK backend, so no
// request of the portal reaches it) and lets it go when the object goes; a
// second object meanwhile fails with the name taken. Unsupported on the
// mutter form, which has no shell.
//
//   auto shell = ShellIntrospect::open(*stack);
//   auto dialog = (*shell)->wait_for_dialog(60s);          // the dialog mapped
//   auto window = (*shell)->wait_for_window("Red", 60s);   // a client's window
//
// A window listed is mapped and drawn by the shell, but a press may still
// come before the dialog takes input: RemoteDesktop's presses follow what
// the screen shows. One thread uses an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "tests/support/wayland/wayland_bus.hpp"

namespace zavo::test {

class WaylandStack;

class ShellIntrospect {
 public:
  // The name the shell asks of GetWindows' callers.
  static constexpr const char* kCallerName = "org.freedesktop.impl.portal.desktop.gtk";
  // The title of the portal's screen-cast dialog.
  static constexpr std::string_view kDialogTitle = "Screen Share";

  // One window, as GetWindows tells it.
  struct Window {
    std::uint64_t id = 0;
    std::string title;
    std::string app_id;     // the shell's app ("foot.desktop", "zavo-test-client.desktop", "window:…")
    std::string wm_class;
    std::uint32_t client_type = 0;  // 0 Wayland, 1 X11
    bool hidden = false;
    bool focused = false;
    int width = 0, height = 0;  // its frame
  };

  static Result<std::unique_ptr<ShellIntrospect>> open(const WaylandStack& stack);

  Result<std::vector<Window>> windows();
  // Polls until a window of this title is listed and not hidden; that window.
  Result<Window> wait_for_window(std::string_view title, std::chrono::milliseconds limit);
  // Polls until no window of this title is listed.
  Result<void> wait_for_no_window(std::string_view title, std::chrono::milliseconds limit);
  // The portal's dialog, mapped.
  Result<Window> wait_for_dialog(std::chrono::milliseconds limit) { return wait_for_window(kDialogTitle, limit); }

 private:
  explicit ShellIntrospect(WaylandBus bus) : bus_(std::move(bus)) {}
  WaylandBus bus_;
};

}  // namespace zavo::test
