/*
 * Replays scripted key and screen-saver events through a PressFilter and checks the exact list of
 * hotkey presses and releases it hands back. Small helpers build the steps, run() sets up a fresh
 * filter with two bound combinations and collects what comes out, and two table-driven tests
 * compare that with the expected list. The order of the steps and their times matter, since one
 * key press can arrive as a raw event, a core event or both and still has to count once. The
 * events are plain method calls, so no X server takes part.
 */
#include "apps/desktop/host/hotkeys/press_filter.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zavo::desktop {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PressFilter's own
// namespace and outside the unnamed one; otherwise a failed comparison would not print deliveries
// in this form.
void PrintTo(const PressFilter::Delivery& d, std::ostream* os) {
  *os << (d.state == KeyState::Pressed ? "press of " : "release of ") << d.id;
}

namespace {

// The keycodes and masks of a US keyboard on Xvfb.
constexpr std::uint8_t kShiftKey = 50, kCtrlKey = 37, kAltKey = 64, kNumLockKey = 77, kF9 = 75, kF10 = 76;
constexpr std::uint16_t kShiftMask = 0x1, kLockMask = 0x2, kCtrlMask = 0x4, kMod1 = 0x8, kMod2 = 0x10;
constexpr std::uint32_t kSave = 1, kRecord = 2;

// SaverOff and SaverOffForced differ in the second flag that run() passes to screen_saver: after
// the first, a key press close to the end is expected to do nothing, after the second it acts at
// once.
enum class Kind { RawPress, RawRelease, CorePress, CoreRelease, CoreRepeat, SaverOn, SaverOff, SaverOffForced, Held };

// The defaults let a step name just what its kind uses: a raw release has no time because
// raw_release takes none, and the saver steps leave the key at 0.
struct Step {
  Kind kind;
  std::uint8_t key = 0;
  std::uint32_t time = 0;
  std::uint16_t state = 0;  // a core press's modifiers
};

Step raw_p(std::uint8_t k, std::uint32_t t) { return {Kind::RawPress, k, t}; }
Step raw_r(std::uint8_t k) { return {Kind::RawRelease, k}; }
Step core_p(std::uint8_t k, std::uint32_t t, std::uint16_t s) { return {Kind::CorePress, k, t, s}; }
Step core_r(std::uint8_t k, std::uint32_t t) { return {Kind::CoreRelease, k, t}; }

// Alt+Shift+F9 as the server sends it (xdotool lets the modifiers go first).
// With `core`, nobody else grabs: the raw presses, then the passive grab
// fires on F9 and, while it is active, the releases come as core events only.
// Without: another client holds the keyboard, so only raw events come.
std::vector<Step> alt_shift_f9(std::uint32_t t, bool core = true) {
  // With t = 100 the raw presses are stamped 100, 101 and 102, and the core press of F9 repeats
  // 102 because both report the same key press. Its state is 0x9, Shift and Alt together.
  std::vector<Step> s = {raw_p(kAltKey, t), raw_p(kShiftKey, t + 1), raw_p(kF9, t + 2)};
  if (core)
    s.insert(s.end(), {core_p(kF9, t + 2, kShiftMask | kMod1), core_r(kShiftKey, t + 3), core_r(kAltKey, t + 4),
                       core_r(kF9, t + 5)});
  else
    s.insert(s.end(), {raw_r(kShiftKey), raw_r(kAltKey), raw_r(kF9)});
  return s;
}

// Times are not shifted, so every part needs a start time of its own that fits after the part
// before it.
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using D = PressFilter::Delivery;
const D kSaveDown{kSave, KeyState::Pressed}, kSaveUp{kSave, KeyState::Released};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<D> expected;
};

