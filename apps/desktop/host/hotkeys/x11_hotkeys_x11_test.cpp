// The key grabs and raw key events on a real X server: xdotool presses keys
// through XTEST, which the server turns into raw events as well as core ones
// (as it does for a real keyboard); the other client holding the keyboard is
// the window program with an active grab.
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>
// Last of the X headers: Xlib's macros (None, Status, …).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// xcb's XKB header names a field "explicit", a keyword of C++.
#define explicit explicit_field
#include <xcb/xkb.h>
#undef explicit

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

// The keycode whose first symbol is `keysym` in the display's keymap now.
std::string keycode_giving(std::uint32_t keysym) {
  xcb_connection_t* conn = xcb_connect(display_name().c_str(), nullptr);
  const xcb_setup_t* setup = xcb_get_setup(conn);
  std::string found;
  auto* reply = xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, std::uint8_t(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (reply) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int code = setup->min_keycode; code <= setup->max_keycode && found.empty(); ++code)
      if (syms[(code - setup->min_keycode) * reply->keysyms_per_keycode] == keysym) found = std::to_string(code);
    std::free(reply);
  }
  xcb_disconnect(conn);
  return found;
}

// Waits until `holds`, for up to 20 s.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds())
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::sleep_for(10ms);
  return true;
}
// Waits until the facility has read the keymap `times` times.
bool keymaps_read(const X11Hotkeys& hotkeys, std::uint64_t times) {
  return eventually([&] { return hotkeys.keymaps_read() >= times; });
}

// A letter hotkey under a first layout that is not Latin: found in the group
// that gives it ("ru,us", "us,ru"), or where no group does ("ru") on the key
// where the page recorded it, whether the layout was set before the facility
// started or while it runs. The keys are pressed by keycode: xdotool would
// otherwise lend a spare key the missing letter. The F-key marker acts under
// each.
TEST_F(X11HotkeysTest, ALetterHotkeyActsOnItsKeyUnderALayoutThatIsNotLatin) {
  const std::string s_key = keycode_giving(0x73);  // "s" in the us layout
  ASSERT_FALSE(s_key.empty());
  const Hotkey letter = *parse_accelerator("Ctrl+Shift+S");
  ASSERT_TRUE(hotkeys->register_hotkey(letter));
  for (const std::string layout : {"ru", "ru,us", "us,ru"}) {
    SCOPED_TRACE(layout);
    {
      SCOPED_TRACE("switched while running");
      const auto read = hotkeys->keymaps_read();
      auto switched = test::KeyboardLayout::switch_to(layout);
      ASSERT_TRUE(switched) << switched.error().fmt();
      ASSERT_TRUE(keymaps_read(*hotkeys, read + 1));
      EXPECT_FALSE(hotkeys->not_in_force(letter));
      xdotool({"key", "ctrl+shift+" + s_key});
      EXPECT_EQ(presses(press_marker(), letter.id()), 1);
    }
    {
      SCOPED_TRACE("set before the start");
      auto switched = test::KeyboardLayout::switch_to(layout);
      ASSERT_TRUE(switched) << switched.error().fmt();
      Events own;
      auto opened = X11Hotkeys::open(display_name(), own.handler());
      ASSERT_TRUE(opened) << opened.error();
      const Hotkey own_letter = *parse_accelerator("Ctrl+Alt+S");  // the fixture's facility holds Ctrl+Shift+S
      ASSERT_TRUE((*opened)->register_hotkey(own_letter));
      ASSERT_TRUE((*opened)->register_hotkey(*parse_accelerator("Ctrl+Alt+F11")));
      xdotool({"key", "ctrl+alt+" + s_key, "ctrl+alt+F11"});
      EXPECT_EQ(presses(own.until_pressed(parse_accelerator("Ctrl+Alt+F11")->id()), own_letter.id()), 1);
    }
  }
}

