// Auto-capture: capture starts by itself when a game runs and stops some
// seconds after the game has closed.
//
// The watcher is one thread ("auto-capture") that looks every 3 s for a game
// by three kinds of trigger, first found wins: the game Steam runs, a program
// the user chose, a full-screen program. When a new game shows up and nothing
// is captured it starts capture for it (`start_auto_capture`); when the game
// that started capture has been gone for the stop delay it hands the stop to
// the engine (`Engine::stop_auto_capture`). It never starts capture twice in
// a row for one game, never stops a capture the user started, and never
// stops while a long recording runs.
//
// Threads and ownership: the engine owns the watcher's thread (one of its
// workers) and keeps its stop flag in the `auto_watcher` slot.
// `sync_auto_capture` runs under the control lock, so it only sets the flag
// and wakes the thread, never waits for it; the final exit and the engine's
// end stop the watcher and join it. The thread holds a weak reference to the
// engine between ticks and a strong one during a tick. A tick never waits
// for the control lock (it only tries it, to leave a start, stop or restart
// under way alone); only the start takes it, after its waits (for the game's
// window, up to 180 s, and its program, up to 15 s), which end at once when
// the watcher is told to stop. `WatcherState` and `SteamNameCache` belong to the
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/auto_trigger.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"
#include "core/capture/x11/x11_windows.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

class Engine;

// The watcher's stop flag, shared by the engine's slot and the thread.
class AutoCaptureWatcher {
 public:
  // Sets the flag and wakes the thread from its wait.
  void request_stop();
  bool stop_requested() const;
  // Waits up to `duration` of real time; true when told to stop.
  bool wait_for(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;
};

// The watcher's clock and its waits (the steady clock unless a test injects
// one). Thread-safe.
class AutoCaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~AutoCaptureClock() = default;
  virtual time_point now() = 0;
  // Waits `duration`, or less when the watcher is told to stop; true then.
  virtual bool wait(std::chrono::milliseconds duration, AutoCaptureWatcher& watcher) = 0;
};
std::shared_ptr<AutoCaptureClock> steady_auto_capture_clock();

// What the watcher asks of the desktop: Steam's files, the processes, the
// windows. Every failure is "not found". Thread-safe.
class AutoCaptureDesktop {
 public:
  virtual ~AutoCaptureDesktop() = default;
  virtual std::optional<std::filesystem::path> steam_path() const = 0;
  virtual std::optional<std::uint32_t> running_steam_app() const = 0;
  virtual x11::ProcessTable process_table() const = 0;
  virtual std::uint32_t own_pid() const = 0;
  virtual std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) const = 0;
  // _NET_ACTIVE_WINDOW.
  virtual std::optional<WindowHandle> foreground_window() const = 0;
  virtual std::optional<std::uint32_t> window_process(WindowHandle window) const = 0;
  // The window is full screen the way games take it (x11 exclusive_fullscreen).
  virtual bool exclusive_fullscreen(WindowHandle window) const = 0;
  // Its frame covers the whole display it overlaps most (`covers_display`).
  virtual bool is_fullscreen(WindowHandle window) const = 0;
  virtual bool is_window(WindowHandle window) const = 0;
  virtual std::optional<FoundWindow> find_game_window(const TriggerSource& source) const = 0;
  virtual Result<std::vector<Display>> displays() const = 0;
};

// The desktop of this program: Steam below $HOME, /proc, and the engine's
// capture backend with the X display `display_name` for the windows.
std::shared_ptr<AutoCaptureDesktop> system_auto_capture_desktop(std::shared_ptr<CaptureBackend> backend,
                                                                std::string display_name);

// What a watcher runs with; empty members take the system's.
struct AutoCaptureFacilities {
  std::shared_ptr<AutoCaptureDesktop> desktop;
  std::shared_ptr<AutoCaptureClock> clock;
};

// What a tick and the start use.
struct AutoCaptureContext {
  AutoCaptureWatcher& watcher;
  AutoCaptureDesktop& desktop;
  AutoCaptureClock& clock;
};

// Kept by the thread from tick to tick, empty at its start.
struct WatcherState {
  std::optional<std::string> pending_id;                 // the game seen most recently
  std::optional<std::string> active_name;                // the game this thread started capture for
  std::optional<AutoCaptureClock::time_point> gone_since;  // when that game was first missed
};

