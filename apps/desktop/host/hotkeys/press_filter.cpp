#include "apps/desktop/host/hotkeys/press_filter.hpp"

namespace zavo::desktop {

namespace {

// Whether a key press at `press` is the input that ended the saver at `off`.
// The two times come from different clocks of the server (the event's own
// stamp, and the server time when it handled the event), a few milliseconds
// apart either way; server time wraps after 49 days.
bool woke_the_screen(std::uint32_t off, std::uint32_t press) {
  return std::uint32_t(press - off) <= PressFilter::kWakeWindowMs || std::uint32_t(off - press) <= PressFilter::kWakeWindowMs;
}

}  // namespace

void PressFilter::set_modifier_keys(std::map<std::uint8_t, std::uint16_t> keys, std::uint16_t relevant) {
  modifier_keys_ = std::move(keys);
  relevant_ = relevant;
  std::erase_if(raw_modifiers_down_, [&](std::uint8_t k) { return !modifier_keys_.contains(k); });
}

void PressFilter::set_held_modifiers(const std::vector<std::uint8_t>& keycodes) {
  raw_modifiers_down_.clear();
  for (std::uint8_t k : keycodes)
    if (modifier_keys_.contains(k)) raw_modifiers_down_.insert(k);
}

void PressFilter::bind(std::uint8_t keycode, std::uint16_t mask, std::uint32_t id) { bindings_[{keycode, mask}] = id; }

void PressFilter::unbind(std::uint8_t keycode, std::uint16_t mask) { bindings_.erase({keycode, mask}); }

void PressFilter::clear_bindings() { bindings_.clear(); }

bool PressFilter::bound_key(std::uint8_t keycode) const {
  auto it = bindings_.lower_bound({keycode, 0});
  return it != bindings_.end() && it->first.first == keycode;
}

std::optional<std::uint32_t> PressFilter::lookup(std::uint8_t keycode, std::uint16_t mods) const {
  auto it = bindings_.find({keycode, std::uint16_t(mods & relevant_)});
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::uint16_t PressFilter::raw_modifiers() const {
  std::uint16_t mods = 0;
  for (std::uint8_t k : raw_modifiers_down_) mods |= modifier_keys_.at(k);
  return mods;
}

void PressFilter::after_release() {
  if (waking_ && raw_modifiers_down_.empty() && raw_keys_down_.empty() && core_down_.empty()) waking_ = false;
}

std::optional<PressFilter::Delivery> PressFilter::act(std::uint8_t keycode, std::uint32_t id, std::uint32_t time,
                                                      Source source) {
  last_press_[keycode] = time;  // the other source's copy of this press is dropped
  if (locked()) {
    ++presses_while_saver_;
    return std::nullopt;
  }
  acted_[keycode] = {id, source};
  return Delivery{id, KeyState::Pressed};
}

std::optional<PressFilter::Delivery> PressFilter::raw_press(std::uint8_t keycode, std::uint32_t time) {
  // The first key press after the saver went off tells whether a key ended it.
  if (woke_at_) waking_ = woke_the_screen(*std::exchange(woke_at_, std::nullopt), time);
  if (modifier_keys_.contains(keycode)) {
    raw_modifiers_down_.insert(keycode);
    return std::nullopt;
  }
  if (!bound_key(keycode)) return std::nullopt;
  if (!raw_keys_down_.insert(keycode).second) {
    ++repeats_ignored_;
    return std::nullopt;
  }
  const auto id = lookup(keycode, raw_modifiers());
  if (!id) return std::nullopt;
  if (auto last = last_press_.find(keycode); last != last_press_.end() && last->second == time) return std::nullopt;
  return act(keycode, *id, time, Source::Raw);
}

std::optional<PressFilter::Delivery> PressFilter::released(std::uint8_t keycode) {
  raw_modifiers_down_.erase(keycode);
  raw_keys_down_.erase(keycode);
  std::optional<Delivery> out;
  if (auto it = acted_.find(keycode); it != acted_.end()) {
    out = Delivery{it->second.id, KeyState::Released};
    acted_.erase(it);
  }
  after_release();
  return out;
}

std::optional<PressFilter::Delivery> PressFilter::raw_release(std::uint8_t keycode) { return released(keycode); }

std::optional<PressFilter::Delivery> PressFilter::core_press(std::uint8_t keycode, std::uint16_t state,
                                                             std::uint32_t time) {
  if (woke_at_) waking_ = woke_the_screen(*std::exchange(woke_at_, std::nullopt), time);
  const auto id = lookup(keycode, state);
  if (!id) return std::nullopt;
  auto released = core_last_release_.find(keycode);
  const bool repeat =
      core_down_.contains(keycode) || (released != core_last_release_.end() && released->second == time);
  core_down_.insert(keycode);
  if (repeat) {
    ++repeats_ignored_;
    return std::nullopt;
  }
  if (auto last = last_press_.find(keycode); last != last_press_.end() && last->second == time) return std::nullopt;
  return act(keycode, *id, time, Source::Core);
}

std::optional<PressFilter::Delivery> PressFilter::core_release(std::uint8_t keycode, std::uint32_t time) {
  if (bound_key(keycode)) {
    core_down_.erase(keycode);
    core_last_release_[keycode] = time;
  }
  // While the passive grab is active the server sends the grabbing client
  // core events in place of raw ones: this release is the only one coming.
  return released(keycode);
}

void PressFilter::core_repeat(std::uint8_t) { ++repeats_ignored_; }

void PressFilter::screen_saver(bool on, bool forced, std::uint32_t time) {
  saver_on_ = on;
  waking_ = false;
  woke_at_.reset();
  if (!on && !forced) woke_at_ = time;
}

}  // namespace zavo::desktop
