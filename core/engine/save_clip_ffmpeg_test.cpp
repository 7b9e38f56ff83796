// The engine's clip save end to end: a real capture (lavfi pictures and a
// test tone), the real library on disk, FFmpeg and ffprobe.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <array>
#include <future>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/save_clip.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

EncoderSpec fast_x264() {
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30",
                          "-force_key_frames", "expr:gte(t,n_forced*1)"}};
}

class EngineSave : public testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_shared<Library>(dir_ / "library");
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_ / "library";
    inputs.library = clip_library(library_);
    inputs.program_dir = dir_ / "program";
    engine_ = Engine::create(std::move(inputs));
    engine_->sync_library_tools();
    ASSERT_TRUE(library_->tools().ffprobe);
  }
  void TearDown() override {
    if (auto p = engine_->state.pipeline.take()) p->stop();
  }
  std::shared_ptr<Pipeline> capture(std::vector<CapturedDisplay> displays, bool separate, bool in_memory = false,
                                    std::optional<VideoInput> input = std::nullopt) {
    PipelineConfig c;
    if (in_memory) c.memory_cap = 1ull << 30;
    c.ffmpeg = "ffmpeg";
    c.sessions_dir = dir_ / "sessions";
    for (std::size_t i = 0; i < displays.size(); ++i) {
      c.video_inputs.push_back(input.value_or(test::lavfi_input(320, 240, 30)));
      c.encoders.push_back(fast_x264());
    }
    if (separate) c.layout.value = VideoLayout::Separate{};
    c.displays = std::move(displays);
    if (with_sound_) c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}};
    c.fps = 30;
    c.buffer_seconds = engine_->buffer_seconds();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    auto started = Pipeline::start(std::move(c), {[](std::string) {}, [] {}, on_notice_}, facilities);
    EXPECT_TRUE(started) << started.error().fmt();
    if (!started) return nullptr;
    engine_->state.pipeline.set(started->pipeline);
    return started->pipeline;
  }
  static void run_for(Pipeline& p, double seconds) {
    while (elapsed_seconds(*p.shared()) < seconds) std::this_thread::sleep_for(50ms);
  }
  static bool holds_segments(Pipeline& p) {
    std::lock_guard lock(p.shared()->list_mutex);
    return !p.shared()->list.holds.empty() || !p.shared()->list.held_ranges.empty();
  }
  // Waits, at most a minute, until `ready` holds or `work` has ended.
  template <class T, class F>
  static void wait_during(std::future<T>& work, F ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready() && work.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  nlohmann::json index() { return nlohmann::json::parse(test::read_file(dir_ / "library/library.json")); }
  std::vector<std::string> clip_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "library/clips")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Library> library_;
  std::shared_ptr<Engine> engine_;
  // What the next capture is started with.
  bool with_sound_ = true;
  std::function<void(std::string)> on_notice_ = [](std::string) {};
};

TEST_F(EngineSave, TheLastFiveSecondsBecomeOneFiledClip) {
  auto p = capture({{"x11:A", "A"}}, false);
  ASSERT_TRUE(p);
  run_for(*p, 6.5);
  auto saved = engine_->save_clip(5);
  ASSERT_TRUE(saved) << saved.error().fmt();

  const fs::path path = saved->path;
  EXPECT_EQ(path.parent_path(), dir_ / "library/clips");
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_TRUE(is_ulid(path.stem().string()));
  EXPECT_EQ(saved->id, path.stem().string());
  EXPECT_GE(saved->duration_seconds, 4.45);
  EXPECT_LE(saved->duration_seconds, 6.1);
  EXPECT_TRUE(saved->has_audio);
  ASSERT_TRUE(saved->thumbnail);
  EXPECT_TRUE(fs::exists(*saved->thumbnail));
  EXPECT_EQ(clip_files(), std::vector<std::string>{path.filename().string()});  // no ".tmp" left

  // The first load of the library came from this save: the file is listed once.
  const auto items = index()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], saved->id);

  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"libraryChanged", "clipSaved"}));
  EXPECT_EQ(std::get<ClipSavedEvent>(sink_->events()[1]).item, *saved);
  std::lock_guard lock(p->shared()->list_mutex);
  EXPECT_TRUE(p->shared()->list.holds.empty());
  EXPECT_TRUE(p->shared()->list.held_ranges.empty());
}

