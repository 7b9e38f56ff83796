#include "tests/support/window_manager.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"

namespace zavo::test {

using namespace std::chrono_literals;

namespace {

// One window manager for all tests of this program: it ends with it.
std::optional<ChildProcess>& started_window_manager() {
  static std::optional<ChildProcess> wm;
  return wm;
}

}  // namespace

bool tool_runs(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_to_end(ChildCommand{.program = program, .args = args}, 20s);
  return run && run->status && run->status->success();
}

Result<void> wait_until_windows_are_managed() {
  auto probe = TRY(TestWindowProgram::start());
  if (auto managed = probe.send("probe"); !managed) {
    return fail(CoreError::invalid("the window manager did not manage a first window: " + managed.error().fmt()));
  }
  (void)probe.send("exit");
  return {};
}

std::optional<pid_t> WindowManagerTest::own_window_manager() {
  const auto& wm = started_window_manager();
  if (!wm) return std::nullopt;
  return wm->pid();
}

void WindowManagerTest::SetUp() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  display_ = display;
  if (!tool_runs("sh", {"-c", "command -v openbox && command -v wmctrl"}))
    GTEST_SKIP() << "needs openbox and wmctrl (scripts/setup installs them)";
  static TempDir home;
  auto& wm = started_window_manager();
  if (wm || tool_runs("wmctrl", {"-m"})) return;
  // openbox's own complaints go to the test's output. One that ends at once (it can still see
  // the window manager of the test program before this one, which the display has not let go
  // of yet) is started again, taking the display over.
  const auto start_openbox = [&](std::vector<std::string> args) {
    auto started = ChildProcess::spawn({"openbox", std::move(args), {}, {{"HOME", home.path().string()}}},
                                       ChildStdio{.err = ChildStream::Inherit});
    if (started) wm.emplace(std::move(*started));
    return started.has_value() ? std::string() : started.error().fmt();
  };
  const std::string failed = start_openbox({});
  ASSERT_TRUE(failed.empty()) << failed;
  const auto end = std::chrono::steady_clock::now() + kWindowManagerWait;
  std::string ended;
  bool answers = tool_runs("wmctrl", {"-m"});
  while (!answers && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    if (auto status = wm->try_wait(); status && *status) {
      ended = fmt::format("openbox ended ({})", (*status)->describe());
      const std::string again = start_openbox({"--replace"});
      ASSERT_TRUE(again.empty()) << ended << "; starting it again failed: " << again;
    }
    answers = tool_runs("wmctrl", {"-m"});
  }
  ASSERT_TRUE(answers) << "openbox did not answer" << (ended.empty() ? "" : "; " + ended);
  auto managed = wait_until_windows_are_managed();
  ASSERT_TRUE(managed) << managed.error().fmt();
}

}  // namespace zavo::test
