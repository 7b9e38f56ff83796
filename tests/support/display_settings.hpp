// Settings of the test display that a test changes for a while: the keyboard
// layout and the screen saver. Each object puts the display back as it was
// when it goes, also when the test fails: the display is shared by the tests
// that follow. For tests only; runs setxkbmap and xset on $DISPLAY.
#pragma once

#include <string>
#include <utility>

#include "core/base/error.hpp"

namespace zavo::test {

// The display's keyboard layout switched (setxkbmap LAYOUT), and back.
class KeyboardLayout {
 public:
  static Result<KeyboardLayout> switch_to(const std::string& layout);
  ~KeyboardLayout();
  KeyboardLayout(KeyboardLayout&& other) noexcept;
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(KeyboardLayout&&) = delete;

 private:
  explicit KeyboardLayout(std::string before) : before_(std::move(before)) {}
  std::string before_;  // empty once moved from
};

// The screen saver switched on (xset s activate), and off again (xset s reset).
class ScreenSaverOn {
 public:
  static Result<ScreenSaverOn> activate();
  ~ScreenSaverOn();
  ScreenSaverOn(ScreenSaverOn&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  ScreenSaverOn(const ScreenSaverOn&) = delete;
  ScreenSaverOn& operator=(const ScreenSaverOn&) = delete;
  ScreenSaverOn& operator=(ScreenSaverOn&&) = delete;

 private:
  ScreenSaverOn() = default;
  bool active_ = true;
};

}  // namespace zavo::test
