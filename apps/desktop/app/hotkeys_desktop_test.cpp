// The real `zavo` program's global hotkeys and start at login under the test
// display: a press of Alt+Shift+F9 while idle reports once (also when held),
// while capture runs it saves exactly one clip per press (also when held), a
// combination another X client holds is reported at start, and a start from
// the login entry stays in the tray with its hotkeys working. Every folder of
// the program lies in a temporary folder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/hotkeys/accelerator.hpp"
#include "apps/desktop/hotkeys/x11_hotkeys.hpp"
#include "core/base/process.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 50 ms for up to 60 s of real time.
template <class F>
bool wait_until(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool run_tool(const std::string& program, std::vector<std::string> args) {
  return command_output({program, std::move(args), {}, {}}, 20s).has_value();
}

struct HotkeysDesktop : ::testing::Test {
  test::TempDir dir;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<ChildProcess> program;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"HOME", dir.path().string()}};
  }
  void TearDown() override {
    if (program) {
      ::kill(program->pid(), SIGTERM);
      auto ended = program->wait_for(30s);
      EXPECT_TRUE(ended && *ended && (*ended)->success()) << "the program did not end with status 0 on SIGTERM";
    }
  }

  // A one-second clip of a small, silent picture, buffered on disk so that
  // the segments can be counted.
  void write_capture_settings() {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    settings.clip_seconds = 1;
    settings.buffer_seconds = 10;
    settings.fps = 15;
    settings.max_height = 360;
    settings.system_audio = false;
    settings.microphone.reset();
    settings.buffer_storage = BufferStorage::Disk;
    ASSERT_TRUE(save_settings(dir / "config" / "io.zavo.app", settings));
  }
  std::size_t count_files(const fs::path& folder, std::string_view extension) const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().extension() == extension) ++n;
    return n;
  }
  std::size_t clips() const { return count_files(dir / "library" / "clips", ".mp4"); }
  std::size_t segments() const { return count_files(dir / "data" / "io.zavo.app" / "sessions", ".ts"); }

  fs::path log_file() const { return dir / "data" / "io.zavo.app" / "logs" / "Zavo.log"; }
  int count_in_log(const std::string& text) const {
    if (!fs::exists(log_file())) return 0;
    const std::string log = test::read_file(log_file());
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Starts the program and waits until its launch task has run (after the hotkeys).
  void start(std::vector<std::string> args = {}) {
    auto started = ChildProcess::spawn({ZAVO_BINARY, std::move(args), {}, env},
                                       {ChildStream::Null, ChildStream::Null, ChildStream::Pipe});
    ASSERT_TRUE(started) << started.error().fmt();
    program.emplace(std::move(*started));
    ASSERT_TRUE(wait_until([&] { return count_in_log("ffmpeg: ") == 1; })) << test::read_file(log_file());
  }
};

TEST_F(HotkeysDesktop, SaveClipWhileIdleReportsOncePerPressAlsoWhenHeld) {
  start();
  const std::string failed = "SaveClip failed: Capture is not running.";
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 1; })) << test::read_file(log_file());
  ASSERT_TRUE(run_tool("xset", {"r", "rate", "100", "50"}));
  ASSERT_TRUE(run_tool("xdotool", {"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 2; })) << test::read_file(log_file());
  // A marker: once its failure is logged, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("ToggleRecording failed: ") == 1; }));
  EXPECT_EQ(count_in_log(failed), 2);
}

TEST_F(HotkeysDesktop, SaveClipWhileCapturingFilesOneClipPerPressAlsoWhenHeld) {
  write_capture_settings();
  start();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  // More than the clip length buffered.
  ASSERT_TRUE(wait_until([&] { return segments() >= 3; })) << test::read_file(log_file());

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << test::read_file(log_file());
  ASSERT_TRUE(run_tool("xset", {"r", "rate", "100", "50"}));
  ASSERT_TRUE(run_tool("xdotool", {"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips() == 2; })) << test::read_file(log_file());
  // A marker: once its failure is logged, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("ToggleRecording failed: ") == 1; }));
  EXPECT_EQ(clips(), 2u);
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << test::read_file(log_file());

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return segments() == 0; })) << test::read_file(log_file());
}

TEST_F(HotkeysDesktop, ACombinationAnotherClientHoldsIsReportedAtStart) {
  auto other = desktop::X11Hotkeys::open(std::getenv("DISPLAY"), nullptr);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_hotkey(*desktop::parse_accelerator("Alt+Shift+F9")));
  start();
  EXPECT_EQ(count_in_log("Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application."), 1)
      << test::read_file(log_file());
  // The other bindings were registered all the same.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("ToggleRecording failed: ") == 1; }));
}

TEST_F(HotkeysDesktop, StartedFromTheLoginEntryStaysInTheTrayWithItsHotkeys) {
  start({"--autostart"});
  EXPECT_EQ(count_in_log("window created"), 0);
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("SaveClip failed: Capture is not running.") == 1; }));
  EXPECT_EQ(count_in_log("window created"), 0);
}

}  // namespace
}  // namespace zavo
