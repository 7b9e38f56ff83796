#include "tests/support/window_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

using namespace std::chrono_literals;

bool tool_runs(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_to_end(ChildCommand{.program = program, .args = args}, 5s);
  return run && run->status && run->status->success();
}

void WindowManagerTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  display_ = display;
  if (!tool_runs("sh", {"-c", "command -v openbox && command -v wmctrl"}))
    GTEST_SKIP() << "needs openbox and wmctrl (scripts/setup installs them)";
  // One window manager for all tests of this program: it ends with it.
  static std::optional<ChildProcess> wm;
  static TempDir home;
  if (tool_runs("wmctrl", {"-m"})) return;
  auto started = ChildProcess::spawn({"openbox", {}, {}, {{"HOME", home.path().string()}}});
  ASSERT_TRUE(started) << started.error().fmt();
  wm.emplace(std::move(*started));
  const auto end = std::chrono::steady_clock::now() + 5s;
  bool answers = tool_runs("wmctrl", {"-m"});
  while (!answers && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    answers = tool_runs("wmctrl", {"-m"});
  }
  ASSERT_TRUE(answers) << "openbox did not answer";
  std::this_thread::sleep_for(300ms);  // until it manages new windows
}

}  // namespace zavo::test
