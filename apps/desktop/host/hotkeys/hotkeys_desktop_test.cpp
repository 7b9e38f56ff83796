// The real `zavo` program's global hotkeys and start at login under the test
// display: a press of Alt+Shift+F9 while idle reports once (also when held),
// while capture runs it saves exactly one clip per press (also when held),
// also while a full-screen game holds the keyboard, a binding on a letter
// follows the letter to its key in another layout, no hotkey acts while the
// screen saver is on, nor while the session is locked (a locker on the
// display, logind or the screen-saver service saying so) and the next press
// after the lock ended acts, a combination another X client holds is
// reported at start, and a start from
// the login entry stays in the tray with its hotkeys working, also while idle
// clients hold connections to its single-instance socket; each command of a
// second start ("--save-clip", …) acts once in the running program, and with
// none running or one that is ending it says so and ends with status 1; on a Wayland
// desktop a capture of the screens started from the page or by the hotkey
// warns that it records black, and without the global-shortcuts portal its
// Settings view lists the commands for the desktop's own shortcuts, which
// work. Every folder of the program lies in a
// temporary folder.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"
#include "core/base/process.hpp"
#include "core/settings/app_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/display_settings.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/session_lock_double.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::run_tool;
using test::wait_until;

struct HotkeysDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  }

  // One-second clips, buffered on disk so that the segments can be counted.
  void write_capture_settings() {
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;
    ASSERT_TRUE(save_settings(home.config(), settings));
  }
  // True once a long recording has begun: its session folder holds "recording.json".
  bool recording() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.local() / "sessions", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "recording.json") return true;
    return false;
  }
  std::size_t clips() const { return home.clips().size(); }
  int count_in_log(const std::string& text) const { return home.count_in_log(text); }
  std::string log() const { return home.log(); }

  // Starts the program and waits until its launch task has run (after the hotkeys).
  void start(std::vector<std::string> args = {}) {
    ASSERT_NO_FATAL_FAILURE(program.start({.args = std::move(args)}));
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();
  }

  // A second start with `args`, waited for: how it ended, what it wrote to
  // standard error and how long it ran.
  struct Ended {
    ExitStatus status;
    std::string err;
    std::chrono::steady_clock::duration took;
  };
  Ended second_start(std::vector<std::string> args) {
    test::ProgramSession second(home);
    const auto began = std::chrono::steady_clock::now();
    second.start({.args = std::move(args)});
    auto ended = second.wait_for_end(30s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(ended) << "the second start did not end\n" << second.report();
    return {ended.value_or(ExitStatus::signaled(0)), second.stderr_text(), took};
  }
};

// The commands for a desktop's own keyboard shortcuts: each, handed over by a
// second start that ends with status 0, acts once in the running program as
// its hotkey does, and none but "--open-review" brings a window.
TEST_F(HotkeysDesktop, EachCommandOfASecondStartActsOnceInTheRunningProgram) {
  write_capture_settings();
  start({"--autostart"});
  const auto command = [&](const std::string& option) {
    const Ended e = second_start({option});
    EXPECT_TRUE(e.status.success()) << option << ": " << e.status.describe() << "\n" << e.err;
  };
  command("--toggle-capture");
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
  command("--save-clip");
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();
  command("--toggle-recording");
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(count_in_log("window created"), 0) << log();
  command("--open-review");
  ASSERT_TRUE(wait_until([&] { return count_in_log("UI action reviewBuffer: kept until the page loads") == 1; }))
      << log();
  EXPECT_EQ(count_in_log("window created"), 1) << log();
  command("--toggle-recording");
  ASSERT_TRUE(wait_until([&] { return !recording(); })) << log();
  command("--toggle-capture");
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
  // Every command acted once: one clip, and the recording filed as a second item.
  EXPECT_EQ(clips(), 1u) << log();
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << log();
  EXPECT_EQ(count_in_log("UI action reviewBuffer"), 1) << log();
}