// The mean colour of a video's picture `from_end` seconds before its end.
std::array<int, 3> colour_near_end(const fs::path& video, double from_end) {
  auto out = command_output(
      ChildCommand{.program = "ffmpeg",
                   .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-sseof", fmt::format("-{}", from_end),
                            "-i", video.string(), "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-"}},
      120s);
  if (!out || out->stdout_bytes.size() != 3) {
    ADD_FAILURE() << "no picture of " << video << (out ? "" : ": " + out.error().fmt());
    return {-1, -1, -1};
  }
  const auto& b = out->stdout_bytes;
  return {static_cast<unsigned char>(b[0]), static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2])};
}

// A save pressed while the library's first load adopts some tens of videos
// that its index does not list (a lost index, a folder moved) saves the
// moment pressed: the screen is red then and turns blue only afterwards.
// The user hears that the save goes on while the library loads.
TEST_F(EngineSave, ASavePressedDuringTheLibrarysFirstLoadSavesTheMomentPressed) {
  // Videos the index does not list, each probed by the first load.
  const fs::path one = dir_ / "one.mp4";
  ASSERT_TRUE(command_output(ChildCommand{.program = "ffmpeg",
                                          .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v", "libx264",
                                                   "-preset", "ultrafast", one.string()}},
                             120s));
  fs::create_directories(dir_ / "library/clips");
  for (int i = 0; i < 25; ++i) fs::copy_file(one, dir_ / fmt::format("library/clips/old-{:03}.mp4", i));
  // The probes wait until the screen has turned blue, as the probes of a
  // few hundred videos on a busy machine outlast it: the load holds the
  // library until then.
  const fs::path gate = dir_ / "probes-may-go";
  const fs::path probe = dir_ / "ffprobe-slow";
  test::write_file(probe, fmt::format("#!/bin/sh\nfor i in $(seq 1 2400); do [ -e '{}' ] && break; sleep 0.05; done\n"
                                      "exec ffprobe \"$@\"\n",
                                      gate.string()));
  ::chmod(probe.c_str(), 0755);
  LibraryTools tools = library_->tools();
  tools.ffprobe = probe;
  library_->set_tools(tools);

  // Red until 7 s into the capture, blue after.
  const VideoInput red_then_blue{
      .args = {"-re", "-f", "lavfi", "-i",
               "color=c=red:size=320x240:rate=30,drawbox=c=blue:t=fill:enable='gte(t,7)',format=yuv420p"}};
  auto p = capture({{"x11:A", "A"}}, false, false, red_then_blue);
  ASSERT_TRUE(p);
  run_for(*p, 4.6);
  std::jthread opener([&](std::stop_token stop) {
    while (!stop.stop_requested() && elapsed_seconds(*p->shared()) <= 7.5)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::write_file(gate, "");
  });
  const auto pressed = std::chrono::steady_clock::now();
  auto saved = engine_->save_clip(2);
  const auto answered = std::chrono::steady_clock::now();
  opener.request_stop();
  ASSERT_TRUE(saved) << saved.error().fmt();
  // The load outlasted the turn to blue (else this test shows nothing).
  EXPECT_GT(elapsed_seconds(*p->shared()), 7.5);

  for (const double from_end : {0.1, 1.5}) {
    const std::array<int, 3> rgb = colour_near_end(saved->path, from_end);
    EXPECT_GT(rgb[0], 180) << from_end << " s before the end: " << rgb[0] << "," << rgb[1] << "," << rgb[2];
    EXPECT_LT(rgb[2], 80) << from_end << " s before the end: " << rgb[0] << "," << rgb[1] << "," << rgb[2];
  }
  EXPECT_GE(saved->duration_seconds, 1.45);
  EXPECT_EQ(index()["items"].size(), 26u);

  // "Saving the clip…" came while the library loaded, "Clip saved" once it was filed.
  const std::vector<std::string> types = sink_->types();
  const auto notice = std::find(types.begin(), types.end(), "saveNotice");
  const auto filed = std::find(types.begin(), types.end(), "clipSaved");
  ASSERT_NE(notice, types.end());
  ASSERT_NE(filed, types.end());
  EXPECT_LT(notice, filed);
  EXPECT_EQ(std::get<SaveNoticeEvent>(sink_->events()[static_cast<std::size_t>(notice - types.begin())]).message,
            "Saving the clip\u2026 (the library is still loading)");
  EXPECT_EQ(std::get<ClipSavedEvent>(sink_->events()[static_cast<std::size_t>(filed - types.begin())]).behind_seconds,
            std::nullopt);
  EXPECT_GT(answered - pressed, 1500ms);
  std::lock_guard lock(p->shared()->list_mutex);
  EXPECT_TRUE(p->shared()->list.holds.empty());
  EXPECT_TRUE(p->shared()->list.held_ranges.empty());
}

