/*
 * Exercises HotkeyBindings against in-memory facilities, so no real key is grabbed. Four texts,
 * one per slot, go in through register_hotkeys or replace_hotkeys; what the facility accepts shows
 * up in registered_slots, the label callback and the not-in-force report. Key presses are
 * simulated by passing a hotkey id to on_hotkey, and the outcome is read from recorded actions, a
 * review counter and log lines. Two styles of facility are covered: one that answers a single
 * registration immediately, and one that takes a whole list and answers later through tell.
 * Fixture callbacks write into fixture members, so the expectations depend on the order of calls.
 */
#include "apps/desktop/host/hotkeys/hotkeys.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/desktop/fake_hotkey_facility.hpp"

namespace zavo::desktop {
namespace {

// Keeps the actions in the order they were spawned and runs none of them, so a test can compare
// the whole sequence.
struct RecordingActions : UserActions {
  std::vector<Action> spawned;
  void spawn(Action a) override { spawned.push_back(a); }
};

// The text has to parse: the result is dereferenced without a check, so a misspelt accelerator
// breaks the test itself rather than failing an expectation.
std::uint32_t id_of(const char* text) { return parse_accelerator(text)->id(); }

class HotkeysTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHotkeyFacility> facility = std::make_shared<FakeHotkeyFacility>();
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  std::vector<std::string> logs;
  // One entry per call of the label callback: the texts and the slots in force. The trigger texts
  // are dropped here; the list fixture below keeps them.
  std::vector<std::pair<Hotkeys, std::vector<int>>> label_calls;
  int reviews = 0;
  // Read again whenever the lock check runs, so a test can lock the session midway by assigning a
  // name. Empty means unlocked.
  std::optional<std::string> locked_by;  // what the lock check answers

  // The callbacks capture the fixture, so the returned bindings must not outlive it. The review
  // outlet only counts, which keeps the fourth slot's effect apart from the spawned actions.
  HotkeyBindings make() {
    Outlets out;
    out.log = [this](LogLevel, std::string_view target, std::string_view text) {
      logs.push_back(std::string(target) + ": " + std::string(text));
    };
    out.send_review_buffer = [this] { ++reviews; };
    return HotkeyBindings({facility, actions,
                           [this](const Hotkeys& h, const std::vector<int>& s, const TriggerTexts&) { label_calls.push_back({h, s}); }, out,
                           [this] { return locked_by; }});
  }
};

TEST_F(HotkeysTest, StartRegistersEveryFreeBindingAndReportsEachProblem) {
  // Marks the combination as held by another program. This has to come before registration, which
  // is when the facility is asked.
  facility->taken.insert(id_of("Alt+Shift+F9"));
  auto b = make();
  // One text per outcome: slot 0 is taken elsewhere, slot 1 is free, slot 2 is a reserved
  // combination, and slot 3 repeats slot 1 in lower case. Slot 1 alone survives, and the three
  // problems come back in slot order, quoting the text as typed.
  const auto problems = b.register_hotkeys(Hotkeys{"Alt+Shift+F9", "Alt+Shift+F10", "Ctrl+C", "alt+shift+f10"});
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "Cannot use Alt+Shift+F9 for Save clip: it is already in use by another application.",
                          "Cannot use Ctrl+C for Start/stop capture: almost every app uses it for copy.",
                          "Cannot use alt+shift+f10 for Vuvido: it is already assigned to Start/stop recording.",
                      }));
  EXPECT_EQ(b.registered_slots(), std::vector<int>{1});
  EXPECT_EQ(facility->registered(), std::set<std::uint32_t>{id_of("Alt+Shift+F10")});
  // Partial success still leads to a single label update, listing just the slot that works. The
  // assertion also guards the index below.
  ASSERT_EQ(label_calls.size(), 1u);
  EXPECT_EQ(label_calls[0].second, std::vector<int>{1});
}

