// Setup's desktop steps with a fake shell, tray host and hotkey facility: the
// tray with its labels, hotkey problems at start, the autostart entry, and
// menu choices and presses reaching the user actions.
#include "apps/desktop/program/desktop_parts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/work/actions/user_actions.hpp"
#include "apps/desktop/work/commands/app_settings_change.hpp"
#include "tests/support/desktop/app_fixture.hpp"
#include "apps/desktop/program/setup.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Pair;

// Runs the real `setup` inside the fixture's temporary folder. `folders` is built from `dir`,
// which therefore has to come from a base class, as bases are constructed before members.
struct DesktopSetup : ::testing::Test, test_support::AppFixture {
  Folders folders{dir / "config" / "io.zavo.app", dir / "data" / "io.zavo.app"};
  WorkParts work;  // the program's parts setup builds
  DesktopSetup() {
    // Both variables are replaced before `setup` runs, so the autostart lookup lands in the
    // temporary folder and not in the home of whoever runs the tests.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // Puts the clip library under the temporary folder too; `setup` reads this file, so it must
    // exist beforehand.
    test::write_file(folders.data / "settings.json", "{\"libraryDir\": \"" + (dir / "lib").string() + "\"}");
  }
  // Runs while `work` and the fixture's `app` still exist, so the action threads are joined before
  // anything they refer to is destroyed. It also runs after a test whose `setup` failed.
  ~DesktopSetup() override { release_desktop_parts(app, work); }
  // Level, target and text must all match exactly; part of a message is not enough.
  bool logged(log::Level level, std::string_view target, std::string_view text) const {
    for (const auto& r : records)
      if (r.level == level && r.target == target && r.text == text) return true;
    return false;
  }
  // Returns the messages in the order they were sent, so comparing the whole list also catches a
  // doubled or unexpected warning. A missing key reads as an empty string.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : shell.emitted())
      if (e.event == "clips://event" && e.payload.value("type", "") == "warning")
        out.push_back(e.payload.value("message", ""));
    return out;
  }
};

