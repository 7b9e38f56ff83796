/*
 * Turns the settings, or a target pinned beforehand, into the regions or displays to record.
 * choose_target comes first and picks a window, the largest piece of a screen area, or nothing.
 * plan_capture takes that choice, asks the backend whether it can be captured and builds the
 * display plan, which display_notices and video_inputs then read. A choice that cannot be used
 * leaves the target empty and adds a notice, and an empty target is what sends plan_capture to the
 * displays named in the settings. No state is kept between calls.
 */
#include "core/engine/capture_target.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo {

namespace {

// Only tests the text; callers go on using it untrimmed, so the program name " game.exe" keeps its
// space.
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// The result points into the caller's vector and is valid only as long as that is unchanged; null
// when no display has the id.
const Display* display_with_id(const std::vector<Display>& displays, std::string_view id) {
  for (const Display& d : displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Nothing is put between the parts, so sentence_start has to end with its own comma and space.
std::string fallback(std::string_view sentence_start, std::string_view end = ".") {
  return fmt::format("{}{}{}", sentence_start, kFallbackPhrase, end);
}

// The window target of the settings' window choice, with its notices.
void choose_window(const Settings& settings, const std::vector<Display>& displays, const CaptureBackend& backend,
                   TargetChoice& out) {
  // Each check below adds one notice and returns with the target still empty. The target and the
  // kept choice are set together, only at the end.
  const std::optional<WindowChoice>& choice = settings.capture_window;
  // A Wayland program's window is the one the desktop's sharing gives.
  const bool wayland = choice && choice->id == kWaylandWindowId;
  if (wayland && !backend.shares_windows()) {
    out.notices.push_back(fallback("This desktop cannot share a window of a Wayland program, "));
    return;
  }
  // A blank program name means that no window was chosen, except for a Wayland window, which is
  // found without one.
  if (!choice || (!wayland && blank(choice->exe))) {
    out.notices.push_back(fallback("No window is chosen, "));
    return;
  }
  // The first text that is not blank names the window in notices and status: the name "  " with
  // the title "The Title" gives "The Title".
  const std::string label = !blank(choice->name)    ? choice->name
                            : !blank(choice->title) ? choice->title
                            : wayland               ? std::string(kWaylandWindowName)
                                                    : choice->exe;

  std::optional<FoundWindow> found = backend.find_window(WindowQuery{choice->id, choice->exe, choice->title});
  if (!found) {
    out.notices.push_back(fmt::format("The {} window is not open, {}.", label, kFallbackPhrase));
    return;
  }
  // A window without a rectangle, or with one of no width or height, counts as minimised.
  if (!found->rect || found->rect->right <= found->rect->left || found->rect->bottom <= found->rect->top) {
    out.notices.push_back(fmt::format("The {} window is minimised, {}. Restore it and start capture again.", label,
                                      kFallbackPhrase));
    return;
  }
  std::optional<AreaTarget> area = area_on_display(label, *found->rect, displays);
  if (!area) {
    out.notices.push_back(fmt::format("The {} window is off screen or too small, {}.", label, kFallbackPhrase));
    return;
  }
  // The handle is the one just found, not the id stored in the settings, and the region is the one
  // area_on_display returned, not the raw rectangle.
  out.target = CaptureTarget{area->label, area->display, found->window, area->x, area->y, area->width, area->height};
  out.capture_window = *choice;
}

void choose_area(const Settings& settings, const std::vector<Display>& displays, TargetChoice& out) {
  const std::optional<CaptureArea>& area = settings.capture_area;
  if (!area) {
    out.notices.push_back(fallback("No screen area is set, "));
    return;
  }
  // Only an area tied to one display can miss it. split_area would return no pieces for it as
  // well, but the notice would then blame the size.
  if (!area->desktop && !display_with_id(displays, area->display_id)) {
    out.notices.push_back(fallback("The display of the screen area is not connected, "));
    return;
  }
  std::vector<CaptureTarget> pieces = split_area(*area, displays);
  if (pieces.empty()) {
    out.notices.push_back(fmt::format("The screen area is smaller than {}\u00d7{} pixels or off the screen, {}.",
                                      kMinAreaSide, kMinAreaSide, kFallbackPhrase));
    return;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Multiplied in 64 bits, since two 32-bit sides can exceed 32 bits.
    std::uint64_t size = std::uint64_t{pieces[i].width} * pieces[i].height;
    // Two pieces of 800 × 600 are both 480,000 pixels, so the second one replaces the first.
    if (size >= std::uint64_t{pieces[best].width} * pieces[best].height) best = i;  // the later wins a tie
  }
  out.target = pieces[best];
  out.is_area = true;
  // A single piece is fully described by the target, so tiles stays empty then. The move has to
  // come after the target was copied out of pieces.
  if (pieces.size() >= 2) out.tiles = std::move(pieces);
}

// Makes a piece look like a display: the id and primary flag of the real one, but the piece's own
// label, size and corner.
Display tile_display(const CaptureTarget& tile) {
  return Display{tile.display.id, tile.label, tile.width, tile.height, tile.x, tile.y, tile.display.primary};
}

}  // namespace

AreaTarget CaptureTarget::area() const { return AreaTarget{label, display, x, y, width, height}; }

std::vector<CaptureTarget> split_area(const CaptureArea& area, const std::vector<Display>& displays) {
  // 64-bit sums, so that a corner plus a size cannot overflow 32 bits.
  std::int64_t left = area.x;
  std::int64_t top = area.y;
  if (!area.desktop) {
    const Display* origin = display_with_id(displays, area.display_id);
    if (!origin) return {};
    // A display's area is stored relative to its corner: x 100 on a display at 1920 becomes 2020
    // on the desktop.
    left += origin->x;
    top += origin->y;
  }
  const std::int64_t right = left + area.width;
  const std::int64_t bottom = top + area.height;

  std::vector<CaptureTarget> pieces;
  for (const Display& d : displays) {
    // An area tied to one display is cut off at its edge, even where it reaches into a neighbour.
    if (!area.desktop && d.id != area.display_id) continue;
    std::int64_t l = std::max<std::int64_t>(left, d.x);
    std::int64_t t = std::max<std::int64_t>(top, d.y);
    std::int64_t r = std::min<std::int64_t>(right, std::int64_t{d.x} + d.width);
    std::int64_t b = std::min<std::int64_t>(bottom, std::int64_t{d.y} + d.height);
    // Without an overlap the difference is negative, which the signed comparison drops too. An
    // area from 1870 to 1970 across an edge at 1920 leaves 50 pixels on each side, so both pieces
    // go.
    if (r - l < kMinAreaSide || b - t < kMinAreaSide) continue;
    // Clearing the lowest bit makes a side even, 1001 to 1000. As 64 is even itself, a piece that
    // passed the check cannot fall below it.
    pieces.push_back(CaptureTarget{std::string(kScreenAreaLabel), d, 0, static_cast<std::int32_t>(l),
                                   static_cast<std::int32_t>(t), static_cast<std::uint32_t>(r - l) & ~1u,
                                   static_cast<std::uint32_t>(b - t) & ~1u});
  }
  // The order follows the position, not the display list; only pieces with the same corner keep
  // the list's order.
  std::stable_sort(pieces.begin(), pieces.end(), [](const CaptureTarget& a, const CaptureTarget& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return pieces;
}

TargetChoice choose_target(const Settings& settings, const std::optional<CaptureTarget>& pinned,
                           const std::vector<Display>& displays, const CaptureBackend& backend) {
  TargetChoice out;
  // A pinned target overrides the settings' source and leaves capture_window empty.
  if (pinned) {
    out.target = *pinned;
  } else {
    switch (settings.capture_source) {
      // The target stays empty without a notice, and plan_capture uses the chosen displays.
      case CaptureSource::Screens:
        break;
      case CaptureSource::Window:
        choose_window(settings, displays, backend, out);
        break;
      case CaptureSource::Area:
        choose_area(settings, displays, out);
        break;
    }
  }
  // A pinned target carries a copy of its display from earlier, which may have been disconnected
  // since.
  if (out.target && !display_with_id(displays, out.target->display.id)) {
    out.notices.push_back(fmt::format(
        "The display {} was on is gone, so capture uses the screens selected on the Capture page.", out.target->label));
    out.target.reset();
    out.is_area = false;
    out.tiles.clear();
  }
  return out;
}

Result<TargetResolution> plan_capture(TargetChoice choice, const Settings& settings,
                                      const std::vector<Display>& displays, const CaptureBackend& backend) {
  TargetResolution out;
  out.target = std::move(choice.target);
  out.is_area = choice.is_area;
  out.tiles = std::move(choice.tiles);
  out.notices = std::move(choice.notices);

  // Handle 0 marks a screen area, which has no window to ask about.
  if (out.target && out.target->window != 0) {
    WindowSizeAnswer size = backend.window_size(out.target->window);
    // Three outcomes: a size switches to capturing the window itself, an error keeps its screen
    // region and says why, and no answer keeps the region silently.
    if (size && *size) {
      out.window_capture = WindowCapture{out.target->window, (*size)->width, (*size)->height, settings.fps};
    } else if (size) {
      out.notices.push_back(fmt::format(
          "The {} window could not be captured on its own ({}), so capture records the part of the screen it "
          "covers: it does not follow the window, and windows on top of it are recorded too.",
          out.target->label, size->error()));
    }
  }

  if (out.target) {
    // Only a probe: the input is thrown away, and video_inputs builds the real ones later.
    Result<VideoInput> probe = backend.area_input(out.target->area(), settings.fps);
    if (probe) {
      if (!out.tiles.empty()) {
        for (const CaptureTarget& tile : out.tiles) out.plan.push_back(tile_display(tile));
      } else {
        const CaptureTarget& t = *out.target;
        // A captured window is planned with the size the backend reported, which can differ from
        // its region on screen, while the position stays the region's.
        std::uint32_t width = out.window_capture ? out.window_capture->width : t.width;
        std::uint32_t height = out.window_capture ? out.window_capture->height : t.height;
        out.plan.push_back(Display{t.display.id, t.label, width, height, t.x, t.y, t.display.primary});
      }
      return out;
    }
    out.notices.push_back(
        fmt::format("Capturing a single window is not available here, so capture records the display {} is on ({}).",
                    out.target->label, out.target->display.name));
    // The display must be copied into the plan before the target holding it is reset.
    out.plan.push_back(out.target->display);
    out.target.reset();
    out.window_capture.reset();
    out.is_area = false;
    out.tiles.clear();
    return out;
  }

  // The list wins over the single display_id. An empty optional stands for the primary display.
  std::vector<std::optional<std::string>> ids =
      settings.display_ids.empty() ? std::vector<std::optional<std::string>>{settings.display_id}
                                   : std::vector<std::optional<std::string>>(settings.display_ids.begin(),
                                                                             settings.display_ids.end());
  // Counts the ids as configured, with repeated and missing ones.
  out.id_count = ids.size();
  for (const std::optional<std::string>& id : ids) {
    const Display* found = nullptr;
    if (!id) {
      for (const Display& d : displays) {
        if (d.primary) {
          found = &d;
          break;
        }
      }
      // No display is marked primary: the first in the list stands in.
      if (!found && !displays.empty()) found = &displays.front();
    } else {
      found = display_with_id(displays, *id);
      if (!found) ++out.missing_ids;
    }
    // A display named twice is planned once, at its first place.
    if (found && std::find(out.plan.begin(), out.plan.end(), *found) == out.plan.end()) out.plan.push_back(*found);
  }
  // None of the ids was found. With no display at all, this returns choose_display's error to the
  // caller.
  if (out.plan.empty()) out.plan.push_back(TRY(choose_display(displays, std::nullopt)));
  return out;
}

std::vector<std::string> display_notices(const TargetResolution& resolution, const CaptureBackend& backend) {
  std::vector<std::string> notices;
  // A single chosen display that is missing gives no notice here; the plan just holds its
  // replacement.
  if (!resolution.target && resolution.id_count >= 2 && resolution.missing_ids > 0) {
    std::string names;
    for (const Display& d : resolution.plan) {
      if (!names.empty()) names += ", ";
      names += d.name;
    }
    notices.push_back(fmt::format("{} of the chosen displays {} not connected; capturing {}.", resolution.missing_ids,
                                  resolution.missing_ids == 1 ? "is" : "are", names));
  }
  if (resolution.target) {
    if (std::optional<std::string> reason = backend.gdi_reason(resolution.target->display)) {
      notices.push_back(std::move(*reason));
    }
  } else {
    for (const Display& d : resolution.plan) {
      if (std::optional<std::string> reason = backend.gdi_reason(d)) notices.push_back(std::move(*reason));
    }
  }
  return notices;
}

Result<std::vector<VideoInput>> video_inputs(const TargetResolution& resolution, const CaptureBackend& backend,
                                             std::uint32_t fps) {
  std::vector<VideoInput> inputs;
  for (std::size_t i = 0; i < resolution.plan.size(); ++i) {
    if (!resolution.target) {
      inputs.push_back(TRY(backend.display_input(resolution.plan[i], fps)));
    } else if (resolution.window_capture) {
      // The window's pictures come through the video pipe. The empty entry keeps the inputs in
      // step with the plan.
      inputs.push_back(VideoInput{});
    } else {
      // plan_capture adds one plan entry per tile in the same order, so the index fits both.
      // Without tiles the one entry is the target.
      const CaptureTarget& area = i < resolution.tiles.size() ? resolution.tiles[i] : *resolution.target;
      inputs.push_back(TRY(backend.area_input(area.area(), fps)));
    }
  }
  return inputs;
}

std::optional<std::string> window_program(const CaptureBackend& backend, WindowHandle window) {
  std::optional<std::uint32_t> pid = backend.window_process(window);
  if (!pid) return std::nullopt;
  std::optional<std::filesystem::path> path = backend.process_image_path(*pid);
  if (!path) return std::nullopt;
  std::string text = path->string();
  std::size_t slash = text.find_last_of('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // A path that ends in "/" leaves no name.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace zavo