// With no Zavo running, a command says so and ends with status 1 at once,
// starting nothing (no lock taken, no log begun); so does one handed to a
// program that is ending, which it does not wait for.
TEST_F(HotkeysDesktop, ACommandWithNoRunningZavoOrToAnEndingOneSaysSoAndEndsWithStatusOne) {
  for (const std::string option : {"--save-clip", "--toggle-capture", "--toggle-recording", "--open-review"}) {
    const Ended e = second_start({option});
    EXPECT_EQ(e.status, ExitStatus::exited(1)) << option << ": " << e.status.describe();
    EXPECT_EQ(e.err, "Zavo is not running.\n") << option;
    EXPECT_LT(e.took, 10s) << option;
  }
  EXPECT_FALSE(fs::exists(home.runtime() / "io.zavo.app.lock"));
  EXPECT_EQ(log(), "");

  // A program that ends only once its save does: the save's FFmpeg waits at a gate.
  const fs::path ffmpeg = home.dir / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(ffmpeg, {.gate_when = "concatf:"});
  Settings settings = test::capture_settings(home.library(), 1, 10);
  settings.buffer_storage = BufferStorage::Disk;
  settings.ffmpeg_path = ffmpeg;
  ASSERT_TRUE(save_settings(home.config(), settings));
  start({"--autostart"});
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));  // the save waits at the gate
  ASSERT_TRUE(wait_until([&] {
    for (const auto& run : test::fake_ffmpeg_runs(ffmpeg))
      if (run.find("concatf:") != std::string::npos) return true;
    return false;
  })) << log();
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.wait_for_log("Zavo is ending: a second start or a command is no longer taken")) << log();
  const Ended e = second_start({"--save-clip"});
  EXPECT_EQ(e.status, ExitStatus::exited(1)) << e.status.describe();
  EXPECT_EQ(e.err, "Zavo is not running.\n");
  EXPECT_LT(e.took, 10s);
  EXPECT_FALSE(program.ended()) << "the program ended before its save";
  {
    std::ifstream started(test::fake_ffmpeg_started_fifo(ffmpeg));
    std::string line;
    std::getline(started, line);
  }
  std::ofstream(test::fake_ffmpeg_go_fifo(ffmpeg)) << "go\n";
  auto ended = program.wait_for_end();
  ASSERT_TRUE(ended) << log();
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_EQ(clips(), 1u) << log();
  EXPECT_EQ(count_in_log("Command --save-clip"), 0) << log();
}

