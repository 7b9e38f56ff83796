/*
 * Watches for a running game and turns what it sees into a start or stop of capture.
 * sync_auto_capture compares the settings with the engine's watcher slot and, when needed, starts
 * a worker that loops in run_auto_capture. The loop hands the engine to auto_capture_tick, which
 * asks find_auto_trigger for a game and weighs the answer against the running pipeline, the
 * trigger name stored in the engine and the thread's own WatcherState. The stored name marks a
 * capture as the watcher's, while the thread's state remembers which game was already handled and
 * since when it has been missing.
 */
#include "core/engine/auto_capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/unicode.hpp"
#include "core/capture/app_name.hpp"
#include "core/capture/steam.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/engine.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

// fullscreen_excluded strips the ".exe" from both sides before comparing, so a process named
// "firefox" is caught by "firefox.exe".
constexpr std::array<std::string_view, 16> kFullscreenExcluded = {
    "chrome.exe", "msedge.exe",  "firefox.exe",  "opera.exe",       "brave.exe",
    "vivaldi.exe", "explorer.exe", "vlc.exe",     "mpc-hc64.exe",    "mpv.exe",
    "wmplayer.exe", "Video.UI.exe", "PowerPnt.exe", "steamwebhelper.exe", "EpicGamesLauncher.exe",
    "steam.exe"};

// Entries must be lower case, since only the path is lower-cased before the search. The slashes at
// both ends make a marker match whole folder names: "/home/a/GOG Games/x/y.exe" matches,
// "/home/a/my gog games/y.exe" does not.
constexpr std::array<std::string_view, 9> kGameFolderMarkers = {
    "/steamapps/common/", "/epic games/",   "/gog galaxy/games/", "/gog games/", "/riot games/",
    "/xboxgames/",        "/ubisoft game launcher/games/", "/ea games/", "/battle.net/"};

// The name without a final ".exe" (any ASCII case) when something precedes it.
std::string_view exe_stem(std::string_view name) {
  // The size test keeps a bare ".exe" whole, so the stem is empty only for an empty name.
  if (name.size() > 4 && ascii_iequals(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return name;
}

std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class SteadyAutoCaptureClock final : public AutoCaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  // Waiting on the watcher's condition variable instead of sleeping lets request_stop end the wait
  // early.
  bool wait(std::chrono::milliseconds duration, AutoCaptureWatcher& watcher) override {
    return watcher.wait_for(duration);
  }
};

// An empty result is allowed: the system desktop then opens no X connection and reports no
// foreground window.
std::string display_name_of(const std::shared_ptr<CaptureBackend>& backend) {
  if (const auto* x11 = dynamic_cast<const x11::X11Capture*>(backend.get())) return x11->display_name();
  const char* value = std::getenv("DISPLAY");
  return value != nullptr ? value : "";
}

}  // namespace

// --- the stop flag and the clock ---

void AutoCaptureWatcher::request_stop() {
  {
    // The flag changes under the mutex so that a waiter between testing it and falling asleep
    // can't miss the notification.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  woken_.notify_all();
}

bool AutoCaptureWatcher::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool AutoCaptureWatcher::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and returns at once when the stop came before the
  // wait. The result is the flag's value, so a plain timeout gives false.
  return woken_.wait_for(lock, duration, [this] { return stop_; });
}

std::shared_ptr<AutoCaptureClock> steady_auto_capture_clock() {
  static const std::shared_ptr<AutoCaptureClock> clock = std::make_shared<SteadyAutoCaptureClock>();
  return clock;
}

// --- the rules ---

bool auto_capture_wanted(const AutoCapture& settings) {
  // Chosen apps with an empty list count as off, so that setting alone keeps no watcher running.
  return settings.enabled && (settings.steam_games || settings.fullscreen_games ||
                              (settings.chosen_apps && !settings.apps.empty()));
}

