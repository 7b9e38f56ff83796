// The key grabs and raw key events on a real X server: xdotool presses keys
// through XTEST, which the server turns into raw events as well as core ones
// (as it does for a real keyboard); the other client holding the keyboard is
// the window program with an active grab.
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <xcb/xcb.h>

#include "tests/support/desktop/fake_hotkey_facility.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "core/base/process.hpp"
#include "tests/support/display_settings.hpp"
#include "tests/support/test_window.hpp"

namespace zavo::desktop {
namespace {

using namespace std::chrono_literals;

std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// Holds one connection for the whole run: a server that loses its last client
// resets and refuses connections meanwhile.
struct KeepServer : ::testing::Environment {
  xcb_connection_t* conn = nullptr;
  void SetUp() override {
    if (!display_name().empty()) conn = xcb_connect(display_name().c_str(), nullptr);
  }
  void TearDown() override {
    if (conn) xcb_disconnect(conn);
  }
};
const auto* const keep_server = ::testing::AddGlobalTestEnvironment(new KeepServer);

void xdotool(std::vector<std::string> args) {
  auto r = command_output(ChildCommand{"xdotool", std::move(args), {}, {}}, 20s);
  ASSERT_TRUE(r) << r.error().fmt();
}

// Collects what the facility's thread delivers.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::uint32_t, KeyState>> got;

  HotkeyHandler handler() {
    return [this](std::uint32_t id, KeyState s) {
      std::lock_guard lock(mutex);
      got.push_back({id, s});
      cv.notify_all();
    };
  }
  // Waits (failing after a generous deadline) until `id` was pressed, and
  // returns everything delivered before that press.
  std::vector<std::pair<std::uint32_t, KeyState>> until_pressed(std::uint32_t id) {
    std::unique_lock lock(mutex);
    std::vector<std::pair<std::uint32_t, KeyState>> before;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      while (!got.empty()) {
        auto e = got.front();
        got.pop_front();
        if (e.first == id && e.second == KeyState::Pressed) return before;
        before.push_back(e);
      }
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "the marker key never arrived";
        return before;
      }
    }
  }
};

int presses(const std::vector<std::pair<std::uint32_t, KeyState>>& events, std::uint32_t id) {
  int n = 0;
  for (const auto& [i, s] : events) n += (i == id && s == KeyState::Pressed);
  return n;
}

class X11HotkeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_name().empty()) GTEST_SKIP() << "no DISPLAY";
    auto opened = X11Hotkeys::open(display_name(), events.handler());
    ASSERT_TRUE(opened) << opened.error();
    hotkeys = std::move(*opened);
    ASSERT_TRUE(hotkeys->register_hotkey(save));
    // A marker key: once its press arrives, everything pressed before it has.
    ASSERT_TRUE(hotkeys->register_hotkey(marker));
  }
  void TearDown() override {
    hotkeys.reset();
  }
  std::vector<std::pair<std::uint32_t, KeyState>> press_marker() {
    xdotool({"key", "ctrl+shift+F12"});
    return events.until_pressed(marker.id());
  }

  Events events;
  std::unique_ptr<X11Hotkeys> hotkeys;
  Hotkey save = *parse_accelerator("Alt+Shift+F9");
  Hotkey marker = *parse_accelerator("Ctrl+Shift+F12");
};

TEST_F(X11HotkeysTest, OnePressActsOnce) {
  xdotool({"key", "alt+shift+F9"});
  auto got = press_marker();
  EXPECT_EQ(presses(got, save.id()), 1);
  EXPECT_EQ(got.size(), 2u);  // the press and its release
  xdotool({"key", "alt+shift+F9", "alt+shift+F9"});
  EXPECT_EQ(presses(press_marker(), save.id()), 2);
}

TEST_F(X11HotkeysTest, AHeldKeyActsOnceDespiteAutoRepeat) {
  ASSERT_TRUE(command_output(ChildCommand{"xset", {"r", "on"}, {}, {}}, 20s));
  ASSERT_TRUE(command_output(ChildCommand{"xset", {"r", "rate", "100", "50"}, {}, {}}, 20s));
  const auto repeats_before = hotkeys->repeats_ignored();
  xdotool({"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"});
  auto got = press_marker();
  EXPECT_EQ(presses(got, save.id()), 1);
  EXPECT_GT(hotkeys->repeats_ignored(), repeats_before) << "the server sent no auto-repeat: the test proves nothing";
}

TEST_F(X11HotkeysTest, LockKeysDoNotDisableTheHotkey) {
  for (const std::vector<std::string>& locks :
       {std::vector<std::string>{"Caps_Lock"}, {"Num_Lock"}, {"Caps_Lock", "Num_Lock"}}) {
    for (const auto& l : locks) xdotool({"key", l});  // on
    xdotool({"key", "alt+shift+F9"});
    for (const auto& l : locks) xdotool({"key", l});  // off again
    EXPECT_EQ(presses(press_marker(), save.id()), 1) << locks.size() << " lock(s) on, first " << locks[0];
  }
}

