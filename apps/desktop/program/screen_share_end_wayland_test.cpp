// The real `zavo` program on the headless Wayland desktop, its window on the
// Capture view while capture runs through the desktop's screen-cast portal
// and the page asks for previews of the shared screen (the view's own, and
// one every 20 ms more): the desktop ending the sharing (its "Stop sharing"
// destroys the stream's node) stops capture with its text each time, a stop
// from the page stops it each time, and the program lives through every
// one. Each test ends the capture a few times in one program's run. Before
// capture, the view's own previews show the screen the grant covers, with
// no dialog, and a start then takes their session.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/start_capture.hpp"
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
constexpr int kEnds = 3;       // ends of capture per run of the program

class ScreenShareOnThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = test::WaylandStack::shared();
    if (!stack) GTEST_SKIP() << stack.error().fmt();
    stack_ = std::move(*stack);
    // The desktop's session for the program (its runtime folder stays the
    // home's own) and for the page's driver.
    stack_->export_to_this_process();
    if (auto why = test::WebDriverSession::missing()) GTEST_SKIP() << *why;
    home_.write_capture_settings(8, 30);
    // A dialog-free start: the grant in the store and in the program's file.
    auto token = test::seed_screen_cast_grant(*stack_, {0});
    ASSERT_TRUE(token) << token.error().fmt();
    ASSERT_TRUE(test::write_screen_share_file(home_.local(), *token, {stack_->monitors()[0].display_id}));
    auto sessions = test::portal_objects(*stack_, "session");
    ASSERT_TRUE(sessions) << sessions.error().fmt();
    sessions_before_ = std::move(*sessions);
    program_.emplace(home_);
    ASSERT_NO_FATAL_FAILURE(program_->start({.way = test::ProgramStart::Way::Driven}));
    ASSERT_TRUE(program_->wait_for_button("Start capture")) << program_->page_text() << program_->report();
    // The page has set itself up (it takes the pending action last).
    ASSERT_TRUE(program_->wait_for_log("pending UI action taken")) << program_->report();
  }
  void TearDown() override {
    if (program_) program_->stop();
  }

  json status() {
    const json got = program_->invoke("get_status");
    return got.contains("ok") && got["ok"].is_object() ? got["ok"] : json::object();
  }
  bool capturing() { return status().value("capturing", false); }
  // The status's error; "" for none.
  std::string status_error() {
    const json s = status();
    return s.contains("error") && s["error"].is_string() ? s["error"].get<std::string>() : "";
  }

  // Whether the desktop's dialog is up, for a failure's message.
  std::string dialog_shown() const {
    auto remote = test::RemoteDesktop::open(*stack_);
    if (!remote) return remote.error().fmt();
    return (*remote)->wait_for_dialog(5s) ? "the desktop's dialog is up" : "no dialog is up";
  }

  // Starts capture with the page's command (what its button sends) and
  // waits until a preview of the shared screen comes, the page asking for
  // one every 20 ms meanwhile.
  void start_capture() {
    const json started = program_->invoke("start_capture");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << "\n" << program_->report();
    ASSERT_TRUE(test::wait_until([&] { return capturing(); }, kLimit, 100ms))
        << status().dump() << "\n--- the page\n"
        << program_->page_text() << "\n"
        << program_->report() << "\n--- the portal\n"
        << stack_->log_tail("portal") << "\n--- its backend\n"
        << stack_->log_tail("portal-gnome") << "\n"
        << dialog_shown();
    const json polling = program_->js(
        "if (!window.__previews) window.__previews = setInterval(() => window.__ZAVO_IPC__"
        ".invoke('capture_preview', {displayId: null, maxWidth: 960}).then(() => {}, () => {}), 20);"
        "return true;");
    ASSERT_EQ(polling, json(true)) << polling.dump();
    ASSERT_TRUE(test::wait_until(
        [&] {
          const json preview = program_->invoke("capture_preview", {{"displayId", nullptr}, {"maxWidth", 960}});
          return preview.contains("ok") && preview["ok"].is_object() &&
                 preview["ok"].value("dataUrl", "").starts_with("data:image/jpeg");
        },
        kLimit, 100ms))
        << "no preview of the shared screen came";
  }

  void expect_alive() {
    ASSERT_FALSE(program_->ended()) << "the program ended with " << program_->ended()->describe() << "\n"
                                    << program_->report();
  }

  // The portal's sessions that were not there before the program started.
  std::vector<std::string> sessions() const {
    std::vector<std::string> added;
    if (auto listed = test::portal_objects(*stack_, "session"))
      for (const std::string& path : *listed)
        if (std::find(sessions_before_.begin(), sessions_before_.end(), path) == sessions_before_.end())
          added.push_back(path);
    return added;
  }

  std::unique_ptr<test::WaylandStack> stack_;
  std::vector<std::string> sessions_before_;
  test::ProgramHome home_;
  std::optional<test::ProgramSession> program_;
};