TEST_F(DesktopSetup, TheTrayShowsTheRegisteredHotkeys) {
  ASSERT_TRUE(setup(app, work, folders));
  shell.run_posted();  // the tray's changes are made on the main loop
  EXPECT_EQ(tray_host->order, (std::vector<std::string>{"capture", "save-clip", "review-buffer", "recording", "---",
                                                        "open", "quit"}));
  // A tab separates the item's text from its hotkey; an item without a registered hotkey has the
  // text alone.
  EXPECT_EQ(tray_host->items["capture"].text, "Start capture\tAlt+Shift+F8");
  EXPECT_EQ(tray_host->items["save-clip"].text, "Save clip\tAlt+Shift+F9");
  EXPECT_FALSE(tray_host->items["save-clip"].enabled);
  EXPECT_EQ(tray_host->tooltip, "Zavo \u2014 idle");
  // One for each of the four items above the separator; "open" and "quit" have none.
  EXPECT_EQ(hotkeys->registered().size(), 4u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DesktopSetup, AHotkeyHeldByAnotherProgramIsLoggedAndSentAsAWarning) {
  // Marked as taken before `setup`, because the hotkeys are registered during it.
  hotkeys->taken.insert(desktop::parse_accelerator("Alt+Shift+F9")->id());
  ASSERT_TRUE(setup(app, work, folders));
  shell.run_posted();
  const std::string text = "Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application.";
  EXPECT_TRUE(logged(log::Level::Warn, "zavo_lib", text));
  EXPECT_EQ(warnings(), std::vector<std::string>{text});
  EXPECT_EQ(tray_host->items["save-clip"].text, "Save clip");  // no label for it
  EXPECT_EQ(tray_host->items["recording"].text, "Start recording\tAlt+Shift+F10");
  EXPECT_TRUE(shell.exists);  // start-up went on
}

TEST_F(DesktopSetup, AnAutostartEntryForAnotherProgramIsPointedAtThisOne) {
  const fs::path entry = dir / "config" / "autostart" / "io.zavo.app.desktop";
  test::write_file(entry, "[Desktop Entry]\nExec=\"/old/place/zavo\" --autostart\nHidden=true\n");
  ASSERT_TRUE(setup(app, work, folders));
  // Worked out from the running test binary, whose path differs from one build to another.
  const std::string wanted = desktop::autostart_exec(*desktop::running_executable());
  // Only the Exec line is replaced. `Hidden=true` has to survive, or the refresh would switch on a
  // login start that the user had switched off.
  EXPECT_EQ(test::read_file(entry), "[Desktop Entry]\nExec=" + wanted + "\nHidden=true\n");
  EXPECT_TRUE(logged(log::Level::Info, "zavo_lib",
                     "startup entry pointed at \"/old/place/zavo\" --autostart; now " + wanted));
  ASSERT_TRUE(app.launch_at_login);
  EXPECT_FALSE(app.launch_at_login->enabled());  // the user's switch stays off
}

TEST_F(DesktopSetup, NoAutostartEntryIsMadeAtStart) {
  ASSERT_TRUE(setup(app, work, folders));
  // Looks for the folder and not the entry, so even an empty folder left behind would fail the
  // test.
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart"));
}

// Save clip while idle: the log record, a notification titled "Zavo" and a
// `warning` to the page, all with "Capture is not running.".
TEST_F(DesktopSetup, SaveClipFromTheTrayWhileIdleReportsThreeTimes) {
  ASSERT_TRUE(setup(app, work, folders));
  // Counted after `setup`, so that notifications made during start-up are left out of the
  // comparison below.
  const auto notes_before = shell.notifications().size();
  tray_host->on_menu("save-clip");
  // The action runs on its own thread; without the join the checks could look before its reports
  // are in.
  work.actions->join_all();
  EXPECT_TRUE(logged(log::Level::Warn, "zavo_lib::actions", "SaveClip failed: Capture is not running."));
  EXPECT_THAT(shell.notifications(), Contains(Pair("Zavo", "Capture is not running.")));
  EXPECT_EQ(shell.notifications().size(), notes_before + 1);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Capture is not running."});
}

TEST_F(DesktopSetup, AHotkeyPressActsOnTheMainLoop) {
  ASSERT_TRUE(setup(app, work, folders));
  shell.run_posted();
  ASSERT_TRUE(press);
  press(desktop::parse_accelerator("Alt+Shift+F9")->id(), desktop::KeyState::Pressed);
  // Joined although nothing should have started: an action begun directly by the press would have
  // delivered its warning by now, and the next check would see it.
  work.actions->join_all();
  EXPECT_TRUE(warnings().empty());  // nothing runs until the main loop takes the press
  shell.run_posted();
  // The loop only starts the action, so its thread has to be joined again before the warning is
  // looked for.
  work.actions->join_all();
  EXPECT_EQ(warnings(), std::vector<std::string>{"Capture is not running."});
}

TEST_F(DesktopSetup, QuitFromTheTrayExitsWithZero) {
  ASSERT_TRUE(setup(app, work, folders));
  shell.run_posted();
  tray_host->on_menu("quit");
  work.actions->join_all();
  // The action sets this flag itself, while the exit code appears only after the posted request
  // has run.
  EXPECT_TRUE(app.state->quitting);
  shell.run_posted();  // the exit request is made on the main loop
  EXPECT_EQ(shell.quit_code, 0);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DesktopSetup, StartedAtLoginIntoTheTrayMakesNoWindowButHasTheTrayAndHotkeys) {
  // Has to be set before `setup`, which makes the window or leaves it out according to the
  // arguments.
  app.args = {"--autostart"};
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_FALSE(shell.exists);
  EXPECT_TRUE(app.tray);
  EXPECT_EQ(hotkeys->registered().size(), 4u);
}

}  // namespace
}  // namespace zavo::app

