/*
 * Runs setxkbmap and xset to change the display, and undoes the change in the destructors.
 * `switch_to` reads the old layout before it sets the new one; a command that fails yields an
 * error and no object.
 */
#include "tests/support/display_settings.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "core/base/process.hpp"

namespace zavo::test {

namespace {

Result<std::string> tool(const std::string& program, std::vector<std::string> args) {
  auto out = TRY(command_output(ChildCommand{program, std::move(args), {}, {}}, std::chrono::seconds(20)));
  return out.stdout_bytes;
}

// "layout:     us" in setxkbmap's report.
Result<std::string> current_layout() {
  const std::string report = TRY(tool("setxkbmap", {"-query"}));
  const auto at = report.find("layout:");
  if (at == std::string::npos) return fail(CoreError::invalid("setxkbmap -query names no layout:\n" + report));
  // Skips the 7 characters of "layout:" and the spaces, then reads to the line's end.
  const auto start = report.find_first_not_of(' ', at + 7);
  return report.substr(start, report.find('\n', start) - start);
}

}  // namespace

Result<KeyboardLayout> KeyboardLayout::switch_to(const std::string& layout) {
  std::string before = TRY(current_layout());
  TRY(tool("setxkbmap", {layout}));
  return KeyboardLayout(std::move(before));
}

// An empty `before_` tells the destructor that there is nothing to restore, so only the new object
// switches back.
KeyboardLayout::KeyboardLayout(KeyboardLayout&& other) noexcept : before_(std::exchange(other.before_, {})) {}

KeyboardLayout::~KeyboardLayout() {
  // A destructor cannot hand on an error, so the result is dropped.
  if (!before_.empty()) (void)tool("setxkbmap", {before_});
}

Result<ScreenSaverOn> ScreenSaverOn::activate() {
  TRY(tool("xset", {"s", "activate"}));
  return ScreenSaverOn();
}

ScreenSaverOn::~ScreenSaverOn() {
  if (active_) (void)tool("xset", {"s", "reset"});
}

}  // namespace zavo::test
