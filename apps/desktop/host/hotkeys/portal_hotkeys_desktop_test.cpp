// The real `zavo` program's hotkeys on a Wayland desktop with the shortcuts
// portal: the real xdg-desktop-portal frontend over a backend of the test's
// (tests/support/shortcuts_portal.hpp) on a private session bus, the program
// told that its session is a Wayland one. The shortcuts arrive with their ids,
// descriptions and triggers, and a slot the desktop leaves unbound is
// reported; an activation saves exactly one clip, none while the session is
// locked (logind's double), and a press of the same keys through XTest saves
// nothing (no X11 grab on this route); a changed hotkey is bound in a new
// session, the old one closed, and the desktop's words never reach
// "app-settings.json"; a session the desktop closes, or a portal that leaves
// the bus and comes back, is bound again; a session bus that restarts under
// the program has the hotkeys bound on the new bus, the page told that they
// are not in force meanwhile; an Activated the desktop repeats while the keys
// are held acts once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/app_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/session_lock_double.hpp"
#include "tests/support/shortcuts_portal.hpp"
#include "tests/support/status_notifier_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

using test::run_tool;
using test::ShortcutsPortal;
using test::wait_until;

struct PortalHotkeysDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};
  std::unique_ptr<test::StatusNotifierHost> session_bus;  // with a tray, to read the hotkeys' labels
  std::unique_ptr<test::PrivateBus> system_bus;
  std::unique_ptr<test::SessionLockDouble> logind;
  std::unique_ptr<ShortcutsPortal> portal;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!run_tool("sh", {"-c", "command -v dbus-daemon && command -v xdotool"}))
      GTEST_SKIP() << "needs dbus-daemon and xdotool (scripts/setup installs them)";
    std::string why;
    session_bus = test::StatusNotifierHost::start(&why);
    ASSERT_TRUE(session_bus) << why;
    system_bus = test::PrivateBus::start(&why);
    ASSERT_TRUE(system_bus) << why;
    logind = test::SessionLockDouble::start(test::SessionLockDouble::Kind::Logind, system_bus->address(), &why);
    ASSERT_TRUE(logind) << why;
    portal = ShortcutsPortal::start(session_bus->address(), &why);
    if (!portal && why.starts_with("needs ")) GTEST_SKIP() << why;
    ASSERT_TRUE(portal) << why;
  }

  // One-second clips, buffered on disk so that the segments can be counted.
  void write_capture_settings() {
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;
    ASSERT_TRUE(save_settings(home.config(), settings));
  }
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

  // Starts the program on the Wayland session and waits for the desktop's
  // first bind and the launch task (after the hotkeys).
  void start(test::ProgramStart::Way way = test::ProgramStart::Way::Direct) {
    auto env = test::private_bus_env(session_bus->address());
    env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address());
    env.emplace_back("XDG_SESSION_TYPE", "wayland");
    ASSERT_NO_FATAL_FAILURE(program.start({.way = way, .env = env}));
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();
    ASSERT_TRUE(wait_until([&] { return portal->binds().size() == 1; })) << log();
    ASSERT_EQ(count_in_log("The hotkeys are bound through the desktop's shortcuts portal"), 1) << log();
    // A press counts once the program has the desktop's answer.
    ASSERT_TRUE(wait_until([&] { return count_in_log("The desktop's hotkeys are bound") == 1; })) << log();
  }
  void press(const std::string& id, int repeats = 0) { portal->press(id, repeats); }

  // The labels of the tray menu's four action items, in menu order.
  std::vector<std::string> tray_labels() const {
    auto item = session_bus->wait_for_item(60s);
    if (!item) return {"(no tray item)"};
    auto entries = session_bus->menu(*item);
    if (!entries) return {entries.error().fmt()};
    std::vector<std::string> out;
    for (const auto& e : *entries) {
      if (e.separator) break;
      out.push_back(e.label);
    }
    return out;
  }
};

const std::vector<ShortcutsPortal::Shortcut> kDefaultShortcuts = {
    {"saveClip", "Save clip", "ALT+SHIFT+F9"},
    {"toggleRecording", "Start/stop recording", "ALT+SHIFT+F10"},
    {"toggleCapture", "Start/stop capture", "ALT+SHIFT+F8"},
    {"reviewBuffer", "Vuvido", "ALT+SHIFT+F7"},
};

