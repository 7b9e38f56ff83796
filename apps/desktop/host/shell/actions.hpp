// Actions: the five things the tray menu, the global hotkeys and the launch
// task ask of the program without the page (start capture, toggle capture,
// save a clip, toggle the long recording, quit), and the interface they ask
// them through. The program carries them out (work/actions/user_actions.hpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace zavo::desktop {

enum class Action : std::uint8_t { StartCapture = 0, ToggleCapture = 1, SaveClip = 2, ToggleRecording = 3, Quit = 4 };

// "StartCapture", "ToggleCapture", "SaveClip", "ToggleRecording", "Quit".
std::string_view action_name(Action action);

// What the tray and the hotkeys call.
class UserActions {
 public:
  virtual ~UserActions() = default;
  // Starts the action on a thread of its own and returns at once.
  virtual void spawn(Action action) = 0;
};

}  // namespace zavo::desktop
