// Outlets: the small sinks through which the desktop program's actions,
// hotkeys and tray report (a log record, a desktop notification, a `warning`
// event for the page) and reach the window (show it, deliver the UI action
// "reviewBuffer") and the exit request.
//
// Plain values of std::function, injected by setup (over the Shell and the
// log facade) and by tests (recorders). Each may be empty: an empty outlet
// does nothing. Which thread may call each is said beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zavo::desktop {

enum class LogLevel : std::uint8_t { Error, Warn, Info };

// Any thread.
using Logger = std::function<void(LogLevel level, std::string_view target, std::string_view text)>;

struct Outlets {
  Logger log;                                                          // any thread
  std::function<void(std::string_view title, std::string_view body)> notify;  // any thread
  std::function<void(std::string_view message)> warn_page;  // a `warning` event to the page; any thread
  std::function<void()> show_main_window;                   // main thread only
  std::function<void()> send_review_buffer;                 // main thread only: show + "reviewBuffer"
  std::function<void(std::function<void()>)> post;          // runs a job on the main thread; any thread

  void write_log(LogLevel level, std::string_view target, std::string_view text) const {
    if (log) log(level, target, text);
  }
};

}  // namespace zavo::desktop