TEST_F(HotkeysTest, EmptyBindingRegistersNothing) {
  auto b = make();
  // A text of blanks counts as empty: slots 0, 1 and 3 cause neither a problem nor a call to the
  // facility.
  EXPECT_TRUE(b.register_hotkeys(Hotkeys{"", " ", "Alt+Shift+F8", ""}).empty());
  EXPECT_EQ(b.registered_slots(), std::vector<int>{2});
  EXPECT_EQ(facility->calls, std::vector<std::string>{"register Alt+Shift+F8"});
}

TEST_F(HotkeysTest, ReplacementIsAllOrNothing) {
  auto b = make();
  // Default-constructed Hotkeys hold Alt+Shift with F9, F10, F8 and F7 for slots 0 to 3, which the
  // expectations below spell out.
  ASSERT_TRUE(b.register_hotkeys(Hotkeys{}).empty());
  // Drops the update made at the start, so that the later check for emptiness speaks of the
  // replacement alone.
  label_calls.clear();
  // Just the third of the four new texts is taken. The other three could be registered, so any of
  // them left behind would show up in the set compared below.
  facility->taken.insert(id_of("Ctrl+Alt+F3"));
  auto r = b.replace_hotkeys(Hotkeys{"Ctrl+Alt+F1", "Ctrl+Alt+F2", "Ctrl+Alt+F3", "Ctrl+Alt+F4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Cannot use Ctrl+Alt+F3 for Start/stop capture: it is already in use by another application.");
  // The old hotkeys are registered again and still act.
  EXPECT_EQ(facility->registered(), (std::set<std::uint32_t>{id_of("Alt+Shift+F9"), id_of("Alt+Shift+F10"),
                                                              id_of("Alt+Shift+F8"), id_of("Alt+Shift+F7")}));
  EXPECT_EQ(b.registered_slots(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(label_calls.empty());  // the labels stay those of the old bindings
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);
  EXPECT_EQ(actions->spawned, std::vector<Action>{Action::SaveClip});
}

TEST_F(HotkeysTest, ReplacementChecksFirstAndReportsAFailedRelease) {
  auto b = make();
  ASSERT_TRUE(b.register_hotkeys(Hotkeys{}).empty());
  // Forgets the registrations of the start, so the next check sees just what the replacement asked
  // of the facility.
  facility->calls.clear();
  // A bare letter is refused on its text alone. The current hotkeys are not released for it, hence
  // the empty call list.
  auto bad = b.replace_hotkeys(Hotkeys{"A", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(facility->calls.empty());
  // From here the facility refuses to let go of a hotkey. The replacement then fails with the
  // facility's reason, and the four old slots still count as registered.
  facility->refuse_release = true;
  auto r = b.replace_hotkeys(Hotkeys{"Ctrl+Alt+F1", "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "Could not release the current hotkeys: the display is gone");
  EXPECT_EQ(b.registered_slots().size(), 4u);
}

TEST_F(HotkeysTest, SuccessfulReplacementMovesTheLabels) {
  auto b = make();
  ASSERT_TRUE(b.register_hotkeys(Hotkeys{}).empty());
  // Emptying slots 1 and 3 releases their old hotkeys without putting new ones in place, which
  // leaves slots 0 and 2.
  ASSERT_TRUE(b.replace_hotkeys(Hotkeys{"Ctrl+Alt+F1", "", "Ctrl+Alt+F3", ""}));
  EXPECT_EQ(facility->registered(), (std::set<std::uint32_t>{id_of("Ctrl+Alt+F1"), id_of("Ctrl+Alt+F3")}));
  // The first update came from the start and the second from the replacement, so index 1 below is
  // the new state.
  ASSERT_EQ(label_calls.size(), 2u);
  EXPECT_EQ(label_calls[1].first.save_clip, "Ctrl+Alt+F1");
  EXPECT_EQ(label_calls[1].second, (std::vector<int>{0, 2}));
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);  // released: nothing
  EXPECT_TRUE(actions->spawned.empty());
}

// A settings write that fails after a successful replacement puts the old
// registrations back directly, even when one old hotkey was taken meanwhile
// (replacing with the old texts would then roll back to the new ones).
TEST_F(HotkeysTest, RestorePutsThePreviousRegistrationsBack) {
  auto b = make();
  const Hotkeys old{};
  ASSERT_TRUE(b.register_hotkeys(old).empty());
  // The snapshot has to be taken before the replacement, since it is what restore later works
  // from.
  const BindingMap before = b.snapshot();
  ASSERT_TRUE(b.replace_hotkeys(Hotkeys{"Ctrl+Alt+F1", "Ctrl+Alt+F2", "", ""}));
  // This is possible because the replacement gave slot 1 the text Ctrl+Alt+F2 and so released
  // Alt+Shift+F10.
  facility->taken.insert(id_of("Alt+Shift+F10"));  // another program took one meanwhile
  // One hotkey that cannot come back does not stop the others: slots 0, 2 and 3 return, and the
  // failure of slot 1 goes to the log.
  b.restore(before, old);
  EXPECT_EQ(facility->registered(), (std::set<std::uint32_t>{id_of("Alt+Shift+F9"), id_of("Alt+Shift+F8"),
                                                              id_of("Alt+Shift+F7")}));
  EXPECT_EQ(b.registered_slots(), (std::vector<int>{0, 2, 3}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "zavo_lib::hotkeys: Could not restore hotkey Alt+Shift+F10: HotKey already registered: Alt+Shift+F10");
  // The labels get the complete old texts, including that of slot 1; the slot list beside them
  // tells which are really in force.
  EXPECT_EQ(label_calls.back().first, old);
  EXPECT_EQ(label_calls.back().second, (std::vector<int>{0, 2, 3}));
  b.on_hotkey(id_of("Ctrl+Alt+F1"), KeyState::Pressed);
  EXPECT_TRUE(actions->spawned.empty());
}

TEST_F(HotkeysTest, CheckHotkeyAnswers) {
  auto b = make();
  const Hotkeys current{};
  ASSERT_TRUE(b.register_hotkeys(current).empty());
  facility->taken.insert(id_of("Ctrl+Alt+F6"));
  // A null reason stands for an answer without one, as expected for an accepted text.
  struct Case {
    const char* accelerator;
    const char* action;
    bool ok;
    const char* reason;
  };
  // Modifier order and letter case do not matter: shift+alt+f10 collides with slot 1's
  // Alt+Shift+F10, while alt+shift+f9 is fine for saveClip because that slot already owns it.
  // Ctrl+Alt+F6 passes the text checks and is found taken at the facility.
  const Case cases[] = {
      {"", "saveClip", true, nullptr},
      {"   ", "reviewBuffer", true, nullptr},
      {"Ctrl+C", "saveClip", false, "Cannot use Ctrl+C for Save clip: almost every app uses it for copy."},
      {"Nope+Q", "saveClip", false, "Cannot use \"Nope+Q\" for Save clip: it is not a valid key combination."},
      {"shift+alt+f10", "saveClip", false,
       "Cannot use shift+alt+f10 for Save clip: it is already assigned to Start/stop recording."},
      {"alt+shift+f9", "saveClip", true, nullptr},
      {"Ctrl+Alt+F6", "toggleCapture", false,
       "Cannot use Ctrl+Alt+F6 for Start/stop capture: it is already in use by another application."},
      {"Ctrl+Alt+F5", "toggleCapture", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    auto r = b.check_hotkey(c.accelerator, c.action, current);
    // A refused hotkey is still a successful call, with ok set to false in the answer. The error
    // result is what an unknown action name gives, as checked after the loop.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
  }
  // Action names are case-sensitive: saveclip is not saveClip.
  auto bad = b.check_hotkey("Alt+F1", "saveclip", current);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(),
            "Unknown hotkey action \"saveclip\" (expected saveClip, toggleRecording, toggleCapture or reviewBuffer).");
  // The trial registration was released again; nothing else changed.
  EXPECT_EQ(facility->registered().size(), 4u);
  EXPECT_FALSE(facility->registered().contains(id_of("Ctrl+Alt+F5")));
}

TEST_F(HotkeysTest, CheckHotkeyOfTheSlotsOwnBindingMakesNoTrial) {
  auto b = make();
  // The texts are handed in as current without being registered, so the comparison with the slot's
  // own text must settle the answer. A trial would leave an entry in the call list.
  const Hotkeys current{"Alt+Shift+F9", "", "", ""};
  facility->calls.clear();
  auto r = b.check_hotkey("Shift+Alt+F9", "saveClip", current);  // current but never registered here
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(facility->calls.empty());
}

TEST_F(HotkeysTest, PressesBecomeActionsAndReleasesDoNothing) {
  auto b = make();
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);  // before registration: nothing
  ASSERT_TRUE(b.register_hotkeys(Hotkeys{}).empty());
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Released);
  EXPECT_TRUE(actions->spawned.empty());
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);
  b.on_hotkey(id_of("Alt+Shift+F10"), KeyState::Pressed);
  b.on_hotkey(id_of("Alt+Shift+F8"), KeyState::Pressed);
  b.on_hotkey(id_of("Alt+Shift+F7"), KeyState::Pressed);
  // This combination belongs to no slot, so it adds nothing to the lists checked below.
  b.on_hotkey(id_of("Ctrl+Alt+F1"), KeyState::Pressed);
  // Slots 0 to 2 spawn actions, while the press of slot 3's Alt+Shift+F7 goes to the review outlet
  // and is counted instead.
  EXPECT_EQ(actions->spawned, (std::vector<Action>{Action::SaveClip, Action::ToggleRecording, Action::ToggleCapture}));
  EXPECT_EQ(reviews, 1);
}

// Over a facility that binds whole lists (the desktop's shortcuts portal).
class ListHotkeysTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeListFacility> facility = std::make_shared<FakeListFacility>();
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  std::vector<std::string> logs, page_warnings;
  struct Labels {
    Hotkeys hotkeys;
    std::vector<int> slots;
    TriggerTexts triggers;
  };
  std::vector<Labels> label_calls;

  // Bindings come from open, which takes a factory for the facility. The factory ignores the
  // handler it is given, so tests call on_hotkey themselves.
  std::shared_ptr<HotkeyBindings> make() {
    Outlets out;
    out.log = [this](LogLevel, std::string_view target, std::string_view text) {
      logs.push_back(std::string(target) + ": " + std::string(text));
    };
    out.warn_page = [this](std::string_view text) { page_warnings.emplace_back(text); };
    // Runs a posted job on the spot, so the effects of tell can be checked on the next line
    // without a main loop.
    out.post = [](std::function<void()> job) { job(); };
    return HotkeyBindings::open([this](HotkeyHandler) { return facility; }, actions,
                                [this](const Hotkeys& h, const std::vector<int>& s, const TriggerTexts& t) {
                                  label_calls.push_back({h, s, t});
                                },
                                out);
  }
  static SlotHotkey slot_hotkey(int slot, const char* text) { return {slot, *parse_accelerator(text)}; }
  // Plays the desktop's reply. A slot that was asked for but is missing from the list counts as
  // left unbound.
  void answer(std::vector<BindNews::Bound> bound) { facility->tell({BindNews::Kind::Answer, std::move(bound)}); }
};

TEST_F(ListHotkeysTest, StartBindsTheValidHotkeysInOneListAndWhatTheDesktopLeavesUnboundIsReported) {
  auto b = make();
  // Slot 1 has blanks around it, slot 2 is reserved and slot 3 is empty. The list therefore holds
  // slots 0 and 1, with the blanks trimmed from the latter.
  const Hotkeys texts{"Alt+Shift+F9", " Alt+Shift+F10 ", "Ctrl+C", ""};
  const auto problems = b->register_hotkeys(texts);
  EXPECT_EQ(problems, std::vector<std::string>{
                          "Cannot use Ctrl+C for Start/stop capture: almost every app uses it for copy."});
  EXPECT_EQ(facility->lists(), (std::vector<std::vector<SlotHotkey>>{
                                   {slot_hotkey(0, "Alt+Shift+F9"), slot_hotkey(1, "Alt+Shift+F10")}}));
  // Single registrations are recorded in calls and lists in lists(), so this shows that the list
  // was not bound key by key as well.
  EXPECT_TRUE(facility->calls.empty());
  // Nothing acts before the desktop has answered.
  EXPECT_TRUE(b->registered_slots().empty());
  b->on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);
  EXPECT_TRUE(actions->spawned.empty());

  // Slot 1 is left out on purpose. Registration has already returned by now, so its problem
  // reaches the user as a page warning and a log line.
  answer({{0, "Press Alt+Shift+F9"}});
  const std::string unbound =
      "Cannot use Alt+Shift+F10 for Start/stop recording: the system refused to register it (the desktop did not "
      "bind it).";
  EXPECT_EQ(page_warnings, std::vector<std::string>{unbound});
  EXPECT_EQ(logs, (std::vector<std::string>{"zavo_lib::hotkeys: The desktop's hotkeys are bound: Save clip (Press "
                                            "Alt+Shift+F9)",
                                            "zavo_lib: " + unbound}));
  EXPECT_EQ(b->registered_slots(), std::vector<int>{0});
  ASSERT_FALSE(label_calls.empty());
  EXPECT_EQ(label_calls.back().slots, std::vector<int>{0});
  EXPECT_EQ(label_calls.back().triggers[0], "Press Alt+Shift+F9");
  // The labels carry the texts as they were given, including the blanks around slot 1 and the
  // refused Ctrl+C.
  EXPECT_EQ(label_calls.back().hotkeys, texts);
  b->on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);
  // Slot 1 was asked for but not bound, so its press adds no action.
  b->on_hotkey(id_of("Alt+Shift+F10"), KeyState::Pressed);
  EXPECT_EQ(actions->spawned, std::vector<Action>{Action::SaveClip});

  // The desktop changes a trigger: the tray follows.
  facility->tell({BindNews::Kind::Changed, {{0, "Hold Alt and Shift, press F9"}}});
  EXPECT_EQ(label_calls.back().triggers[0], "Hold Alt and Shift, press F9");
  EXPECT_EQ(b->registered_slots(), std::vector<int>{0});
}