// Each call builds its own filter, so no held key or saver state leaks from one case into the
// next. Empty results are dropped, which means that a doubled, missing or reordered delivery shows
// up as a different list.
std::vector<D> run(const std::vector<Step>& steps) {
  PressFilter f;
  // Num Lock is registered as a modifier key, but its kMod2 is left out of the second argument, as
  // is kLockMask; the Num Lock case expects hotkeys to act whatever those bits say.
  f.set_modifier_keys({{kShiftKey, kShiftMask}, {kCtrlKey, kCtrlMask}, {kAltKey, kMod1}, {kNumLockKey, kMod2}},
                      kShiftMask | kCtrlMask | kMod1);
  f.bind(kF9, kShiftMask | kMod1, kSave);
  f.bind(kF10, kShiftMask | kMod1, kRecord);
  std::vector<D> got;
  auto keep = [&](std::optional<D> d) {
    if (d) got.push_back(*d);
  };
  for (const Step& s : steps) {
    switch (s.kind) {
      case Kind::RawPress: keep(f.raw_press(s.key, s.time)); break;
      case Kind::RawRelease: keep(f.raw_release(s.key)); break;
      case Kind::CorePress: keep(f.core_press(s.key, s.state, s.time)); break;
      case Kind::CoreRelease: keep(f.core_release(s.key, s.time)); break;
      case Kind::CoreRepeat: f.core_repeat(s.key); break;
      case Kind::SaverOn: f.screen_saver(true, true, s.time); break;
      case Kind::SaverOff: f.screen_saver(false, false, s.time); break;
      case Kind::SaverOffForced: f.screen_saver(false, true, s.time); break;
      case Kind::Held: f.set_held_modifiers({kAltKey, kShiftKey}); break;
    }
  }
  return got;
}