// On a Wayland session whose portal has no global shortcuts (a private bus
// with none), the Settings view lists the commands for the desktop's own
// shortcuts by the running program's path, and `zavo --save-clip` saves one
// clip in the running program; a hotkey that no key of the keyboard gives is
// shown as not in force with its reason, under its deck badge and its field.
TEST(WaylandDesktop, WithoutTheGlobalShortcutsPortalThePageListsTheCommandsAndACommandSavesAClip) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  if (auto why = test::WebDriverSession::missing()) GTEST_SKIP() << *why;
  std::string why;
  auto bus = test::PrivateBus::start(&why);
  if (!bus) GTEST_SKIP() << why;
  test::ProgramHome home;
  Settings settings = test::capture_settings(home.library(), 1, 10);
  settings.buffer_storage = BufferStorage::Disk;  // so that the segments can be counted
  ASSERT_TRUE(save_settings(home.config(), settings));
  AppSettings app = AppSettings::defaults();
  app.hotkeys.review_buffer = "Alt+Shift+F24";  // no key of the test display gives F24
  ASSERT_TRUE(save_app_settings(app, home.config() / "app-settings.json"));
  test::ProgramSession program(home);
  auto env = test::private_bus_env(bus->address());
  env.emplace_back("XDG_SESSION_TYPE", "wayland");
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = env}));
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text();

  const std::string refused =
      "Cannot use Alt+Shift+F24 for Vuvido: the system refused to register it (no key of this keyboard gives "
      "Alt+Shift+F24).";
  ASSERT_TRUE(wait_until([&] {
    auto title = program.js(
        "const b = document.querySelector('.hotkey-badge.is-off'); return b ? b.getAttribute('title') : null;");
    return title == "Not in force: " + refused;
  })) << program.page_text();

  ASSERT_TRUE(program.click("//button[normalize-space(.)='Start capture']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; }, 180s)) << home.log();
  {
    test::ProgramSession second(home);
    ASSERT_NO_FATAL_FAILURE(second.start({.args = {"--save-clip"}}));
    auto ended = second.wait_for_end(30s);
    ASSERT_TRUE(ended) << second.report();
    EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << second.stderr_text();
  }
  ASSERT_TRUE(wait_until([&] { return home.clips().size() == 1; })) << home.log();

  ASSERT_TRUE(program.click("//button[@title='Settings (Ctrl+3)']")) << program.page_text();
  const std::string path = fs::canonical(ZAVO_BINARY).string();
  const auto shown = [&](const std::string& text) { return program.page_text().find(text) != std::string::npos; };
  EXPECT_TRUE(wait_until([&] {
    return shown("On this desktop, Zavo's hotkeys work while a game that runs through XWayland has focus. To use them "
                 "from anywhere, add shortcuts in your desktop's keyboard settings that run these commands:") &&
           shown(path + " --save-clip") && shown(path + " --toggle-recording") && shown(path + " --toggle-capture") &&
           shown(path + " --open-review");
  })) << program.page_text();
  EXPECT_TRUE(shown("Not in force: " + refused)) << program.page_text();
  EXPECT_EQ(home.clips().size(), 1u);
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << home.log();
  program.stop();
}

// Told by either variable, a Wayland session has the page note where the
// screens are chosen, and each start of a screen capture, from the page and
// by the hotkey, puts the warning on the page; without them, neither shows.
TEST(WaylandDesktop, AScreenCaptureStartedFromThePageOrByTheHotkeyWarnsThatItRecordsBlack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
  if (!run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  if (auto why = test::WebDriverSession::missing()) GTEST_SKIP() << *why;
  const std::string warning =
      "This is a Wayland desktop: Zavo cannot capture its screens or areas, so the clips of this capture will be "
      "black. Choose \"Window\" to capture a program's window.";
  const std::string note =
      "This is a Wayland desktop: Zavo cannot capture its screens or areas, so their clips would be black. Choose "
      "\"Window\" to capture a program's window.";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool wayland;
  };
  const std::vector<Case> cases = {
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? std::string("neither variable") : c.env[0].first);
    test::ProgramHome home;
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;  // so that the segments can be counted
    ASSERT_TRUE(save_settings(home.config(), settings));
    test::ProgramSession program(home);
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = c.env}));
    ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text();
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();  // the hotkeys are in place
    const auto shown = [&](const std::string& text) { return program.page_text().find(text) != std::string::npos; };
    // The support answer that carries the session comes with the view.
    ASSERT_TRUE(wait_until([&] { return program.find("//*[contains(@class, 'screen-list')]").has_value(); }))
        << program.page_text();
    if (c.wayland) {
      EXPECT_TRUE(wait_until([&] { return shown(note); })) << program.page_text();
    }

    // From the page.
    ASSERT_TRUE(program.click("//button[normalize-space(.)='Start capture']")) << program.page_text();
    ASSERT_TRUE(wait_until([&] { return home.segments() >= 1; }, 180s)) << home.log();
    if (c.wayland) {
      EXPECT_TRUE(wait_until([&] { return shown(warning); })) << program.page_text();
    }
    ASSERT_TRUE(program.click("//button[normalize-space(.)='Stop capture']")) << program.page_text();
    ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << home.log();
    if (c.wayland) {
      // The page shows an engine warning once across runs: it is dismissed and forgotten, so
      // that the next start's shows again.
      ASSERT_TRUE(program.click("//button[@aria-label='Dismiss warning']")) << program.page_text();
      ASSERT_TRUE(wait_until([&] { return !shown(warning); })) << program.page_text();
      program.js("localStorage.removeItem('zavo.seenWarnings'); return true;");
    }

    // By the hotkey.
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
    ASSERT_TRUE(wait_until([&] { return home.segments() >= 1; }, 180s)) << home.log();
    if (c.wayland) {
      EXPECT_TRUE(wait_until([&] { return shown(warning); })) << program.page_text();
    } else {
      // The status of the start has reached the page, and with it any warning sent before it.
      ASSERT_TRUE(wait_until([&] { return program.button("Stop capture").has_value(); })) << program.page_text();
      EXPECT_FALSE(shown(warning)) << program.page_text();
      EXPECT_FALSE(shown("Wayland")) << program.page_text();
    }
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
    ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << home.log();
    program.stop();
  }
}