TEST_F(ListHotkeysTest, AChangeBindsTheNewListAtOnceAndCheckHotkeyMakesNoTrial) {
  auto b = make();
  ASSERT_TRUE(b->register_hotkeys(Hotkeys{}).empty());
  // An empty trigger text still counts as bound; what matters is that the slot is in the answer.
  answer({{0, ""}, {1, ""}, {2, ""}, {3, ""}});
  const BindingMap before = b->snapshot();

  // Succeeds as soon as the list is handed over, without waiting for the desktop's answer; this
  // second list is not answered in the test.
  ASSERT_TRUE(b->replace_hotkeys(Hotkeys{"Ctrl+Super+A", "", "Alt+Shift+F8", ""}));
  ASSERT_EQ(facility->lists().size(), 2u);
  EXPECT_EQ(facility->lists()[1], (std::vector<SlotHotkey>{slot_hotkey(0, "Ctrl+Super+A"), slot_hotkey(2, "Alt+Shift+F8")}));
  auto bad = b->replace_hotkeys(Hotkeys{"A", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(facility->lists().size(), 2u);  // a refused text binds nothing

  const Hotkeys current{"Ctrl+Super+A", "", "Alt+Shift+F8", ""};
  // Free here means unused by the other slots and acceptable as text. No trial is made, so the
  // desktop could still decline the key when a list is bound.
  for (const char* free : {"Ctrl+Alt+K", "Super+F2"}) {
    auto r = b->check_hotkey(free, "toggleRecording", current);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (HotkeyCheck{true, std::nullopt})) << free;
  }
  auto taken = b->check_hotkey("Alt+Shift+F8", "toggleRecording", current);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->reason, "Cannot use Alt+Shift+F8 for Start/stop recording: it is already assigned to Start/stop capture.");
  EXPECT_TRUE(facility->calls.empty());
  EXPECT_EQ(facility->lists().size(), 2u);

  // A settings file that could not be written: the list before is bound again.
  b->restore(before, Hotkeys{});
  ASSERT_EQ(facility->lists().size(), 3u);
  EXPECT_EQ(facility->lists()[2], facility->lists()[0]);
  EXPECT_TRUE(facility->calls.empty());
}

