/*
 * Checks the tray without a desktop: first the functions that make labels, menu texts and
 * tooltips, against expected strings, then a `Tray` wired to a fake host, recorded actions and
 * outlets that count or queue. `refresh` and `set_hotkey_labels` leave their host calls in a queue
 * that plays the main thread, so a test runs the queue before it reads the changed menu. `build`
 * and menu choices take effect at once. Hotkeys, labels and triggers are indexed by slot, which is
 * not the menu's order.
 */
#include "apps/desktop/host/tray/tray.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/desktop/fake_tray_host.hpp"

namespace zavo::desktop {
namespace {

TEST(TrayLabels, AcceleratorLabelTable) {
  struct Case {
    const char* binding;
    const char* label;  // nullptr: none
  };
  // Modifiers come out in the fixed order Ctrl, Alt, Shift, Win whatever order the binding has:
  // "meta+shift+cmd+digit7" gives "Shift+Win+7". Empty parts between plus signs are skipped, and a
  // key without a short name has just its first letter raised, so "arrowup" becomes "Arrowup"
  // while "ArrowUp" keeps its inner capital.
  const Case cases[] = {
      {"alt+shift+f9", "Alt+Shift+F9"},
      {"Shift+Alt+F9", "Alt+Shift+F9"},
      {"Alt+Shift+F9", "Alt+Shift+F9"},
      {"CmdOrCtrl+KeyS", "Ctrl+S"},
      {"super+printscreen", "Win+PrtScn"},
      {"ctrl+numpad5", "Ctrl+Num 5"},
      {"alt+f10", "Alt+F10"},
      {"Ctrl+ArrowUp", "Ctrl+ArrowUp"},
      {"arrowup", "Arrowup"},
      {"ctrl+control+Alt+option+q", "Ctrl+Alt+Q"},  // a modifier given twice shows once
      {"meta+shift+cmd+digit7", "Shift+Win+7"},
      {"Ctrl+esc", "Ctrl+Esc"},
      {"Ctrl+Escape", "Ctrl+Esc"},
      {"alt+del", "Alt+Del"},
      {"alt+space", "Alt+Space"},
      {"alt+pageup", "Alt+PgUp"},
      {"alt+PageDown", "Alt+PgDn"},
      {"alt+insert", "Alt+Ins"},
      {"alt+a+b", "Alt+B"},  // a later key replaces an earlier one
      {"ctrl+numpad", "Ctrl+Num "},
      {" alt + + x ", "Alt+X"},
      {"Ctrl+Alt", "Ctrl+Alt"},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    // The binding under test sits in slot 0, the one slot passed as registered, so a missing label
    // can come only from the binding's text.
    const Hotkeys h{c.binding, "", "", ""};
    EXPECT_EQ(accelerator_label(h, {0}, 0), c.label ? std::optional<std::string>(c.label) : std::nullopt);
  }
  // A binding that is not registered (held by another program) shows nothing.
  EXPECT_EQ(accelerator_label(Hotkeys{}, {1, 2, 3}, 0), std::nullopt);
  // Slot 1 of the same default bindings is registered and has its label, so the registered list
  // decides here, not an empty default.
  EXPECT_EQ(accelerator_label(Hotkeys{}, {1, 2, 3}, 1), "Alt+Shift+F10");
}

TEST(TrayTexts, TextsFollowTheFlagsAndLabels) {
  TrayFlags f;
  EXPECT_EQ(tray_texts(f), (std::array<std::string, 4>{"Start capture", "Save clip", "Vuvido", "Start recording"}));
  // Slots run save clip, recording, capture, review, while the texts run capture, save clip,
  // review, recording. So labels[2], "Alt+Shift+F8", lands in text 0 and labels[0],
  // "Alt+Shift+F9", in text 1.
  f.labels = {"Alt+Shift+F9", "Alt+Shift+F10", "Alt+Shift+F8", "Alt+Shift+F7"};
  EXPECT_EQ(tray_texts(f), (std::array<std::string, 4>{"Start capture\tAlt+Shift+F8", "Save clip\tAlt+Shift+F9",
                                                       "Vuvido\tAlt+Shift+F7", "Start recording\tAlt+Shift+F10"}));
  f.capturing = true;
  f.recording = true;
  // Without a label the text must also lose its tab, leaving plain "Save clip".
  f.labels[0].reset();
  EXPECT_EQ(tray_texts(f), (std::array<std::string, 4>{"Stop capture\tAlt+Shift+F8", "Save clip",
                                                       "Vuvido\tAlt+Shift+F7", "Stop recording\tAlt+Shift+F10"}));
  // A start that waits for the desktop's dialog is offered to be stopped.
  TrayFlags starting;
  starting.starting = true;
  EXPECT_EQ(tray_texts(starting)[0], "Stop capture");
}

TEST(TrayTexts, TooltipTable) {
  struct Case {
    TrayStatus status;
    const char* tooltip;
  };
  // Recording wins over buffering and shows its own seconds: with 37.6 buffered and 125.2 recorded
  // the tooltip says 125 s. It does so even when the capturing flag is false.
  const Case cases[] = {
      {{false, false, 0, 0}, "Zavo \u2014 idle"},
      {{true, false, 37.6, 0}, "Zavo \u2014 buffering (38 s)"},
      {{true, true, 37.6, 125.2}, "Zavo \u2014 recording 125 s"},
      {{false, true, 0, 3}, "Zavo \u2014 recording 3 s"},
      {{true, false, 2.5, 0}, "Zavo \u2014 buffering (2 s)"},  // a tie goes to the even number
      {{true, false, 3.5, 0}, "Zavo \u2014 buffering (4 s)"},
      {{true, false, 0.4, 0}, "Zavo \u2014 buffering (0 s)"},
      {{false, false, 0, 0, true}, "Zavo \u2014 starting capture"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.tooltip);
}

// Keeps the actions in the order they were spawned instead of running them, so choosing Quit in a
// test ends nothing.
struct RecordingActions : UserActions {
  std::vector<Action> spawned;
  void spawn(Action a) override { spawned.push_back(a); }
};

class TrayTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTrayHost> host = std::make_shared<FakeTrayHost>();
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  int shown = 0, reviews = 0;
  std::vector<std::function<void()>> posted;
  // Declared last because members are initialised in declaration order: the tray takes `host` and
  // `actions`, and its outlets refer to the counters and the queue, which must exist before it and
  // outlive it.
  Tray tray{host, actions, [&] {
              Outlets o;
              o.show_main_window = [&] { ++shown; };
              o.send_review_buffer = [&] { ++reviews; };
              o.post = [&](std::function<void()> job) { posted.push_back(std::move(job)); };
              return o;
            }()};
  // A job run here must not post another one: growing `posted` during the loop could invalidate
  // the loop's iterators.
  void run_posted() {
    for (auto& j : posted) j();
    posted.clear();
  }
  // The menu as text and enabled pairs in the host's order. A separator has no state of its own to
  // compare and is reported as enabled.
  std::vector<std::pair<std::string, bool>> menu() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& id : host->order)
      out.push_back(id == "---" ? std::pair<std::string, bool>{"---", true}
                                : std::pair<std::string, bool>{host->items.at(id).text, host->items.at(id).enabled});
    return out;
  }
};

