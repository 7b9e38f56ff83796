// The window tests' desktop: the current $DISPLAY with openbox managing its
// windows. The first test of a test program that needs it starts openbox
// (under a temporary HOME of its own) unless a window manager already
// answers; it ends with the test program.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zavo::test {

// Whether `program args` runs to a successful end within 5 s.
bool tool_runs(const std::string& program, const std::vector<std::string>& args);

// A fixture on that desktop: skips without $DISPLAY or without openbox and
// wmctrl, fails when openbox does not answer in 5 s. A fixture built on it
// calls its SetUp first and returns when that skipped or failed.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string display_;
};

}  // namespace zavo::test
