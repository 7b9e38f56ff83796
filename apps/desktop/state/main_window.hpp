// The main window "main": made on demand, placed where it was last, hidden or
// released to the tray on close and minimise as the desktop settings say,
// kept while a UiJob runs, and the UI action "reviewBuffer" delivered to the
// page or kept until the page takes it.
//
// Threads: everything here runs on the shell's main thread, except
// `release_window` (posts its work), the end of a UiJob (any thread; the
// window check and the release are posted to the main thread) and
// `take_pending_ui_action` (any thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/host/shell/shell.hpp"

namespace zavo::app {

inline constexpr std::string_view kReviewBuffer = "reviewBuffer";
inline constexpr std::string_view kPageGoneTitle = "Zavo's window stopped working";
inline constexpr std::string_view kPageGoneBody =
    "Its page ended 4 times within a minute. Capture and the hotkeys go on; open Zavo from its tray icon to load the "
    "window again.";

// How a new window is placed, from its entry, the known placement and the
// displays (positions and sizes physical).
struct PlacementPlan {
  std::optional<shell::Size> min_size;  // logical; none: the entry's minimum stands
  std::optional<shell::Point> position;  // with `size`: the saved placement on a display
  std::optional<shell::Size> size;
  bool center = false;      // no usable placement: centred
  bool maximize = false;    // after position and size, or after centring
  bool off_screen = false;  // a placement was known but no display takes it
};
PlacementPlan plan_placement(const shell::WindowConfig& entry, const std::optional<Geometry>& geometry,
                             const std::vector<shell::MonitorInfo>& displays);

// Shows and focuses the window, or builds it hidden, places it and shows it.
// A window whose page was given up on (`handle_page_end`) loads it again.
void show_main_window(App& app);

// The window's page ended while the window stays (its web process crashed,
// went past its memory limit or was ended): unless the program is quitting,
// the page is marked not ready, as before a load, so that a UI action waits
// for the new page, and the page is loaded again, at most
// PageReloads::kLimit times within PageReloads::kWindow; an end past that
// shows a notification and leaves the page to the next `show_main_window`.
void handle_page_end(App& app, shell::PageEnd end);

// Shows the window and delivers `action` to its page, or keeps it (only the
// newest waits) until the page takes it.
void send_ui_action(App& app, std::string_view action = kReviewBuffer);

// Whether a tray shows the program's icon (a program without a tray object,
// as in tests of the window alone, counts as having one).
bool tray_shown(const App& app);

// The window-event handler; true keeps the window open (a close prevented).
// Without a tray, close and minimise act as with closeToTray and
// minimizeToTray off; a close refused while capturing minimises the window.
bool handle_window_event(App& app, shell::WindowEvent event);

// Saves the placement and hides the window while a UiJob runs, else releases
// it; the first time in the process, the "still running" hint.
void hide_to_tray(App& app);

// Destroys the window (and its page) from a job on the main thread, after the
// current event. Any thread.
void release_window(App& app);

// The page takes the kept UI action: marks its page ready and hands the
// action over, leaving none. Any thread.
std::optional<std::string> take_pending_ui_action(AppState& state);

// A long command's hold on the page: while one lives, a window sent to the
// tray is hidden instead of released. Ending the last one while the window is
// hidden releases it. Ends exactly once, on every path (destruction or move).
class UiJob {
 public:
  // `app` (with its state registered) outlives the job.
  explicit UiJob(App& app);
  ~UiJob();
  UiJob(UiJob&& other) noexcept;
  UiJob& operator=(UiJob&&) = delete;
  UiJob(const UiJob&) = delete;
  UiJob& operator=(const UiJob&) = delete;

 private:
  App* app_;
};

}  // namespace zavo::app