// A capture whose pictures come at half their pace (an encoder or a grab
// that cannot keep up) warns once that it falls behind, and says so in the
// status; a save then says how long before the press its clip ends.
TEST_F(EngineSave, ACaptureThatFallsBehindRealTimeWarnsOnceAndItsSavesSaySo) {
  std::mutex mutex;
  std::vector<std::string> notices;
  on_notice_ = [&](std::string notice) {
    std::lock_guard lock(mutex);
    notices.push_back(std::move(notice));
  };
  with_sound_ = false;
  const VideoInput half_speed{.args = {"-readrate", "0.5", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}};
  auto p = capture({{"x11:A", "A"}}, false, false, half_speed);
  ASSERT_TRUE(p);
  const auto told = [&] {
    std::lock_guard lock(mutex);
    return !notices.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!told() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(told());
  // Still behind a few seconds later: no second warning.
  const double warned_at = elapsed_seconds(*p->shared());
  run_for(*p, warned_at + 4.0);

  std::string warning;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 1u) << fmt::format("{}", fmt::join(notices, "\n"));
    warning = notices[0];
  }
  const std::string head = "Capture is falling behind: it records 0.";
  ASSERT_TRUE(warning.starts_with(head)) << warning;
  const double speed = std::stod(warning.substr(head.size() - 2, 4));
  EXPECT_GT(speed, 0.3) << warning;
  EXPECT_LT(speed, 0.8) << warning;
  EXPECT_EQ(warning.substr(head.size() + 2),
            "\u00d7 real time, so clips hold less than they should. Lower the frame rate or the resolution, or "
            "choose a hardware encoder.");
  EXPECT_EQ(engine_->status().error, warning);
  EXPECT_TRUE(engine_->status().capturing);

  auto saved = engine_->save_clip(2);
  ASSERT_TRUE(saved) << saved.error().fmt();
  std::optional<std::uint32_t> behind;
  for (const auto& event : sink_->events())
    if (const auto* clip = std::get_if<ClipSavedEvent>(&event)) behind = clip->behind_seconds;
  ASSERT_TRUE(behind);
  EXPECT_GE(*behind, 3u);
}

TEST_F(EngineSave, InMemoryAClipIsFiledAfterTheSessionsFolderWasDeleted) {
  auto p = capture({{"x11:A", "A"}}, false, true);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->in_memory());
  run_for(*p, 3.5);
  fs::remove_all(dir_ / "sessions");
  auto saved = engine_->save_clip(2);
  ASSERT_TRUE(saved) << saved.error().fmt();
  EXPECT_TRUE(fs::exists(saved->path));
  EXPECT_EQ(index()["items"].size(), 1u);
}

