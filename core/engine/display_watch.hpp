// The display watch: while a capture grabs whole displays or a part of one,
// a thread of its own hears the display server's notices of a changed layout
// (a new mode, a moved monitor, a monitor switched off) through the capture
// backend's `DisplayWatch`, lists the displays again after each and, when a
// grabbed display's size or position is no longer what its FFmpeg grabs, has
// the engine restart capture with the displays as they are now.
//
// The thread holds only weak references to the engine and the pipeline and
// ends once either is gone, the slot holds another pipeline, the backend's
// connection is gone, or the restart it asked for has happened. It takes
// the control lock only for that look and restart. A backend that hears no
// changes gets no thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"

namespace zavo {

class Engine;
class CapturePipeline;
struct TargetResolution;

// How the displays there are now differ from those a capture grabs.
struct LayoutChanges {
  // One text per grabbed display that differs, in capture order:
  // "{name} changed to {w}×{h}" (a new size), "{name} moved to ({x}, {y})"
  // (a new position), "{name} changed to {w}×{h} at ({x}, {y})" (both), or
  // "{name} disconnected" (no display has its id any more).
  std::vector<std::string> texts;
  // The names of the grabbed displays that are gone, in capture order.
  std::vector<std::string> lost;

  bool empty() const { return texts.empty(); }
};

// Compares by id, byte for byte; a display's name is the grabbed one.
LayoutChanges layout_changes(const std::vector<Display>& grabbed, const std::vector<Display>& now);

// The displays whose pixels a capture of `resolution` grabs, as they were
// at its start: the whole displays of the plan, or the display(s) a screen
// area or a window's region lies on; none for a window captured on its own,
// which follows its window wherever it goes (`window_followed`).
std::vector<Display> grabbed_displays(const TargetResolution& resolution, bool window_followed);

// The watch thread's body; runs until its capture is over.
void watch_display_layout(std::weak_ptr<Engine> engine, std::weak_ptr<CapturePipeline> pipeline,
                          std::unique_ptr<DisplayWatch> watch);

// Opens the backend's watch and starts the thread on the engine's workers;
// nothing when the backend hears no changes or no thread can be made.
void start_display_watch(Engine& engine, const std::shared_ptr<CapturePipeline>& pipeline);

}  // namespace zavo