TEST_F(TrayTest, InitialMenuBeforeAnyHotkey) {
  // Changes before the tray exists are ignored.
  tray.refresh({true, false, 5, 0});
  tray.set_hotkey_labels(Hotkeys{}, {0, 1, 2, 3});
  EXPECT_TRUE(posted.empty());
  ASSERT_TRUE(tray.build());
  EXPECT_EQ(menu(), (std::vector<std::pair<std::string, bool>>{{"Start capture", true},
                                                               {"Save clip", false},
                                                               {"Vuvido", false},
                                                               {"Start recording", true},
                                                               {"---", true},
                                                               {"Open Zavo", true},
                                                               {"Quit", true}}));
  EXPECT_EQ(host->tooltip, "Zavo \u2014 idle");
  // The early `refresh` said capturing, but it was dropped and not kept for later, so the flag is
  // still false after `build`.
  EXPECT_FALSE(tray.flags().capturing);
}

// The desktop's words for a trigger (its shortcuts portal) stand in for the
// accelerator, only for a registered slot.
TEST_F(TrayTest, TheDesktopsWordsForATriggerAreTheLabel) {
  ASSERT_TRUE(tray.build());
  // Triggers go by slot as well: "Press F10" belongs to recording (slot 1) and "Press F7" to
  // review (slot 3). Neither slot is registered, so both items stay without a label.
  tray.set_hotkey_labels(Hotkeys{}, {0, 2}, {"Press Alt+Shift+F9", "Press F10", std::nullopt, "Press F7"});
  run_posted();
  EXPECT_EQ(host->items["save-clip"].text, "Save clip\tPress Alt+Shift+F9");
  EXPECT_EQ(host->items["recording"].text, "Start recording");  // not registered
  EXPECT_EQ(host->items["capture"].text, "Start capture\tAlt+Shift+F8");  // no words: the accelerator
  EXPECT_EQ(host->items["review-buffer"].text, "Vuvido");
}

