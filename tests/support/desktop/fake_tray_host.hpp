// FakeTrayHost: a TrayHost that keeps the menu as data, for headless tests.
// One thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/host/tray/tray.hpp"

namespace zavo::desktop {

// `build` fills `order` with all the entries and `items` with those that have an id; the setters
// then change `items` in place. A test reads the current menu there and calls `on_menu` with an id
// to reach the handler that `build` was given.
struct FakeTrayHost : TrayHost {
  struct Item {
    std::string text;
    bool enabled;
  };
  std::vector<std::string> order;
  std::map<std::string, Item, std::less<>> items;
  std::string tooltip;
  std::function<void(std::string_view)> on_menu;
  bool fail_build = false;
  bool tray_runs = true;  // a tray shows the icon

  Result<void> build(const std::vector<TrayItemSpec>& specs, std::string_view tip,
                     std::function<void(std::string_view)> handler) override {
    // Fails before anything is recorded, so the fields keep what they held.
    if (fail_build) return fail(CoreError::invalid("no tray here"));
    for (const auto& s : specs) {
      // Ids "show", "" and "quit" give the order show, ---, quit, but only two items.
      order.push_back(s.id.empty() ? "---" : s.id);
      if (!s.id.empty()) items[s.id] = {s.text, s.enabled};
    }
    tooltip = tip;
    on_menu = std::move(handler);
    return {};
  }
  Result<void> set_item_text(std::string_view id, std::string_view text) override {
    // Precondition: `build` has stored this id.
    items.find(id)->second.text = text;
    return {};
  }
  Result<void> set_item_enabled(std::string_view id, bool enabled) override {
    items.find(id)->second.enabled = enabled;
    return {};
  }
  Result<void> set_tooltip(std::string_view text) override {
    tooltip = text;
    return {};
  }
  bool shown() const override { return tray_runs; }
};

}  // namespace zavo::desktop