// The save hotkey, then the stop (the toggle hotkey, the tray, the page, an
// auto-capture stop, the watchdog) a moment later: the stop lets the save
// finish before it ends the capture and removes its folder, on disk and in
// memory. A save that comes after the stop finds no capture.
TEST_F(EngineSave, AStopDuringASaveLetsTheSaveFileItsClip) {
  struct Case {
    const char* when;
    std::optional<std::chrono::milliseconds> after;  // none: once the save holds its segments
  };
  const Case cases[] = {{"once the save holds its segments", std::nullopt},
                        {"50 ms later", 50ms},
                        {"300 ms later", 300ms},
                        {"600 ms later", 600ms}};
  for (const bool in_memory : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", in_memory ? "in memory" : "on disk", c.when));
      sink_->clear();
      auto p = capture({{"x11:A", "A"}}, false, in_memory);
      ASSERT_TRUE(p);
      run_for(*p, 3.5);
      auto save = std::async(std::launch::async, [&] { return engine_->save_clip(2); });
      if (c.after) {
        wait_during(save, [&] { return p->saves_running() > 0; });
        std::this_thread::sleep_for(*c.after);  // the user's pause between the two hotkeys
      } else {
        wait_during(save, [&] { return holds_segments(*p); });
      }
      auto stopped = engine_->stop_capture();
      ASSERT_TRUE(stopped) << stopped.error().fmt();
      auto saved = save.get();
      ASSERT_TRUE(saved) << saved.error().fmt();
      EXPECT_TRUE(fs::exists(saved->path));
      EXPECT_GE(saved->duration_seconds, 1.45);
      EXPECT_FALSE(fs::exists(p->folder()));
      bool announced = false;
      for (const auto& event : sink_->events())
        if (const auto* clip = std::get_if<ClipSavedEvent>(&event)) announced = clip->item == *saved;
      EXPECT_TRUE(announced);

      auto late = engine_->save_clip(2);
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().fmt(), "Capture is not running.");
    }
  }
  EXPECT_EQ(index()["items"].size(), 8u);
}

// A Vuvido snapshot reads the buffer the same way: a stop that comes while it
// copies waits for the copy.
TEST_F(EngineSave, AStopDuringASnapshotLetsItCopyTheBuffer) {
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "on disk");
    auto p = capture({{"x11:A", "A"}}, false, in_memory);
    ASSERT_TRUE(p);
    run_for(*p, 3.5);
    const fs::path review = dir_ / "cache" / "review";
    auto snapshot = std::async(std::launch::async, [&] { return p->snapshot("ffmpeg", "ffprobe", review, 600); });
    wait_during(snapshot, [&] { return holds_segments(*p); });
    ASSERT_TRUE(engine_->stop_capture());
    auto kept = snapshot.get();
    ASSERT_TRUE(kept) << kept.error().fmt();
    EXPECT_TRUE(fs::exists(kept->path));
    EXPECT_GE(kept->duration_seconds, 2.0);
    EXPECT_FALSE(fs::exists(p->folder()));
    auto late = p->snapshot("ffmpeg", "ffprobe", review, 600);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().fmt(), "Capture is not running.");
  }
}

TEST_F(EngineSave, SeparateDisplaysGiveOneItemPerChosenDisplayInCaptureOrder) {
  auto p = capture({{"x11:A", "A"}, {"x11:B", "B"}, {"x11:C", "C"}}, true);
  ASSERT_TRUE(p);
  run_for(*p, 2.5);
  auto saved = engine_->save_clip(2, std::vector<std::string>{"x11:B", "x11:A", "x11:B"});
  ASSERT_TRUE(saved) << saved.error().fmt();
  const auto events = sink_->events();
  std::vector<LibraryItem> announced;
  for (const auto& e : events)
    if (const auto* c = std::get_if<ClipSavedEvent>(&e)) announced.push_back(c->item);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], *saved);
  EXPECT_TRUE(announced[0].title.ends_with(" \u2014 A")) << announced[0].title;
  EXPECT_TRUE(announced[1].title.ends_with(" \u2014 B")) << announced[1].title;
  EXPECT_EQ(index()["items"].size(), 2u);
}

