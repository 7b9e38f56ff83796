// Hotkeys: the four global hotkeys of the program: `Bindings` (the map from a
// registered shortcut back to its slot), registration at start, the all or
// nothing replacement when the desktop settings change, the direct restore
// of the previous registrations when a later step of that change fails, the
// page's `check_hotkey`, a press turned into a user action or the UI
// action "reviewBuffer" (none while the session is locked), and the bindings
// set but not in force, with the reason, for the page.
//
// Over a facility that binds whole lists (the desktop's shortcuts portal)
// the same calls hand the accepted bindings to it in one `bind` and return
// without waiting for the desktop; `check_hotkey` makes no trial
// registration there. The desktop's answer (on the main thread) makes the
// map what it bound, puts its words for each trigger on the tray, and logs
// each slot it did not bind ("Cannot use {} for {}: the system refused to
// register it (the desktop did not bind it).") and sends it to the page.
//
// Owns the `Bindings` map under one lock, held only for look-ups and
// replacements, never while the facility is called or an action runs.
// Threads: `on_hotkey` on the main thread (the window outlet needs it);
// the others on setup's or the command dispatcher's thread, which the caller
// serialises (setup runs before any command; `update_app_settings` holds the
// desktop-settings lock). Failures never leave `Bindings` out of step with
// what the facility holds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/desktop/host/shell/outlets.hpp"
#include "apps/desktop/host/shell/actions.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"
#include "core/base/error.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::desktop {

// The answer of `check_hotkey`: whether the combination can be bound, and if
// not why.
struct HotkeyCheck {
  bool ok = true;
  std::optional<std::string> reason;
  bool operator==(const HotkeyCheck&) const = default;
};

struct Binding {
  int slot = 0;
  Hotkey hotkey;
};
using BindingMap = std::unordered_map<std::uint32_t, Binding>;

// What says the session is locked now (a locker, a screen saver), or none
// while it is unlocked; main thread.
using LockCheck = std::function<std::optional<std::string>()>;

// The desktop's own words for each slot's trigger, where it gave them.
using TriggerTexts = std::array<std::optional<std::string>, kSlotCount>;

// Receives the texts, the slots whose hotkey is registered and the desktop's
// words for their triggers (the tray's labels).
using LabelSink = std::function<void(const Hotkeys& hotkeys, const std::vector<int>& registered_slots,
                                     const TriggerTexts& triggers)>;

// A binding that is set but not in force: its text as set, and why ("Cannot
// use {} for {}: {}.").
struct IdleBinding {
  std::string accelerator;
  std::string reason;
  bool operator==(const IdleBinding&) const = default;
};
using IdleBindings = std::array<std::optional<IdleBinding>, kSlotCount>;  // by slot
// Receives the bindings not in force whenever they change.
using IdleSink = std::function<void(const IdleBindings&)>;

class HotkeyBindings {
 public:
  // What the bindings are connected to: the facility that registers the keys,
  // the actions a press runs, the tray's labels and the outlets.
  struct Connections {
    std::shared_ptr<HotkeyFacility> facility;
    std::shared_ptr<UserActions> actions;  // SaveClip, ToggleRecording, ToggleCapture
    LabelSink labels;                      // may be empty
    Outlets outlets;                       // log; send_review_buffer
    LockCheck locked;                      // may be empty: never locked
    IdleSink idle;                         // may be empty
  };
  explicit HotkeyBindings(Connections connections);

  // The bindings over the facility that `open_facility` makes with the
  // handler of presses: each press the facility delivers on its own thread is
  // posted to the main thread (`outlets.post`) and handled there by
  // `on_hotkey`, for as long as the bindings live; so is the news of a
  // facility that binds lists (`on_bind_news`).
  using FacilityOpener = std::function<std::shared_ptr<HotkeyFacility>(HotkeyHandler on_press)>;
  // A change the facility reports (a keyboard mapping that takes a hotkey's
  // key away or gives it back) is posted likewise and handed to `idle`.
  static std::shared_ptr<HotkeyBindings> open(const FacilityOpener& open_facility, std::shared_ptr<UserActions> actions,
                                              LabelSink labels, Outlets outlets, LockCheck locked = {},
                                              IdleSink idle = {});

  // Registers each valid, free binding; returns every problem text in slot
  // order (setup logs each and sends it as a `warning`).
  std::vector<std::string> register_hotkeys(const Hotkeys& hotkeys);

  // All or nothing. On a refused registration the previous hotkeys are
  // registered again in slot order (each failure logged) and the tray labels
  // are left.
  Result<void> replace_hotkeys(const Hotkeys& hotkeys);

  // A copy of the registrations, to put back with `restore`.
  BindingMap snapshot() const;
  // Puts `previous` back directly, for a desktop-settings change whose file
  // write failed after `replace_hotkeys` succeeded: releases everything,
  // registers the previous hotkeys one by one (each failure logged and left
  // unbound), makes the map the restored one and resets the tray labels to
  // `previous_texts` with the restored slots.
  void restore(const BindingMap& previous, const Hotkeys& previous_texts);

  // The page's command; `current` is a copy of the bindings in force. The
  // only error is an unknown `action`.
  Result<HotkeyCheck> check_hotkey(std::string_view accelerator, std::string_view action, const Hotkeys& current);

  // A press or release delivered by the facility (main thread). A press
  // while the session is locked does nothing but a log record.
  void on_hotkey(std::uint32_t id, KeyState state);

  // What a facility that binds lists says the desktop did (main thread).
  void on_bind_news(const BindNews& news);

  // Runs the action of `slot` as a press of its hotkey does, also when no
  // hotkey is bound to it (a command of a second start): nothing but a log
  // record while the session is locked, where `what` names what asked
  // ("Hotkey Alt+Shift+F9", "Command --save-clip"). Main thread.
  void act(int slot, std::string_view what);

  // The slots that are registered now, in slot order.
  std::vector<int> registered_slots() const;

  // The bindings set but not in force: refused when registered (each
  // problem `register_hotkeys` returned, a hotkey that could not be put back),
  // or registered but given no key by the keyboard now. Any thread.
  IdleBindings not_in_force() const;

 private:
  bool binds_lists() const { return connections_.facility->binds_lists(); }
  // Hands `listed` to a facility that binds lists; the map waits for its answer.
  void bind_list(const BindingMap& listed, const Hotkeys& texts);
  static std::vector<int> slots_of(const BindingMap& map);
  // Releases everything and registers `previous` again in slot order, each
  // failure logged and left unbound; the map becomes what was registered,
  // which is returned.
  BindingMap register_again(const BindingMap& previous);
  void set_labels(const Hotkeys& hotkeys, const BindingMap& map, const TriggerTexts& triggers = {}) const;
  void report_idle() const;
  // The texts now in force and why each set one was refused.
  void keep_texts(const Hotkeys& hotkeys, const std::array<std::optional<std::string>, kSlotCount>& refused);

  Connections connections_;
  mutable std::mutex mutex_;
  BindingMap map_;
  // With a facility that binds lists: the list last handed to it, its texts
  // and the desktop's words for the triggers it bound.
  BindingMap listed_;
  Hotkeys listed_texts_;
  TriggerTexts triggers_;
  std::array<std::string, kSlotCount> texts_;                // the trimmed texts of the bindings in force
  std::array<std::optional<std::string>, kSlotCount> refused_;  // why a set binding was not registered
  // What the sink was last told; it hears only changes (nothing at first).
  mutable std::mutex told_mutex_;
  mutable IdleBindings told_{};
};

}  // namespace zavo::desktop