TEST_F(HotkeysDesktop, SaveClipWhileIdleReportsOncePerPressAlsoWhenHeld) {
  start();
  const std::string failed = "SaveClip failed: Capture is not running.";
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 1; })) << log();
  ASSERT_TRUE(run_tool("xset", {"r", "rate", "100", "50"}));
  ASSERT_TRUE(run_tool("xdotool", {"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 2; })) << log();
  // A marker: once its recording has begun, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(count_in_log(failed), 2);
}

TEST_F(HotkeysDesktop, SaveClipWhileCapturingFilesOneClipPerPressAlsoWhenHeld) {
  write_capture_settings();
  start();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  // More than the clip length buffered.
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();
  ASSERT_TRUE(run_tool("xset", {"r", "rate", "100", "50"}));
  ASSERT_TRUE(run_tool("xdotool", {"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips() == 2; })) << log();
  // A marker: once its recording has begun, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(clips(), 2u);
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << log();

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

TEST_F(HotkeysDesktop, SaveClipFilesOneClipPerPressAlsoWhileAGameHoldsTheKeyboard) {
  write_capture_settings();
  start();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));  // nobody grabs the keyboard
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();
  {
    auto game = test::GrabbingGame::start();
    ASSERT_TRUE(game) << game.error().fmt();
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
    ASSERT_TRUE(wait_until([&] { return clips() == 2; })) << log();
    ASSERT_TRUE(run_tool("xset", {"r", "rate", "100", "50"}));
    ASSERT_TRUE(run_tool("xdotool", {"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"}));
    ASSERT_TRUE(wait_until([&] { return clips() == 3; })) << log();
    // A marker: once its recording has begun, every earlier press has been handled.
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
    ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
    // The game got the keys as well: its grab was real.
    auto got_by_game = game->presses();
    ASSERT_TRUE(got_by_game) << got_by_game.error().fmt();
    EXPECT_GE(*got_by_game, 3 * 3);
  }
  EXPECT_EQ(clips(), 3u);
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << log();

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

TEST_F(HotkeysDesktop, ABindingOnALetterActsOnTheLettersKeyAfterALayoutChange) {
  AppSettings app = AppSettings::defaults();
  app.hotkeys.save_clip = "Alt+Shift+Z";  // Z and Y change places between the us and de layouts
  ASSERT_TRUE(save_app_settings(app, home.config() / "app-settings.json"));
  write_capture_settings();  // the marker's recording starts a cheap capture
  start();
  const std::string failed = "SaveClip failed: Capture is not running.";
  auto de = test::KeyboardLayout::switch_to("de");
  ASSERT_TRUE(de) << de.error().fmt();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+z"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 1; })) << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+y"}));  // the key that gave Z at the start
  // A marker: once its recording has begun, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(count_in_log(failed), 1) << log();
}

// A letter hotkey under a first layout that is not Latin saves one clip a
// press, pressed by keycode (xdotool would lend a spare key the missing
// letter), whether the layout was set before the start or switched while the
// program runs; the F-key defaults work under each.
TEST_F(HotkeysDesktop, ALetterHotkeySavesOneClipUnderALayoutThatIsNotLatin) {
  auto s_key = command_output({"sh", {"-c", "xmodmap -pke | awk '$4 == \"s\" { print $2; exit }'"}, {}, {}}, 20s);
  ASSERT_TRUE(s_key && !s_key->stdout_bytes.empty()) << "no key gives s";
  const std::string key = "ctrl+shift+" + std::string(desktop::trim_ascii(s_key->stdout_bytes));
  AppSettings app = AppSettings::defaults();
  app.hotkeys.save_clip = "Ctrl+Shift+S";
  ASSERT_TRUE(save_app_settings(app, home.config() / "app-settings.json"));
  write_capture_settings();
  const std::vector<std::string> layouts = {"ru", "ru,us", "us,ru"};
  std::size_t saved = 0;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(layouts[i]);
    auto before = test::KeyboardLayout::switch_to(layouts[i]);
    ASSERT_TRUE(before) << before.error().fmt();
    ASSERT_NO_FATAL_FAILURE(program.start({.args = {"--autostart"}}));
    // The launch task has run (after the hotkeys) in this start: the log holds the earlier ones too.
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ", int(i) + 1)) << program.report();
    EXPECT_EQ(count_in_log("Cannot use Ctrl+Shift+S"), 0) << log();
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
    ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
    ASSERT_TRUE(run_tool("xdotool", {"key", key}));
    ASSERT_TRUE(wait_until([&] { return clips() == saved + 1; })) << log();
    ++saved;
    {
      SCOPED_TRACE("switched to " + layouts[(i + 1) % layouts.size()] + " while running");
      auto next = test::KeyboardLayout::switch_to(layouts[(i + 1) % layouts.size()]);
      ASSERT_TRUE(next) << next.error().fmt();
      ASSERT_TRUE(run_tool("xdotool", {"key", key}));
      ASSERT_TRUE(wait_until([&] { return clips() == saved + 1; })) << log();
      ++saved;
    }
    // A marker: once its recording has begun, every earlier press has been handled.
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
    ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
    EXPECT_EQ(clips(), saved) << log();
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture, and the recording with it
    ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
    program.stop();
  }
}

TEST_F(HotkeysDesktop, NoHotkeyActsWhileTheScreenSaverIsOn) {
  write_capture_settings();  // the marker's recording starts a cheap capture
  start();
  const std::string failed = "SaveClip failed: Capture is not running.";
  {
    auto saver = test::ScreenSaverOn::activate();
    ASSERT_TRUE(saver) << saver.error().fmt();
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));  // wakes the screen, saves nothing
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));  // the screen is back: acts
    ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 1; })) << log();
  }
  // A marker: once its recording has begun, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(count_in_log(failed), 1) << log();
}

