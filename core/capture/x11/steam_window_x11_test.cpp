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
#include "tests/support/window_manager.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

class SteamWindows : public test::WindowManagerTest {
 protected:
  void SetUp() override {
    test::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tree_.emplace();
  }

  test::TestWindowProgram start(const std::filesystem::path& program) {
    auto started = test::TestWindowProgram::start(program);
    EXPECT_TRUE(started) << started.error().fmt();
    return std::move(*started);
  }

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
  ASSERT_TRUE(game.child().wait_for(test::kWindowManagerWait));
  EXPECT_EQ(backend.find_game_window(steam), std::nullopt);
}

}  // namespace
}  // namespace zavo