TEST_F(PortalHotkeysDesktop, TheShortcutsArriveWithTheirIdsAndTriggersAndOneTheDesktopDoesNotBindIsReported) {
  portal->refuse({"toggleRecording"});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(portal->binds()[0].shortcuts, kDefaultShortcuts);
  const std::string refused =
      "Cannot use Alt+Shift+F10 for Start/stop recording: the system refused to register it (the desktop did not "
      "bind it).";
  ASSERT_TRUE(wait_until([&] { return count_in_log(refused) == 1; })) << log();
  // The tray shows the desktop's words for each bound trigger.
  const std::vector<std::string> labels = {"Start capture\tPress ALT+SHIFT+F8", "Save clip\tPress ALT+SHIFT+F9",
                                           "Vuvido\tPress ALT+SHIFT+F7", "Start recording"};
  EXPECT_TRUE(wait_until([&] { return tray_labels() == labels; })) << testing::PrintToString(tray_labels());
  // The bound ones act; the refused one is not the program's any more.
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return count_in_log("SaveClip failed: Capture is not running.") == 1; })) << log();
}

TEST_F(PortalHotkeysDesktop, AnActivationSavesOneClipThePressedKeysNoneAndNothingActsWhileLocked) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_until([&] { return logind->asked() >= 2; })) << log();  // the lock state is followed
  press("toggleCapture");
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  // The same keys through XTest: no X11 grab or key listening on this route.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();

  logind->set_locked(true);
  ASSERT_TRUE(wait_until([&] { return count_in_log("the session is locked (logind)") == 1; })) << log();
  press("saveClip");
  ASSERT_TRUE(wait_until([&] {
    return count_in_log("Hotkey Alt+Shift+F9 ignored: the session is locked (logind)") == 1;
  })) << log();
  logind->set_locked(false);
  ASSERT_TRUE(wait_until([&] { return count_in_log("the session is unlocked (logind)") == 1; })) << log();
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F9"}));

  // A marker: once its recording has begun, every earlier press has been handled.
  press("toggleRecording");
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(clips(), 1u) << log();
  EXPECT_EQ(count_in_log("SaveClip failed"), 0) << log();

  press("toggleCapture");  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

TEST_F(PortalHotkeysDesktop, AChangedHotkeyIsBoundInANewSessionAndTheDesktopsWordsStayOutOfTheSettingsFile) {
  ASSERT_NO_FATAL_FAILURE(start(test::ProgramStart::Way::Driven));
  // No trial registration here: the answer comes at once and binds nothing.
  EXPECT_EQ(program.invoke("check_hotkey", {{"accelerator", "Ctrl+Super+K"}, {"action", "saveClip"}}),
            (json{{"ok", {{"ok", true}, {"reason", nullptr}}}}));

  const json current = program.invoke("get_app_settings");
  ASSERT_TRUE(current.contains("ok")) << current.dump();
  json changed = current["ok"];
  changed["hotkeys"]["saveClip"] = "Ctrl+Super+A";
  const json answer = program.invoke("update_app_settings", {{"settings", changed}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_TRUE(wait_until([&] { return portal->binds().size() == 2; })) << log();
  auto expected = kDefaultShortcuts;
  expected[0].preferred_trigger = "CTRL+LOGO+a";
  EXPECT_EQ(portal->binds()[1].shortcuts, expected);
  EXPECT_NE(portal->binds()[1].session, portal->binds()[0].session);
  EXPECT_TRUE(wait_until([&] { return portal->sessions_closed() == 1; })) << "the old session stays open";
  ASSERT_TRUE(wait_until([&] { return count_in_log("The desktop's hotkeys are bound") == 2; })) << log();

  portal->change_trigger("saveClip", "Hold Super, press A");
  EXPECT_TRUE(wait_until([&] {
    const auto labels = tray_labels();
    return labels.size() == 4 && labels[1] == "Save clip\tHold Super, press A";
  })) << testing::PrintToString(tray_labels());
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return count_in_log("SaveClip failed: Capture is not running.") == 1; })) << log();

  const std::string file = test::read_file(home.config() / "app-settings.json");
  EXPECT_NE(file.find("Ctrl+Super+A"), std::string::npos) << file;
  EXPECT_EQ(file.find("Press "), std::string::npos) << file;
  EXPECT_EQ(file.find("Hold Super"), std::string::npos) << file;
  EXPECT_EQ(portal->binds().size(), 2u);
}