// An ffprobe that answers `answers` times and then refuses.
fs::path ffprobe_answering(const fs::path& dir, int answers) {
  const fs::path probe = dir / "ffprobe-limited";
  test::write_file(probe, fmt::format("#!/bin/sh\nn=$(cat \"$0.count\" 2>/dev/null || echo 0)\nn=$((n+1))\n"
                                      "echo $n > \"$0.count\"\n"
                                      "[ $n -le {} ] || {{ echo 'probe refused' >&2; exit 1; }}\nexec ffprobe \"$@\"\n",
                                      answers));
  ::chmod(probe.c_str(), 0755);
  return probe;
}

TEST_F(EngineSave, AFileThatCannotBeFiledIsKeptAndTheFiledOnesAreAnnouncedBeforeTheError) {
  // The second display's file cannot be filed.
  LibraryTools tools = library_->tools();
  tools.ffprobe = ffprobe_answering(dir_.path(), 1);
  library_->set_tools(tools);

  auto p = capture({{"x11:A", "A"}, {"x11:B", "B"}}, true);
  ASSERT_TRUE(p);
  run_for(*p, 2.5);
  auto saved = engine_->save_clip(2);
  ASSERT_FALSE(saved);
  // The first file is filed and announced; the second stays on disk, listed
  // by no item, and the error says where it is.
  const auto items = index()["items"];
  ASSERT_EQ(items.size(), 1u);
  const std::string filed = fs::path(items[0]["path"].get<std::string>()).filename().string();
  const std::vector<std::string> files = clip_files();
  ASSERT_EQ(files.size(), 2u);
  const std::string kept = files[0] == filed ? files[1] : files[0];
  EXPECT_EQ(saved.error().fmt(),
            fmt::format("probe refused. The clip was kept as {}.", (dir_ / "library/clips" / kept).string()));
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"libraryChanged", "clipSaved"}));
  EXPECT_EQ(std::get<ClipSavedEvent>(sink_->events()[1]).item.id, items[0]["id"]);
  EXPECT_EQ(library_->open()->items().size(), 1u);
}

TEST_F(EngineSave, ARefusedIndexWriteKeepsTheClipAndLeavesNoItem) {
  auto p = capture({{"x11:A", "A"}}, false);
  ASSERT_TRUE(p);
  run_for(*p, 2.5);
  ASSERT_TRUE(library_->open());
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directories(dir_ / "library/library.json.tmp");

  auto saved = engine_->save_clip(2);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  const std::vector<std::string> files = clip_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(is_ulid(fs::path(files[0]).stem().string()));
  EXPECT_TRUE(saved.error().fmt().ends_with(
      fmt::format(" The clip was kept as {}.", (dir_ / "library/clips" / files[0]).string())))
      << saved.error().fmt();
  EXPECT_TRUE(library_->open()->items().empty());  // no item names a file the index does not hold
  EXPECT_FALSE(fs::exists(dir_ / "library/library.json"));
  EXPECT_TRUE(sink_->types().empty());

  // The next load of the library adopts the kept clip.
  fs::remove(dir_ / "library/library.json.tmp");
  Library again(dir_ / "library");
  auto lock = again.open();
  ASSERT_TRUE(lock) << lock.error().fmt();
  ASSERT_EQ(lock->items().size(), 1u);
  EXPECT_EQ(lock->items()[0].path, dir_ / "library/clips" / files[0]);
}