TEST_F(HotkeysDesktop, NoHotkeyActsWhileTheSessionIsLockedAndTheNextPressAfterTheLockActs) {
  if (!run_tool("sh", {"-c", "command -v i3lock && command -v dbus-daemon"}))
    GTEST_SKIP() << "needs i3lock and dbus-daemon (scripts/setup installs them)";
  // A session bus with the screen-saver service, a system bus with logind.
  std::string why;
  auto session_bus = test::PrivateBus::start(&why);
  ASSERT_TRUE(session_bus) << why;
  auto system_bus = test::PrivateBus::start(&why);
  ASSERT_TRUE(system_bus) << why;
  using Double = test::SessionLockDouble;
  auto saver = Double::start(Double::Kind::ScreenSaver, session_bus->address(), &why);
  ASSERT_TRUE(saver) << why;
  auto logind = Double::start(Double::Kind::Logind, system_bus->address(), &why);
  ASSERT_TRUE(logind) << why;

  write_capture_settings();
  auto env = test::private_bus_env(session_bus->address());
  env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address());
  ASSERT_NO_FATAL_FAILURE(program.start({.env = env}));
  ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();
  // Both services were asked for the state (logind for the session and its hint).
  ASSERT_TRUE(wait_until([&] { return saver->asked() >= 1 && logind->asked() >= 2; })) << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  std::optional<ChildProcess> locker;
  struct Lock {
    std::string source;  // as the program names it
    std::function<void()> lock, unlock;
  };
  auto told = [&](Double& d, bool locked, const std::string& source) {
    d.set_locked(locked);
    const std::string text = locked ? "the session is locked (" + source + ")" : "the session is unlocked (" + source + ")";
    ASSERT_TRUE(wait_until([&] { return count_in_log(text) == 1; })) << log();
  };
  const std::vector<Lock> locks = {
      {"i3lock",
       [&] {
         auto started = ChildProcess::spawn({"i3lock", {"-n", "-c", "000000"}, {}, {}});
         ASSERT_TRUE(started) << started.error().fmt();
         locker.emplace(std::move(*started));
         const auto comm = fs::path("/proc") / std::to_string(locker->pid()) / "comm";
         ASSERT_TRUE(wait_until([&] { return test::read_file(comm) == "i3lock\n"; })) << "i3lock did not start";
       },
       [&] { locker.reset(); }},  // ended and reaped
      {"logind", [&] { told(*logind, true, "logind"); }, [&] { told(*logind, false, "logind"); }},
      {"org.freedesktop.ScreenSaver", [&] { told(*saver, true, "org.freedesktop.ScreenSaver"); },
       [&] { told(*saver, false, "org.freedesktop.ScreenSaver"); }},
  };
  std::size_t saved = 0;
  for (const auto& l : locks) {
    SCOPED_TRACE(l.source);
    ASSERT_NO_FATAL_FAILURE(l.lock());
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
    ASSERT_TRUE(wait_until([&] {
      return count_in_log("Hotkey Alt+Shift+F9 ignored: the session is locked (" + l.source + ")") == 1;
    })) << log();
    EXPECT_EQ(clips(), saved);
    ASSERT_NO_FATAL_FAILURE(l.unlock());
    ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
    ++saved;
    ASSERT_TRUE(wait_until([&] { return clips() == saved; })) << log();
  }
  // A marker: once its recording has begun, every earlier press has been handled.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(clips(), locks.size());
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << log();
  EXPECT_EQ(count_in_log("ignored: the session is locked"), int(locks.size())) << log();

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