TEST_F(PortalHotkeysDesktop, ASessionTheDesktopClosesOrAPortalBackOnTheBusIsBoundAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string failed = "SaveClip failed: Capture is not running.";
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 1; })) << log();

  portal->close_newest_session();
  ASSERT_TRUE(wait_until([&] { return portal->binds().size() == 2 && portal->newest_session_open(); })) << log();
  EXPECT_EQ(portal->binds()[1].shortcuts, kDefaultShortcuts);
  ASSERT_TRUE(wait_until([&] { return count_in_log("The desktop's hotkeys are bound") >= 2; })) << log();
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 2; })) << log();

  portal->stop_frontend();
  ASSERT_TRUE(portal->start_frontend());
  ASSERT_TRUE(wait_until([&] { return portal->binds().size() == 3 && portal->newest_session_open(); })) << log();
  ASSERT_TRUE(wait_until([&] { return count_in_log("The desktop's hotkeys are bound") >= 3; })) << log();
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return count_in_log(failed) == 3; })) << log();
}

TEST_F(PortalHotkeysDesktop, AnActivatedTheDesktopRepeatsWhileTheKeysAreHeldSavesOneClip) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start());
  press("toggleCapture", 3);
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
  press("saveClip", 4);
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();

  // A marker: once its recording has begun, every earlier press has been handled.
  press("toggleRecording", 2);
  ASSERT_TRUE(wait_until([&] { return recording(); })) << log();
  EXPECT_EQ(clips(), 1u) << log();
  for (const char* failed : {"ToggleCapture failed", "SaveClip failed", "ToggleRecording failed"})
    EXPECT_EQ(count_in_log(failed), 0) << failed << "\n" << log();

  press("toggleCapture");  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
}

// The page's Save clip badge: its label tells whether the hotkey is in force.
std::string save_badge(test::ProgramSession& program) {
  const json label = program.js(R"(
    const badge = [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? "").startsWith("Save clip hotkey"));
    return badge ? badge.getAttribute("aria-label") : "";)");
  return label.is_string() ? label.get<std::string>() : label.dump();
}

TEST_F(PortalHotkeysDesktop, AfterTheSessionBusRestartsTheHotkeysAreBoundOnTheNewBusAndThePageIsToldMeanwhile) {
  write_capture_settings();
  ASSERT_NO_FATAL_FAILURE(start(test::ProgramStart::Way::Driven));
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.report();
  EXPECT_EQ(save_badge(program).find("Not in force"), std::string::npos) << save_badge(program);
  press("toggleCapture");
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();

  // The desktop's session services restart: the portal goes with the bus.
  session_bus->end_bus();
  portal.reset();
  ASSERT_TRUE(program.wait_for_log("The session bus closed; the hotkeys are bound again once a new one answers"))
      << program.report();
  const std::string gone =
      "Not in force: Cannot use Alt+Shift+F9 for Save clip: the system refused to register it (the session bus closed; "
      "Zavo binds it again once a new one answers).";
  EXPECT_TRUE(wait_until([&] { return save_badge(program).find(gone) != std::string::npos; })) << save_badge(program);

  auto again = session_bus->start_bus_again();
  ASSERT_TRUE(again) << again.error().fmt();
  std::string why;
  portal = ShortcutsPortal::start(session_bus->address(), &why);
  ASSERT_TRUE(portal) << why;
  ASSERT_TRUE(wait_until([&] { return portal->binds().size() == 1 && portal->newest_session_open(); })) << log();
  EXPECT_EQ(portal->binds()[0].shortcuts, kDefaultShortcuts);
  ASSERT_TRUE(wait_until([&] { return count_in_log("The desktop's hotkeys are bound") == 2; })) << log();
  EXPECT_EQ(count_in_log("The hotkeys reached the new session bus"), 1) << log();
  EXPECT_TRUE(wait_until([&] { return save_badge(program).find("Not in force") == std::string::npos; }))
      << save_badge(program);

  // An activation on the new bus saves one clip.
  press("saveClip");
  ASSERT_TRUE(wait_until([&] { return clips() == 1; })) << log();
  press("toggleCapture");  // stop capture
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
  EXPECT_EQ(clips(), 1u) << log();
}

}  // namespace
}  // namespace zavo