// Puts group `group` of the keyboard in use (as a layout switch of the desktop does).
void lock_group(std::uint8_t group) {
  xcb_connection_t* conn = xcb_connect(display_name().c_str(), nullptr);
  auto* use = xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr);
  std::free(use);
  xcb_generic_error_t* e = xcb_request_check(
      conn, xcb_xkb_latch_lock_state_checked(conn, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
  EXPECT_EQ(e, nullptr) << "the group could not be locked";
  std::free(e);
  xcb_disconnect(conn);
}

// Presses and releases the keys `codes` in order through XTEST, by keycode
// (xdotool puts the group of each symbol it types in use while it types it),
// each event some milliseconds after the one before, as a typist's are.
void press_keycodes(const std::vector<std::string>& codes) {
  constexpr unsigned long kApartMs = 12;
  Display* dpy = XOpenDisplay(display_name().c_str());
  ASSERT_NE(dpy, nullptr);
  for (const auto& c : codes) XTestFakeKeyEvent(dpy, unsigned(std::stoi(c)), True, kApartMs);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(dpy, unsigned(std::stoi(*it)), False, kApartMs);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Two Latin layouts whose letter sits on different keys ("us,de": Z and Y
// change places): the letter follows the group in use.
TEST_F(X11HotkeysTest, ALetterHotkeyFollowsTheGroupInUse) {
  const std::string z_key = keycode_giving(0x7a), y_key = keycode_giving(0x79);
  const std::string alt = keycode_giving(0xffe9), shift = keycode_giving(0xffe1), f12 = keycode_giving(0xffc9),
                    ctrl = keycode_giving(0xffe3);
  const auto marker_pressed = [&] {
    press_keycodes({ctrl, shift, f12});
    return events.until_pressed(marker.id());
  };
  const Hotkey z = *parse_accelerator("Alt+Shift+Z");
  ASSERT_TRUE(hotkeys->register_hotkey(z));
  const auto read = hotkeys->keymaps_read();
  auto switched = test::KeyboardLayout::switch_to("us,de");
  ASSERT_TRUE(switched) << switched.error().fmt();
  ASSERT_TRUE(keymaps_read(*hotkeys, read + 1));
  press_keycodes({alt, shift, z_key});
  EXPECT_EQ(presses(marker_pressed(), z.id()), 1) << "us in use";
  lock_group(1);
  ASSERT_TRUE(eventually([&] { return hotkeys->group() == 1; })) << "the group change was not seen";
  press_keycodes({alt, shift, y_key});
  EXPECT_EQ(presses(marker_pressed(), z.id()), 1) << "de in use: Z is where us has Y";
  press_keycodes({alt, shift, z_key});
  EXPECT_EQ(presses(marker_pressed(), z.id()), 0) << "de in use: where us has Z";
  lock_group(0);
  ASSERT_TRUE(eventually([&] { return hotkeys->group() == 0; })) << "the group change was not seen";
  press_keycodes({alt, shift, z_key});
  EXPECT_EQ(presses(marker_pressed(), z.id()), 1) << "us in use again";
}

// A mapping that leaves no key giving a hotkey's symbol puts it out of force
// with the reason, and the next mapping that gives it back puts it in force
// again; the change handler hears of both.
TEST_F(X11HotkeysTest, AHotkeyThatNoKeyGivesIsNotInForceUntilAMappingGivesItBack) {
  std::atomic<int> changes = 0;
  hotkeys->set_change_handler([&] { ++changes; });
  const std::string f9 = keycode_giving(0xffc6);
  const std::string alt = keycode_giving(0xffe9), shift = keycode_giving(0xffe1), f12 = keycode_giving(0xffc9),
                    ctrl = keycode_giving(0xffe3);
  ASSERT_FALSE(f9.empty());
  {
    auto restore = test::KeyboardLayout::switch_to("us");  // puts the whole keymap back at the end
    ASSERT_TRUE(restore) << restore.error().fmt();
    ASSERT_TRUE(command_output(ChildCommand{"xmodmap", {"-e", "keycode " + f9 + " = NoSymbol"}, {}, {}}, 20s));
    ASSERT_TRUE(eventually([&] { return hotkeys->not_in_force(save).has_value(); }));
    EXPECT_EQ(hotkeys->not_in_force(save), "no key of this keyboard gives Alt+Shift+F9");
    // The handler is told just after the state changes.
    EXPECT_TRUE(eventually([&] { return changes.load() == 1; })) << changes.load();
    EXPECT_FALSE(hotkeys->not_in_force(marker));
    press_keycodes({alt, shift, f9});
    press_keycodes({ctrl, shift, f12});
    EXPECT_EQ(presses(events.until_pressed(marker.id()), save.id()), 0);
  }
  ASSERT_TRUE(eventually([&] { return !hotkeys->not_in_force(save).has_value(); }));
  EXPECT_TRUE(eventually([&] { return changes.load() == 2; })) << changes.load();
  press_keycodes({alt, shift, f9});
  press_keycodes({ctrl, shift, f12});
  EXPECT_EQ(presses(events.until_pressed(marker.id()), save.id()), 1);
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