// The session bus restarts under a running Zavo (a desktop that restarts its
// session services): the screen saver on the new bus is followed again, so a
// lock it reports stops a press.
TEST_F(HotkeysDesktop, AScreenSaverOnASessionBusThatRestartedStillStopsAPress) {
  if (!run_tool("sh", {"-c", "command -v dbus-daemon"})) GTEST_SKIP() << "needs dbus-daemon (scripts/setup installs it)";
  std::string why;
  auto session_bus = test::PrivateBus::start(&why);
  ASSERT_TRUE(session_bus) << why;
  using Double = test::SessionLockDouble;
  auto saver = Double::start(Double::Kind::ScreenSaver, session_bus->address(), &why);
  ASSERT_TRUE(saver) << why;
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(program.start({.env = test::private_bus_env(session_bus->address())}));
  ASSERT_TRUE(wait_until([&] { return saver->asked() >= 1; })) << log();

  saver.reset();
  session_bus->stop();
  ASSERT_TRUE(session_bus->start_again());
  saver = Double::start(Double::Kind::ScreenSaver, session_bus->address(), &why);
  ASSERT_TRUE(saver) << why;
  ASSERT_TRUE(wait_until([&] { return saver->asked() >= 1; })) << log();
  EXPECT_EQ(count_in_log("the screen saver's lock state is followed on the new session bus"), 1) << log();

  saver->set_locked(true);
  ASSERT_TRUE(wait_until([&] { return count_in_log("the session is locked (org.freedesktop.ScreenSaver)") == 1; }))
      << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] {
    return count_in_log("Hotkey Alt+Shift+F9 ignored: the session is locked (org.freedesktop.ScreenSaver)") == 1;
  })) << log();
  saver->set_locked(false);
  ASSERT_TRUE(wait_until([&] { return count_in_log("the session is unlocked (org.freedesktop.ScreenSaver)") == 1; }))
      << log();
  EXPECT_EQ(clips(), 0u);
}

TEST_F(HotkeysDesktop, ACombinationAnotherClientHoldsIsReportedAtStart) {
  auto other = desktop::X11Hotkeys::open(std::getenv("DISPLAY"), nullptr);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_hotkey(*desktop::parse_accelerator("Alt+Shift+F9")));
  write_capture_settings();  // the recording starts a cheap capture: a full-size one may not start in time on two cores
  start();
  EXPECT_EQ(count_in_log("Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application."), 1)
      << log();
  // The other bindings were registered all the same: the recording hotkey begins a recording.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F10"}));
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
}

TEST_F(HotkeysDesktop, StartedFromTheLoginEntryStaysInTheTrayWithItsHotkeys) {
  start({"--autostart"});
  EXPECT_EQ(count_in_log("window created"), 0);
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("SaveClip failed: Capture is not running.") == 1; }));
  EXPECT_EQ(count_in_log("window created"), 0);
}

TEST_F(HotkeysDesktop, IdleClientsOfTheSingleInstanceSocketHoldUpNeitherAHotkeyNorASecondStart) {
  write_capture_settings();
  start({"--autostart"});
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  // Three clients connect and send nothing.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (home.dir / "run" / "io.zavo.app.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);  // the program has seen them

  // The save itself takes about two seconds on a busy machine; each idle
  // client held up the main loop (and so the press) for ten.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  EXPECT_TRUE(wait_until([&] { return clips() == 1; }, 6s)) << "the hotkey's clip took longer than 6 s\n" << log();
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();

  // A second start still brings the window back and ends with status 0.
  test::ProgramSession second(home);
  ASSERT_NO_FATAL_FAILURE(second.start());
  auto ended = second.wait_for_end();
  ASSERT_TRUE(ended) << second.report();
  EXPECT_TRUE(ended->success()) << ended->describe();
  EXPECT_TRUE(wait_until([&] { return count_in_log("window created") == 1; }, 5s)) << log();
  for (int fd : idle) ::close(fd);

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

}  // namespace
}  // namespace zavo
