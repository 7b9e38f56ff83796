// The user actions over the real engine's verbs: under the X display with FFmpeg,
// the Save-clip action (what the hotkey and the tray start) files one clip
// of a running capture, and Quit stops it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/program/engine_setup.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/work/actions/user_actions.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineActions, SaveClipActionFilesOneClipWhileCapturingAndQuitStops) {
  test::TempDir dir;
  auto events = std::make_shared<test::CollectingEventSink>();
  const Settings settings = test::capture_settings(dir / "library", 1, 10);
  fs::create_directories(dir / "local" / "sessions");
  std::shared_ptr<Engine> engine =
      commands::build_engine({dir / "data", dir / "local", events, settings, std::nullopt, nullptr});
  engine->sync_library_tools();
  std::shared_ptr<desktop::EngineVerbs> actions = desktop::engine_verbs(engine);

  std::mutex mutex;
  std::vector<std::string> warnings;
  desktop::Outlets outlets;
  outlets.warn_page = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    warnings.emplace_back(text);
  };
  bool exited = false;
  desktop::QuitSteps quit{nullptr, nullptr, [&](int) { exited = true; }};

  // Saving with nothing captured is refused and reported.
  desktop::run_action(*actions, outlets, quit, desktop::Action::SaveClip);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], CoreError::not_capturing().fmt());

  desktop::run_action(*actions, outlets, quit, desktop::Action::StartCapture);
  ASSERT_TRUE(warnings.size() == 1u) << warnings.back();
  ASSERT_TRUE(actions->status().capturing);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (engine->status().buffered_seconds < 1.5 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(100ms);

  events->clear();
  desktop::run_action(*actions, outlets, quit, desktop::Action::SaveClip);
  EXPECT_EQ(warnings.size(), 1u) << warnings.back();
  std::vector<fs::path> clips;
  for (const auto& e : fs::directory_iterator(dir / "library" / "clips")) clips.push_back(e.path());
  ASSERT_EQ(clips.size(), 1u);
  const std::vector<std::string> types = events->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "clipSaved"), 1);

  // The recording toggle begins a long recording beside the buffer and ends it.
  desktop::run_action(*actions, outlets, quit, desktop::Action::ToggleRecording);
  EXPECT_EQ(warnings.size(), 1u) << warnings.back();
  EXPECT_TRUE(engine->status().recording);
  desktop::run_action(*actions, outlets, quit, desktop::Action::ToggleRecording);
  EXPECT_FALSE(engine->status().recording);

  desktop::run_action(*actions, outlets, quit, desktop::Action::Quit);
  EXPECT_TRUE(exited);
  EXPECT_FALSE(actions->status().capturing);
  EXPECT_FALSE(engine->pipeline());
}

}  // namespace
}  // namespace zavo