TEST_F(EngineSave, ASaveFilesIntoTheLibraryItBeganWithWhenTheFolderChangesMeanwhile) {
  // ffprobe waits for a go, so that the library folder changes while the save files its clip.
  const fs::path probe = dir_ / "ffprobe-waiting";
  test::write_file(probe, "#!/bin/sh\ntouch \"$0.started\"\ni=0\n"
                          "while [ ! -e \"$0.go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "exec ffprobe \"$@\"\n");
  ::chmod(probe.c_str(), 0755);
  auto p = capture({{"x11:A", "A"}}, false);
  ASSERT_TRUE(p);
  run_for(*p, 2.5);
  ASSERT_TRUE(library_->open());
  LibraryTools tools = library_->tools();
  tools.ffprobe = probe;
  library_->set_tools(tools);

  auto saving = std::async(std::launch::async, [&] { return engine_->save_clip(2); });
  while (!fs::exists(dir_ / "ffprobe-waiting.started")) std::this_thread::sleep_for(20ms);
  Settings moved = engine_->settings();
  moved.library_dir = dir_ / "other";
  ASSERT_TRUE(engine_->update_settings(moved));
  test::write_file(dir_ / "ffprobe-waiting.go", "");
  auto saved = saving.get();
  ASSERT_TRUE(saved) << saved.error().fmt();

  // The clip, its thumbnail and its item are all in the first library.
  EXPECT_EQ(saved->path.parent_path(), dir_ / "library/clips");
  ASSERT_TRUE(saved->thumbnail);
  EXPECT_EQ(saved->thumbnail->parent_path(), dir_ / "library/thumbs");
  const auto items = index()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], saved->id);
  // The library now shown is the other folder's, without it.
  EXPECT_EQ(library_->root(), dir_ / "other");
  EXPECT_TRUE(library_->open()->items().empty());
  EXPECT_FALSE(library_->get(saved->id));
  EXPECT_FALSE(fs::exists(dir_ / "other/thumbs" / (saved->id + ".jpg")));
}

// Saves after the real start of capture (the test capture backend's lavfi
// pictures, the real pipeline and FFmpeg).
class RealStartSave : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
  }
  void TearDown() override {
    if (engine_) (void)engine_->stop_capture();
  }
  Result<EngineStatus> start(Settings settings) {
    settings.library_dir = dir_ / "library";
    settings.system_audio = false;
    settings.microphone.reset();
    settings.fps = 15;
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = std::move(settings);
    inputs.library = clip_library(std::make_shared<Library>(dir_ / "library"));
    inputs.backend = backend_;
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.program_dir = dir_ / "program";
    inputs.save_silence_limit = save_silence_limit_;
    engine_ = Engine::create(std::move(inputs));
    engine_->sync_library_tools();
    return engine_->start_capture();
  }
  // Waits, at most a minute, until the running capture holds `seconds`.
  bool buffered(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine_->status().buffered_seconds < seconds) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeCaptureBackend> backend_ = std::make_shared<test::FakeCaptureBackend>();
  std::chrono::milliseconds save_silence_limit_ = kFfmpegSilenceLimit;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RealStartSave, AnAreaOrWindowCaptureRefusesADisplayIdThatWholeDisplaysAccept) {
  const std::string id = test::FakeCaptureBackend::default_display().id;
  backend_->set_found_window("game", FoundWindow{42, ScreenRect{100, 100, 900, 700}});
  struct Case {
    const char* name;
    CaptureSource source;
    bool displays;  // whether the capture has captured displays
  };
  for (const Case& c : {Case{"screens", CaptureSource::Screens, true}, Case{"area", CaptureSource::Area, false},
                        Case{"window", CaptureSource::Window, false}}) {
    Settings settings = Settings::defaults();
    settings.capture_source = c.source;
    settings.capture_area = CaptureArea{false, id, 0, 0, 640, 480};
    settings.capture_window = WindowChoice{"42", "game", "", "Game"};
    Result<EngineStatus> status = start(settings);
    ASSERT_TRUE(status) << c.name << ": " << status.error().fmt();
    std::shared_ptr<CapturePipeline> pipeline = engine_->pipeline();
    ASSERT_TRUE(pipeline) << c.name;
    if (c.displays) {
      EXPECT_EQ(pipeline->displays(), (std::vector<CapturedDisplay>{{id, "Fake Display"}})) << c.name;
    } else {
      EXPECT_TRUE(pipeline->displays().empty()) << c.name;
      auto saved = engine_->save_clip(1, std::vector<std::string>{id});
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error(), CoreError::invalid(fmt::format("Display {} is not being captured, so it cannot be "
                                                              "saved. Choose among the displays being captured.",
                                                              id)))
          << c.name;
    }
    ASSERT_TRUE(engine_->stop_capture()) << c.name;
    engine_.reset();
  }
}

