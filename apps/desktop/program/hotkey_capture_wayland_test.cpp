// A hotkey on a Wayland desktop: with an X11 program focused on XWayland,
// the program's X11 hotkeys hear the keys the desktop sends, and the capture
// they start goes through the desktop's screen-cast portal, so its clip shows
// the screen (XWayland's own root picture would be black).
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"
#include "apps/desktop/program/engine_setup.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/work/actions/user_actions.hpp"
#include "core/base/process.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // generous: a loaded machine
constexpr std::uint32_t kGreen = 0x10c020;
constexpr std::uint32_t kKeyF9 = 67;
constexpr std::uint32_t kKeyF10 = 68;

// The pressed hotkeys, handed from the hotkeys' thread to the test's.
class Presses {
 public:
  void add(std::uint32_t id) {
    {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
    }
    changed_.notify_all();
  }
  std::optional<std::uint32_t> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !ids_.empty(); })) return std::nullopt;
    const std::uint32_t id = ids_.front();
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint32_t> ids_;
};

// The clip's picture near its end, as RGB at (x, y) in fractions of its size.
Result<std::uint32_t> clip_colour_at(const fs::path& clip, const fs::path& dir, double fx, double fy) {
  auto size = TRY(command_output(
      ChildCommand{.program = "ffprobe",
                   .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                            "csv=p=0:s=x", clip.string()}},
      kLimit));
  unsigned width = 0, height = 0;
  if (std::sscanf(size.stdout_bytes.c_str(), "%ux%u", &width, &height) != 2)
    return fail(CoreError::invalid("ffprobe printed " + size.stdout_bytes));
  const fs::path raw = dir / "frame.rgb";
  TRY(command_output(ChildCommand{.program = "ffmpeg",
                                  .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-sseof", "-0.3",
                                           "-i", clip.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                           "rgb24", raw.string()}},
                     kLimit));
  const std::string rgb = test::read_file(raw);
  const std::size_t i = (static_cast<std::size_t>(fy * height) * width + static_cast<std::size_t>(fx * width)) * 3;
  if (i + 3 > rgb.size()) return fail(CoreError::invalid("the clip's picture is short"));
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 1])) << 8) |
         static_cast<unsigned char>(rgb[i + 2]);
}

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {16, 8, 0})
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 40)
      return false;
  return true;
}

TEST(WaylandHotkeys, TheStartAndSaveKeysSentToAFocusedX11ProgramCaptureTheScreenThroughThePortal) {
  auto stack = test::WaylandStack::shared();
  if (!stack) GTEST_SKIP() << stack.error().fmt();
  (*stack)->export_to_this_process();
  test::TempDir dir;
  setenv("XDG_DATA_HOME", (dir / "xdg-data").c_str(), 1);

  // A dialog-free start: the grant in the store and in the program's file.
  auto token = test::seed_screen_cast_grant(**stack, {0});
  ASSERT_TRUE(token) << token.error().fmt();
  ASSERT_TRUE(test::write_screen_share_file(dir / "xdg-data" / "io.zavo.app", *token,
                                            {(*stack)->monitors()[0].display_id}));

  auto game = test::TestWindowProgram::start();
  ASSERT_TRUE(game) << game.error().fmt();
  ASSERT_TRUE(game->open("game", 480, 360, "10c020"));
  ASSERT_TRUE(game->send("activate game"));
  auto remote = test::RemoteDesktop::open(**stack);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto screen = (*remote)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  auto box = (*screen)->wait_for_box(kGreen, 400, 300, kLimit);
  ASSERT_TRUE(box) << box.error().fmt();

  Presses presses;
  auto hotkeys = desktop::X11Hotkeys::open((*stack)->get("DISPLAY"), [&](std::uint32_t id, desktop::KeyState state) {
    if (state == desktop::KeyState::Pressed) presses.add(id);
  });
  ASSERT_TRUE(hotkeys) << hotkeys.error();
  const auto start_key = desktop::parse_accelerator("F9");
  const auto save_key = desktop::parse_accelerator("F10");
  ASSERT_TRUE(start_key && save_key);
  ASSERT_TRUE((*hotkeys)->register_hotkey(*start_key)) << "F9";
  ASSERT_TRUE((*hotkeys)->register_hotkey(*save_key)) << "F10";
  // Shift is no hotkey: it reaches the focused window, so the keyboard's
  // focus is there before the hotkeys are sent.
  auto seen = (*remote)->wait_for_keys_to_reach([&]() -> Result<int> {
    auto n = TRY(game->send("presses game"));
    return std::stoi(n);
  }, kLimit);
  ASSERT_TRUE(seen) << seen.error().fmt();

  auto events = std::make_shared<test::CollectingEventSink>();
  Settings settings = test::capture_settings(dir / "library", 2, 10);
  std::shared_ptr<Engine> engine =
      commands::build_engine({dir / "data", dir / "cache", events, settings, std::nullopt, nullptr, nullptr});
  engine->sync_library_tools();
  std::shared_ptr<desktop::EngineVerbs> verbs = desktop::engine_verbs(engine);
  std::vector<std::string> warnings;
  desktop::Outlets outlets;
  outlets.warn_page = [&](std::string_view text) { warnings.emplace_back(text); };
  desktop::QuitSteps quit{nullptr, nullptr, [](int) {}};
  // What the program does with a press of each.
  auto act_on_next_press = [&](std::uint32_t want, desktop::Action action) {
    const std::optional<std::uint32_t> id = presses.next(kLimit);
    ASSERT_TRUE(id) << "no press of the hotkey came";
    ASSERT_EQ(*id, want);
    desktop::run_action(*verbs, outlets, quit, action);
  };

  ASSERT_TRUE((*remote)->press_keys({kKeyF9}));
  act_on_next_press(start_key->id(), desktop::Action::StartCapture);
  ASSERT_TRUE(engine->status().capturing) << (warnings.empty() ? "" : warnings.back());
  for (const std::string& w : warnings) EXPECT_EQ(w.find("Wayland desktop"), std::string::npos) << w;
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (engine->status().buffered_seconds < 6.0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(100ms);  // a poll of the buffer, not a wait for time

  ASSERT_TRUE((*remote)->press_keys({kKeyF10}));
  act_on_next_press(save_key->id(), desktop::Action::SaveClip);
  std::vector<fs::path> clips;
  for (const auto& e : fs::directory_iterator(dir / "library" / "clips")) clips.push_back(e.path());
  ASSERT_EQ(clips.size(), 1u) << (warnings.empty() ? "" : warnings.back());

  // The X11 program's colour where it is (XWayland's own root picture is
  // black), and not beside it.
  const int w = (*remote)->width();
  const int h = (*remote)->height();
  auto inside = clip_colour_at(clips[0], dir.path(), (box->x + box->width / 2.0) / w, (box->y + box->height / 2.0) / h);
  ASSERT_TRUE(inside) << inside.error().fmt();
  EXPECT_TRUE(near(*inside, kGreen)) << std::hex << *inside;
  auto outside = clip_colour_at(clips[0], dir.path(), 0.05, 0.9);
  ASSERT_TRUE(outside) << outside.error().fmt();
  EXPECT_FALSE(near(*outside, kGreen)) << std::hex << *outside;

  (void)engine->stop_capture();
  engine->join_workers();
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zavo
