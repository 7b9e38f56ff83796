// EngineVerbs: the user's verbs on the engine, one road for every caller:
// start and stop capture, save a clip, start and stop the long recording,
// and the status and tools they look at. The tray's and the hotkeys' actions
// and the launch task (user_actions.hpp), the page's capture commands and the
// final exit's stop all ask the engine through it.
//
// `engine_verbs` is the one implementation, over `Engine`; tests put a double
// in its place. Any thread: each call is the engine's own, under the engine's
// locks, and returns what the engine returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/engine.hpp"

namespace zavo::desktop {

class EngineVerbs {
 public:
  virtual ~EngineVerbs() = default;
  virtual EngineStatus status() = 0;
  virtual Result<EngineStatus> start_capture() = 0;
  // Keeps no Vuvido snapshot.
  virtual Result<EngineStatus> stop_capture() = 0;
  // `seconds`: none takes the settings' clip length; `displays`: empty takes
  // every captured display.
  virtual Result<LibraryItem> save_clip(std::optional<std::uint32_t> seconds, std::vector<std::string> displays) = 0;
  virtual Result<EngineStatus> start_recording() = 0;
  virtual Result<LibraryItem> stop_recording() = 0;
  virtual Tools tools() = 0;
};

// The verbs over `engine`, which they hold.
std::shared_ptr<EngineVerbs> engine_verbs(std::shared_ptr<Engine> engine);

}  // namespace zavo::desktop
