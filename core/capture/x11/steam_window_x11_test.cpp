// The window of a Steam game: windows of programs inside the game's install
// folder, found on the test's X server with openbox and copies of the test
// window program placed in a Steam tree.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "tests/support/steam_tree.hpp"
#include "tests/support/test_window.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

bool tool_runs(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_to_end(ChildCommand{.program = program, .args = args}, 5s);
  return run && run->status && run->status->success();
}

class SteamWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    display_ = display;
    if (!tool_runs("sh", {"-c", "command -v openbox && command -v wmctrl"})) GTEST_SKIP() << "needs openbox and wmctrl";
    static std::optional<ChildProcess> wm;
    static test::TempDir wm_home;
    if (!tool_runs("wmctrl", {"-m"})) {
      auto started = ChildProcess::spawn({"openbox", {}, {}, {{"HOME", wm_home.path().string()}}});
      ASSERT_TRUE(started) << started.error().fmt();
      wm.emplace(std::move(*started));
      for (int i = 0; i < 250 && !tool_runs("wmctrl", {"-m"}); ++i) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(300ms);
    }
    tree_.emplace();
  }

  test::TestWindowProgram start(const std::filesystem::path& program) {
    auto started = test::TestWindowProgram::start(program);
    EXPECT_TRUE(started) << started.error().fmt();
    return std::move(*started);
  }

  std::string display_;
  std::optional<test::SteamTree> tree_;
};

TEST_F(SteamWindows, AGamesWindowIsOneOfAProgramInsideItsInstallFolder) {
  const auto folder = tree_->add_app(570, "Window Game", "WindowGame");
  tree_->add_app(571, "Escaping Game", "..");
  const auto neighbour = tree_->add_app(572, "Neighbour", "WindowGameBar");
  auto game = start(test::SteamTree::copy_program(test::test_window_program(), folder / "bin", "windowgame"));
  auto other = start(test::test_window_program());
  auto bar = start(test::SteamTree::copy_program(test::test_window_program(), neighbour, "bar"));
  auto big = game.open("big", 640, 480, "ff0000", "normal", "Big");
  auto small = game.open("small", 200, 150, "00ff00", "normal", "Small");
  auto larger = other.open("other", 800, 600, "0000ff", "normal", "Other");
  auto largest = bar.open("bar", 900, 700, "ffffff", "normal", "Bar");
  ASSERT_TRUE(big && small && larger && largest);

  x11::X11Capture backend(display_);
  const TriggerSource steam{TriggerSource::Steam{570}};
  ASSERT_TRUE(game.send("activate small"));
  std::optional<FoundWindow> found = backend.find_game_window(steam);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, *small);  // the foreground one of the game's windows
  ASSERT_TRUE(found->rect);
  EXPECT_GE(found->rect->right - found->rect->left, 200);

  ASSERT_TRUE(other.send("activate other"));
  found = backend.find_game_window(steam);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, *big);  // else the largest of them

  EXPECT_EQ(backend.find_game_window(TriggerSource{TriggerSource::Steam{571}}), std::nullopt);  // no folder
  EXPECT_EQ(backend.find_game_window(TriggerSource{TriggerSource::Steam{999}}), std::nullopt);  // no manifest
  found = backend.find_game_window(TriggerSource{TriggerSource::Steam{572}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, *largest);

  (void)game.send("exit");
  ASSERT_TRUE(game.child().wait_for(10s));
  EXPECT_EQ(backend.find_game_window(steam), std::nullopt);
}

}  // namespace
}  // namespace zavo
