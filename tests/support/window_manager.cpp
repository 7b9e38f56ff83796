/*
 * Gives the current display a working window manager and keeps at most one such child for the
 * whole test program. SetUp checks the display and tools, then hands over to start_window_manager,
 * which spawns openbox and polls wmctrl until it answers or the time is up. An answer alone is not
 * enough: a probe window must be managed before the child is handed back. The child then rests in
 * a function-local static, so later tests return early from SetUp.
 */
#include "tests/support/window_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "tests/support/processes.hpp"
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

namespace {

// wmctrl's complaint while no window manager answers; none once one does.
std::optional<std::string> window_manager_silence() {
  auto run = run_to_end(ChildCommand{.program = "wmctrl", .args = {"-m"}}, 20s);
  if (!run) return run.error().fmt();
  if (run->status && run->status->success()) return std::nullopt;
  // The complaint becomes one line, "a\nb\n" turning into "a b", as it is joined into a longer
  // failure text. It is never returned empty.
  std::string said = run->stderr_bytes;
  std::replace(said.begin(), said.end(), '\n', ' ');
  while (!said.empty() && said.back() == ' ') said.pop_back();
  return said.empty() ? std::string("wmctrl -m failed") : said;
}

// The state letter and wait channel of a running process, as /proc shows them.
std::string state_of(pid_t pid) {
  const auto state = process_state(pid);
  return fmt::format("state {}, waiting in {}", state ? std::string(1, *state) : std::string("?"),
                     read_file(fmt::format("/proc/{}/wchan", pid)));
}

}  // namespace

Result<std::optional<ChildProcess>> start_window_manager(const std::filesystem::path& home) {
  // Success with an empty optional means there is no child to own, and no probe window is tried
  // here.
  if (!window_manager_silence()) return std::optional<ChildProcess>();
  const auto end = std::chrono::steady_clock::now() + kWindowManagerWait;
  std::vector<std::pair<std::string, int>> tries;  // what each try did, repeats counted
  std::optional<ChildProcess> wm;
  std::optional<std::string> silence = "not started";
  while (silence && std::chrono::steady_clock::now() < end) {
    // After the first try openbox takes the display over from whatever still holds it.
    std::vector<std::string> args;
    if (!tries.empty()) args.push_back("--replace");
    wm.reset();
    auto started = ChildProcess::spawn({"openbox", args, {}, {{"HOME", home.string()}}},
                                       ChildStdio{.err = ChildStream::Inherit});
    if (!started) return fail(CoreError::invalid("openbox cannot start: " + started.error().fmt()));
    wm.emplace(std::move(*started));
    // A try gets 10 of the 30 s but never outlasts the whole wait: one begun at 25 s gives up at
    // 30, not 35.
    const auto give_up = std::min(end, std::chrono::steady_clock::now() + kWindowManagerWait / 3);
    std::string outcome;
    while (true) {
      // Asked before the two ways of giving up, so an answer wins over both.
      silence = window_manager_silence();
      if (!silence) break;
      // The outer test is for a failed check, the inner one for a child that is still running;
      // neither ends the try.
      if (auto status = wm->try_wait(); status && *status) {
        outcome = "ended (" + (*status)->describe() + ")";
        break;
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        outcome = "ran without answering (" + state_of(wm->pid()) + ")";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!silence) break;
    std::string line = fmt::format("openbox {}: {}", outcome, *silence);
    // Only neighbouring repeats are merged: outcomes A, A, B, A read "A (2 times); B; A".
    if (!tries.empty() && tries.back().first == line) {
      ++tries.back().second;
    } else {
      tries.emplace_back(std::move(line), 1);
    }
    // Keeps an openbox that ends at once from being spawned again in a tight loop.
    std::this_thread::sleep_for(200ms);
  }
  if (silence) {
    std::string all;
    for (const auto& [line, times] : tries)
      all += (all.empty() ? "" : "; ") + (times > 1 ? fmt::format("{} ({} times)", line, times) : line);
    return fail(CoreError::invalid("no window manager answered: " + all));
  }
  TRY(wait_until_windows_are_managed());
  return wm;
}

Result<void> wait_until_windows_are_managed() {
  auto probe = TRY(TestWindowProgram::start());
  // The window program maps its probe again every 250 ms until WM_STATE appears on it, so a missed
  // map request delays the answer instead of failing it.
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
  // Set before the early return below, because googletest makes a new fixture object for each
  // test.
  display_ = display;
  if (!tool_runs("sh", {"-c", "command -v openbox && command -v wmctrl"}))
    GTEST_SKIP() << "needs openbox and wmctrl (scripts/setup installs them)";
  // Statics are destroyed in reverse order, so this folder outlives the child in `wm` if it is
  // constructed first.
  static TempDir home;
  auto& wm = started_window_manager();
  if (wm) return;
  auto started = start_window_manager(home.path());
  ASSERT_TRUE(started) << started.error().fmt();
  // With a window manager from elsewhere `wm` stays empty, and the next SetUp asks wmctrl again.
  if (*started) wm.emplace(std::move(**started));
}

}  // namespace zavo::test
