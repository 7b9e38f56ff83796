/*
 * Ties the hotkey texts of the settings to a system facility and turns a press into its slot's
 * action. A press is posted, looked up by id in map_ and passed to act, which ignores it while the
 * session is locked. With a facility that takes one hotkey at a time, map_ is filled at once; with
 * one that binds lists, listed_ is handed over and map_ stays empty until the answer reaches
 * on_bind_news. mutex_ guards this state and is released before the facility or any sink is
 * called.
 */
#include "apps/desktop/host/hotkeys/hotkeys.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zavo::desktop {

namespace {
constexpr std::string_view kHotkeysTarget = "zavo_lib::hotkeys";
constexpr std::string_view kLibTarget = "zavo_lib";
}

// Sets no handlers; open does, since they need a pointer to the finished object.
HotkeyBindings::HotkeyBindings(Connections connections) : connections_(std::move(connections)) {}

std::shared_ptr<HotkeyBindings> HotkeyBindings::open(const FacilityOpener& open_facility,
                                                     std::shared_ptr<UserActions> actions, LabelSink labels,
                                                     Outlets outlets, LockCheck locked, IdleSink idle) {
  // The facility wants its press handler before the bindings exist, so the handler captures this
  // holder, which is filled further down. It holds a weak pointer because a strong one would make
  // a cycle through the facility. A task that runs after the bindings are gone does nothing.
  auto slot = std::make_shared<std::weak_ptr<HotkeyBindings>>();
  HotkeyHandler on_press = [slot, post = outlets.post](std::uint32_t id, KeyState state) {
    if (!post) return;
    // Only the id crosses over; its slot is looked up when the task runs, so the bindings of that
    // moment decide.
    post([slot, id, state] {
      if (auto bindings = slot->lock()) bindings->on_hotkey(id, state);
    });
  };
  // Copied before outlets is moved from below.
  auto post = outlets.post;
  auto bindings = std::make_shared<HotkeyBindings>(
      Connections{open_facility(std::move(on_press)), std::move(actions), std::move(labels), std::move(outlets),
                  std::move(locked), std::move(idle)});
  *slot = bindings;
  bindings->connections_.facility->set_bind_handler([slot, post](const BindNews& news) {
    if (!post) return;
    // Captures the news by value, as the task may run after this call has returned.
    post([slot, news] {
      if (auto bindings = slot->lock()) bindings->on_bind_news(news);
    });
  });
  if (post && bindings->connections_.facility)
    bindings->connections_.facility->set_change_handler([slot, post] {
      post([slot] {
        if (auto b = slot->lock()) b->report_idle();
      });
    });
  return bindings;
}

std::vector<int> HotkeyBindings::slots_of(const BindingMap& map) {
  std::vector<int> slots;
  // The map is keyed by hotkey id, so its order says nothing about slots.
  for (const auto& [id, b] : map) slots.push_back(b.slot);
  std::sort(slots.begin(), slots.end());
  return slots;
}

void HotkeyBindings::set_labels(const Hotkeys& hotkeys, const BindingMap& map, const TriggerTexts& triggers) const {
  if (connections_.labels) connections_.labels(hotkeys, slots_of(map), triggers);
}

void HotkeyBindings::bind_list(const BindingMap& listed, const Hotkeys& texts) {
  std::vector<SlotHotkey> list;
  for (const auto& [id, b] : listed) list.push_back({b.slot, b.hotkey});
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
  {
    std::lock_guard lock(mutex_);
    // Stored before the facility gets the list, so that the answer is matched against the list it
    // belongs to. The old trigger words go with the old list.
    listed_ = listed;
    listed_texts_ = texts;
    triggers_ = {};
    map_.clear();  // until the desktop has answered
  }
  set_labels(texts, {});
  connections_.facility->bind(std::move(list));
}

