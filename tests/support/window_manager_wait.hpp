// How long the window tests wait for the window manager to act on a window
// (manage it, make it full screen, activate, minimise or close it), as long
// as the other fixtures wait for their servers: a loaded machine can be slow.
// Shared by the fixtures and the window program (which has no test library).
#pragma once

#include <chrono>

namespace zavo::test {

inline constexpr std::chrono::seconds kWindowManagerWait{30};

}  // namespace zavo::test
