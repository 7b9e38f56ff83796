/*
 * Builds, places, shows, hides and destroys the main window, and gets UI actions to its page.
 * show_main_window copies the known geometry, lets plan_placement turn it into a plan and applies
 * that; later move and resize events come through handle_window_event and record_placement back
 * into the same geometry. Page readiness and the waiting action share pending_ui_mutex: a page
 * load clears readiness and take_pending_ui_action sets it. hide_to_tray picks hiding or
 * destroying by the ui_jobs counter, and the last UiJob to end posts the destruction that was held
 * back.
 */
#include "apps/desktop/state/main_window.hpp"

#include "apps/desktop/host/tray/tray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "apps/desktop/page/page_events.hpp"
#include "apps/desktop/state/window_state.hpp"
#include "core/base/log.hpp"

namespace zavo::app {

namespace {

constexpr std::string_view kTarget = "zavo_lib::window";
constexpr std::int64_t kTitleStrip = 32;   // the top strip that must lie on a display
constexpr std::int64_t kMinOverlap = 96;   // horizontal pixels that must lie on it

// Picks the display with the widest horizontal overlap among those that show part of the top
// strip. With displays at 0..1920 and 1920..3840, a window at x 1800, 1180 wide, overlaps them by
// 120 and 1060 and gets the second. The result points into `displays`, or is null when none
// qualifies.
const shell::MonitorInfo* choose_display(const Geometry& g, const std::vector<shell::MonitorInfo>& displays) {
  const shell::MonitorInfo* best = nullptr;
  std::int64_t best_overlap = 0;
  // Widened to 64 bits first, so that a large x plus width cannot overflow.
  const std::int64_t left = g.x, right = std::int64_t(g.x) + g.width, top = g.y, strip_bottom = top + kTitleStrip;
  for (const auto& d : displays) {
    const std::int64_t dl = d.position.x, dr = dl + d.size.width, dt = d.position.y, db = dt + d.size.height;
    const std::int64_t overlap = std::min(right, dr) - std::max(left, dl);
    const bool strip = std::min(strip_bottom, db) > std::max(top, dt);
    if (!strip || overlap < kMinOverlap) continue;
    if (!best || overlap >= best_overlap) {  // a tie goes to the later display
      best = &d;
      best_overlap = overlap;
    }
  }
  return best;
}

void show_focus(shell::WindowControl& window) {
  (void)window.show_window();
  (void)window.unminimize_window();
  (void)window.focus_window();
}

// A new page is about to load: any UI action now waits for it.
void mark_page_not_ready(App& app) {
  if (!app.state) return;
  std::lock_guard lock(app.state->pending_ui_mutex);
  app.state->pending_ui.page_ready = false;
}

}  // namespace

PlacementPlan plan_placement(const shell::WindowConfig& entry, const std::optional<Geometry>& geometry,
                             const std::vector<shell::MonitorInfo>& displays) {
  PlacementPlan plan;
  // Smallest display extent in logical pixels, so that the limits fit whichever display the window
  // lands on. Without displays both stay infinite and lower nothing.
  double min_w = std::numeric_limits<double>::infinity(), min_h = min_w;
  for (const auto& d : displays) {
    const double scale = d.scale_factor > 0 ? d.scale_factor : 1.0;
    min_w = std::min(min_w, d.size.width / scale);
    min_h = std::min(min_h, d.size.height / scale);
  }
  // A 1366 x 768 display at scale 1.5 offers 910.67 x 512, so an entry minimum of 920 x 650
  // becomes 910 x 512.
  if (entry.min_width > 0 && entry.min_height > 0 && (entry.min_width > min_w || entry.min_height > min_h)) {
    plan.min_size = shell::Size{int(std::min<double>(entry.min_width, std::floor(min_w))),
                                int(std::min<double>(entry.min_height, std::floor(min_h)))};
  }
  const bool default_too_big = !displays.empty() && (min_w < entry.width || min_h < entry.height);

  const shell::MonitorInfo* d = geometry ? choose_display(*geometry, displays) : nullptr;
  if (geometry && d) {
    // The size is capped to the display first, which keeps the upper bound of each clamp from
    // falling below the lower one. On a 1920 wide display at 0, x 1800 with width 1180 moves to
    // 740.
    const std::int64_t w = std::min<std::int64_t>(geometry->width, d->size.width);
    const std::int64_t h = std::min<std::int64_t>(geometry->height, d->size.height);
    const std::int64_t x = std::clamp<std::int64_t>(geometry->x, d->position.x, d->position.x + d->size.width - w);
    const std::int64_t y = std::clamp<std::int64_t>(geometry->y, d->position.y, d->position.y + d->size.height - h);
    plan.position = shell::Point{int(x), int(y)};
    plan.size = shell::Size{int(w), int(h)};
    plan.maximize = geometry->maximized;
    return plan;
  }
  plan.off_screen = geometry.has_value();
  plan.center = true;
  plan.maximize = default_too_big;
  return plan;
}

void show_main_window(App& app) {
  shell::Shell& s = app.shell;
  if (s.window_exists()) {
    if (app.page_reloads.given_up()) {
      // The user asks for the window whose page was given up on: it is loaded afresh.
      app.page_reloads.reset();
      // Cleared before the reload starts, so an action sent meanwhile is kept for the new page.
      mark_page_not_ready(app);
      log::info(kTarget, "loading the page again: the window was opened");
      if (auto loaded = s.reload_page(); !loaded)
        log::warn(kTarget, "could not load the page again: {}", loaded.error().fmt());
    }
    show_focus(s);
    return;
  }
  if (!app.main_window) {
    log::error(kTarget, "could not create the window: {}", "the application has no window entry \"main\"");
    return;
  }
  AppState* state = app.state.get();
  app.page_reloads.reset();  // a new window counts its page's ends afresh
  mark_page_not_ready(app);
  if (auto made = s.create_window(); !made) {
    log::error(kTarget, "could not create the window: {}", made.error().fmt());
    return;
  }
  // Copied under the lock, so that the window calls below run without it; record_placement takes
  // the same mutex.
  std::optional<Geometry> geometry;
  if (state) {
    std::lock_guard lock(state->geometry_mutex);
    geometry = state->geometry;
  }
  const PlacementPlan plan = plan_placement(*app.main_window, geometry, s.monitors());
  if (plan.min_size) (void)s.set_window_min_size(*plan.min_size);
  // plan_placement sets the size whenever it sets the position, so one check covers both.
  if (plan.position) {
    (void)s.set_window_position(*plan.position);
    (void)s.set_window_size(*plan.size);
  } else {
    if (plan.off_screen) log::info(kTarget, "the saved window placement is off-screen now; using the default");
    (void)s.center_window();
  }
  if (plan.maximize) (void)s.maximize_window();
  log::info(kTarget, "window created");
  show_focus(s);
}

void handle_page_end(App& app, shell::PageEnd end) {
  if (app.state && app.state->quitting.load()) return;  // the program is ending: no new page
  // Done before the limit is checked, so that an action also waits when the page is given up on.
  mark_page_not_ready(app);
  if (!app.page_reloads.on_end(app.clock.now_monotonic())) {
    log::warn(kTarget, "the page's web process {}; it was loaded again {} times within {} s, so it waits until the window is opened",
              shell::page_end_text(end), PageReloads::kLimit, PageReloads::kWindow.count());
    notify(app, kPageGoneTitle, kPageGoneBody);
    return;
  }
  log::warn(kTarget, "the page's web process {}; loading the page again", shell::page_end_text(end));
  if (auto loaded = app.shell.reload_page(); !loaded)
    log::warn(kTarget, "could not load the page again: {}", loaded.error().fmt());
}

void send_ui_action(App& app, std::string_view action) {
  // Has to come before the lock below: it may clear page_ready, which takes the same non-recursive
  // mutex, and the check must see the result.
  show_main_window(app);
  if (!app.state) return;
  AppState& state = *app.state;
  std::lock_guard lock(state.pending_ui_mutex);  // ordered with the page's take
  if (state.pending_ui.page_ready) {
    log::info(kTarget, "UI action {}: {}", action, "sent to the page");
    if (auto sent = page::send_ui_action(app.shell, action); !sent)
      log::warn(kTarget, "could not send the UI action: {}", sent.error().fmt());
  } else {
    state.pending_ui.action = std::string(action);
    log::info(kTarget, "UI action {}: {}", action, "kept until the page loads");
  }
}

// Readiness and the kept action change under one lock, so an action sent at the same moment is
// either already in the slot and returned here, or finds the page ready and is sent directly.
std::optional<std::string> take_pending_ui_action(AppState& state) {
  std::lock_guard lock(state.pending_ui_mutex);
  state.pending_ui.page_ready = true;
  return std::exchange(state.pending_ui.action, std::nullopt);
}

namespace {

void record_placement(App& app) {
  shell::WindowControl& window = app.shell;
  AppState& state = *app.state;
  const auto ws = window.window_state();
  // A minimised or hidden window has no placement worth reopening at, so the last one stands.
  if (!ws || ws->minimized || !ws->visible) return;
  const bool maximized = ws->maximized;
  {
    std::lock_guard lock(state.geometry_mutex);
    // Only the flag changes while maximised, which leaves the earlier normal position and size to
    // restore. With no earlier placement there is nothing to keep.
    if (maximized) {
      if (!state.geometry) return;
      state.geometry->maximized = true;
    } else {
      const auto pos = window.window_position();
      const auto size = window.window_size();
      // Negative sizes are dropped here because the unsigned conversion below would turn them into
      // huge ones.
      if (!pos || !size || size->width < 0 || size->height < 0) return;
      state.geometry = Geometry{pos->x, pos->y, std::uint32_t(size->width), std::uint32_t(size->height), false};
    }
  }
  // Called after geometry_mutex is released, as no two of the state's mutexes may be held
  // together.
  save_window_placement(state, app.clock, false);
}

}  // namespace

bool tray_shown(const App& app) { return !app.tray || app.tray->shown(); }

bool handle_window_event(App& app, shell::WindowEvent event) {
  if (!app.state) return false;
  AppState& state = *app.state;
  bool close_to_tray = false, minimize_to_tray = false;
  {
    std::lock_guard lock(state.app_settings_mutex);
    close_to_tray = state.app_settings.close_to_tray;
    minimize_to_tray = state.app_settings.minimize_to_tray;
  }
  // Without a tray, hiding the window would leave no way back to it.
  const bool tray = tray_shown(app);
  close_to_tray = close_to_tray && tray;
  minimize_to_tray = minimize_to_tray && tray;
  switch (event) {
    case shell::WindowEvent::CloseRequested:
      if (state.quitting.load()) return false;
      // A running capture keeps the window from closing even with closeToTray off.
      if (close_to_tray || state.capturing.load()) {
        if (tray) {
          hide_to_tray(app);
        } else {
          // A capture runs on: the window steps aside where it can be found again.
          save_window_placement(state, app.clock, true);
          (void)app.shell.minimize_window();
          log::info(kTarget, "window minimised: no tray shows Zavo's icon");
        }
        return true;
      }
      // Set before the close goes ahead, so that handle_page_end starts no new load while the
      // program ends.
      state.quitting.store(true);
      save_window_placement(state, app.clock, true);
      return false;
    case shell::WindowEvent::Resized:
      // Minimising is noticed through the resize event. hide_to_tray saves the placement itself,
      // so record_placement is skipped.
      if (minimize_to_tray) {
        const auto ws = app.shell.window_state();
        if (ws && ws->minimized) {
          hide_to_tray(app);
          return false;
        }
      }
      record_placement(app);
      return false;
    case shell::WindowEvent::Moved:
      record_placement(app);
      return false;
    default:
      return false;
  }
}

// Needs app.state to be set. If hiding fails, the window stays and the hint is left for a later
// time.
void hide_to_tray(App& app) {
  AppState& state = *app.state;
  save_window_placement(state, app.clock, true);
  if (state.ui_jobs.load() > 0) {
    if (auto hidden = app.shell.hide_window(); !hidden) {
      log::warn(kTarget, "could not hide the window: {}", hidden.error().fmt());
      return;
    }
    log::info(kTarget, "window hidden to the tray (kept: a UI job is running)");
  } else {
    release_window(app);
    log::info(kTarget, "window released to the tray");
  }
  // exchange returns the earlier value, so only the first caller sees false and notifies.
  if (!state.tray_hint_shown.exchange(true))
    notify(app, desktop::kTrayHintTitle, desktop::kTrayHintBody);
}

void release_window(App& app) {
  shell::Shell& s = app.shell;
  // Posted because the caller may still be inside an event of the window that is to go. The job
  // captures only the shell, which outlives the application handle.
  s.post([&s] {
    if (auto gone = s.destroy_window(); !gone) log::warn(kTarget, "could not release the window: {}", gone.error().fmt());
  });
}

UiJob::UiJob(App& app) : app_(&app) { app.state->ui_jobs.fetch_add(1); }

// The source is left null, so its destructor returns early and the job is counted down once.
UiJob::UiJob(UiJob&& other) noexcept : app_(std::exchange(other.app_, nullptr)) {}

UiJob::~UiJob() {
  if (!app_) return;
  App& app = *app_;
  // fetch_sub returns the count before the subtraction: 1 means this was the last job, while 2
  // means one still runs.
  if (app.state->ui_jobs.fetch_sub(1) != 1) return;  // other jobs still run
  // The window is looked at on the main thread; a job begun in the meantime
  // keeps it.
  app.shell.post([&app] {
    // Checked again because a job may have begun, or the window gone, between the post and this
    // run.
    if (app.state->ui_jobs.load() > 0 || !app.shell.window_exists()) return;
    const auto ws = app.shell.window_state();
    // A window that is visible, or whose state cannot be read, is kept.
    if (!ws || ws->visible) return;
    log::info(kTarget, "UI jobs finished while hidden; releasing the window");
    release_window(app);
  });
}

}  // namespace zavo::app
