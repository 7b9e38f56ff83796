// PortalHotkeys: the global-shortcut facility of a Wayland desktop, its
// shortcuts portal (org.freedesktop.portal.GlobalShortcuts of
// org.freedesktop.portal.Desktop on the session bus). X11 key grabs reach a
// program in XWayland only while an X11 window has focus; the portal's
// shortcuts reach it whatever has focus.
//
// The portal binds whole lists: `bind` closes the session of the list before
// (the portal cannot release one shortcut), creates a new session and binds
// the list in it, one shortcut per slot: its id the slot's `Hotkeys` key
// ("saveClip", so that the desktop keeps a trigger its user chose across
// starts), its description the slot's label, its preferred trigger the
// hotkey's XDG form. Each call's answer is the Response signal of its request
// object, subscribed to before the call. The answer to the bind, and each
// ShortcutsChanged, go to the bind handler; each Activated and Deactivated
// of a bound shortcut goes to the press handler as a press or release of the
// slot's hotkey, through a PressFilter with one key per slot: an Activated
// that the desktop repeats while the keys are held is no second press. When
// the desktop closes the session, or the portal leaves the bus and comes
// back, the last list is bound again in a new session (a session closed by
// the desktop is made again a second later, so that a desktop that keeps
// closing it is not asked in a loop).
//
// When the session bus closes (a desktop that restarts its session services)
// a connection to the same address is tried every second until a new bus
// answers, and the list is bound again there once the portal is on it. While
// the bus or the portal is gone every bound hotkey is not in force, with
// that reason (`not_in_force`, the change handler told), until the desktop
// answers a bind again.
//
// Owns a bus connection of its own (never GIO's shared one: its close would
// end the process), a GMainContext and one thread, "zavo-portalkeys", where
// the connection is made and every D-Bus call is made and every answer,
// signal and handler call happens.
// `bind` and `set_bind_handler` may be called from any thread and never wait
// for the desktop. A failure of the portal (an error reply, a refused
// request, a dialog its user cancelled) is logged under
// "zavo_lib::hotkeys" and answered as a bind of nothing. The destructor stops
// and joins the thread and closes the connection (the portal then drops the
// session); it must not run on that thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"
#include "apps/desktop/host/shell/outlets.hpp"

namespace zavo::desktop {

// Whether the session bus has the desktop's shortcuts portal: the portal
// service exports GlobalShortcuts at version 1 or later. Asks the bus (a
// portal that is not running yet may be started by it) and waits at most
// `timeout` for the answer; any thread. Whether the session is a Wayland one
// is the caller's question.
bool has_global_shortcuts_portal(std::chrono::milliseconds timeout = std::chrono::seconds(5));

class PortalHotkeys : public HotkeyFacility {
 public:
  // Connects to the session bus (`bus_address`; empty: the session bus of
  // the environment) and starts the thread. Fails with the reason when the
  // bus cannot be reached.
  static std::expected<std::shared_ptr<PortalHotkeys>, std::string> open(HotkeyHandler on_press, Logger log,
                                                                         const std::string& bus_address = {});
  ~PortalHotkeys() override;
  PortalHotkeys(const PortalHotkeys&) = delete;
  PortalHotkeys& operator=(const PortalHotkeys&) = delete;

  // Single hotkeys cannot be registered here: the bindings use `bind`.
  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;
  std::expected<void, std::string> unregister_hotkey(const Hotkey&) override { return {}; }
  std::expected<void, std::string> unregister_all() override { return {}; }

  bool binds_lists() const override { return true; }
  void bind(std::vector<SlotHotkey> hotkeys) override;
  void set_bind_handler(BindHandler handler) override;
  // The same reason for every hotkey while the session bus or the portal is
  // gone; any thread.
  std::optional<std::string> not_in_force(const Hotkey&) const override;
  void set_change_handler(std::function<void()> handler) override;

  struct Impl;  // the thread's state

 private:
  PortalHotkeys() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::desktop
