// The real `zavo` program's tray icon as a StatusNotifier host sees it: a
// private session bus with a tray watcher (tests/support/status_notifier_host)
// under the test display. The icon's menu comes in order with the hotkeys'
// labels, its tooltip follows the capture, its items start and stop it and
// save a clip, and its Quit ends the program with status 0 while a capture
// runs, with the window open, and after the capture's FFmpeg failed; when
// the session bus ends under it, capture goes on, the hotkeys still save, and
// a session bus started again gets the next notification.
// Every folder of the program lies in a temporary folder.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"
#include "core/base/process.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/notification_double.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/status_notifier_host.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using Entry = test::StatusNotifierHost::MenuEntry;

using test::run_tool;
using test::wait_until;

// The "ffmpeg" processes whose parent is `parent`.
std::vector<pid_t> ffmpeg_children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");  // empty when gone meanwhile
    // "pid (comm) state ppid ..."
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (comm == "ffmpeg" && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

struct TrayDesktop : ::testing::Test {
  test::ProgramHome home;
  std::unique_ptr<test::StatusNotifierHost> bus;
  test::ProgramSession program{home};
  test::StatusNotifierHost::Item item;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!run_tool("sh", {"-c", "command -v dbus-daemon && command -v xdotool"}))
      GTEST_SKIP() << "needs dbus-daemon and xdotool (scripts/setup installs them)";
    std::string why;
    bus = test::StatusNotifierHost::start(&why);
    ASSERT_TRUE(bus) << why;
  }

  fs::path sessions_dir() const { return home.local() / "sessions"; }
  std::string log() const { return home.log(); }
  int count_in_log(const std::string& text) const { return home.count_in_log(text); }
  std::size_t session_folders() const {
    if (!fs::is_directory(sessions_dir())) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(sessions_dir()))
      if (e.path().filename().string().starts_with("session-")) ++n;
    return n;
  }

  std::vector<fs::path> clips() const { return home.clips(); }
  // The seconds "Zavo — buffering (N s)" shows; -1 for any other tooltip.
  int buffered_seconds() const {
    const std::string prefix = "Zavo \u2014 buffering (";
    const std::string t = tooltip();
    if (!t.starts_with(prefix)) return -1;
    return std::atoi(t.c_str() + prefix.size());
  }

  // One-second clips of a ten-second buffer.
  void write_capture_settings() { home.write_capture_settings(1, 10); }

  // Starts the program in the tray, waits until its launch task has run
  // (after the hotkeys) and its icon is registered.
  void start(std::vector<std::pair<std::string, std::string>> extra = {}, std::vector<std::string> args = {"--autostart"}) {
    auto env = test::private_bus_env(bus->address());
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(program.start({.args = std::move(args), .env = std::move(env)}));
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();
    auto found = bus->wait_for_item(60s);
    ASSERT_TRUE(found) << "the tray icon was never registered\n" << log();
    item = *found;
  }

  std::vector<Entry> menu() const {
    auto entries = bus->menu(item);
    EXPECT_TRUE(entries) << entries.error().fmt();
    return entries ? *entries : std::vector<Entry>{};
  }
  std::optional<Entry> entry(const std::string& label_start) const {
    for (const auto& e : menu())
      if (e.label.starts_with(label_start)) return e;
    return std::nullopt;
  }
  // The icon's tooltip as the host shows it.
  std::string tooltip() const {
    auto t = bus->tooltip(item);
    return t ? *t : "(" + t.error().fmt() + ")";
  }
  void click(const std::string& label) {
    auto clicked = bus->click(item, label);
    ASSERT_TRUE(clicked) << clicked.error().fmt();
  }
  // Quit ends the program, which may leave the bus before its answer to the
  // click has gone out; whether it ended, and how, is for the test to check.
  void click_quit() {
    auto clicked = bus->click(item, "Quit");
    if (!clicked && clicked.error().fmt().find("NoReply") != std::string::npos) return;
    ASSERT_TRUE(clicked) << clicked.error().fmt();
  }
  ExitStatus wait_for_end() {
    auto ended = program.wait_for_end();
    EXPECT_TRUE(ended) << "the program did not end\n" << program.report();
    return ended.value_or(ExitStatus::signaled(SIGKILL));
  }
};

// The labels as the menu shows them: what the program sets, separators aside.
std::vector<std::string> labels(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.separator ? "--" : e.label);
  return out;
}