// What the save road's no-progress limit takes for work, with a stand-in
// for the join's FFmpeg: a progress block that changes and reads after the
// start-up keep the save going past its limit; the same block over and over
// is no work, and a join that hangs from its start is ended once the limit
// has passed, not at twice it.
TEST_F(RealStartSave, TheNoProgressLimitCountsOnlySignsOfWork) {
  save_silence_limit_ = 3s;
  struct Case {
    const char* name;
    test::StallHow how;
    bool cut;
    std::optional<std::chrono::milliseconds> within;  // from the stand-in's start to the save's answer
  };
  const Case cases[] = {
      {"the same progress block every half second", test::StallHow::SameProgress, true, std::nullopt},
      {"silent from its start", test::StallHow::HangsFromStart, true, save_silence_limit_ + 1s},
      {"a rising out_time_us", test::StallHow::RisingProgress, false, std::nullopt},
      {"slow reads of a file, printing nothing", test::StallHow::SlowReads, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ffmpeg = dir_ / fmt::format("stand-in-{}", static_cast<int>(c.how)) / "ffmpeg";
    // The busy ones work for three limits before the real join.
    test::write_pass_through_ffmpeg(ffmpeg, {.stall_when = "concatf:", .stall_how = c.how, .busy_seconds = 9});
    Settings settings = Settings::defaults();
    settings.ffmpeg_path = ffmpeg;
    auto started = start(settings);
    ASSERT_TRUE(started) << started.error().fmt();
    ASSERT_TRUE(buffered(3.0));
    std::future<Result<LibraryItem>> saving = std::async(std::launch::async, [&] { return engine_->save_clip(2); });
    const fs::path stand_in = test::fake_ffmpeg_stalled_file(ffmpeg);
    const bool began = test::wait_until([&] { return fs::exists(stand_in); }, 60s, 10ms);
    const auto began_at = std::chrono::steady_clock::now();
    // A bound for a save that never answers: the stand-in is then ended by the test.
    const bool answered = saving.wait_for(90s) == std::future_status::ready;
    const auto answered_at = std::chrono::steady_clock::now();
    if (!answered && began) ::kill(std::stoi(test::read_file(stand_in)), SIGKILL);
    ASSERT_TRUE(began) << "the join never ran";
    EXPECT_TRUE(answered) << "the save did not answer";
    Result<LibraryItem> saved = saving.get();
    if (c.cut) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), CoreError::ffmpeg(std::string(kClipStalledText)));
    } else {
      ASSERT_TRUE(saved) << saved.error().fmt();
      EXPECT_TRUE(fs::exists(saved->path));
    }
    if (c.within) {
      EXPECT_LT(answered_at - began_at, *c.within)
          << "cut after " << std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - began_at).count()
          << " ms";
    }
    ASSERT_TRUE(engine_->stop_capture());
    engine_.reset();
  }
}

