// The real `zavo` program on the headless GNOME desktop, its page driven
// through WebKitWebDriver on XWayland: the display carries mutter's name for
// its monitor on the page and in the display list, the note above the screen
// picker says that the desktop's dialog asks, the first capture shows the
// dialog and its warning, and once the dialog is answered and capture runs
// the warning is gone and the note says that the desktop remembers the choice.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/wayland_stack.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 120s;  // generous: a loaded machine
constexpr const char* kAsks =
    "Your desktop asks which screen Zavo may record. Choose it, and let the desktop remember the choice.";
constexpr const char* kRemembers =
    "Your desktop remembers which screen Zavo may record, so it does not ask again. Its own settings can take that "
    "choice back.";

// The stack's environment for the program, with the program's own runtime
// folder (its single-instance socket) and the compositor's socket by path.
std::vector<std::pair<std::string, std::string>> program_env(const test::WaylandStack& stack) {
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [name, value] : stack.client_env()) {
    if (name == "XDG_RUNTIME_DIR") continue;
    if (name == "WAYLAND_DISPLAY") value = stack.get("XDG_RUNTIME_DIR") + "/" + value;
    env.emplace_back(name, value);
  }
  return env;
}

std::string text_of(test::ProgramSession& program, const char* script) {
  const json got = program.js(script);
  return got.is_string() ? got.get<std::string>() : got.dump();
}
std::string note(test::ProgramSession& program) {
  return text_of(program, "return document.querySelector('.cp-wayland')?.textContent ?? '';");
}
std::string warnings(test::ProgramSession& program) {
  return text_of(program,
                 "return [...document.querySelectorAll('.cp-warning-text')].map((w) => w.textContent).join('\\n');");
}

TEST(ScreenSharePage, TheDisplayHasMutterSNameAndTheDialogsWarningEndsOnceCaptureRuns) {
  auto stack = test::WaylandStack::shared();
  if (!stack) GTEST_SKIP() << stack.error().fmt();
  (*stack)->export_to_this_process();  // the driver and the page on XWayland
  if (auto why = test::WebDriverSession::missing()) GTEST_SKIP() << *why;
  auto remote = test::RemoteDesktop::open(**stack);
  ASSERT_TRUE(remote) << remote.error().fmt();

  test::ProgramHome home;
  home.write_capture_settings(8, 30);
  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = program_env(**stack)}));
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.report();

  const json listed = program.invoke("list_displays");
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["id"], (*stack)->monitors()[0].display_id);
  EXPECT_EQ(listed["ok"][0]["name"], "MetaVendor");
  ASSERT_TRUE(test::wait_until([&] { return program.page_text().find("MetaVendor") != std::string::npos; }, kLimit))
      << program.page_text();
  EXPECT_EQ(program.page_text().find("XWAYLAND"), std::string::npos) << program.page_text();
  ASSERT_TRUE(test::wait_until([&] { return note(program) == kAsks; }, kLimit)) << note(program);

  // The first capture: the desktop's dialog, and its warning on the page.
  ASSERT_TRUE(program.click("//button[normalize-space(.)='Start capture']")) << program.page_text();
  ASSERT_TRUE(test::wait_until([&] { return warnings(program).find(kAsks) != std::string::npos; }, kLimit))
      << warnings(program) << "\n" << program.report();
  auto shared = (*remote)->press_share(kLimit);
  ASSERT_TRUE(shared) << shared.error().fmt() << "\n" << program.report();
  ASSERT_TRUE(program.wait_for_button("Stop capture")) << program.page_text() << "\n" << program.report();

  // The dialog is done: its warning goes, and the note says what holds now.
  EXPECT_TRUE(test::wait_until([&] { return warnings(program).find(kAsks) == std::string::npos; }, kLimit))
      << warnings(program);
  EXPECT_TRUE(test::wait_until([&] { return note(program) == kRemembers; }, kLimit)) << note(program);

  ASSERT_TRUE(program.click("//button[normalize-space(.)='Stop capture']")) << program.page_text();
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text();
  EXPECT_EQ(note(program), kRemembers);
  program.screenshot("program-screen-share-remembered.png");
  program.stop();
}

}  // namespace
}  // namespace zavo