// Over the desktop's shortcuts portal a slot the desktop did not bind is not
// in force, with its reason; one it bound is.
TEST_F(ListHotkeysTest, ASlotTheDesktopDidNotBindIsNotInForce) {
  auto b = make();
  b->register_hotkeys(Hotkeys{"Alt+Shift+F9", " Alt+Shift+F10 ", "", ""});
  // An unanswered slot is not reported as idle, even though it does not act yet.
  EXPECT_EQ(b->not_in_force(), IdleBindings{});  // nothing answered yet
  answer({{0, "Press Alt+Shift+F9"}});
  IdleBindings expected;
  // The report names the hotkey without its blanks, unlike the labels, which keep the text as
  // given.
  expected[1] = IdleBinding{"Alt+Shift+F10",
                            "Cannot use Alt+Shift+F10 for Start/stop recording: the system refused to register it (the "
                            "desktop did not bind it)."};
  EXPECT_EQ(b->not_in_force(), expected);
  ASSERT_TRUE(b->replace_hotkeys(Hotkeys{"Alt+Shift+F9", "Alt+Shift+F11", "", ""}));
  // Both slots are in this answer, so the earlier reason for slot 1 must be gone.
  answer({{0, ""}, {1, ""}});
  EXPECT_EQ(b->not_in_force(), IdleBindings{});
}

