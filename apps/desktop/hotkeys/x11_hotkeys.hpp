// X11Hotkeys: the global-shortcut facility on X11, by passive key grabs on the
// root window (XGrabKey through XCB).
//
// Owns an X connection of its own (never GDK's) and one thread,
// "zavo-hotkeys", that reads that connection's events and calls the handler
// with each press and release of a grabbed hotkey; the handler runs on that
// thread (the program posts the work to the main thread). Each hotkey is
// grabbed four times: as it is, with Caps Lock, with Num Lock and with both,
// so the lock keys do not disable it. A press acts once however long the key
// is held: the server's auto-repeat (a release and a press with the same
// time, or a press while the key is down) is swallowed.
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
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/desktop/hotkeys/hotkey_facility.hpp"

struct xcb_connection_t;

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

  // How many auto-repeated presses were swallowed so far (diagnostics, tests).
  std::uint64_t repeats_ignored() const { return repeats_ignored_.load(); }

  struct Keyboard;  // keycodes and modifier masks read from the server

 private:
  X11Hotkeys(xcb_connection_t* conn, std::uint32_t root, HotkeyHandler handler);
  void run();
  std::expected<void, std::string> ungrab(std::uint8_t keycode, std::uint16_t mask);

  xcb_connection_t* conn_;
  std::uint32_t root_;
  HotkeyHandler handler_;
  std::unique_ptr<Keyboard> keyboard_;
  void wake();
  int wake_fd_ = -1;            // wakes the thread: to stop, or to read events another call queued
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> repeats_ignored_{0};

  struct Grab {
    std::uint8_t keycode;
    std::uint16_t mask;  // the modifiers without the lock keys
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Grab> grabs_;                    // shortcut id -> grab
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint32_t> by_key_;  // (keycode, mask) -> id
  std::thread thread_;
};

}  // namespace zavo::desktop
