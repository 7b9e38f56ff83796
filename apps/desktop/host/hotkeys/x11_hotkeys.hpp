// X11Hotkeys: the global-shortcut facility on X11: passive key grabs on the
// root window (XGrabKey through XCB), and XInput2 raw key events.
//
// Owns an X connection of its own (never GDK's) and one thread,
// "zavo-hotkeys", that reads that connection's events and calls the handler
// with each press and release of a grabbed hotkey; the handler runs on that
// thread (the program posts the work to the main thread). Each hotkey is
// grabbed four times: as it is, with Caps Lock, with Num Lock and with both,
// so the lock keys do not disable it; the grab keeps the key from the
// focused program. X delivers no passive grab while another client holds an
// active keyboard grab (full-screen games, emulators and remote desktops take
// one), so raw key events, which the server sends whatever the grabs, are
// selected on the root window as well; PressFilter makes one press of the
// two (and of the server's auto-repeat) and keeps no other key. While such a
// grab is held, its client gets the key too: nothing can keep it from it.
// While the screen saver is on (MIT-SCREEN-SAVER), no hotkey acts.
//
// A hotkey's key is looked for in every group (layout) of the XKB keymap,
// the group in use first, so that a letter hotkey works under a first layout
// that is not Latin ("ru,us"); where no group gives the letter at all ("ru"),
// the key where the page recorded it (the US position) is taken. A grab holds
// in every group: the server takes no group in a grab's modifiers.
//
// When the keyboard mapping changes (XKB's new-keyboard and map
// notifications: another layout; MappingNotify without XKB) or another group
// is put in use, the keymap is read again and every hotkey is grabbed anew on
// the key that now gives its symbol; one that no key gives, or that another
// client has taken there, stays registered but does not act
// (`not_in_force`) until a later mapping gives it back, and the change
// handler hears of each such change. A server without XInput2 or the saver
// extension works with the grabs alone.
//
// register / unregister / unregister_all may be called from any thread (XCB
// is thread-safe) and wait for the server's answer. A grab another client
// holds is refused with a text holding "already registered"; a refusal
// releases the variants that were already grabbed. The destructor stops and
// joins the thread and closes the connection; it must not run on the
// handler's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"
#include "apps/desktop/host/hotkeys/press_filter.hpp"

struct xcb_connection_t;
struct xkb_context;

namespace zavo::desktop {

class X11Hotkeys : public HotkeyFacility {
 public:
  // Connects to `display` (empty: $DISPLAY) and starts the event thread.
  static std::expected<std::unique_ptr<X11Hotkeys>, std::string> open(const std::string& display,
                                                                      HotkeyHandler handler);
  ~X11Hotkeys() override;
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override;
  std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) override;
  std::expected<void, std::string> unregister_all() override;
  std::optional<std::string> not_in_force(const Hotkey& hotkey) const override;
  void set_change_handler(std::function<void()> on_change) override;

  // How many auto-repeated presses were swallowed so far (diagnostics, tests).
  std::uint64_t repeats_ignored() const;
  // How many presses of a hotkey were dropped because the screen saver was on.
  std::uint64_t presses_while_saver() const;
  // How many times the keymap was read (1 at the start, then one per
  // mapping change and one per change of the group in use).
  std::uint64_t keymaps_read() const;
  // The keyboard's group (layout) in use, as last read or told (0 without XKB).
  std::uint32_t group() const;
  // Whether raw key events are selected (the server has XInput2).
  bool raw_keys() const { return xi_opcode_.has_value(); }

  struct Keyboard;  // keycodes and modifier masks read from the server

 private:
  X11Hotkeys(xcb_connection_t* conn, std::uint32_t root, HotkeyHandler handler);
  void select_xkb();
  void select_extensions();
  void run();
  void remap();
  void use_group(std::uint32_t group);
  // Grabs every hotkey anew where `fresh` gives its key (those whose key,
  // masks and lock variants stay keep their grabs untouched).
  void regrab(std::unique_ptr<Keyboard> fresh);
  void read_held_modifiers();
  // Grabs the four lock variants; on a refusal releases those taken.
  std::expected<void, std::string> grab(std::uint8_t keycode, std::uint16_t mask);
  std::expected<void, std::string> ungrab(std::uint8_t keycode, std::uint16_t mask);

  xcb_connection_t* conn_;
  std::uint32_t root_;
  HotkeyHandler handler_;
  std::unique_ptr<Keyboard> keyboard_;
  void wake();
  int wake_fd_ = -1;            // wakes the thread: to stop, or to read events another call queued
  std::atomic<bool> stopping_{false};
  std::optional<std::uint8_t> xi_opcode_;     // XInput2's major opcode, once raw events are selected
  std::optional<std::uint8_t> saver_event_;   // the saver extension's first event code
  std::optional<std::uint8_t> xkb_event_;     // XKB's event code, once its events are selected
  std::int32_t xkb_device_ = -1;              // the core keyboard's XKB device
  std::shared_ptr<xkb_context> xkb_context_;

  struct Grab {
    Hotkey hotkey;
    std::uint8_t keycode = 0;
    std::uint16_t mask = 0;  // the modifiers without the lock keys
    bool grabbed = false;    // false after a mapping change that found no free key for it
    std::optional<std::string> idle;  // why it does not act, while not grabbed
  };
  std::function<void()> on_change_;
  mutable std::mutex mutex_;  // the keyboard, the grabs and the filter
  std::map<std::uint32_t, Grab> grabs_;  // shortcut id -> grab
  PressFilter filter_;
  std::uint64_t keymaps_read_ = 0;
  std::thread thread_;
};

}  // namespace zavo::desktop