TEST_F(X11HotkeysTest, ReleasedHotkeyNoLongerActs) {
  ASSERT_TRUE(hotkeys->unregister_hotkey(save));
  xdotool({"key", "alt+shift+F9"});
  EXPECT_EQ(presses(press_marker(), save.id()), 0);
  ASSERT_TRUE(hotkeys->register_hotkey(save));
  xdotool({"key", "alt+shift+F9"});
  EXPECT_EQ(presses(press_marker(), save.id()), 1);
}

TEST_F(X11HotkeysTest, AHotkeyActsOnceWhileAnotherClientHoldsTheKeyboard) {
  auto game = test::GrabbingGame::start();
  ASSERT_TRUE(game) << game.error().fmt();
  xdotool({"key", "alt+shift+F9"});
  auto got = press_marker();
  EXPECT_EQ(presses(got, save.id()), 1);
  EXPECT_EQ(got.size(), 2u);  // the press and its release
  ASSERT_TRUE(command_output(ChildCommand{"xset", {"r", "on"}, {}, {}}, 20s));
  ASSERT_TRUE(command_output(ChildCommand{"xset", {"r", "rate", "100", "50"}, {}, {}}, 20s));
  xdotool({"keydown", "alt+shift+F9", "sleep", "0.6", "keyup", "alt+shift+F9"});
  EXPECT_EQ(presses(press_marker(), save.id()), 1);
  // The game got the keys all the while (no client can keep them from the
  // one that grabs): the grab was real. xdotool's modifiers count as presses.
  auto got_by_game = game->presses();
  ASSERT_TRUE(got_by_game) << got_by_game.error().fmt();
  EXPECT_GE(*got_by_game, 4 * 3);
}

TEST_F(X11HotkeysTest, ALayoutChangeMovesAHotkeyToTheKeyOfItsLetter) {
  // Z and Y change places between the us and de layouts.
  const Hotkey z = *parse_accelerator("Alt+Shift+Z");
  ASSERT_TRUE(hotkeys->register_hotkey(z));
  {
    auto de = test::KeyboardLayout::switch_to("de");
    ASSERT_TRUE(de) << de.error().fmt();
    xdotool({"key", "alt+shift+z"});
    EXPECT_EQ(presses(press_marker(), z.id()), 1) << "the letter's new key";
    xdotool({"key", "alt+shift+y"});  // the key that gave Z before
    EXPECT_EQ(presses(press_marker(), z.id()), 0) << "the letter's former key";
  }
  xdotool({"key", "alt+shift+z"});
  EXPECT_EQ(presses(press_marker(), z.id()), 1) << "back on its first key";
}

TEST_F(X11HotkeysTest, NoHotkeyActsWhileTheScreenSaverIsOn) {
  {
    auto saver = test::ScreenSaverOn::activate();
    ASSERT_TRUE(saver) << saver.error().fmt();
    // The server ends the saver for this input, then delivers it: the keys
    // were pressed at a blank screen.
    xdotool({"key", "alt+shift+F9"});
    EXPECT_EQ(presses(press_marker(), save.id()), 0);
  }
  xdotool({"key", "alt+shift+F9"});
  EXPECT_EQ(presses(press_marker(), save.id()), 1);
}

// Another X client holds Alt+Shift+F9: start-up reports it and the tray gets
// no label for it; the other bindings still work.
TEST(X11HotkeysConflict, ACombinationHeldByAnotherClientIsReported) {
  if (display_name().empty()) GTEST_SKIP() << "no DISPLAY";
  auto other = X11Hotkeys::open(display_name(), nullptr);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_hotkey(*parse_accelerator("Alt+Shift+F9")));

  Events events;
  auto ours = X11Hotkeys::open(display_name(), events.handler());
  ASSERT_TRUE(ours) << ours.error();
  std::shared_ptr<HotkeyFacility> facility(std::move(*ours));
  std::vector<int> labelled;
  HotkeyBindings bindings({facility, nullptr, [&](const Hotkeys&, const std::vector<int>& s, const TriggerTexts&) { labelled = s; }, {}});
  const auto problems = bindings.register_hotkeys(Hotkeys{});
  EXPECT_EQ(problems, std::vector<std::string>{
                          "Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application."});
  EXPECT_EQ(labelled, (std::vector<int>{1, 2, 3}));

  // check_hotkey answers the same for a combination held elsewhere.
  auto check = bindings.check_hotkey("Alt+Shift+F9", "saveClip", Hotkeys{"", "", "", ""});
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->ok);
  EXPECT_EQ(check->reason, "Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application.");

  // Once the other client lets go, a new registration succeeds.
  other->reset();
  EXPECT_TRUE(bindings.replace_hotkeys(Hotkeys{}));
  EXPECT_EQ(bindings.registered_slots(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace zavo::desktop
