// HotkeyFacility: the system's global-shortcut facility as the hotkey code
// uses it: register one hotkey, release one, release all of this program's.
//
// Implementations deliver presses and releases of registered hotkeys to the
// handler given at construction, on a thread of their own; every call here
// may come from any thread. A refused call returns the facility's error text
// and leaves the registrations as they were before the call (a hotkey is
// either registered whole or not at all). X11Hotkeys is the real one on X11;
// tests use FakeHotkeyFacility.
//
// A facility that binds whole lists (the desktop's shortcuts portal,
// PortalHotkeys) says so with `binds_lists`: it takes `bind` in place of the
// register and release calls, returns at once, and tells the bind handler
// what the desktop bound once it has answered, again whenever the desktop
// changes a trigger, and after every new bind of the same list (the desktop
// closed the session, or the portal came back).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/host/hotkeys/accelerator.hpp"

namespace zavo::desktop {

enum class KeyState : std::uint8_t { Pressed, Released };

// Called with the shortcut id (`Hotkey::id`) of a registered hotkey.
using HotkeyHandler = std::function<void(std::uint32_t id, KeyState state)>;

// One hotkey of a list bound whole: its slot names it to the desktop.
struct SlotHotkey {
  int slot = 0;
  Hotkey hotkey;
  bool operator==(const SlotHotkey&) const = default;
};

// What the desktop said of a list bound whole.
struct BindNews {
  enum class Kind : std::uint8_t {
    Answer,   // the answer to a bind: a slot of the list missing here was not bound
    Changed,  // the desktop changed the triggers of these slots
  };
  Kind kind = Kind::Answer;
  struct Bound {
    int slot = 0;
    std::string trigger;  // the desktop's own words for the trigger; may be empty
  };
  std::vector<Bound> bound;
  std::string why_unbound;  // with an Answer: why nothing was bound, when that is the case
};
using BindHandler = std::function<void(const BindNews& news)>;

class HotkeyFacility {
 public:
  virtual ~HotkeyFacility() = default;
  // A refusal by another program holds "already registered" in its text.
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;

  // Whether this facility binds whole lists (see above).
  virtual bool binds_lists() const { return false; }
  // Replaces what is bound by `hotkeys` (slot order; empty: nothing), without
  // waiting; what the desktop did with it goes to the bind handler.
  virtual void bind(std::vector<SlotHotkey> hotkeys) { (void)hotkeys; }
  // Where the news of the binds goes (its thread is the facility's); set
  // once, before the first `bind`.
  virtual void set_bind_handler(BindHandler handler) { (void)handler; }
  // Why a registered hotkey does not act now (a new keyboard mapping gives
  // its key nowhere); none while it acts, and for one not registered.
  virtual std::optional<std::string> not_in_force(const Hotkey&) const { return std::nullopt; }
  // Called, on the facility's thread, whenever `not_in_force` changes for a
  // registered hotkey. Set once, before the facility is in use.
  virtual void set_change_handler(std::function<void()>) {}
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
