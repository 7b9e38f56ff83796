/*
 * Keeps a running capture in step with the desktop's display layout. start_display_watch opens the
 * backend's watch and moves it into a worker thread, where watch_display_layout alternates between
 * a look at the layout and a short wait for the next notice. A look goes through the engine, which
 * compares and restarts; screen-sharing notices go to the engine as well and end the thread.
 * grabbed_displays and layout_changes share no state with the thread: the first lists what a
 * capture reads, the second compares such a list with a later one.
 */
#include "core/engine/display_watch.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"

namespace zavo {

namespace {

using namespace std::chrono_literals;

// How long one wait for a notice lasts: the longest a stopped or replaced
// capture keeps its watch thread.
constexpr std::chrono::milliseconds kWaitStep{250};

// Keeps the first entry for an id, so two tiles on one monitor give one display and a change to it
// is reported once.
void add_display(std::vector<Display>& out, const Display& d) {
  if (std::none_of(out.begin(), out.end(), [&](const Display& e) { return e.id == d.id; })) out.push_back(d);
}

}  // namespace

// Walks the grabbed list, so a newly plugged-in monitor that the capture does not read yields no
// change.
LayoutChanges layout_changes(const std::vector<Display>& grabbed, const std::vector<Display>& now) {
  LayoutChanges changes;
  for (const Display& was : grabbed) {
    auto it = std::find_if(now.begin(), now.end(), [&](const Display& d) { return d.id == was.id; });
    if (it == now.end()) {
      changes.texts.push_back(fmt::format("{} disconnected", was.name));
      changes.lost.push_back(was.name);
      continue;
    }
    // A display grabbed as 1920×1080 at (0, 0) and now 2560×1440 at (0, 0) is resized but not
    // moved, so its text gives the size alone. With neither flag set it adds nothing, and the
    // result can stay empty.
    const bool resized = it->width != was.width || it->height != was.height;
    const bool moved = it->x != was.x || it->y != was.y;
    if (resized && moved) {
      changes.texts.push_back(
          fmt::format("{} changed to {}\u00d7{} at ({}, {})", was.name, it->width, it->height, it->x, it->y));
    } else if (resized) {
      changes.texts.push_back(fmt::format("{} changed to {}\u00d7{}", was.name, it->width, it->height));
    } else if (moved) {
      changes.texts.push_back(fmt::format("{} moved to ({}, {})", was.name, it->x, it->y));
    }
  }
  return changes;
}

std::vector<Display> grabbed_displays(const TargetResolution& resolution, bool window_followed) {
  std::vector<Display> out;
  // Without a target the capture covers whole displays, so `window_followed` has no say here.
  if (!resolution.target) {
    for (const Display& d : resolution.plan) add_display(out, d);
    return out;
  }
  if (window_followed) return out;
  if (resolution.tiles.empty()) {
    add_display(out, resolution.target->display);
  } else {
    for (const CaptureTarget& tile : resolution.tiles) add_display(out, tile.display);
  }
  return out;
}

void watch_display_layout(std::weak_ptr<Engine> weak_engine, std::weak_ptr<CapturePipeline> weak_pipeline,
                          std::unique_ptr<DisplayWatch> watch) {
  // The layout may have changed between the start's listing and the
  // opening of the watch: the first look comes at once.
  bool look = true;
  for (;;) {
    {
      // The strong references live in this inner block so that they are released before the wait.
      // Held across it, they would keep an abandoned engine or pipeline alive for up to one wait
      // step.
      std::shared_ptr<Engine> engine = weak_engine.lock();
      std::shared_ptr<CapturePipeline> pipeline = weak_pipeline.lock();
      if (!engine || !pipeline || engine->state.pipeline.get() != pipeline) return;
      if (look && engine->restart_after_display_change(pipeline)) return;
    }
    const DisplayWatch::Heard heard = watch->wait(kWaitStep);
    if (heard == DisplayWatch::Heard::Gone) return;
    if (heard == DisplayWatch::Heard::ShareEnded || heard == DisplayWatch::Heard::StreamResized ||
        heard == DisplayWatch::Heard::StreamFailed) {
      std::shared_ptr<Engine> engine = weak_engine.lock();
      std::shared_ptr<CapturePipeline> pipeline = weak_pipeline.lock();
      if (engine && pipeline) engine->follow_screen_share(pipeline, heard, watch->heard_text());
      return;
    }
    // A wait that ends without a layout change still goes round to the checks of engine, pipeline
    // and slot, but skips the new look.
    look = heard == DisplayWatch::Heard::Change;
  }
}

void start_display_watch(Engine& engine, const std::shared_ptr<CapturePipeline>& pipeline) {
  std::unique_ptr<DisplayWatch> watch = engine.capture_backend()->watch_displays();
  if (!watch) return;
  try {
    engine.start_worker([weak = engine.weak_from_this(), watched = std::weak_ptr<CapturePipeline>(pipeline),
                         owned = std::make_shared<std::unique_ptr<DisplayWatch>>(std::move(watch))] {
      watch_display_layout(weak, watched, std::move(*owned));
    });
  } catch (const std::system_error&) {
    // No thread could be made: the capture runs on without a watch.
  }
}

}  // namespace zavo
