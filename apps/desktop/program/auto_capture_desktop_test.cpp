// The real `zavo` program with auto-capture on and a Steam game that never
// shows a window: the watcher waits for it, and quitting still ends the
// program at once, its watcher thread joined.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/status_notifier_host.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(AutoCaptureProgram, QuittingWhileTheWatcherWaitsForAGamesWindowEndsAtOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  test::ProgramHome home;
  std::string why;
  auto bus = test::StatusNotifierHost::start(&why, true);
  ASSERT_TRUE(bus) << why;
  // Steam for Linux runs app 570, whose folder holds no program.
  const fs::path steam = home.dir / "Steam";
  fs::create_directories(steam / "steamapps" / "common" / "Gone");
  fs::create_directories(home.dir / ".steam");
  fs::create_directory_symlink(steam, home.dir / ".steam" / "steam");
  test::write_file(home.dir / ".steam" / "registry.vdf", "\"Registry\"\n{\n\t\"RunningAppID\"\t\t\"570\"\n}\n");
  test::write_file(steam / "steamapps" / "appmanifest_570.acf",
                   "\"AppState\"\n{\n\t\"name\"\t\t\"Gone Game\"\n\t\"installdir\"\t\t\"Gone\"\n}\n");
  Settings settings = test::capture_settings(home.library(), 1, 10);
  settings.auto_capture.enabled = true;
  settings.auto_capture.steam_games = true;
  settings.auto_capture.capture = AutoCaptureTarget::Window;
  ASSERT_TRUE(save_settings(home.config(), settings));

  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.env = test::private_bus_env(bus->address())}));
  // The first tick comes about 3 s after the start and then waits up to 180 s.
  ASSERT_TRUE(program.wait_for_log("auto-capture found Gone Game (steam:570)")) << program.report();
  EXPECT_TRUE(has_thread(program.pid(), "auto-capture"));

  // Quitting does not wait for the watcher's wait to end.
  program.stop(30s);
}

}  // namespace
}  // namespace zavo