// Every run of the save road whose FFmpeg hangs once it has begun its file
// (the stand-in's first join writes a little, then neither prints, reads nor
// writes) is ended by the no-progress limit with a sentence of its own and
// leaves nothing of its file. The stop, which waits for the save under the
// control lock, answers then; a recording the stop could not save keeps its
// folder for the recovery; and a new start saves a clip again.
TEST_F(RealStartSave, ASaveWhoseFfmpegStopsMakingProgressEndsByTheLimitAndTheStopAnswers) {
  enum class Run { Clip, Snapshot, RecordingFinish };
  struct Case {
    const char* name;
    Run run;
    std::string_view stalled;
  };
  const Case cases[] = {{"clip", Run::Clip, kClipStalledText},
                        {"snapshot", Run::Snapshot, kSnapshotStalledText},
                        {"recording", Run::RecordingFinish, kRecordingStalledText}};
  // Far below the real limit, far above what a working join needs to show progress.
  save_silence_limit_ = 3s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    const fs::path ffmpeg = dir_ / c.name / "ffmpeg";
    test::write_pass_through_ffmpeg(ffmpeg, {.stall_when = "concatf:"});
    Settings settings = Settings::defaults();
    settings.ffmpeg_path = ffmpeg;
    auto started = start(settings);
    ASSERT_TRUE(started) << started.error().fmt();
    ASSERT_TRUE(buffered(3.0));
    std::shared_ptr<CapturePipeline> pipeline = engine_->pipeline();
    ASSERT_TRUE(pipeline);
    const fs::path review = Engine::review_dir(dir_ / "cache");

    std::future<std::optional<CoreError>> saving;
    if (c.run == Run::Clip) {
      saving = std::async(std::launch::async, [&]() -> std::optional<CoreError> {
        auto saved = engine_->save_clip(2);
        if (saved) return std::nullopt;
        return saved.error();
      });
    } else if (c.run == Run::Snapshot) {
      const Tools tools = engine_->tools();
      ASSERT_TRUE(tools.ffmpeg && tools.ffprobe);
      saving = std::async(std::launch::async, [&, tools]() -> std::optional<CoreError> {
        auto kept = pipeline->snapshot(*tools.ffmpeg, *tools.ffprobe, review, 600);
        if (kept) return std::nullopt;
        return kept.error();
      });
    } else {
      ASSERT_TRUE(engine_->start_recording());
    }
    // The stop comes once the save's FFmpeg hangs (the recording's finish is
    // the stop's own). Bounds for a hung program only: past them the stalled
    // run is ended by the test, so that a failure does not hang it.
    const fs::path stalled = test::fake_ffmpeg_stalled_file(ffmpeg);
    std::future<Result<EngineStatus>> stopping;
    const auto stop = [&] { stopping = std::async(std::launch::async, [&] { return engine_->stop_capture(); }); };
    if (c.run == Run::RecordingFinish) stop();
    const bool stalled_seen = test::wait_until([&] { return fs::exists(stalled); }, 60s);
    if (c.run != Run::RecordingFinish) stop();
    const bool stop_answered = stopping.wait_for(120s) == std::future_status::ready;
    if (!stop_answered && stalled_seen) ::kill(std::stoi(test::read_file(stalled)), SIGKILL);
    ASSERT_TRUE(stalled_seen) << "the join never ran";
    EXPECT_TRUE(stop_answered) << "the stop did not answer while the save's FFmpeg hung";
    Result<EngineStatus> stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error().fmt();
    EXPECT_FALSE(stopped->capturing);

    if (c.run == Run::RecordingFinish) {
      std::vector<std::string> warnings;
      for (const auto& event : sink_->events())
        if (const auto* w = std::get_if<WarningEvent>(&event)) warnings.push_back(w->message);
      EXPECT_THAT(warnings, testing::Contains(fmt::format(
                                "The recording could not be saved ({}); it will be recovered on next start.",
                                c.stalled)));
      EXPECT_TRUE(fs::exists(pipeline->folder() / "recording.json"));
    } else {
      std::optional<CoreError> failed = saving.get();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind(), CoreError::Kind::Ffmpeg);
      EXPECT_EQ(failed->fmt(), c.stalled);
      EXPECT_FALSE(fs::exists(pipeline->folder()));
    }
    // Nothing of the stalled file is left, under its own name or as ".tmp".
    for (const fs::path& folder : {dir_ / "library" / "clips", dir_ / "library" / "recordings", review}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) ADD_FAILURE() << "left: " << e.path();
    }

    // A new start captures and saves.
    auto again = engine_->start_capture();
    ASSERT_TRUE(again) << again.error().fmt();
    ASSERT_TRUE(buffered(2.0));
    auto saved = engine_->save_clip(1);
    ASSERT_TRUE(saved) << saved.error().fmt();
    EXPECT_TRUE(fs::exists(saved->path));
    ASSERT_TRUE(engine_->stop_capture());
    for (const auto& e : fs::directory_iterator(dir_ / "library" / "clips"))
      EXPECT_EQ(e.path(), saved->path);
    fs::remove(saved->path);
    fs::remove_all(dir_ / "library" / "thumbs");
    engine_.reset();
  }
}

}  // namespace
}  // namespace zavo