// Steam app ids and their names, filled by the Steam trigger, never pruned.
using SteamNameCache = std::vector<std::pair<std::uint32_t, std::string>>;

// --- the rules, as pure functions ---

// `enabled` and (`steamGames` or `fullscreenGames` or (`chosenApps` with a
// non-empty `apps`)).
bool auto_capture_wanted(const AutoCapture& settings);

// The program matches when an app name, trimmed, equals its file name or the
// file name without a final ".exe" (something before it), ASCII case
// ignored: "Game" and "game.EXE" match Game.exe; ".exe" only ".exe". A
// blank app name matches nothing.
bool matches_app(const std::vector<std::string>& apps, std::string_view exe);

// The 16 programs that never trigger full screen (browsers, players, Steam
// itself), compared in full without regard to ASCII case and with or without
// a final ".exe" on either side.
bool fullscreen_excluded(std::string_view exe);

// Whether the program's path, ASCII lower-cased, holds one of the 9 game
// folder markers ("/steamapps/common/", "/epic games/", ...).
bool has_game_folder_marker(std::string_view path);

// Whether `rect` covers the whole display it overlaps most (equal overlaps
// go to the later display); false when it overlaps none.
bool covers_display(const ScreenRect& rect, const std::vector<Display>& displays);

// The file names (after the last "/") of the table's processes other than
// `own` whose program path lies inside `folder`, in table order.
std::vector<std::string> game_program_names(const std::filesystem::path& folder, const x11::ProcessTable& table,
                                            std::uint32_t own,
                                            const std::function<std::optional<std::filesystem::path>(std::uint32_t)>&
                                                image_path);
// Sorted by their ASCII lower-case forms (stable), each name equal to the
// one before it without regard to ASCII case dropped.
std::vector<std::string> distinct_program_names(std::vector<std::string> names);

// The first trigger found, in the order Steam, chosen apps, full screen, for
// the kinds `settings` turns on. Steam names come from `names` (filled here).
std::optional<AutoTrigger> find_auto_trigger(const AutoCapture& settings, SteamNameCache& names,
                                             const AutoCaptureDesktop& desktop);

// --- the watcher ---

// Brings the watcher in line with the settings in force: starts one when
// auto-capture is wanted and none runs (nothing happens when no thread can be
// made), tells the running one to stop when it is not. Never waits for the
// thread. `facilities` are for tests.
void sync_auto_capture(Engine& engine, AutoCaptureFacilities facilities = {});
// Takes the watcher out of its slot and tells it to stop (the final exit and
// the engine's end); the engine's worker join then waits for it.
void stop_auto_capture_watcher(Engine& engine);

// The thread's body: every 3 s, one tick with the engine held, until told to
// stop or the engine is gone.
void run_auto_capture(std::shared_ptr<AutoCaptureWatcher> watcher, std::weak_ptr<Engine> engine,
                      AutoCaptureFacilities facilities);

// How a tick starts capture (`start_auto_capture` unless a test says).
using AutoCaptureStart =
    std::function<void(Engine&, const AutoTrigger&, const AutoCapture&, const AutoCaptureContext&)>;

// One decision: find the trigger, then start, stop or do nothing.
void auto_capture_tick(Engine& engine, WatcherState& state, SteamNameCache& names, const AutoCaptureContext& context,
                       const AutoCaptureStart& start = {});

// Stores the game's name as the engine's auto-capture trigger (the status's
// `autoCaptureTrigger`).
void set_auto_capture_trigger(Engine& engine, std::optional<std::string> name);

// The start for one trigger: waits for the game's window (capture "window")
// and its programs (sound "app"), fills the engine's slots under the control
// lock and starts capture, then sends `autoCapture` "started" and `status`,
// or `autoCapture` "failed" with the error's text. Gives up without a word
// when the game goes, a capture runs, auto-capture is turned off or the
// watcher is told to stop meanwhile.
void start_auto_capture(Engine& engine, const AutoTrigger& trigger, const AutoCapture& settings,
                        const AutoCaptureContext& context);

inline constexpr std::chrono::milliseconds kAutoCaptureTick{3000};
inline constexpr std::chrono::milliseconds kAutoCapturePoll{500};
inline constexpr std::chrono::seconds kGameWindowWait{180};
inline constexpr std::chrono::seconds kGameProgramWait{15};

}  // namespace zavo