bool matches_app(const std::vector<std::string>& apps, std::string_view exe) {
  const std::string_view stem = exe_stem(exe);
  return std::any_of(apps.begin(), apps.end(), [&](const std::string& app) {
    // Only the program's ".exe" is optional here: the app name "game" matches Game.exe, but
    // "game.exe" does not match a program called "game".
    const std::string name = trim_unicode(app);
    // A blank name means no program (a kernel thread has no file name).
    return !name.empty() && (ascii_iequals(name, exe) || ascii_iequals(name, stem));
  });
}

bool fullscreen_excluded(std::string_view exe) {
  const std::string_view name = exe_stem(exe);
  return std::any_of(kFullscreenExcluded.begin(), kFullscreenExcluded.end(),
                     [&](std::string_view excluded) { return ascii_iequals(name, exe_stem(excluded)); });
}

bool has_game_folder_marker(std::string_view path) {
  const std::string lower = ascii_lower(path);
  return std::any_of(kGameFolderMarkers.begin(), kGameFolderMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

bool covers_display(const ScreenRect& rect, const std::vector<Display>& displays) {
  const Display* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const Display& d : displays) {
    // 64-bit arithmetic keeps the edge sums and the area from overflowing. For a window spanning
    // 1900 to 3800 across displays at 0 to 1920 and 1920 to 3840, the widths are 20 and 1880, so
    // the second display is chosen; the window ends before 3840 and so does not cover it.
    const std::int64_t w = std::min<std::int64_t>(rect.right, std::int64_t{d.x} + d.width) -
                           std::max<std::int64_t>(rect.left, d.x);
    const std::int64_t h = std::min<std::int64_t>(rect.bottom, std::int64_t{d.y} + d.height) -
                           std::max<std::int64_t>(rect.top, d.y);
    // Both sides are tested before multiplying, because two negative extents would give a positive
    // area.
    if (w <= 0 || h <= 0) continue;
    if (w * h >= best_overlap) {
      best_overlap = w * h;
      best = &d;
    }
  }
  if (best == nullptr) return false;
  // A window larger than the display still counts, such as one from -8 to 1928 on a display from 0
  // to 1920.
  return rect.left <= best->x && rect.top <= best->y && rect.right >= std::int64_t{best->x} + best->width &&
         rect.bottom >= std::int64_t{best->y} + best->height;
}

std::vector<std::string> game_program_names(
    const fs::path& folder, const x11::ProcessTable& table, std::uint32_t own,
    const std::function<std::optional<fs::path>(std::uint32_t)>& image_path) {
  const std::string prefix = inside_prefix(folder);
  std::vector<std::string> names;
  if (prefix.empty()) return names;
  for (const auto& [pid, entry] : table) {
    if (pid == own) continue;
    std::optional<fs::path> image = image_path(pid);
    // A program with several processes is listed once for each; distinct_program_names removes the
    // repeats.
    if (image && path_has_prefix(image->string(), prefix)) names.push_back(file_name_of(image->string()));
  }
  return names;
}

std::vector<std::string> distinct_program_names(std::vector<std::string> names) {
  // Sorting puts names that differ only in case side by side, so comparing with the last kept name
  // is enough. Stability keeps the earliest spelling: "Game.exe", "b.exe", "game.exe" become
  // "b.exe", "Game.exe".
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  std::vector<std::string> out;
  for (std::string& name : names) {
    if (!out.empty() && ascii_iequals(out.back(), name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<AutoTrigger> find_auto_trigger(const AutoCapture& settings, SteamNameCache& names,
                                             const AutoCaptureDesktop& desktop) {
  if (settings.steam_games) {
    if (std::optional<std::uint32_t> app = desktop.running_steam_app()) {
      // The cache spares a name lookup at each tick. The "Steam game" fallback is cached too, so a
      // failed lookup is not retried while this cache lives.
      auto cached = std::find_if(names.begin(), names.end(), [&](const auto& pair) { return pair.first == *app; });
      if (cached == names.end()) {
        std::optional<std::string> name;
        if (std::optional<fs::path> steam = desktop.steam_path()) name = steam_app_name(*steam, *app);
        names.emplace_back(*app, name ? *name : fmt::format("Steam game {}", *app));
        // emplace_back may move the vector's storage, so the iterator is taken afresh.
        cached = names.end() - 1;
      }
      return AutoTrigger{fmt::format("steam:{}", *app), cached->second, TriggerSource{TriggerSource::Steam{*app}}};
    }
  }
  if (settings.chosen_apps && !settings.apps.empty()) {
    const x11::ProcessTable table = desktop.process_table();
    const std::uint32_t own = desktop.own_pid();
    for (const auto& [pid, entry] : table) {
      if (pid == own || !matches_app(settings.apps, entry.exe)) continue;
      // The id holds the lower-cased name and no pid, so two processes of one program, or a quick
      // relaunch between ticks, count as the same game.
      return AutoTrigger{"app:" + to_lower_unicode(entry.exe), app_name(pid, entry.exe),
                         TriggerSource{TriggerSource::App{entry.exe}}};
    }
  }
  if (settings.fullscreen_games) {
    std::optional<WindowHandle> foreground = desktop.foreground_window();
    if (!foreground) return std::nullopt;
    const bool exclusive = desktop.exclusive_fullscreen(*foreground);
    std::optional<std::uint32_t> pid = desktop.window_process(*foreground);
    // The window must belong to a known process other than this one, since both the exclusion list
    // and the folder test need its program path.
    if (!pid || *pid == 0 || *pid == desktop.own_pid()) return std::nullopt;
    std::optional<fs::path> image = desktop.process_image_path(*pid);
    if (!image) return std::nullopt;
    const std::string exe = file_name_of(image->string());
    if (fullscreen_excluded(exe)) return std::nullopt;
    // Exclusive full screen is enough by itself. A window that merely covers its display also
    // needs a game folder in its path, and that cheaper test runs first.
    if (!exclusive && !(has_game_folder_marker(image->string()) && desktop.is_fullscreen(*foreground))) {
      return std::nullopt;
    }
    // The id comes from the program, not the window, so a game that recreates its window is not
    // taken for a new one.
    return AutoTrigger{"fullscreen:" + to_lower_unicode(exe), app_name(*pid, exe),
                       TriggerSource{TriggerSource::Window{*foreground}}};
  }
  return std::nullopt;
}

// --- the watcher ---

void set_auto_capture_trigger(Engine& engine, std::optional<std::string> name) {
  engine.state.auto_trigger.set(std::move(name));
}

void sync_auto_capture(Engine& engine, AutoCaptureFacilities facilities) {
  const bool run = engine.state.settings.with([](const Settings& s) { return auto_capture_wanted(s.auto_capture); });
  engine.state.auto_watcher.with([&](std::shared_ptr<AutoCaptureWatcher>& slot) {
    if (!run) {
      // Told to stop; the engine keeps its thread until the final join.
      if (slot) std::exchange(slot, nullptr)->request_stop();
      return;
    }
    if (slot) return;  // a running watcher reads the settings afresh at every tick
    if (!facilities.desktop) {
      facilities.desktop =
          system_auto_capture_desktop(engine.capture_backend(), display_name_of(engine.capture_backend()));
    }
    if (!facilities.clock) facilities.clock = steady_auto_capture_clock();
    auto watcher = std::make_shared<AutoCaptureWatcher>();
    try {
      // The worker shares the watcher but holds the engine weakly, as a strong reference would let
      // the engine's own thread keep it alive.
      engine.start_worker([watcher, weak = engine.weak_from_this(), facilities = std::move(facilities)] {
        run_auto_capture(watcher, weak, facilities);
      });
    } catch (const std::system_error&) {
      return;  // no thread: nothing stored, nothing said
    }
    // Filled only once the thread exists, so after a failed start a later call can try again.
    slot = std::move(watcher);
  });
}

void stop_auto_capture_watcher(Engine& engine) {
  if (std::shared_ptr<AutoCaptureWatcher> watcher = engine.state.auto_watcher.take()) watcher->request_stop();
}

void run_auto_capture(std::shared_ptr<AutoCaptureWatcher> watcher, std::weak_ptr<Engine> weak,
                      AutoCaptureFacilities facilities) {
  pthread_setname_np(pthread_self(), "auto-capture");  // a thread name keeps at most 15 characters
  WatcherState state;
  SteamNameCache names;
  // The context only refers to the watcher and facilities, which this function's parameters keep
  // alive for the whole loop.
  const AutoCaptureContext context{*watcher, *facilities.desktop, *facilities.clock};
  for (;;) {
    // The wait comes first, so the first look happens one tick after the start.
    if (facilities.clock->wait(kAutoCaptureTick, *watcher)) return;
    std::shared_ptr<Engine> engine = weak.lock();
    if (!engine) return;
    auto_capture_tick(*engine, state, names, context);
  }
}

void auto_capture_tick(Engine& engine, WatcherState& state, SteamNameCache& names, const AutoCaptureContext& context,
                       const AutoCaptureStart& start) {
  // The settings, copied.
  const AutoCapture settings = engine.state.settings.with([](const Settings& s) { return s.auto_capture; });
  if (!auto_capture_wanted(settings)) return;

  // The trigger.
  const std::optional<AutoTrigger> trigger = find_auto_trigger(settings, names, context.desktop);

  // No capture runs: one that ended some other way is no longer the watcher's. A
  // start, stop or restart under way (the control lock is taken) decides that
  // itself: a restart after a failure keeps the capture the watcher's, so the
  // text stays until a later tick. The tick never waits for the lock.
  const std::shared_ptr<CapturePipeline> pipeline = engine.pipeline();
  if (!pipeline) {
    std::unique_lock control(engine.state.control, std::try_to_lock);
    if (control.owns_lock() && !engine.pipeline()) set_auto_capture_trigger(engine, std::nullopt);
  }
  // Read after the clearing above, so a capture that has ended counts as not the watcher's within
  // this same tick.
  const bool automatic = engine.state.auto_trigger.get().has_value();
  const AutoCaptureClock::time_point now = context.clock.now();
  const bool recording = pipeline && pipeline->is_recording();

  // 5a. The game that started capture is gone.
  if (automatic && !trigger) {
    state.pending_id.reset();
    // A recording clears the countdown instead of pausing it, so the full delay runs again after
    // it ends.
    if (!settings.stop_when_closed || recording || !pipeline) {
      state.gone_since.reset();
      return;
    }
    if (!state.gone_since) state.gone_since = now;
    // Checked only at ticks and in whole seconds: with a delay of 10 and ticks 3 s apart, the stop
    // comes about 12 s after the first miss. A delay of 0 stops at that first miss.
    const auto gone = std::chrono::duration_cast<std::chrono::seconds>(now - *state.gone_since).count();
    if (gone < static_cast<std::int64_t>(settings.stop_delay_seconds)) return;
    state.gone_since.reset();
    // The name is missing when a fresh watcher takes over a capture that an earlier one started.
    const std::string name = std::exchange(state.active_name, std::nullopt).value_or("the game");
    if (!engine.state.auto_trigger.get()) return;
    // Asked again because a recording may have begun, or the capture ended, since the values above
    // were read.
    const std::shared_ptr<CapturePipeline> still = engine.pipeline();
    if (still && !still->is_recording()) engine.stop_auto_capture(name, std::nullopt);
    return;
  }
  // 5b. Nothing of the watcher's runs.
  if (!automatic) {
    state.active_name.reset();
    if (!trigger) {
      state.pending_id.reset();
      state.gone_since.reset();
      return;
    }
  }
  // 5c. A game: started once, and only when nothing is captured.
  state.gone_since.reset();
  if (state.pending_id == trigger->id) return;
  // Noted before the pipeline check, so a game first seen during another capture is not started
  // when that capture ends. It has to be missed by a tick before it counts as new.
  state.pending_id = trigger->id;
  if (pipeline) return;
  state.active_name = trigger->name;
  if (start) {
    start(engine, *trigger, settings, context);
  } else {
    start_auto_capture(engine, *trigger, settings, context);
  }
}

}  // namespace zavo