// An Answer rebuilds map_ from listed_. With slots 0, 1 and 2 listed and only 0 and 2 bound, map_
// ends with 0 and 2, and slot 1 gets a problem that is logged and shown. A Changed only updates
// the trigger words of slots already in map_.
void HotkeyBindings::on_bind_news(const BindNews& news) {
  std::vector<std::string> problems;
  Hotkeys texts;
  BindingMap map;
  TriggerTexts triggers;
  {
    std::lock_guard lock(mutex_);
    auto bound = [&](int slot) -> const BindNews::Bound* {
      for (const auto& b : news.bound)
        if (b.slot == slot) return &b;
      return nullptr;
    };
    if (news.kind == BindNews::Kind::Answer) {
      const auto listed_texts = binding_texts(listed_texts_);
      BindingMap now;
      triggers_ = {};
      std::vector<std::pair<std::uint32_t, Binding>> ordered(listed_.begin(), listed_.end());
      std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.slot < b.second.slot; });
      for (const auto& [id, b] : ordered) {
        if (const auto* found = bound(b.slot)) {
          now.emplace(id, b);
          if (!found->trigger.empty()) triggers_[std::size_t(b.slot)] = found->trigger;
          refused_[std::size_t(b.slot)].reset();  // an earlier answer may have left it unbound
        } else {
          problems.push_back(binding_error(trim_ascii(listed_texts[std::size_t(b.slot)]), b.slot,
                                           "the system refused to register it (the desktop did not bind it)")
                                 .fmt());
          // Kept so that not_in_force still reports the slot after the warning has been given.
          refused_[std::size_t(b.slot)] = problems.back();
        }
      }
      map_ = std::move(now);
    } else {
      // Slots that are not bound are passed over. An empty trigger clears the stored words, so
      // stale ones do not linger.
      for (const auto& [id, b] : map_)
        if (const auto* found = bound(b.slot))
          triggers_[std::size_t(b.slot)] =
              found->trigger.empty() ? std::nullopt : std::optional<std::string>(found->trigger);
    }
    texts = listed_texts_;
    map = map_;
    triggers = triggers_;
  }
  if (news.kind == BindNews::Kind::Answer) {
    std::string bound;
    // Gives, for example, "Save clip (Alt+Shift+F9), Start/stop capture", without parentheses
    // where the desktop gave no words.
    for (int slot : slots_of(map)) {
      if (!bound.empty()) bound += ", ";
      bound += slot_label(slot);
      if (const auto& trigger = triggers[std::size_t(slot)]) bound += fmt::format(" ({})", *trigger);
    }
    connections_.outlets.write_log(LogLevel::Info, kHotkeysTarget,
                                   fmt::format("The desktop's hotkeys are bound: {}", bound.empty() ? "none" : bound));
  }
  for (const auto& problem : problems) {
    connections_.outlets.write_log(LogLevel::Warn, kLibTarget, problem);
    if (connections_.outlets.warn_page) connections_.outlets.warn_page(problem);
  }
  set_labels(texts, map, triggers);
  // New trigger words alone do not alter which slots are refused.
  if (news.kind == BindNews::Kind::Answer) report_idle();
}

std::vector<int> HotkeyBindings::registered_slots() const {
  std::lock_guard lock(mutex_);
  return slots_of(map_);
}

BindingMap HotkeyBindings::snapshot() const {
  std::lock_guard lock(mutex_);
  // A list facility's bindings are the list it was given, answered or not.
  return binds_lists() ? listed_ : map_;
}

// Takes what it can: a slot that fails adds a message and the others go on, unlike
// replace_hotkeys. Nothing is released first, so it suits a facility that holds none of these
// hotkeys yet.
std::vector<std::string> HotkeyBindings::register_hotkeys(const Hotkeys& hotkeys) {
  std::vector<std::string> problems;
  std::array<std::optional<std::string>, kSlotCount> refused;
  BindingMap fresh;
  const auto texts = binding_texts(hotkeys);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const std::string_view text = trim_ascii(texts[std::size_t(slot)]);
    if (text.empty()) continue;
    // Kept by slot for not_in_force and in order for the caller.
    auto problem = [&](std::string p) {
      refused[std::size_t(slot)] = p;
      problems.push_back(std::move(p));
    };
    auto checked = check_accelerator(slot, text);
    if (!checked) {
      problem(checked.error().fmt());
      continue;
    }
    // fresh holds only hotkeys that got through. If the facility refused slot 0, the same text in
    // slot 2 is tried in its own right and not called a repeat.
    if (auto it = fresh.find(checked->id()); it != fresh.end()) {
      problem(binding_error(text, slot, fmt::format("it is already assigned to {}", slot_label(it->second.slot))).fmt());
      continue;
    }
    if (binds_lists()) {
      fresh.emplace(checked->id(), Binding{slot, *checked});
    } else if (auto reg = connections_.facility->register_hotkey(*checked); reg) {
      fresh.emplace(checked->id(), Binding{slot, *checked});
    } else {
      problem(registration_error_text({std::string(text), *checked, slot}, reg.error()).fmt());
    }
  }
  // Comes before bind_list, so that resetting refused_ cannot wipe out a refusal from the answer
  // to this list.
  keep_texts(hotkeys, refused);
  if (binds_lists()) {
    bind_list(fresh, hotkeys);
    report_idle();
    return problems;
  }
  {
    std::lock_guard lock(mutex_);
    map_ = fresh;
  }
  set_labels(hotkeys, fresh);
  report_idle();
  return problems;
}