// The portal binds the same list again by itself (the desktop closed the
// session, the bus came back): a slot the first answer left unbound and the
// later one bound is in force and acts.
TEST_F(ListHotkeysTest, ASlotALaterAnswerBindsIsInForceAgain) {
  auto b = make();
  b->register_hotkeys(Hotkeys{"Alt+Shift+F9", "Alt+Shift+F10", "", ""});
  answer({{0, ""}});
  // Confirms that slot 1 starts out idle; otherwise the checks after the second answer would prove
  // nothing.
  ASSERT_TRUE(b->not_in_force()[1]);
  answer({{0, ""}, {1, ""}});
  EXPECT_EQ(b->not_in_force(), IdleBindings{});
  b->on_hotkey(id_of("Alt+Shift+F10"), KeyState::Pressed);
  EXPECT_EQ(actions->spawned, std::vector<Action>{Action::ToggleRecording});
  EXPECT_EQ(facility->lists().size(), 1u);  // the bindings asked for no bind of their own
}

// A command of a second start runs its slot's action whether or not a hotkey
// is bound to it, and like a press nothing while the session is locked.
TEST_F(HotkeysTest, ASlotActsAsItsHotkeyDoesAlsoUnboundAndNotWhileLocked) {
  auto b = make();
  ASSERT_TRUE(b.register_hotkeys(Hotkeys{"", "", "", ""}).empty());
  // The second argument names the source of the request and opens the log line if the action is
  // ignored, as seen below.
  for (int slot = 0; slot < kSlotCount; ++slot) b.act(slot, "Command x");
  EXPECT_EQ(actions->spawned, (std::vector<Action>{Action::SaveClip, Action::ToggleRecording, Action::ToggleCapture}));
  EXPECT_EQ(reviews, 1);
  locked_by = "i3lock";
  b.act(kSaveClipSlot, "Command --save-clip");
  b.act(kReviewBufferSlot, "Command --open-review");
  // A lock blocks actions, not registration: the default hotkeys go in while the session is
  // locked, so the press that follows reaches a bound slot and is still ignored.
  ASSERT_TRUE(b.replace_hotkeys(Hotkeys{}));
  b.on_hotkey(id_of("Alt+Shift+F9"), KeyState::Pressed);
  // Still the three actions and the one review from before the lock.
  EXPECT_EQ(actions->spawned.size(), 3u);
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "zavo_lib::hotkeys: Command --save-clip ignored: the session is locked (i3lock)",
                      "zavo_lib::hotkeys: Command --open-review ignored: the session is locked (i3lock)",
                      "zavo_lib::hotkeys: Hotkey Alt+Shift+F9 ignored: the session is locked (i3lock)",
                  }));
}

