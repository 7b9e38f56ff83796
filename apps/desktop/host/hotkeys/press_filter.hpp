// PressFilter: turns the X server's key events into hotkey presses and
// releases, each press delivered exactly once.
//
// A hotkey press can reach the facility twice: as the core KeyPress of its
// passive grab on the root window, and as an XInput2 raw key event, which
// the server sends whatever grab another client holds. Neither alone is
// enough: while another client (a full-screen game, an emulator, a remote
// desktop) holds an active keyboard grab the passive grab never fires, and
// raw events carry no modifier state and do not keep the key from the
// focused program. So both are fed in here: the first of the two for one
// press (same key, same server time) acts and the other is dropped. The
// first release of the key ends the press: while this client's own passive
// grab is active (from its key's press to its release) the server sends it
// core events for every key and no raw ones, so a press taken from a raw
// event may end with a core release, and modifiers let go meanwhile come as
// core releases. A key held down acts once however the server repeats it (a
// core release and press with one time, a press while the key is down). Raw
// events get their modifiers from the modifier keys' own raw presses and
// releases, matched with the same masks as the grabs (the lock keys never
// count).
//
// The desktop's shortcuts portal (PortalHotkeys) feeds its Activated and
// Deactivated in as raw presses and releases of one key per slot, numbered
// in arrival order, so that an Activated repeated while the keys are held
// counts as the server's repeat does.
//
// Raw events come for every key of the keyboard. Only the keys of a binding
// and the modifier keys are looked at, and of those only whether they are
// held is kept; nothing else of them is stored or reported.
//
// While the screen saver is on no hotkey acts, nor does the combination
// whose first key ended it (the server turns the saver off for that input
// before it delivers the input, so its keys were pressed at a blank or locked
// screen): that is the first key press after the user's input ended the
// saver, when it came within kWakeWindowMs of it. The next press after every
// key is up acts again.
//
// Pure: no X calls. Not thread-safe: its owner serialises the calls (the
// facility holds its lock around each).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"

namespace zavo::desktop {

class PressFilter {
 public:
  // How far apart the end of the saver and the key press that ended it may
  // lie in server time.
  static constexpr std::uint32_t kWakeWindowMs = 1000;

  struct Delivery {
    std::uint32_t id;  // the hotkey's shortcut id
    KeyState state;
    bool operator==(const Delivery&) const = default;
  };

  // The modifier keys (keycode -> its modifier bit, Lock left out) and the
  // mask of the modifiers a binding is matched on.
  void set_modifier_keys(std::map<std::uint8_t, std::uint16_t> keys, std::uint16_t relevant);
  // The modifier keys held now (as read from the server), replacing what the
  // raw events told so far; keycodes that are no modifier keys are dropped.
  void set_held_modifiers(const std::vector<std::uint8_t>& keycodes);
  // The bindings: a key with exactly these modifiers (lock keys aside) is
  // the hotkey `id`.
  void bind(std::uint8_t keycode, std::uint16_t mask, std::uint32_t id);
  void unbind(std::uint8_t keycode, std::uint16_t mask);
  void clear_bindings();

  std::optional<Delivery> raw_press(std::uint8_t keycode, std::uint32_t time);
  std::optional<Delivery> raw_release(std::uint8_t keycode);
  // `state` is the core event's modifier state.
  std::optional<Delivery> core_press(std::uint8_t keycode, std::uint16_t state, std::uint32_t time);
  std::optional<Delivery> core_release(std::uint8_t keycode, std::uint32_t time);
  // A core release directly followed by a press of the same key with the
  // same time: the server's auto-repeat; both are swallowed.
  void core_repeat(std::uint8_t keycode);

  // The screen saver went on or off; `forced` when a client asked for it,
  // not the user's input; `time` is the server time of the change.
  void screen_saver(bool on, bool forced, std::uint32_t time);

  // Presses swallowed as the server's repeats of a held key.
  std::uint64_t repeats_ignored() const { return repeats_ignored_; }
  // Presses of a bound hotkey dropped because the screen saver was on.
  std::uint64_t presses_while_saver() const { return presses_while_saver_; }

 private:
  enum class Source : std::uint8_t { Raw, Core };
  struct Acted {
    std::uint32_t id;
    Source source;  // which events brought the press
  };
  bool bound_key(std::uint8_t keycode) const;
  std::optional<std::uint32_t> lookup(std::uint8_t keycode, std::uint16_t mods) const;
  std::uint16_t raw_modifiers() const;
  bool locked() const { return saver_on_ || waking_; }
  void after_release();
  std::optional<Delivery> released(std::uint8_t keycode);
  std::optional<Delivery> act(std::uint8_t keycode, std::uint32_t id, std::uint32_t time, Source source);

  std::map<std::uint8_t, std::uint16_t> modifier_keys_;
  std::uint16_t relevant_ = 0;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::uint32_t> bindings_;

  std::set<std::uint8_t> raw_modifiers_down_;  // modifier keys held, from raw events
  std::set<std::uint8_t> raw_keys_down_;       // keys of a binding held, from raw events
  std::set<std::uint8_t> core_down_;           // keys whose core press came and release did not
  std::map<std::uint8_t, std::uint32_t> core_last_release_;
  std::map<std::uint8_t, std::uint32_t> last_press_;  // keycode -> time of the press last handled
  std::map<std::uint8_t, Acted> acted_;               // presses delivered whose release is due

  bool saver_on_ = false;
  std::optional<std::uint32_t> woke_at_;  // time of the user's input that ended the saver
  bool waking_ = false;                   // that input's keys are still down

  std::uint64_t repeats_ignored_ = 0;
  std::uint64_t presses_while_saver_ = 0;
};

}  // namespace zavo::desktop