TEST(PressFilter, EachPressActsOnceWhicheverEventsBringIt) {
  // In the first held-key case the release and the press both stamped 150 are one auto-repeat, and
  // the press at 170 has no release before it, so all of it up to 200 must give one press and one
  // release. Where nothing may act, the expected list is empty, releases included.
  const std::vector<Case> cases = {
      {"the raw press and the passive grab's press of one key press", alt_shift_f9(100), {kSaveDown, kSaveUp}},
      {"the grab's press before the raw one",
       {raw_p(kAltKey, 100), raw_p(kShiftKey, 101), core_p(kF9, 102, kShiftMask | kMod1), raw_p(kF9, 102),
        raw_r(kF9), core_r(kF9, 103)},
       {kSaveDown, kSaveUp}},
      {"a press while nobody grabs, then one while a game grabs",
       join({alt_shift_f9(100), alt_shift_f9(200, false)}),
       {kSaveDown, kSaveUp, kSaveDown, kSaveUp}},
      {"a press while a game grabs, then one while nobody grabs",
       join({alt_shift_f9(100, false), alt_shift_f9(200)}),
       {kSaveDown, kSaveUp, kSaveDown, kSaveUp}},
      {"another client holds the keyboard: raw events only", alt_shift_f9(100, false), {kSaveDown, kSaveUp}},
      {"no raw events (a server without XInput2)",
       {core_p(kF9, 100, kShiftMask | kMod1), core_r(kF9, 101)},
       {kSaveDown, kSaveUp}},
      {"two presses act twice", join({alt_shift_f9(100), alt_shift_f9(200)}), {kSaveDown, kSaveUp, kSaveDown, kSaveUp}},
      {"two presses under a grab act twice",
       join({alt_shift_f9(100, false), alt_shift_f9(200, false)}),
       {kSaveDown, kSaveUp, kSaveDown, kSaveUp}},
      {"a held key: the grab's repeats, also a repeat split from its release",
       {raw_p(kAltKey, 100), raw_p(kShiftKey, 101), raw_p(kF9, 102), core_p(kF9, 102, kShiftMask | kMod1),
        {Kind::CoreRepeat, kF9}, {Kind::CoreRepeat, kF9}, core_r(kF9, 150), core_p(kF9, 150, kShiftMask | kMod1),
        core_p(kF9, 170, kShiftMask | kMod1), core_r(kF9, 200)},
       {kSaveDown, kSaveUp}},
      {"a held key without raw events", {core_p(kF9, 100, kShiftMask | kMod1), core_r(kF9, 150),
                                         core_p(kF9, 150, kShiftMask | kMod1), core_r(kF9, 200)},
       {kSaveDown, kSaveUp}},
      {"a held key under a grab: a second raw press is a repeat",
       {raw_p(kAltKey, 100), raw_p(kShiftKey, 101), raw_p(kF9, 102), raw_p(kF9, 150), raw_r(kF9)},
       {kSaveDown, kSaveUp}},
      {"other modifiers than the binding's", {raw_p(kCtrlKey, 100), raw_p(kF9, 101), raw_r(kF9)}, {}},
      {"a modifier released before the key is pressed",
       {raw_p(kAltKey, 100), raw_p(kShiftKey, 101), raw_r(kShiftKey), raw_p(kF9, 103), raw_r(kF9)},
       {}},
      {"Num Lock held and the lock bits of a core state do not count",
       {raw_p(kNumLockKey, 90), raw_p(kAltKey, 100), raw_p(kShiftKey, 101), raw_p(kF9, 102), raw_r(kF9),
        core_p(kF10, 200, kShiftMask | kMod1 | kLockMask | kMod2)},
       {kSaveDown, kSaveUp, {kRecord, KeyState::Pressed}}},
      {"modifiers held before the filter began, as read from the server",
       {{Kind::Held}, raw_p(kF9, 100), raw_r(kF9)},
       {kSaveDown, kSaveUp}},
      {"the grab's own modifier state wins when the raw count missed a modifier",
       {raw_p(kAltKey, 100), raw_p(kF9, 102), core_p(kF9, 102, kShiftMask | kMod1), core_r(kF9, 103)},
       {kSaveDown, kSaveUp}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.expected) << c.name;
}

TEST(PressFilter, NoHotkeyActsWhileTheScreenSaverIsOn) {
  const Step on{Kind::SaverOn, 0, 50};
  // The key that ends the saver must not also fire a hotkey: with the end at 100, just one of the
  // combinations started at 100 and 200 may act. Stamps may disagree slightly either way, hence
  // the ends at 99 and 120. In the wrap case 10 - 0xfffffff0 is 26 in 32-bit arithmetic, so the
  // key still falls close to the end. One millisecond past kWakeWindowMs, the first combination
  // acts again.
  const std::vector<Case> cases = {
      {"while it is on", join({{on}, alt_shift_f9(100)}), {}},
      {"while it is on, under a grab", join({{on}, alt_shift_f9(100, false)}), {}},
      {"while it is on, without raw events", {on, core_p(kF9, 100, kShiftMask | kMod1), core_r(kF9, 101)}, {}},
      {"the combination whose first key ended it, then the next press",
       join({{on, {Kind::SaverOff, 0, 100}}, alt_shift_f9(100), alt_shift_f9(200)}),
       {kSaveDown, kSaveUp}},
      {"the same under a grab",
       join({{on, {Kind::SaverOff, 0, 100}}, alt_shift_f9(100, false), alt_shift_f9(200, false)}),
       {kSaveDown, kSaveUp}},
      {"the key that ended it stamped a little after the saver's end",
       join({{on, {Kind::SaverOff, 0, 99}}, alt_shift_f9(100), alt_shift_f9(200)}),
       {kSaveDown, kSaveUp}},
      {"the key that ended it stamped a little before the saver's end",
       join({{on, {Kind::SaverOff, 0, 120}}, alt_shift_f9(100), alt_shift_f9(200)}),
       {kSaveDown, kSaveUp}},
      {"ended by the pointer: the first key press a while later acts",
       join({{on, {Kind::SaverOff, 0, 90}}, alt_shift_f9(90 + PressFilter::kWakeWindowMs + 1)}),
       {kSaveDown, kSaveUp}},
      {"server time wrapped between the saver's end and the key",
       join({{on, {Kind::SaverOff, 0, 0xfffffff0u}}, alt_shift_f9(10), alt_shift_f9(200)}),
       {kSaveDown, kSaveUp}},
      {"ended by a client: the first key press acts",
       join({{on, {Kind::SaverOffForced, 0, 100}}, alt_shift_f9(100)}),
       {kSaveDown, kSaveUp}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.expected) << c.name;
}

}  // namespace
}  // namespace zavo::desktop