TEST_F(TrayTest, LabelsAndStatusEachKeepTheOther) {
  ASSERT_TRUE(tray.build());
  tray.set_hotkey_labels(Hotkeys{}, {0, 1, 2, 3});
  run_posted();
  EXPECT_EQ(host->items["capture"].text, "Start capture\tAlt+Shift+F8");
  EXPECT_EQ(host->items["save-clip"].text, "Save clip\tAlt+Shift+F9");
  EXPECT_EQ(host->items["review-buffer"].text, "Vuvido\tAlt+Shift+F7");
  EXPECT_EQ(host->items["recording"].text, "Start recording\tAlt+Shift+F10");

  tray.refresh({true, false, 37.6, 0});
  EXPECT_EQ(host->items["capture"].text, "Start capture\tAlt+Shift+F8");  // host calls wait for the main thread
  run_posted();
  EXPECT_EQ(host->items["capture"].text, "Stop capture\tAlt+Shift+F8");
  EXPECT_TRUE(host->items["save-clip"].enabled);
  EXPECT_TRUE(host->items["review-buffer"].enabled);
  EXPECT_EQ(host->tooltip, "Zavo \u2014 buffering (38 s)");

  // Slot 0 loses its binding and slot 1 gets a new one while capture runs. "Stop capture" must
  // survive, since a label change rebuilds the texts from the stored flags.
  tray.set_hotkey_labels(Hotkeys{"", "Ctrl+Alt+R", "Alt+Shift+F8", "Alt+Shift+F7"}, {1, 2, 3});
  run_posted();
  EXPECT_EQ(host->items["capture"].text, "Stop capture\tAlt+Shift+F8");
  EXPECT_EQ(host->items["save-clip"].text, "Save clip");
  EXPECT_EQ(host->items["recording"].text, "Start recording\tCtrl+Alt+R");

  // A default status is idle: the flags are cleared and the two items that need a capture are
  // disabled again, while the labels set earlier stay.
  tray.refresh({});
  run_posted();
  EXPECT_EQ(host->items["capture"].text, "Start capture\tAlt+Shift+F8");
  EXPECT_FALSE(host->items["save-clip"].enabled);
  EXPECT_FALSE(host->items["review-buffer"].enabled);
  EXPECT_EQ(host->tooltip, "Zavo \u2014 idle");
}

TEST_F(TrayTest, MenuChoices) {
  ASSERT_TRUE(tray.build());
  // No capture runs, so "save-clip" and "review-buffer" are disabled in the menu, yet their ids
  // still act: `handle_menu` does not check the enabled state. An unknown id and the separator's
  // do nothing.
  for (const char* id : {"capture", "save-clip", "recording", "quit", "open", "review-buffer", "nothing", "---"})
    host->on_menu(id);
  EXPECT_EQ(actions->spawned,
            (std::vector<Action>{Action::ToggleCapture, Action::SaveClip, Action::ToggleRecording, Action::Quit}));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(reviews, 1);
}

TEST_F(TrayTest, AFailedBuildFailsSetup) {
  host->fail_build = true;
  auto r = tray.build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no tray here");
  // A failed `build` leaves the tray as if never built, so a later status posts no host call.
  tray.refresh({true, false, 1, 0});
  EXPECT_TRUE(posted.empty());
}

TEST(TrayHint, SaysWhatTheTrayDoes) {
  EXPECT_EQ(kTrayHintBody, "Zavo is in the tray. Click its icon and choose Open Zavo to open it, or Quit to quit.");
  bool has_open = false, has_quit = false;
  // Ties the notice to the menu: renaming either item without rewording the notice fails here.
  for (const auto& s : tray_menu_spec()) {
    has_open = has_open || s.text == "Open Zavo";
    has_quit = has_quit || s.text == "Quit";
  }
  EXPECT_TRUE(has_open && has_quit);
}

}  // namespace
}  // namespace zavo::desktop
