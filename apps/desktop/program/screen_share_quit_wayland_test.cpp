// The real `zavo` program on the headless GNOME desktop, with no grant of
// the screen-cast portal kept, started from a desktop's keyboard shortcut
// (`zavo --toggle-capture`): a SIGTERM right after the toggle ends the
// program within five seconds, with no dialog left and no grant kept; a
// second toggle while the dialog is up calls the start off and its dialog
// goes, and a third brings the dialog again and captures once shared.
//
// GNOME's portal backend of Debian 12 ends when a session is closed while
// its dialog shows, so each test has a desktop of its own and a backend
// renewed after each start called off.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 120s;  // generous: a loaded machine

class ScreenShareQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = test::WaylandStack::start_private({"1920x1080"});
    if (!stack) GTEST_SKIP() << stack.error().fmt();
    stack_ = std::move(*stack);
    auto remote = test::RemoteDesktop::open(*stack_);
    ASSERT_TRUE(remote) << remote.error().fmt();
    remote_ = std::move(*remote);
    auto grants = test::screen_cast_grants(*stack_);
    ASSERT_TRUE(grants) << grants.error().fmt();
    grants_before_ = std::move(*grants);
    backends_ = std::make_unique<test::PortalBackends>(*stack_);
    // Buffered on disk, so that a running capture shows in its segments.
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;
    ASSERT_TRUE(save_settings(home.config(), settings));
  }

  // The desktop's environment for the program, in its own runtime folder.
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [name, value] : stack_->client_env()) {
      if (name == "XDG_RUNTIME_DIR") continue;  // the home's
      if (name == "WAYLAND_DISPLAY") value = (fs::path(stack_->get("XDG_RUNTIME_DIR")) / value).string();
      out.emplace_back(name, value);
    }
    return out;
  }

  // Starts the program in the tray and waits until its launch task has run
  // (the `starts`th start in this home).
  void start(test::ProgramSession& program, int starts = 1) {
    ASSERT_NO_FATAL_FAILURE(program.start({.args = {"--autostart"}, .env = env()}));
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ", starts)) << program.report();
  }

  // `zavo --toggle-capture`, handed over to the running program.
  void toggle() {
    test::ProgramSession second(home);
    ASSERT_NO_FATAL_FAILURE(second.start({.args = {"--toggle-capture"}, .env = env()}));
    auto ended = second.wait_for_end(30s);
    ASSERT_TRUE(ended) << "the toggle did not end\n" << second.report();
    ASSERT_TRUE(ended->success()) << ended->describe() << "\n" << second.report();
  }

  fs::path grant_file() const { return home.local() / std::string(wayland::kGrantFileName); }
  bool store_unchanged() const {
    auto grants = test::screen_cast_grants(*stack_);
    return grants && *grants == grants_before_;
  }

  test::ProgramHome home;
  std::unique_ptr<test::WaylandStack> stack_;
  std::unique_ptr<test::RemoteDesktop> remote_;
  std::unique_ptr<test::PortalBackends> backends_;
  std::vector<std::string> grants_before_;
};

// The SIGTERM comes at moments spread over the first tenth of a second after
// the hand-over (before the dialog is up, mostly): twenty quits, each within
// five seconds and with status 0, none leaving a dialog or a grant.
TEST_F(ScreenShareQuit, ASigtermRightAfterAToggleEndsTheProgramWithinFiveSecondsWithNoDialogOrGrantLeft) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    Result<void> renewed = backends_->renew();
    ASSERT_TRUE(renewed) << renewed.error().fmt();
    test::ProgramSession program(home);
    ASSERT_NO_FATAL_FAILURE(start(program, attempt + 1));
    ASSERT_NO_FATAL_FAILURE(toggle());
    std::this_thread::sleep_for(attempt * 5ms);  // the moment of the quit, not a wait for a state
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    const auto quit_at = Clock::now();
    std::optional<ExitStatus> ended = program.wait_for_end(30s);
    ASSERT_TRUE(ended) << "the program did not end on SIGTERM\n" << program.report();
    EXPECT_LT(Clock::now() - quit_at, 5s);
    EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << program.report();
    EXPECT_TRUE(remote_->wait_for_no_dialog(kLimit));
    EXPECT_FALSE(fs::exists(grant_file()));
    EXPECT_TRUE(store_unchanged());
    EXPECT_EQ(home.segments(), 0u);
  }
}

TEST_F(ScreenShareQuit, ASecondToggleDuringTheDialogCallsTheStartOffAndAThirdAsksAgain) {
  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(start(program));
  ASSERT_NO_FATAL_FAILURE(toggle());
  ASSERT_TRUE(remote_->wait_for_dialog(kLimit)) << program.report();
  ASSERT_NO_FATAL_FAILURE(toggle());
  // The start is called off: its dialog goes, so no Share can start it.
  EXPECT_TRUE(remote_->wait_for_no_dialog(kLimit)) << program.report();
  EXPECT_FALSE(fs::exists(grant_file()));
  EXPECT_EQ(home.segments(), 0u);
  EXPECT_EQ(home.count_in_log("already capturing"), 0) << program.report();

  Result<void> renewed = backends_->renew();
  ASSERT_TRUE(renewed) << renewed.error().fmt();
  ASSERT_NO_FATAL_FAILURE(toggle());
  ASSERT_TRUE(remote_->press_share(kLimit)) << program.report();
  EXPECT_TRUE(test::wait_until([&] { return home.segments() >= 2; }, kLimit)) << program.report();
  EXPECT_TRUE(wayland::read_grant(grant_file())) << program.report();
  program.stop();
}

}  // namespace
}  // namespace zavo
