// AutoTrigger and TriggerSource: a game that auto-capture found, and how its
// windows are found again (`CaptureBackend::find_game_window`).
//
// Plain values: auto-capture fills one when it starts capture for a game, the
// engine keeps it for the window watchdog and the restart, and hands it on.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zavo {

struct TriggerSource {
  // A running Steam game: its windows are those of programs inside its
  // install folder.
  struct Steam {
    std::uint32_t app_id = 0;
    bool operator==(const Steam&) const = default;
  };
  // A chosen program, by its file name as the process table spells it.
  struct App {
    std::string exe;
    bool operator==(const App&) const = default;
  };
  // The foreground window that the full-screen test found.
  struct Window {
    std::uint64_t handle = 0;
    bool operator==(const Window&) const = default;
  };

  std::variant<Steam, App, Window> value;
  bool operator==(const TriggerSource&) const = default;
};

struct AutoTrigger {
  std::string id;    // "steam:{}", "app:{}" or "fullscreen:{}"
  std::string name;  // the game's name in notices and events
  TriggerSource source;

  bool operator==(const AutoTrigger&) const = default;
};

}  // namespace zavo