// Overwrites all four slots; an empty `refused` clears the earlier refusals.
void HotkeyBindings::keep_texts(const Hotkeys& hotkeys, const std::array<std::optional<std::string>, kSlotCount>& refused) {
  const auto texts = binding_texts(hotkeys);
  std::lock_guard lock(mutex_);
  for (int slot = 0; slot < kSlotCount; ++slot) texts_[std::size_t(slot)] = trim_ascii(texts[std::size_t(slot)]);
  refused_ = refused;
}

// All or nothing: the texts are checked before anything is released, and a refused registration
// brings the old set back. With a list facility, success means only that the list was handed over;
// refusals come later through on_bind_news.
Result<void> HotkeyBindings::replace_hotkeys(const Hotkeys& hotkeys) {
  const auto accepted = TRY(check_bindings(hotkeys));
  if (binds_lists()) {
    BindingMap listed;
    for (const auto& binding : accepted) listed.emplace(binding.hotkey.id(), Binding{binding.slot, binding.hotkey});
    keep_texts(hotkeys, {});
    bind_list(listed, hotkeys);
    report_idle();
    return {};
  }
  const BindingMap old = snapshot();
  // The old hotkeys go first, so that one which stays or changes slot is free to be registered
  // again. If the release is refused the facility still holds them, and map_ and texts_ still say
  // so.
  if (auto released = connections_.facility->unregister_all(); !released)
    return fail(CoreError::invalid(fmt::format("Could not release the current hotkeys: {}", released.error())));
  BindingMap fresh;
  for (const auto& binding : accepted) {
    auto reg = connections_.facility->register_hotkey(binding.hotkey);
    if (!reg) {
      CoreError error = registration_error_text(binding, reg.error());
      // texts_ still has the old texts, since keep_texts runs only on success, so the messages
      // made here quote the right ones.
      register_again(old);
      report_idle();
      return fail(std::move(error));
    }
    fresh.emplace(binding.hotkey.id(), Binding{binding.slot, binding.hotkey});
  }
  {
    std::lock_guard lock(mutex_);
    map_ = fresh;
  }
  keep_texts(hotkeys, {});
  set_labels(hotkeys, fresh);
  report_idle();
  return {};
}

// Drops whatever a failed attempt left registered, then registers `previous` one by one. A hotkey
// that cannot be had back is left out of map_ and recorded in refused_ with the slot's text from
// texts_, which must therefore already match `previous`.
BindingMap HotkeyBindings::register_again(const BindingMap& previous) {
  (void)connections_.facility->unregister_all();
  BindingMap restored;
  // Slot order, so the log reads like the settings.
  std::vector<std::pair<std::uint32_t, Binding>> ordered(previous.begin(), previous.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.slot < b.second.slot; });
  struct Failed {
    Binding binding;
    std::string error;
  };
  std::vector<Failed> failed;
  for (const auto& [id, b] : ordered) {
    if (auto again = connections_.facility->register_hotkey(b.hotkey); again) {
      restored.emplace(id, b);
    } else {
      connections_.outlets.write_log(LogLevel::Warn, kHotkeysTarget,
                                     fmt::format("Could not restore hotkey {}: {}", b.hotkey.text(), again.error()));
      failed.push_back({b, again.error()});
    }
  }
  // Taken only now, so that the facility calls above do not hold up a press.
  std::lock_guard lock(mutex_);
  map_ = restored;
  for (const auto& [b, error] : failed)
    refused_[std::size_t(b.slot)] =
        registration_error_text({texts_[std::size_t(b.slot)], b.hotkey, b.slot}, error).fmt();
  return restored;
}

void HotkeyBindings::restore(const BindingMap& previous, const Hotkeys& previous_texts) {
  // Must come first: register_again reads texts_ and adds to refused_, which this call clears.
  keep_texts(previous_texts, {});
  if (binds_lists()) {
    bind_list(previous, previous_texts);
    report_idle();
    return;
  }
  set_labels(previous_texts, register_again(previous));
  report_idle();
}

// A slot is reported when its registration was refused, or when it is registered but the facility
// says it does not act now. The refusal wins if both hold. The facility is asked from a copy of
// the map, outside the lock.
IdleBindings HotkeyBindings::not_in_force() const {
  IdleBindings idle;
  BindingMap map;
  std::array<std::string, kSlotCount> texts;
  {
    std::lock_guard lock(mutex_);
    map = map_;
    texts = texts_;
    for (int slot = 0; slot < kSlotCount; ++slot)
      if (refused_[std::size_t(slot)] && !texts[std::size_t(slot)].empty())
        idle[std::size_t(slot)] = IdleBinding{texts[std::size_t(slot)], *refused_[std::size_t(slot)]};
  }
  for (const auto& [id, b] : map) {
    if (idle[std::size_t(b.slot)]) continue;
    if (auto why = connections_.facility->not_in_force(b.hotkey)) {
      const std::string& text = texts[std::size_t(b.slot)];
      idle[std::size_t(b.slot)] = IdleBinding{text, registration_error_text({text, b.hotkey, b.slot}, *why).fmt()};
    }
  }
  return idle;
}

