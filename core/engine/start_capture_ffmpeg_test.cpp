// Capture started through the engine for real: lavfi pictures from the fake
// capture backend, Debian's FFmpeg from PATH, the real pipeline and, for
// saves, the real library on disk.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/engine/engine.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 50 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  // The steady clock never goes backwards, so a change of the system time can neither cut the wait
  // short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping, and even a limit of zero tests it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Fixture that builds an engine on a real pipeline starter and a real library inside a temporary
// folder, while the display and its pictures stay fake. A test calls make() once, then drives the
// engine and reads its state through ffmpeg_pid() and buffered().
class RealCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // These switches would change which encoder runs or make it fail, so values inherited from the
    // shell must not reach the engine.
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"})
      unsetenv(name);
    Display small = test::FakeCaptureBackend::default_display();
    small.width = 640;
    small.height = 360;
    backend_->set_displays({small});
  }
  void TearDown() override {
    if (engine_) {
      // take() empties the slot before the stop. Without this a test that leaves early through an
      // ASSERT would leave its FFmpeg running; engine_ is still null if it left before make().
      if (auto p = engine_->state.pipeline.take()) p->stop();
    }
  }

  // Sound is off on both sides, so the captures here need no audio device.
  Settings settings() const {
    Settings s = Settings::defaults();
    s.library_dir = dir_ / "library";
    s.fps = 30;
    s.system_audio = false;
    s.microphone.reset();
    return s;
  }

  std::shared_ptr<Engine> make(Settings settings, std::optional<std::string> notice = std::nullopt) {
    // The folder is read here, before settings is moved into the inputs further down.
    library_ = std::make_shared<Library>(settings.library_dir);
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = std::move(settings);
    inputs.settings_notice = std::move(notice);
    inputs.library = clip_library(library_);
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.backend = backend_;
    inputs.program_dir = dir_ / "program";  // holds no FFmpeg: the search reaches PATH
    engine_ = Engine::create(std::move(inputs));
    engine_->sync_library_tools();
    return engine_;
  }

  // Gives -1 when nothing is captured. Callers must check for a positive value before signalling,
  // because kill() with -1 addresses every process the user may signal.
  pid_t ffmpeg_pid() const {
    auto pipeline = std::dynamic_pointer_cast<Pipeline>(engine_->state.pipeline.get());
    return pipeline ? pipeline->ffmpeg_pid() : -1;
  }

  double buffered() const { return engine_->status().buffered_seconds; }

  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeCaptureBackend> backend_ = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Library> library_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RealCapture, AKilledFfmpegIsShownByItsSignalAndLogged) {
  std::mutex mutex;
  std::vector<log::Record> warnings;
  log::ScopedSink sink([&](const log::Record& r) {
    if (r.level != log::Level::Warn) return;
    // Records can arrive from another thread than the one that waits below, so each access to the
    // list takes this mutex.
    std::lock_guard lock(mutex);
    warnings.push_back(r);
  });

  // Like a screen grab, the input makes FFmpeg warn as it starts.
  VideoInput input = test::lavfi_input(640, 360, 30);
  // The option goes in front of the other input arguments. FFmpeg answers it with a deprecation
  // warning, which gives the final error text a known line to look for.
  input.args.insert(input.args.begin(), {"-vsync", "1"});
  backend_->set_display_input(test::FakeCaptureBackend::default_display().id, input);

  make(settings());
  Result<EngineStatus> started = engine_->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  // Waiting for buffered video makes sure the kill hits a capture that already runs, not one that
  // is still starting.
  ASSERT_TRUE(eventually([&] { return buffered() > 0; }));

  // The first kill restarts capture: its notice leads with the cause.
  const pid_t first = ffmpeg_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto warning = [&]() -> std::optional<std::string> {
    for (const EngineEvent& e : sink_->events())
      if (const auto* w = std::get_if<WarningEvent>(&e)) return w->message;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return warning().has_value(); }));
  EXPECT_EQ(*warning(),
            "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); restarted. "
            "The replay buffer starts again from now.");

  // The second one ends it, and the status shows the whole text.
  ASSERT_TRUE(eventually([&] { return ffmpeg_pid() > 0 && ffmpeg_pid() != first && buffered() > 0; }));
  ASSERT_EQ(::kill(ffmpeg_pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return engine_->status().error.has_value(); }));
  const std::string error = *engine_->status().error;
  EXPECT_TRUE(error.starts_with("FFmpeg exited with signal: 9 (SIGKILL).\n")) << error;
  EXPECT_THAT(error, ::testing::HasSubstr("-vsync is deprecated"));  // the end of FFmpeg's output follows
  EXPECT_FALSE(engine_->status().capturing);

  // Each failure reaches the log at warn with its whole text.
  ASSERT_TRUE(eventually([&] {
    // The lock lasts for one poll only, so the sink can add records between two looks.
    std::lock_guard lock(mutex);
    return warnings.size() >= 2;
  }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(warnings.size(), 2u);
  for (const log::Record& r : warnings) {
    EXPECT_EQ(r.target, "zavo_lib");
    EXPECT_THAT(r.text, ::testing::HasSubstr("FFmpeg exited with signal: 9 (SIGKILL).\n"));
  }
  // The second record holds the very text that the status shows, not a shortened form.
  EXPECT_THAT(warnings[1].text, ::testing::HasSubstr(error));
}

TEST_F(RealCapture, AStoredEncoderOfAnotherKindCapturesWithLibx264AndItsClipPlays) {
  fs::create_directories(dir_ / "data");
  Settings stored = settings();
  // FFmpeg does have an encoder of this name, but it writes uncompressed pictures, so it exists
  // and still cannot serve a capture that needs H.264.
  stored.encoder = "rawvideo";
  ASSERT_TRUE(save_settings(dir_ / "data", stored));
  ASSERT_THAT(test::read_file(dir_ / "data" / "settings.json"), ::testing::HasSubstr("\"encoder\": \"rawvideo\""));

  Loaded<Settings> loaded = load_settings(dir_ / "data");
  // The notice from loading goes in as well, so the exact match on take_notices() also proves that
  // loading the file added no notice of its own.
  make(loaded.record, loaded.notice);
  EXPECT_THAT(engine_->take_notices(),
              ::testing::ElementsAre("The encoder rawvideo does not make H.264 video, so Zavo chose one itself."));

  Result<EngineStatus> started = engine_->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_EQ(started->encoder, "libx264");
  // One second more than the clip asks for, so the save does not depend on the very first
  // pictures.
  ASSERT_TRUE(eventually([&] { return buffered() >= 3.0; }, 60s));

  Result<LibraryItem> clip = engine_->save_clip(2);
  ASSERT_TRUE(clip) << clip.error().fmt();
  // The clip may come out up to half a second shorter than the 2 seconds asked for.
  EXPECT_GE(clip->duration_seconds, 1.5);
  // Every frame of the clip decodes as H.264.
  Result<CommandOutput> decoded = command_output(
      {.program = "ffprobe",
       .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                clip->path.string()}},
      60s);
  ASSERT_TRUE(decoded) << decoded.error().fmt();
  EXPECT_EQ(decoded->stdout_bytes, "h264\n");
  // With -xerror FFmpeg exits on the first error, and the null output decodes everything without
  // writing a file. At this log level an empty stderr means no error was reported.
  Result<CommandOutput> played = command_output(
      {.program = "ffmpeg", .args = {"-v", "error", "-xerror", "-i", clip->path.string(), "-f", "null", "-"}}, 60s);
  ASSERT_TRUE(played) << played.error().fmt();
  EXPECT_EQ(played->stderr_bytes, "");
}

}  // namespace
}  // namespace zavo
