// FakeHotkeyFacility: a HotkeyFacility that keeps its registrations in a set,
// for headless tests. Hotkeys listed in `taken` are refused as held by
// another program; `refuse_release` makes unregister_all fail; `set_idle`
// stands for a keyboard mapping that takes a registered hotkey's key away
// (with the reason) or gives it back, and calls the change handler as the
// real facility does. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"

namespace zavo::desktop {

class FakeHotkeyFacility : public HotkeyFacility {
 public:
  std::set<std::uint32_t> taken;  // ids another program holds
  bool refuse_release = false;
  std::vector<std::string> calls;  // "register Alt+Shift+F9", "unregister …", "unregister all"

  std::expected<void, std::string> register_hotkey(const Hotkey& h) override {
    std::lock_guard lock(mutex_);
    calls.push_back("register " + h.text());
    if (taken.contains(h.id())) return std::unexpected(std::string("HotKey already registered: ") + h.text());
    registered_.insert(h.id());
    return {};
  }
  std::expected<void, std::string> unregister_hotkey(const Hotkey& h) override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister " + h.text());
    registered_.erase(h.id());
    return {};
  }
  std::expected<void, std::string> unregister_all() override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister all");
    if (refuse_release) return std::unexpected(std::string("the display is gone"));
    registered_.clear();
    return {};
  }
  std::set<std::uint32_t> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::optional<std::string> not_in_force(const Hotkey& h) const override {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(h.id());
    if (it == idle_.end() || !registered_.contains(h.id())) return std::nullopt;
    return it->second;
  }
  void set_change_handler(std::function<void()> on_change) override {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
  }
  // None: the hotkey acts again.
  void set_idle(const Hotkey& h, std::optional<std::string> why) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (why)
        idle_[h.id()] = *why;
      else
        idle_.erase(h.id());
      notify = on_change_;
    }
    if (notify) notify();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> registered_;
  std::map<std::uint32_t, std::string> idle_;
  std::function<void()> on_change_;
};

// A facility that binds whole lists, as the desktop's shortcuts portal does:
// keeps each list handed to `bind`; the test gives the desktop's news with
// `tell` (on its own thread, as the portal's thread would). Any register
// call is recorded and refused: the bindings must not make one here.
class FakeListFacility : public HotkeyFacility {
 public:
  std::vector<std::string> calls;  // "register Alt+Shift+F9", …

  std::expected<void, std::string> register_hotkey(const Hotkey& h) override {
    std::lock_guard lock(mutex_);
    calls.push_back("register " + h.text());
    return std::unexpected(std::string("binds lists only"));
  }
  std::expected<void, std::string> unregister_hotkey(const Hotkey& h) override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister " + h.text());
    return {};
  }
  std::expected<void, std::string> unregister_all() override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister all");
    return {};
  }
  bool binds_lists() const override { return true; }
  void bind(std::vector<SlotHotkey> hotkeys) override {
    std::lock_guard lock(mutex_);
    lists_.push_back(std::move(hotkeys));
  }
  void set_bind_handler(BindHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<std::vector<SlotHotkey>> lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  void tell(const BindNews& news) {
    BindHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(news);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<SlotHotkey>> lists_;
  BindHandler handler_;
};

}  // namespace zavo::desktop