TEST_F(ScreenShareOnThePage, TheDesktopEndingTheSharingStopsCaptureWithItsTextEachTime) {
  for (int end = 1; end <= kEnds; ++end) {
    SCOPED_TRACE(end);
    ASSERT_NO_FATAL_FAILURE(start_capture());
    const auto node = test::screen_cast_node(*stack_);
    ASSERT_TRUE(node) << node.error().fmt();
    ASSERT_TRUE(*node) << "no screen-cast node";
    ASSERT_TRUE(test::destroy_pipewire_node(*stack_, **node));
    // The capture is taken out first, then the text is set.
    EXPECT_TRUE(test::wait_until(
        [&] { return program_->ended().has_value() || status_error() == kScreenShareEnded; }, kLimit, 100ms))
        << status().dump();
    ASSERT_NO_FATAL_FAILURE(expect_alive());
    EXPECT_FALSE(capturing());
    EXPECT_TRUE(test::wait_until(
        [&] { return program_->page_text().find(std::string(kScreenShareEnded)) != std::string::npos; }, kLimit,
        100ms))
        << program_->page_text();
    ASSERT_TRUE(program_->wait_for_button("Start capture")) << program_->page_text();
  }
}

TEST_F(ScreenShareOnThePage, AStopWhilePreviewsAreReadStopsCaptureEachTime) {
  for (int end = 1; end <= kEnds; ++end) {
    SCOPED_TRACE(end);
    ASSERT_NO_FATAL_FAILURE(start_capture());
    const json stopped = program_->invoke("stop_capture");
    ASSERT_NO_FATAL_FAILURE(expect_alive());
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_FALSE(capturing());
    EXPECT_EQ(status_error(), "") << status().dump();
    ASSERT_TRUE(program_->wait_for_button("Start capture")) << program_->page_text();
  }
}

TEST_F(ScreenShareOnThePage, TheViewsPreviewsComeLiveBeforeCaptureAndTheStartTakesTheirSession) {
  const auto shown = [&] {
    return program_->js("const still = document.querySelector('.screen-still');"
                        "return still ? still.src.slice(0, 15) : '';") == json("data:image/jpeg");
  };
  ASSERT_TRUE(test::wait_until(shown, kLimit, 200ms)) << program_->page_text() << "\n" << dialog_shown() << "\n"
                                                      << program_->report();
  EXPECT_FALSE(capturing());
  const std::vector<std::string> before = sessions();
  EXPECT_EQ(before.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(start_capture());
  EXPECT_EQ(sessions(), before) << "a second session";
  EXPECT_EQ(program_->page_text().find(std::string(kScreenShareDialogNotice)), std::string::npos)
      << program_->page_text();
  const json stopped = program_->invoke("stop_capture");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  ASSERT_NO_FATAL_FAILURE(expect_alive());
  // The program's end leaves no session of it behind.
  program_->stop();
  program_.reset();
  EXPECT_TRUE(test::wait_until([&] { return sessions().empty(); }, kLimit)) << ::testing::PrintToString(sessions());
}

}  // namespace
}  // namespace zavo
