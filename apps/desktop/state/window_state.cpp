/*
 * Converts the window's placement between Geometry and JSON and keeps it on disk. Loading hands
 * load_geometry to the shared recovery helper as its parser; saving copies the placement, applies
 * the throttle, and writes the main file before its copy.
 */
#include "apps/desktop/state/window_state.hpp"

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/json_read.hpp"
#include "core/base/log.hpp"

namespace zavo::app {

json::Read<void> read_json(json::Value v, Geometry& g) {
  // The order of the fields also serves the array form: [5, 6, 7, 8, false] gives x 5, y 6, width
  // 7, height 8 and maximized false.
  return json::read_record(v, {"struct Geometry",
                               {{"x", json::into(g.x), json::required},
                                {"y", json::into(g.y), json::required},
                                {"width", json::into(g.width), json::required},
                                {"height", json::into(g.height), json::required},
                                {"maximized", json::into(g.maximized), json::required}}});
}

std::expected<Geometry, std::string> load_geometry(std::string_view bytes) {
  auto g = json::read_text<Geometry>(json::strip_bom(bytes));
  if (!g) return std::unexpected(g.error().text());
  return *g;
}

std::string geometry_to_json(const Geometry& g) {
  return fmt::format("{{\n  \"x\": {},\n  \"y\": {},\n  \"width\": {},\n  \"height\": {},\n  \"maximized\": {}\n}}", g.x,
                     g.y, g.width, g.height, g.maximized ? "true" : "false");
}

Loaded<std::optional<Geometry>> load_window_state(const std::filesystem::path& folder) {
  return load_json_with_recovery<std::optional<Geometry>>(
      folder, kWindowStateFile,
      [](std::string_view bytes) -> std::expected<std::optional<Geometry>, std::string> {
        auto g = load_geometry(bytes);
        if (!g) return std::unexpected(std::move(g.error()));
        return std::optional<Geometry>(*g);
      },
      [] { return std::optional<Geometry>(); });
}

void save_window_placement(AppState& state, const Clock& clock, bool force) {
  std::optional<Geometry> copy;
  {
    std::lock_guard lock(state.geometry_mutex);
    copy = state.geometry;
  }
  if (!copy) return;
  std::lock_guard lock(state.geometry_saved_mutex);
  // Read under the lock, so a save that waited for another one compares with that one's time.
  // After a save at 10.0 s, an unforced one at 10.8 s is skipped and one at 11.0 s is written.
  const MonotonicTime now = clock.now_monotonic();
  if (!force && state.geometry_saved_at && now - *state.geometry_saved_at < std::chrono::seconds(1)) return;
  state.geometry_saved_at = now;  // a save that fails still counts for the throttle
  const std::string text = geometry_to_json(*copy);
  if (auto written = write_atomic(state.geometry_path, text); !written) {
    log::warn("zavo_lib::window", "could not save the window placement: {}", written.error().fmt());
    return;
  }
  // Reached only once the main file is written, so a failed save leaves the earlier copy alone.
  std::filesystem::path bak = state.geometry_path;
  bak += ".bak";
  (void)write_atomic(bak, text);
}

}  // namespace zavo::app
