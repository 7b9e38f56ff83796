/*
 * Several of these tests run over rows that pair a typed hotkey, a settings record or an argument
 * list with the exact result expected. Parsed hotkeys are compared by id, by canonical text and by
 * portal trigger, so one parser is seen from three sides. The key table is held against xkbcommon,
 * and the reserved table against the key table. The last two tests cover the command line a
 * desktop shortcut runs, and only the program_word test touches the disk.
 */
#include "apps/desktop/host/hotkeys/accelerator.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "tests/support/temp_dir.hpp"

namespace zavo::desktop {
namespace {

// One hotkey text tried on one slot. The message is compared whole, so a row also pins how the
// text is quoted: one that parses appears as typed, one that does not parse stands in double
// quotes.
struct AcceleratorCase {
  // A Slot value; it selects the label in the message, so 2 gives "Start/stop capture".
  int slot;
  const char* text;
  const char* message;  // empty: accepted
};

// The binding rules in the order they apply, with the messages the page shows.
const AcceleratorCase kAcceleratorCases[] = {
    {0, "F9", ""},
    {0, "A", "Cannot use A for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
    {0, "Shift+A", "Cannot use Shift+A for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
    {0, "Shift+F9", ""},
    {0, "F24", ""},
    {1, "F5", "Cannot use F5 for Start/stop recording: almost every app uses it for refresh."},
    {1, "Ctrl+F5", ""},
    {0, "Ctrl+C", "Cannot use Ctrl+C for Save clip: almost every app uses it for copy."},
    {0, "ctrl+c", "Cannot use ctrl+c for Save clip: almost every app uses it for copy."},
    {0, "Ctrl+Shift+C", ""},
    {0, "Ctrl+V", "Cannot use Ctrl+V for Save clip: almost every app uses it for paste."},
    {0, "Ctrl+X", "Cannot use Ctrl+X for Save clip: almost every app uses it for cut."},
    {0, "Ctrl+Z", "Cannot use Ctrl+Z for Save clip: almost every app uses it for undo."},
    {0, "Ctrl+A", "Cannot use Ctrl+A for Save clip: almost every app uses it for select all."},
    {0, "CmdOrCtrl+KeyS", "Cannot use CmdOrCtrl+KeyS for Save clip: almost every app uses it for save."},
    {0, "F1", "Cannot use F1 for Save clip: almost every app uses it for help."},
    {0, "F11", "Cannot use F11 for Save clip: almost every app uses it for full screen."},
    {0, "F12", "Cannot use F12 for Save clip: almost every app uses it for developer tools."},
    {2, "Alt+F4", "Cannot use Alt+F4 for Start/stop capture: the system uses it for closing the active window."},
    {2, "Alt+Tab", "Cannot use Alt+Tab for Start/stop capture: the system uses it for switching windows."},
    {2, "Alt+Shift+Tab", "Cannot use Alt+Shift+Tab for Start/stop capture: the system uses it for switching windows."},
    {2, "Ctrl+Shift+Tab", ""},
    {3, "Ctrl+Alt+Delete", "Cannot use Ctrl+Alt+Delete for Vuvido: the system uses it for the security screen."},
    {3, "Ctrl+Shift+Esc", "Cannot use Ctrl+Shift+Esc for Vuvido: the system uses it for the Task Manager."},
    {3, "Ctrl+Escape", "Cannot use Ctrl+Escape for Vuvido: the system uses it for the Start menu."},
    {3, "Super+L", "Cannot use Super+L for Vuvido: the system uses it for locking the computer."},
    {3, "Win+D", "Cannot use Win+D for Vuvido: the system uses it for showing the desktop."},
    {3, "Super+E", "Cannot use Super+E for Vuvido: the system uses it for opening the file manager."},
    {3, "Meta+R", "Cannot use Meta+R for Vuvido: the system uses it for the Run dialog."},
    {3, "Super+Tab", "Cannot use Super+Tab for Vuvido: the system uses it for task view."},
    {3, "Super+Shift+S", "Cannot use Super+Shift+S for Vuvido: the system uses it for the screenshot tool."},
    {3, "Super+Ctrl+S", ""},
    {0, "PrintScreen", "Cannot use PrintScreen for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
    {0, "Shift+PrintScreen",
     "Cannot use Shift+PrintScreen for Save clip: add Ctrl, Alt or Super (only F-keys work without them)."},
    {0, "Ctrl+PrintScreen", ""},
    {0, "Alt+PrintScreen", ""},
    {0, "Super+PrintScreen", ""},
    {0, "Alt+Shift+Frobnicate", "Cannot use \"Alt+Shift+Frobnicate\" for Save clip: it is not a valid key combination."},
    {0, "Alt+", "Cannot use \"Alt+\" for Save clip: it is not a valid key combination."},
    {0, "Ctrl+Alt", "Cannot use \"Ctrl+Alt\" for Save clip: it is not a valid key combination."},
    {0, "Ctrl+A+B", "Cannot use \"Ctrl+A+B\" for Save clip: it is not a valid key combination."},
    {0, "Alt+Shift+F9", ""},
    {1, "Alt+Shift+F10", ""},
    {2, "Alt+Shift+F8", ""},
    {3, "Alt+Shift+F7", ""},
    {0, "Ctrl+ArrowUp", ""},
    {0, "Ctrl+Numpad5", ""},
    {0, "Alt+Digit1", ""},
    {0, "Ctrl+Alt+Space", ""},
};

// The rows show which rule decides. Shift+A is refused for want of Ctrl, Alt or Super, Shift+F9
// passes because F-keys need none of them, and F5 clears that rule only to be stopped by the
// reserved table. One more modifier can lift a reservation: Ctrl+C is refused, Ctrl+Shift+C
// passes.
TEST(Accelerator, TableOfBindingRules) {
  for (const auto& c : kAcceleratorCases) {
    SCOPED_TRACE(c.text);
    auto r = check_accelerator(c.slot, c.text);
    if (*c.message == '\0') {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt());
    } else {
      // ASSERT leaves the whole test, not just this row, because error() must not be read from a
      // result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
      EXPECT_EQ(r.error().fmt(), c.message);
    }
  }
}

// An id is the modifier bits shifted left by 16, with the key's index below them. Alt+Shift is 4 |
// 1 = 5, so each spelling in the loop must give 5 * 65536 plus the index of F9, while Alt+F9 gives
// 4 * 65536 plus the same index.
TEST(Accelerator, SameHotkeyWhateverTheSpellingAndOrder) {
  const auto a = parse_accelerator("Alt+Shift+F9");
  for (const char* t : {"alt+shift+f9", "Shift+Alt+F9", " shift + ALT + f9 ", "Option+Shift+F9"}) {
    auto b = parse_accelerator(t);
    ASSERT_TRUE(b) << t;
    EXPECT_EQ(b->id(), a->id()) << t;
  }
  EXPECT_NE(parse_accelerator("Alt+F9")->id(), a->id());
  // KeyS is read as the letter S, and CmdOrCtrl in the next line as Ctrl.
  EXPECT_EQ(parse_accelerator("KeyS")->id(), parse_accelerator("s")->id());
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+S")->id(), parse_accelerator("Control+S")->id());
  EXPECT_EQ(a->text(), "Alt+Shift+F9");
  // text() works from the bits, so the typed order is lost: Ctrl comes first and keyq becomes Q.
  EXPECT_EQ(parse_accelerator("shift+super+ctrl+alt+keyq")->text(), "Ctrl+Alt+Shift+Super+Q");
}

TEST(Accelerator, ReservedTableHasItsTwentyTwoRowsInOrder) {
  const auto& rows = reserved_combinations();
  // ASSERT, because front() and back() below need a table that is not empty.
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows.front().purpose, "copy");
  EXPECT_EQ(rows.back().purpose, "the screenshot tool");
  // A row holds its key as plain text, so a misspelled name would still compile. Looking each one
  // up among the canonical names catches that.
  for (const auto& r : rows) {
    bool known = false;
    for (const auto& k : key_table()) known = known || k.name == r.key;
    EXPECT_TRUE(known) << r.key;
  }
}

// Our accelerators in the XDG shortcuts form the desktop's portal takes:
// modifiers in their fixed order whatever the text's order, then xkbcommon's
// name of the key's base-level symbol.
TEST(Accelerator, TableOfXdgTriggers) {
  // The right side departs from our key name where X has another word: PageUp is Prior, Enter is
  // Return, Quote is apostrophe. Letters come out in lower case because the keysym is that of the
  // base level.
  const std::pair<const char*, const char*> cases[] = {
      {"Alt+Shift+F9", "ALT+SHIFT+F9"},
      {"shift+alt+f9", "ALT+SHIFT+F9"},
      {"Ctrl+Super+A", "CTRL+LOGO+a"},
      {"Super+Ctrl+KeyA", "CTRL+LOGO+a"},
      {"Alt+PrintScreen", "ALT+Print"},
      {"F9", "F9"},
      {"Shift+Super+Alt+Ctrl+Z", "CTRL+ALT+SHIFT+LOGO+z"},
      {"Alt+Digit1", "ALT+1"},
      {"Ctrl+Numpad5", "CTRL+KP_5"},
      {"Ctrl+NumpadAdd", "CTRL+KP_Add"},
      {"Ctrl+Alt+Space", "CTRL+ALT+space"},
      {"Alt+Enter", "ALT+Return"},
      {"Alt+Backspace", "ALT+BackSpace"},
      {"Ctrl+PageUp", "CTRL+Prior"},
      {"Ctrl+PageDown", "CTRL+Next"},
      {"Ctrl+ArrowUp", "CTRL+Up"},
      {"Alt+ScrollLock", "ALT+Scroll_Lock"},
      {"Alt+Quote", "ALT+apostrophe"},
      {"Alt+Backquote", "ALT+grave"},
      {"Alt+Minus", "ALT+minus"},
      {"Alt+MediaPlayPause", "ALT+XF86AudioPlay"},
      {"Alt+AudioVolumeUp", "ALT+XF86AudioRaiseVolume"},
  };
  for (const auto& [text, trigger] : cases) {
    auto hotkey = parse_accelerator(text);
    ASSERT_TRUE(hotkey) << text;
    EXPECT_EQ(hotkey->xdg_trigger(), trigger) << text;
  }
}

// Every key's name in the trigger is xkbcommon's own for the key's symbol,
// read both ways.
TEST(Accelerator, EveryKeysTriggerNameIsXkbcommonsNameOfItsSymbol) {
  for (const auto& key : key_table()) {
    SCOPED_TRACE(std::string(key.name));
    // The C function needs a terminated string, which a string_view does not promise, hence the
    // copy.
    EXPECT_EQ(xkb_keysym_from_name(std::string(key.xkb_name).c_str(), XKB_KEYSYM_NO_FLAGS), key.keysym);
    char name[64] = {};
    // Names can share a keysym, as Page_Up and Prior do, so the lookup above would accept either.
    // Asking for the keysym's own name pins the one spelling the table must hold.
    ASSERT_GT(xkb_keysym_get_name(key.keysym, name, sizeof name), 0);
    EXPECT_EQ(key.xkb_name, name);
  }
}

struct BindingsCase {
  Hotkeys hotkeys;
  const char* message;  // empty: accepted
  // Read only for rows without a message; the others leave it at 0.
  std::size_t accepted;
};

// Repeats are found by the parsed hotkey, so shift+alt+f9 repeats Alt+Shift+F9, yet the message
// quotes the later slot's own spelling. Problems come in slot order: with Alt+F1, Ctrl+C, Alt+F1,
// the reserved Ctrl+C in slot 1 is reported, not the repeat in slot 2. A default Hotkeys fills all
// four slots with bindings that pass.
TEST(Accelerator, CheckBindingsBlamesTheLaterSlot) {
  const BindingsCase cases[] = {
      {Hotkeys{}, "", 4},
      {Hotkeys{"Alt+Shift+F9", "Alt+Shift+F9", "", ""},
       "Cannot use Alt+Shift+F9 for Start/stop recording: it is already assigned to Save clip.", 0},
      {Hotkeys{"Alt+Shift+F9", "shift+alt+f9", "", ""},
       "Cannot use shift+alt+f9 for Start/stop recording: it is already assigned to Save clip.", 0},
      {Hotkeys{"", "  ", "Alt+F8", ""}, "", 1},
      {Hotkeys{"Alt+F1", "Ctrl+C", "Alt+F1", ""},
       "Cannot use Ctrl+C for Start/stop recording: almost every app uses it for copy.", 0},
      {Hotkeys{" Alt+F1 ", "", "", "alt+f1"}, "Cannot use alt+f1 for Vuvido: it is already assigned to Save clip.", 0},
  };
  for (const auto& c : cases) {
    auto r = check_bindings(c.hotkeys);
    if (*c.message == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      EXPECT_EQ(r->size(), c.accepted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().fmt(), c.message);
    }
  }
  auto ok = check_bindings(Hotkeys{" Alt+F1 ", "", "Ctrl+F2", ""});
  ASSERT_TRUE(ok);
  // The result is packed, so an index into it is not a slot: entry 1 here belongs to slot 2.
  EXPECT_EQ((*ok)[0].text, "Alt+F1");
  EXPECT_EQ((*ok)[1].slot, 2);
}

// The facility's text chooses the message. Capitals make no difference to the "already registered"
// match, and a text without those words is passed on in parentheses.
TEST(Accelerator, RegistrationErrorTexts) {
  const AcceptedBinding b{"Alt+Shift+F9", *parse_accelerator("Alt+Shift+F9"), 0};
  EXPECT_EQ(registration_error_text(b, "HotKey ALREADY Registered").fmt(),
            "Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application.");
  EXPECT_EQ(registration_error_text(b, "no keycode for F9").fmt(),
            "Cannot use Alt+Shift+F9 for Save clip: the system refused to register it (no keycode for F9).");
  EXPECT_EQ(registration_error_text(b, "x").kind(), CoreError::Kind::Invalid);
}

// Arguments are matched whole and in exact case, so --save-clip=1 and --Save-Clip select nothing.
// Slots follow the order of the arguments, and a repeated command counts twice.
TEST(HotkeyCommands, EachSlotHasItsCommandAndOnlyExactArgumentsCount) {
  EXPECT_EQ(slot_command(kSaveClipSlot), "--save-clip");
  EXPECT_EQ(slot_command(kToggleRecordingSlot), "--toggle-recording");
  EXPECT_EQ(slot_command(kToggleCaptureSlot), "--toggle-capture");
  EXPECT_EQ(slot_command(kReviewBufferSlot), "--open-review");
  struct Case {
    std::vector<std::string> args;
    std::vector<int> slots;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--autostart"}, {}},
      {{"--save-clip"}, {kSaveClipSlot}},
      {{"--autostart", "--open-review", "--toggle-capture"}, {kReviewBufferSlot, kToggleCaptureSlot}},
      {{"--toggle-recording", "--toggle-recording"}, {kToggleRecordingSlot, kToggleRecordingSlot}},
      {{"--save-clip=1", "--Save-Clip", "save-clip", "-save-clip"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_slots(c.args), c.slots) << ::testing::PrintToString(c.args);
}

// A desktop's shortcut runs "zavo" where the running program is the
// installed one, else the running program by its path, quoted for a shell
// where it needs it.
TEST(HotkeyCommands, TheProgramIsNamedZavoWhenInstalledElseByItsPath) {
  test::TempDir dir;
  const auto installed = dir / "usr" / "bin" / "zavo";
  test::write_file(installed, "program");
  // The link's path differs from the installed one as text, so its row passes only if the file
  // behind the path is what counts.
  std::filesystem::create_symlink(installed, dir / "link");
  struct Case {
    std::filesystem::path program;
    std::string word;
  };
  // Within single quotes a shell leaves spaces, $ and ; alone, but a single quote ends the string.
  // It is therefore written as close, escaped quote, reopen: it's becomes 'it'\''s'.
  const std::vector<Case> cases = {
      {installed, "zavo"},
      {dir / "link", "zavo"},  // the same file
      {"/home/u/build/apps/desktop/zavo", "/home/u/build/apps/desktop/zavo"},
      {"/opt/zavo-1.2_x+y/zavo", "/opt/zavo-1.2_x+y/zavo"},
      {"/home/u/My Games/zavo", "'/home/u/My Games/zavo'"},
      {"/home/u/it's/zavo", "'/home/u/it'\\''s/zavo'"},
      {"/home/u/$HOME;x/zavo", "'/home/u/$HOME;x/zavo'"},
  };
  for (const Case& c : cases) EXPECT_EQ(program_word(c.program, installed), c.word) << c.program;
}

}  // namespace
}  // namespace zavo::desktop
