/*
 * Maps an Action to a fixed text; a value cast from outside the enumeration gets a fallback rather
 * than undefined behaviour.
 */
#include "apps/desktop/host/shell/actions.hpp"

namespace zavo::desktop {

std::string_view action_name(Action action) {
  switch (action) {
    case Action::StartCapture: return "StartCapture";
    case Action::ToggleCapture: return "ToggleCapture";
    case Action::SaveClip: return "SaveClip";
    case Action::ToggleRecording: return "ToggleRecording";
    case Action::Quit: return "Quit";
  }
  return "Unknown";
}

}  // namespace zavo::desktop
