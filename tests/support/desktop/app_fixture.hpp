// A fake shell, a still clock and an application handle with its state
// registered, for the window, run-loop and setup tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/host/tray/tray.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "core/base/log.hpp"
#include "tests/support/desktop/fake_hotkey_facility.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "tests/support/desktop/fake_tray_host.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::app::test_support {

inline shell::WindowConfig main_entry() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Zavo";
  w.width = 1180;
  w.height = 820;
  w.min_width = 920;
  w.min_height = 650;
  return w;
}

struct AppFixture {
  test::TempDir dir;
  shell::FakeShell shell;
  test::FakeClock clock;
  std::shared_ptr<desktop::FakeTrayHost> tray_host = std::make_shared<desktop::FakeTrayHost>();
  std::shared_ptr<desktop::FakeHotkeyFacility> hotkeys = std::make_shared<desktop::FakeHotkeyFacility>();
  desktop::HotkeyHandler press;  // what the facility calls on a key press
  App app = [this] {
    App a{shell, main_entry(), clock, {}, nullptr, nullptr};
    a.tray_host = [this] { return tray_host; };
    a.hotkey_facility = [this](desktop::HotkeyHandler handler) {
      press = std::move(handler);
      return hotkeys;
    };
    return a;
  }();
  std::vector<log::Record> records;
  log::ScopedSink sink{[this](const log::Record& r) { records.push_back(r); }};

  AppState& with_state() {
    app.state = std::make_shared<AppState>();
    app.state->geometry_path = dir / "window-state.json";
    app.state->settings_path = dir / "app-settings.json";
    app.state->exports_dir = dir / "exports";
    return *app.state;
  }
  // The tray icon over the fake tray host, as setup shows it (its menu starts no action).
  bool show_tray() {
    auto tray = std::make_shared<desktop::Tray>(tray_host, nullptr, desktop::Outlets{});
    if (!tray->build()) return false;
    app.tray = std::move(tray);
    return true;
  }
  bool logged(std::string_view text) const {
    for (const auto& r : records)
      if (r.text == text) return true;
    return false;
  }
};

}  // namespace zavo::app::test_support