TEST_F(TrayDesktop, TheMenuComesInOrderWithTheHotkeysAndTheTitleFollowsTheCapture) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> expected = {"Start capture\tAlt+Shift+F8", "Save clip\tAlt+Shift+F9",
                                             "Vuvido\tAlt+Shift+F7", "Start recording\tAlt+Shift+F10", "--",
                                             "Open Zavo", "Quit"};
  // The hotkeys' labels follow the menu's first showing on the main loop.
  std::vector<Entry> first;
  EXPECT_TRUE(wait_until([&] { return labels(first = menu()) == expected; }))
      << testing::PrintToString(labels(first)) << "\n" << log();
  ASSERT_EQ(first.size(), 7u);
  // Saving and reviewing wait for a capture.
  EXPECT_TRUE(first[0].enabled);
  EXPECT_FALSE(first[1].enabled);
  EXPECT_FALSE(first[2].enabled);
  EXPECT_TRUE(first[3].enabled);
  EXPECT_TRUE(first[5].enabled);
  EXPECT_TRUE(first[6].enabled);
  for (const auto& e : first) EXPECT_TRUE(e.visible) << e.label;
  EXPECT_EQ(tooltip(), "Zavo \u2014 idle");

  // The capture's hotkey starts it: the title counts the buffer, the menu
  // offers the stop, the clip and the review.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
  ASSERT_TRUE(wait_until([&] { return tooltip().starts_with("Zavo \u2014 buffering ("); })) << tooltip() << "\n" << log();
  ASSERT_TRUE(wait_until([&] {
    auto stop = entry("Stop capture");
    auto save = entry("Save clip");
    return stop && save && save->enabled;
  })) << testing::PrintToString(labels(menu()));
  EXPECT_TRUE(entry("Vuvido")->enabled);
  EXPECT_EQ(session_folders(), 1u);

  // Once two seconds are buffered, the tray's Save clip files a clip.
  ASSERT_TRUE(wait_until([&] { return buffered_seconds() >= 2; })) << tooltip();
  click("Save clip\tAlt+Shift+F9");
  EXPECT_TRUE(wait_until([&] { return clips().size() == 1; })) << log();

  // The tray's own item stops it again.
  click("Stop capture\tAlt+Shift+F8");
  ASSERT_TRUE(wait_until([&] { return tooltip() == "Zavo \u2014 idle"; })) << tooltip() << "\n" << log();
  ASSERT_TRUE(wait_until([&] { return entry("Start capture") && !entry("Save clip")->enabled; }));
  EXPECT_TRUE(wait_until([&] { return session_folders() == 0; })) << log();
}

TEST_F(TrayDesktop, TheIconAndTheWindowShowTheProgramsOwnIcon) {
  ASSERT_NO_FATAL_FAILURE(start({}, {}));
  auto name = bus->item_text(item, "IconName");
  ASSERT_TRUE(name) << name.error().fmt();
  EXPECT_EQ(*name, "io.zavo.app");
  auto folder = bus->item_text(item, "IconThemePath");
  ASSERT_TRUE(folder) << folder.error().fmt();
  const fs::path svg = fs::path(*folder) / "hicolor" / "scalable" / "apps" / "io.zavo.app.svg";
  ASSERT_TRUE(fs::exists(svg)) << svg;
  EXPECT_NE(read_file(svg).find("<svg"), std::string::npos);

  // The window carries it too (_NET_WM_ICON).
  ASSERT_TRUE(wait_until([&] { return count_in_log("window created") == 1; })) << log();
  std::optional<std::string> icon;
  ASSERT_TRUE(wait_until([&] {
    auto ids = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Zavo$"});
    if (!ids || ids->empty()) return false;
    std::size_t at = 0;
    for (std::size_t end; (end = ids->find('\n', at)) != std::string::npos; at = end + 1) {
      icon = run_tool("xprop", {"-id", ids->substr(at, end - at), "_NET_WM_ICON"});
      if (icon && icon->find("_NET_WM_ICON(CARDINAL)") != std::string::npos) return true;
    }
    return false;
  })) << (icon ? *icon : std::string("(no answer)"));
}