// What the page shows as not in force: each binding refused at the start
// with its problem, one whose key a keyboard mapping took away with the
// facility's reason (told when that changes), none after a replacement that
// registered all.
TEST(HotkeysNotInForce, RefusedBindingsAndKeysTheKeyboardTookAwayWithTheirReasons) {
  auto facility = std::make_shared<FakeHotkeyFacility>();
  facility->taken.insert(id_of("Alt+Shift+F10"));
  std::vector<IdleBindings> told;
  // Jobs are held here instead of being run, so the test can tell what happens at once from what
  // waits for the main loop.
  std::vector<std::function<void()>> posted;
  Outlets out;
  out.post = [&](std::function<void()> job) { posted.push_back(std::move(job)); };
  // No actions object is needed because the test presses no key. The callbacks hold references to
  // the locals above, which are declared first and so outlive the bindings.
  auto b = HotkeyBindings::open([&](HotkeyHandler) { return facility; }, nullptr, {}, out, {},
                                [&](const IdleBindings& idle) { told.push_back(idle); });
  b->register_hotkeys(Hotkeys{" Ctrl+Shift+S ", "Alt+Shift+F10", "Ctrl+C", ""});
  IdleBindings expected;
  expected[1] = IdleBinding{"Alt+Shift+F10",
                            "Cannot use Alt+Shift+F10 for Start/stop recording: it is already in use by another application."};
  expected[2] = IdleBinding{"Ctrl+C", "Cannot use Ctrl+C for Start/stop capture: almost every app uses it for copy."};
  EXPECT_EQ(b->not_in_force(), expected);
  // The sink gets the whole picture once per registration, not once for each refused slot.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.back(), expected);

  // A new keyboard mapping gives Ctrl+Shift+S no key: told on the main loop.
  facility->set_idle(*parse_accelerator("Ctrl+Shift+S"), "no key of this keyboard gives Ctrl+Shift+S");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(told.size(), 1u);
  posted[0]();
  expected[0] = IdleBinding{"Ctrl+Shift+S",
                            "Cannot use Ctrl+Shift+S for Save clip: the system refused to register it (no key of this "
                            "keyboard gives Ctrl+Shift+S)."};
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told.back(), expected);
  // An empty reason means the key is available again. This queues a second job, and running it
  // clears slot 0 while slots 1 and 2 keep their reasons.
  facility->set_idle(*parse_accelerator("Ctrl+Shift+S"), std::nullopt);
  posted[1]();
  expected[0].reset();
  EXPECT_EQ(told.back(), expected);

  // The sink hears of this without a posted job, since the change comes from the call itself and
  // not from the facility.
  ASSERT_TRUE(b->replace_hotkeys(Hotkeys{"Ctrl+Shift+S", "Alt+Shift+F11", "", ""}));
  EXPECT_EQ(told.back(), IdleBindings{});
  EXPECT_EQ(b->not_in_force(), IdleBindings{});

  // What has not changed is not told again.
  const auto times = told.size();
  ASSERT_TRUE(b->replace_hotkeys(Hotkeys{"Ctrl+Shift+S", "Alt+Shift+F12", "", ""}));
  EXPECT_EQ(told.size(), times);
}

// Bindings all in force from the start tell the sink nothing.
TEST(HotkeysNotInForce, AllInForceFromTheStartIsNotTold) {
  auto facility = std::make_shared<FakeHotkeyFacility>();
  int told = 0;
  auto b = HotkeyBindings::open([&](HotkeyHandler) { return facility; }, nullptr, {}, {}, {},
                                [&](const IdleBindings&) { ++told; });
  // Slots without a text are not idle bindings, so the three empty ones give the sink nothing to
  // report.
  b->register_hotkeys(Hotkeys{"Ctrl+Shift+S", "", "", ""});
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace zavo::desktop
