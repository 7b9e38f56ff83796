// The window tests' desktop: the current $DISPLAY with openbox managing its
// windows. The first test of a test program that needs it starts openbox
// (under a temporary HOME of its own) unless a window manager already
// answers; it ends with the test program. Every wait on the window manager
// lasts up to kWindowManagerWait (window_manager_wait.hpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "tests/support/window_manager_wait.hpp"

namespace zavo::test {

// Whether `program args` runs to a successful end within 20 s.
bool tool_runs(const std::string& program, const std::vector<std::string>& args);

// Starts openbox with `home` as its HOME unless a window manager already
// answers wmctrl, and waits until it manages new windows; none when one
// already answered. openbox's own output goes to the test's. One that ends,
// or does not answer within a third of kWindowManagerWait, is started again
// taking the display over; fails, saying what each try did, when none has
// answered within kWindowManagerWait.
Result<std::optional<ChildProcess>> start_window_manager(const std::filesystem::path& home);

// Waits until a window manager that has just started (and answers wmctrl)
// manages new windows: it answers before it does, and can miss a window
// mapped in between. A first window, mapped until it is managed, shows
// when. Fails after kWindowManagerWait.
Result<void> wait_until_windows_are_managed();

// A fixture on that desktop: skips without $DISPLAY or without openbox and
// wmctrl, fails when openbox does not answer, or does not manage a first
// window, within kWindowManagerWait. A fixture built on it calls its SetUp
// first and returns when that skipped or failed.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The openbox this test program started; none when a window manager
  // already answered (or none has been started yet).
  static std::optional<pid_t> own_window_manager();

  std::string display_;
};

}  // namespace zavo::test