TEST_F(TrayDesktop, ACombinationAnotherClientHoldsHasNoLabelInTheMenu) {
  auto other = desktop::X11Hotkeys::open(std::getenv("DISPLAY"), nullptr);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_hotkey(*desktop::parse_accelerator("Alt+Shift+F9")));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(count_in_log("Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application."), 1)
      << log();
  std::vector<std::string> shown;
  ASSERT_TRUE(wait_until([&] {
    shown = labels(menu());
    return !shown.empty() && shown[0] == "Start capture\tAlt+Shift+F8";
  })) << testing::PrintToString(shown);
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[0], "Start capture\tAlt+Shift+F8");
  EXPECT_EQ(shown[1], "Save clip");
  EXPECT_EQ(shown[3], "Start recording\tAlt+Shift+F10");

  // Started in the tray, the window comes with the tray's Open Zavo.
  EXPECT_EQ(count_in_log("window created"), 0);
  click("Open Zavo");
  EXPECT_TRUE(wait_until([&] { return count_in_log("window created") == 1; })) << log();
}

TEST_F(TrayDesktop, QuitWhileCapturingStopsTheCaptureAndEndsWithStatusZero) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start());
  click("Start capture\tAlt+Shift+F8");
  ASSERT_TRUE(wait_until([&] { return tooltip().starts_with("Zavo \u2014 buffering ("); })) << tooltip() << "\n" << log();
  ASSERT_EQ(session_folders(), 1u);
  std::vector<pid_t> encoders;
  ASSERT_TRUE(wait_until([&] { return !(encoders = ffmpeg_children(program.pid())).empty(); }));

  click_quit();
  const ExitStatus status = wait_for_end();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << log();
  // The stop ran to its end: its FFmpeg is gone and the session's work folder with it.
  for (pid_t pid : encoders) EXPECT_TRUE(wait_until([&] { return test::process_ended(pid); })) << "FFmpeg " << pid << " outlived the program";
  EXPECT_EQ(session_folders(), 0u) << log();
  EXPECT_TRUE(bus->wait_for_no_item(60s)) << "the tray icon outlived the program";
}

TEST_F(TrayDesktop, QuitWithTheWindowOpenEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start({}, {}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("window created") == 1; })) << log();
  click_quit();
  const ExitStatus status = wait_for_end();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << log();
  EXPECT_TRUE(bus->wait_for_no_item(60s)) << "the tray icon outlived the program";
}

TEST_F(TrayDesktop, QuitAfterTheCapturesFfmpegFailedStillEndsWithStatusZero) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start({{"ZAVO_CRASH_AFTER", "2"}}));
  click("Start capture\tAlt+Shift+F8");
  ASSERT_TRUE(wait_until([&] { return tooltip().starts_with("Zavo \u2014 buffering ("); })) << tooltip() << "\n" << log();
  // Nothing else stops it: back to idle once its FFmpeg has been made to fail.
  ASSERT_TRUE(wait_until([&] { return tooltip() == "Zavo \u2014 idle"; })) << tooltip() << "\n" << log();
  ASSERT_TRUE(entry("Start capture")) << testing::PrintToString(labels(menu()));

  click_quit();
  const ExitStatus status = wait_for_end();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << log();
}

}  // namespace
}  // namespace zavo

namespace zavo {
namespace {

TEST_F(TrayDesktop, WhenTheSessionBusEndsCaptureGoesOnAndTheHotkeysSaveAndNotificationsComeBackWithANewBus) {
  {
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;  // the segments can be counted
    ASSERT_TRUE(save_settings(home.config(), settings));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // start capture
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  bus->end_bus();
  ASSERT_TRUE(program.wait_for_log("the session bus closed")) << program.report();
  // Still capturing: more segments come.
  const std::size_t before = home.segments();
  ASSERT_TRUE(wait_until([&] { return home.segments() >= before + 2; })) << program.report();
  EXPECT_FALSE(program.ended()) << program.report();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips().size() == 1; })) << program.report();
  EXPECT_FALSE(program.ended()) << program.report();

  // A session bus again, with a notification service: the next clip's
  // notification reaches it.
  auto again = bus->start_bus_again();
  ASSERT_TRUE(again) << again.error().fmt();
  std::string why;
  auto notices = test::NotificationDouble::start(bus->address(), &why);
  ASSERT_TRUE(notices) << why;
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  ASSERT_TRUE(wait_until([&] { return clips().size() == 2; })) << program.report();
  EXPECT_TRUE(notices->wait_for(
      [](const auto& shown) {
        for (const auto& s : shown)
          if (s.summary == "Clip saved") return true;
        return false;
      },
      60s))
      << program.report();
  EXPECT_FALSE(program.ended()) << program.report();

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
  program.stop();  // ends with status 0
}

}  // namespace
}  // namespace zavo
