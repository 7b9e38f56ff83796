// HotkeyFacility: the system's global-shortcut facility as the hotkey code
// uses it: register one hotkey, release one, release all of this program's.
//
// Implementations deliver presses and releases of registered hotkeys to the
// handler given at construction, on a thread of their own; every call here
// may come from any thread. A refused call returns the facility's error text
// and leaves the registrations as they were before the call (a hotkey is
// either registered whole or not at all). X11Hotkeys is the real one;
// tests use FakeHotkeyFacility.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "apps/desktop/host/hotkeys/accelerator.hpp"

namespace zavo::desktop {

enum class KeyState : std::uint8_t { Pressed, Released };

// Called with the shortcut id (`Hotkey::id`) of a registered hotkey.
using HotkeyHandler = std::function<void(std::uint32_t id, KeyState state)>;

class HotkeyFacility {
 public:
  virtual ~HotkeyFacility() = default;
  // A refusal by another program holds "already registered" in its text.
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
};

}  // namespace zavo::desktop

namespace zavo::desktop {

// Stands in when the real facility cannot start (no X connection): every
// registration is refused with the reason it could not start.
class UnavailableHotkeys : public HotkeyFacility {
 public:
  explicit UnavailableHotkeys(std::string why) : why_(std::move(why)) {}
  std::expected<void, std::string> register_hotkey(const Hotkey&) override { return std::unexpected(why_); }
  std::expected<void, std::string> unregister_hotkey(const Hotkey&) override { return {}; }
  std::expected<void, std::string> unregister_all() override { return {}; }

 private:
  std::string why_;
};

}  // namespace zavo::desktop