namespace zavo::app {
namespace {

// Starts each test from a finished setup with the posted tray changes already made, so what the
// checks find comes from the change under test.
struct ChangeAppSettings : DesktopSetup {
  void SetUp() override {
    ASSERT_TRUE(setup(app, work, folders));
    shell.run_posted();
  }
  // The parse result is not checked, so `text` must be a valid accelerator.
  std::uint32_t id(const char* text) { return desktop::parse_accelerator(text)->id(); }
};

TEST_F(ChangeAppSettings, AChangeSwitchesLoginReplacesHotkeysAndWritesTheFile) {
  AppSettings next = AppSettings::defaults();
  next.launch_at_login = true;
  next.hotkeys.save_clip = "Ctrl+Alt+S";
  ASSERT_TRUE(change_app_settings(app, next));
  // The new label reaches the tray through the main loop, so the posted jobs must run before it is
  // checked.
  shell.run_posted();
  EXPECT_TRUE(app.launch_at_login->enabled());
  EXPECT_TRUE(hotkeys->registered().contains(id("Ctrl+Alt+S")));
  // The replaced key must be released as well, or it would stay grabbed for an action that no
  // longer uses it.
  EXPECT_FALSE(hotkeys->registered().contains(id("Alt+Shift+F9")));
  EXPECT_EQ(tray_host->items["save-clip"].text, "Save clip\tCtrl+Alt+S");
  EXPECT_EQ(app.state->app_settings, next);
  EXPECT_TRUE(fs::exists(app.state->settings_path));
}

TEST_F(ChangeAppSettings, UnchangedHotkeysAreNotRegisteredAgain) {
  // Forgets the registrations made by `setup`, so that any call seen later belongs to this change.
  hotkeys->calls.clear();
  AppSettings next = AppSettings::defaults();
  // A real change that touches neither the hotkeys nor the login switch.
  next.ui["theme"] = "dark";
  ASSERT_TRUE(change_app_settings(app, next));
  EXPECT_TRUE(hotkeys->calls.empty());
  EXPECT_FALSE(fs::exists(dir / "config" / "autostart"));
}

TEST_F(ChangeAppSettings, AHotkeyThatCannotBeRegisteredPutsLoginBack) {
  // The new key is taken while the old one is free, so registering fails but the old binding can
  // be put back.
  hotkeys->taken.insert(id("Ctrl+Alt+S"));
  AppSettings next = AppSettings::defaults();
  next.launch_at_login = true;
  next.hotkeys.save_clip = "Ctrl+Alt+S";
  auto r = change_app_settings(app, next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Cannot use Ctrl+Alt+S for Save clip: it is already in use by another application.");
  EXPECT_FALSE(app.launch_at_login->enabled());
  EXPECT_EQ(app.state->app_settings, AppSettings::defaults());
  EXPECT_TRUE(hotkeys->registered().contains(id("Alt+Shift+F9")));
}

// The file cannot be written after the hotkeys changed, and meanwhile another
// program took one of the old ones: the other old hotkeys are registered
// again, the new ones are not, and the tray shows the old labels.
TEST_F(ChangeAppSettings, AFailedWritePutsTheOldHotkeysBackDirectly) {
  // A plain file where a parent folder is needed makes the write fail for every user, even root,
  // which a read-only folder would not.
  test::write_file(dir / "not-a-folder", "x");
  app.state->settings_path = dir / "not-a-folder" / "app-settings.json";
  AppSettings next = AppSettings::defaults();
  next.launch_at_login = true;
  next.hotkeys.save_clip = "Ctrl+Alt+S";
  next.hotkeys.toggle_recording = "Ctrl+Alt+R";
  // The old toggle-recording binding is taken as soon as it is released.
  hotkeys->taken.insert(id("Alt+Shift+F10"));
  auto r = change_app_settings(app, next);
  ASSERT_FALSE(r);
  // The caller gets the error of the write; the hotkey that could not be restored is only logged.
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  shell.run_posted();
  EXPECT_FALSE(app.launch_at_login->enabled());
  // Three of the four old keys are back. Alt+Shift+F10 is missing because it was taken, and
  // neither Ctrl+Alt+S nor Ctrl+Alt+R is left over.
  EXPECT_EQ(hotkeys->registered(), (std::set<std::uint32_t>{id("Alt+Shift+F9"), id("Alt+Shift+F8"), id("Alt+Shift+F7")}));
  EXPECT_EQ(tray_host->items["save-clip"].text, "Save clip\tAlt+Shift+F9");
  EXPECT_EQ(tray_host->items["recording"].text, "Start recording");
  EXPECT_TRUE(logged(log::Level::Warn, "zavo_lib::hotkeys",
                     "Could not restore hotkey Alt+Shift+F10: HotKey already registered: Alt+Shift+F10"));
  EXPECT_EQ(app.state->app_settings, AppSettings::defaults());
}

TEST_F(ChangeAppSettings, ChecksComeFirstAndChangeNothing) {
  AppSettings next = AppSettings::defaults();
  next.launch_at_login = true;
  // By default this key belongs to Save clip, so the settings clash with themselves and no other
  // program is involved.
  next.hotkeys.toggle_capture = "Alt+Shift+F9";
  auto r = change_app_settings(app, next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Cannot use Alt+Shift+F9 for Start/stop capture: it is already assigned to Save clip.");
  // Login was asked for in the same change, so its staying off shows that no part of a refused
  // change is kept.
  EXPECT_FALSE(app.launch_at_login->enabled());
}

}  // namespace
}  // namespace zavo::app