void HotkeyBindings::report_idle() const {
  if (!connections_.idle) return;
  const IdleBindings now = not_in_force();
  {
    // Comparing and storing under one lock lets an unchanged state be told once, however many
    // callers arrive together.
    std::lock_guard lock(told_mutex_);
    if (now == told_) return;
    told_ = now;
  }
  connections_.idle(now);
}

// Tells whether a text could be bound to a slot and changes no binding. The checks on text and
// settings run first; the facility is tried only when they leave the question open.
Result<HotkeyCheck> HotkeyBindings::check_hotkey(std::string_view accelerator, std::string_view action,
                                                 const Hotkeys& current) {
  const auto slot_found = slot_of_key(action);
  if (!slot_found)
    return fail(CoreError::invalid(fmt::format(
        "Unknown hotkey action \"{}\" (expected saveClip, toggleRecording, toggleCapture or reviewBuffer).", action)));
  const int slot = *slot_found;
  const std::string_view text = trim_ascii(accelerator);
  if (text.empty()) return HotkeyCheck{true, std::nullopt};
  auto checked = check_accelerator(slot, text);
  if (!checked) return HotkeyCheck{false, checked.error().fmt()};
  const Hotkey candidate = *checked;

  bool is_current = false;
  const auto texts = binding_texts(current);
  // Goes on after finding the slot's own hotkey, as a later slot may hold it too: checking Alt+F1
  // for slot 0 while slot 2 also has it must name "Start/stop capture".
  for (int other = 0; other < kSlotCount; ++other) {
    auto parsed = parse_accelerator(trim_ascii(texts[std::size_t(other)]));
    if (!parsed || parsed->id() != candidate.id()) continue;
    if (other != slot)
      return HotkeyCheck{false,
                         binding_error(text, slot, fmt::format("it is already assigned to {}", slot_label(other))).fmt()};
    is_current = true;
  }
  if (is_current) return HotkeyCheck{true, std::nullopt};
  {
    std::lock_guard lock(mutex_);
    // This program holds it already, so it can be had. A trial would end by releasing the live
    // hotkey.
    if (map_.contains(candidate.id())) return HotkeyCheck{true, std::nullopt};
  }
  // The desktop binds a list at a time and may ask its user: there is no
  // registration to try without binding the whole list anew.
  if (binds_lists()) return HotkeyCheck{true, std::nullopt};
  // Only registering shows whether the system grants the hotkey. It is released at once, and a
  // failed release is logged without changing the answer.
  auto trial = connections_.facility->register_hotkey(candidate);
  if (!trial)
    return HotkeyCheck{false, registration_error_text({std::string(text), candidate, slot}, trial.error()).fmt()};
  if (auto released = connections_.facility->unregister_hotkey(candidate); !released)
    connections_.outlets.write_log(LogLevel::Warn, kHotkeysTarget,
                             fmt::format("Could not release probed hotkey {}: {}", candidate.text(), released.error()));
  return HotkeyCheck{true, std::nullopt};
}

void HotkeyBindings::on_hotkey(std::uint32_t id, KeyState state) {
  if (state != KeyState::Pressed) return;
  std::optional<int> slot;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(id); it != map_.end()) {
      slot = it->second.slot;
      text = it->second.hotkey.text();
    }
  }
  // A press can be posted and its hotkey replaced before the task runs; the id is then unknown and
  // nothing happens.
  if (!slot) return;
  act(*slot, "Hotkey " + text);
}

// `what` opens the log line, as in "Hotkey Alt+Shift+F9 ignored".
void HotkeyBindings::act(int slot, std::string_view what) {
  // The raw key events that let a hotkey act while a game holds the keyboard
  // also come while a locker holds it, and a desktop's own shortcut runs its
  // command whatever holds the screen: someone at a locked machine must not
  // save, capture or record.
  if (connections_.locked) {
    if (auto by = connections_.locked()) {
      connections_.outlets.write_log(LogLevel::Info, kHotkeysTarget,
                                     fmt::format("{} ignored: the session is locked ({})", what, *by));
      return;
    }
  }
  switch (slot) {
    case kSaveClipSlot: if (connections_.actions) connections_.actions->spawn(Action::SaveClip); break;
    case kToggleRecordingSlot: if (connections_.actions) connections_.actions->spawn(Action::ToggleRecording); break;
    case kToggleCaptureSlot: if (connections_.actions) connections_.actions->spawn(Action::ToggleCapture); break;
    // Has no Action of its own; it goes out through an outlet, which may be unset.
    case kReviewBufferSlot:
      if (connections_.outlets.send_review_buffer) connections_.outlets.send_review_buffer();
      break;
  }
}

}  // namespace zavo::desktop
