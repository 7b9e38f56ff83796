// Long recordings end to end with the real pipeline (lavfi pictures and a
// test tone), the real library on disk, FFmpeg and ffprobe: the parts, the
// finish into "recordings", failures that keep everything for a second
// finish, and the stop and restart of a capture that records.
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/recording.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/failing_library.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;

EncoderSpec fast_x264() {
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30",
                          "-force_key_frames", "expr:gte(t,n_forced*1)"}};
}

class RecordingRun : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"})
      unsetenv(name);
    library_ = std::make_shared<Library>(dir_ / "library");
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_ / "library";
    inputs.settings.system_audio = false;
    inputs.settings.microphone.reset();
    filing_ = std::make_shared<test::FailingLibrary>(clip_library(library_));
    inputs.library = filing_;
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.backend = std::make_shared<test::FakeCaptureBackend>();
    inputs.program_dir = dir_ / "program";
    engine_ = Engine::create(std::move(inputs));
    engine_->sync_library_tools();
    ASSERT_TRUE(library_->tools().ffprobe);
  }
  void TearDown() override {
    if (auto p = engine_->state.pipeline.take()) p->stop();
    engine_->join_workers();
  }

  struct Capture {
    std::vector<CapturedDisplay> displays = {{"x11:A", "A"}};
    bool separate = false;
    std::optional<std::uint64_t> memory_cap;
    bool realtime = true;
    PartCopier copier;
    std::shared_ptr<test::SteppedClock> clock;
  };
  // A pipeline in the engine's slot, its notices collected.
  std::shared_ptr<Pipeline> capture(Capture how) {
    PipelineConfig c;
    c.memory_cap = how.memory_cap;
    c.ffmpeg = "ffmpeg";
    c.sessions_dir = dir_ / "cache" / "sessions";
    for (std::size_t i = 0; i < how.displays.size(); ++i) {
      c.video_inputs.push_back(test::lavfi_input(160, 120, 30, how.realtime));
      c.encoders.push_back(fast_x264());
    }
    if (how.separate) c.layout.value = VideoLayout::Separate{};
    c.displays = std::move(how.displays);
    c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}};
    c.fps = 30;
    c.buffer_seconds = engine_->buffer_seconds();
    c.part_seconds = engine_->part_seconds();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    facilities.copy_parts = how.copier;
    if (how.clock) {
      facilities.clock = how.clock;
      facilities.timings.stall = std::chrono::hours(1);
    }
    auto started = Pipeline::start(std::move(c),
                                   {[](std::string) {}, [] {},
                                    [this](std::string notice) {
                                      std::lock_guard lock(notices_mutex_);
                                      notices_.push_back(std::move(notice));
                                    }},
                                   std::move(facilities));
    EXPECT_TRUE(started) << started.error().fmt();
    if (!started) return nullptr;
    engine_->state.pipeline.set(started->pipeline);
    return started->pipeline;
  }
  // The longest recording that a capture started with it and stopped at
  // `stop_at` on its timeline can hold: whole segments of a second from the
  // first one on, the last one running at the stop, and a second more for
  // the stop to read its moment on a loaded machine. The test's own steps
  // before the stop may take longer than planned there, so the stop's
  // moment is read, not assumed. (A recording that ran on while the library
  // loaded is longer by the load.)
  static double whole_segments_until(double stop_at) { return stop_at + 2.0; }
  static void run_for(Pipeline& p, double seconds) {
    while (elapsed_seconds(*p.shared()) < seconds) std::this_thread::sleep_for(20ms);
  }
  // Until FFmpeg has listed segments up to `seconds` of the timeline (a
  // loaded machine's encoder runs behind the clock), within two minutes.
  static bool listed_until(Pipeline& p, double seconds) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(p.shared()->list_mutex);
        if (!p.shared()->list.segments.empty() && p.shared()->list.segments.back().end >= seconds) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::optional<Recording> manifest(const Pipeline& p) {
    std::error_code ec;
    if (!fs::exists(p.folder() / "recording.json", ec)) return std::nullopt;
    auto read = parse_recording(test::read_file(p.folder() / "recording.json"));
    if (!read) return std::nullopt;
    return *read;
  }
  std::vector<std::string> recordings() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "library/recordings", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
  }
  std::vector<LibraryItem> saved_items() const {
    std::vector<LibraryItem> out;
    for (const auto& event : sink_->events())
      if (const auto* saved = std::get_if<RecordingSavedEvent>(&event)) out.push_back(saved->item);
    return out;
  }

  // The recordings a library on the same folder lists when it is first
  // loaded, as at the next start of the program (files it finds beside its
  // index are adopted as items).
  std::vector<std::string> recordings_at_next_start() const {
    Library fresh(dir_ / "library");
    fresh.set_tools(library_->tools());
    auto lock = fresh.open();
    EXPECT_TRUE(lock) << lock.error().fmt();
    std::vector<std::string> ids;
    if (lock)
      for (const auto& item : lock->items())
        if (item.kind == ItemKind::Recording) ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Library> library_;
  std::shared_ptr<test::FailingLibrary> filing_;
  std::shared_ptr<Engine> engine_;
  std::mutex notices_mutex_;
  std::vector<std::string> notices_;
};

TEST_F(RecordingRun, StartWhileIdleStartsCaptureAndAShortRecordingHasNoPart) {
  engine_->state.restart_count.store(2);
  auto started = engine_->start_recording();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_TRUE(started->capturing);
  EXPECT_TRUE(started->recording);
  EXPECT_EQ(engine_->state.restart_count.load(), 0);
  auto p = std::dynamic_pointer_cast<Pipeline>(engine_->pipeline());
  ASSERT_TRUE(p);
  const auto record = manifest(*p);
  ASSERT_TRUE(record);
  EXPECT_TRUE(is_ulid(record->id));
  EXPECT_THAT(record->started_at, EndsWith("Z"));
  EXPECT_TRUE(record->parts.empty());

  const double t0 = elapsed_seconds(*p->shared());
  run_for(*p, t0 + 3.0);
  ASSERT_TRUE(listed_until(*p, t0 + 3.0));
  sink_->clear();
  const double stop_at = elapsed_seconds(*p->shared());
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_EQ(stopped->id, record->id);
  EXPECT_EQ(stopped->path, dir_ / "library/recordings" / (record->id + ".mp4"));
  EXPECT_GE(stopped->duration_seconds, 2.5);
  EXPECT_LE(stopped->duration_seconds, whole_segments_until(stop_at));
  EXPECT_EQ(recordings(), std::vector<std::string>{record->id + ".mp4"});
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
  EXPECT_FALSE(fs::exists(p->folder() / "parts"));
  // The capture's own status events may come in between.
  const auto types = sink_->types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"recordingSaved", "status"}));
  EXPECT_EQ(std::count(types.begin(), types.end(), "recordingSaved"), 1);
  EXPECT_FALSE(p->is_recording());
  EXPECT_TRUE(engine_->pipeline());  // capture goes on

  auto again = engine_->stop_recording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fmt(), "Not recording.");
}

// The stop of a recording whose library must first load a folder it has
// not seen (a library folder moved, dozens of videos its index does not
// list, each probed): the recording ends at the stop, not once the library
// is loaded.
TEST_F(RecordingRun, AStopWhileTheLibraryLoadsEndsTheRecordingAtTheStop) {
  auto started = engine_->start_recording();
  ASSERT_TRUE(started) << started.error().fmt();
  auto p = std::dynamic_pointer_cast<Pipeline>(engine_->pipeline());
  ASSERT_TRUE(p);
  const double t0 = elapsed_seconds(*p->shared());

  const fs::path moved = dir_ / "moved";
  const fs::path one = dir_ / "one.mp4";
  ASSERT_TRUE(command_output(ChildCommand{.program = "ffmpeg",
                                          .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v", "libx264",
                                                   "-preset", "ultrafast", one.string()}},
                             120s));
  fs::create_directories(moved / "clips");
  for (int i = 0; i < 25; ++i) fs::copy_file(one, moved / fmt::format("clips/old-{:03}.mp4", i));
  Settings settings = engine_->settings();
  settings.library_dir = moved;
  ASSERT_TRUE(engine_->update_settings(settings));
  // Each probe takes at least 0.15 s, one after another however many the
  // library runs at once, as on a busy machine with a few hundred of them.
  const fs::path probe = dir_ / "ffprobe-slow";
  test::write_file(probe, "#!/bin/sh\nflock \"$0.lock\" sleep 0.15\nexec ffprobe \"$@\"\n");
  ::chmod(probe.c_str(), 0755);
  LibraryTools tools = library_->tools();
  tools.ffprobe = probe;
  library_->set_tools(tools);

  run_for(*p, t0 + 3.0);
  ASSERT_TRUE(listed_until(*p, t0 + 3.0));
  const double stop_at = elapsed_seconds(*p->shared());
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_GT(elapsed_seconds(*p->shared()), t0 + 6.5);  // the load took longer than the recording
  EXPECT_EQ(stopped->path.parent_path(), moved / "recordings");
  EXPECT_GE(stopped->duration_seconds, 2.5);
  EXPECT_LE(stopped->duration_seconds, whole_segments_until(stop_at));
}

// In memory with a 30-minute part length and an input faster than real time:
// 95 s become three 30 s parts and a rest, joined into one MP4 as long as
// the segments it was made of.
TEST_F(RecordingRun, NinetyFiveSecondsInMemoryAreThreePartsAndOneFile) {
  std::mutex mutex;
  std::vector<PartJob> jobs;
  auto p = capture({.memory_cap = 1ull << 30, .realtime = false,
                    .copier = [&](PartJob job, std::shared_ptr<PipelineShared> shared) {
                      {
                        std::lock_guard lock(mutex);
                        jobs.push_back(job);
                      }
                      copy_recording_parts(std::move(job), std::move(shared));
                    }});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->in_memory());
  ASSERT_TRUE(engine_->start_recording());
  const auto first = manifest(*p);
  ASSERT_TRUE(first);
  std::uint64_t start_index = first->next_index;
  double start_time = 0.0;
  // Wait for three parts and 5 s beyond them.
  for (;;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    std::lock_guard list(p->shared()->list_mutex);
    if (jobs.size() >= 3 && !p->shared()->list.copy_busy && !p->shared()->list.segments.empty() &&
        p->shared()->list.segments.back().end >= jobs[2].segments.back().end + 5.0)
      break;
  }
  const auto record = manifest(*p);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->parts,
            (std::vector<std::string>{"parts/part_0001.ts", "parts/part_0002.ts", "parts/part_0003.ts"}));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].segments.front().index, start_index);
    start_time = jobs[0].segments.front().start;
    for (std::size_t i = 0; i < 3; ++i) {
      double seconds = 0.0;
      for (const auto& s : jobs[i].segments) seconds += s.duration();
      EXPECT_GE(seconds, 30.0);
      EXPECT_LT(seconds, 31.5);
      if (i > 0) EXPECT_EQ(jobs[i].segments.front().index, jobs[i - 1].segments.back().index + 1);
    }
    EXPECT_EQ(record->next_index, jobs[2].segments.back().index + 1);
  }
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_EQ(recordings().size(), 1u);
  // The file is as long as its segments: every listed segment from the start
  // up to one of them (the store's list holds every line FFmpeg sent).
  const auto all = parse_segment_list(p->shared()->store->list_since(0));
  double best = 1e9;
  double sum = 0.0;
  for (const auto& s : all) {
    if (s.index < start_index) continue;
    sum += s.duration();
    best = std::min(best, std::abs(sum - stopped->duration_seconds));
  }
  EXPECT_LT(best, 0.1) << stopped->duration_seconds;
  EXPECT_GE(stopped->duration_seconds, 95.0);
  (void)start_time;
  EXPECT_FALSE(fs::exists(p->folder() / "parts/part_0001.ts"));
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
}

TEST_F(RecordingRun, SeparateDisplaysGiveOneItemEachThenOneStatus) {
  auto p = capture({.displays = {{"x11:A", "Left"}, {"x11:B", "Right"}}, .separate = true});
  ASSERT_TRUE(p);
  ASSERT_TRUE(engine_->start_recording());
  const auto record = manifest(*p);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->separate_displays, (std::vector<std::string>{"Left", "Right"}));
  run_for(*p, elapsed_seconds(*p->shared()) + 2.5);
  sink_->clear();
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_EQ(stopped->id, record->id);
  const auto items = saved_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], *stopped);
  EXPECT_THAT(items[0].title, StartsWith("Recording "));
  EXPECT_THAT(items[0].title, EndsWith(" — Left"));
  EXPECT_THAT(items[1].title, EndsWith(" — Right"));
  EXPECT_EQ(items[0].title.substr(0, items[0].title.size() - 4), items[1].title.substr(0, items[1].title.size() - 5));
  EXPECT_TRUE(is_ulid(items[1].id));
  // Each item is announced as it is filed (after the library's own change).
  auto types = sink_->types();
  std::erase(types, "libraryChanged");
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"recordingSaved", "recordingSaved", "status"}));
}

// Two displays recorded as separate streams, the second file's filing
// failing: the first is announced as it is filed, and whatever finishes the
// recording afterwards (a second stop, or the recovery at the next start)
// files the second alone, so that each display is in the library once.
TEST_F(RecordingRun, AFailureFilingTheSecondFileAnnouncesTheFirstAndFilesNothingTwice) {
  for (const bool recover : {false, true}) {
    SCOPED_TRACE(recover ? "recovered at the next start" : "a second stop");
    SetUp();
    auto p = capture({.displays = {{"x11:A", "Left"}, {"x11:B", "Right"}}, .separate = true});
    ASSERT_TRUE(p);
    ASSERT_TRUE(engine_->start_recording());
    const auto record = manifest(*p);
    ASSERT_TRUE(record);
    run_for(*p, elapsed_seconds(*p->shared()) + 2.5);
    sink_->clear();
    filing_->fail_at = filing_->adds + 2;
    if (recover) {
      ASSERT_TRUE(engine_->stop_capture());
    } else {
      ASSERT_FALSE(engine_->stop_recording());
    }
    auto items = saved_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, record->id);
    EXPECT_THAT(items[0].title, EndsWith(" — Left"));
    EXPECT_TRUE(fs::exists(p->folder() / "recording.json"));

    sink_->clear();
    filing_->fail_at = 0;
    if (recover) {
      // The next run of the program, on the same folders.
      engine_->join_workers();
      SetUp();
      auto recovered = recover_recordings(*engine_);
      ASSERT_TRUE(recovered) << recovered.error().fmt();
      EXPECT_FALSE(fs::exists(p->folder()));
    } else {
      auto second = engine_->stop_recording();
      ASSERT_TRUE(second) << second.error().fmt();
      EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
    }
    // The second display's file keeps the id that follows the recording's.
    const std::string second_id = recording_output_ids(record->id, 2)[1];
    items = saved_items();
    if (recover) {
      // The library's first load at the next start adopts the second file,
      // kept where the failed filing left it: nothing is left to file.
      EXPECT_TRUE(items.empty());
      EXPECT_TRUE(engine_->library()->get(second_id));
    } else {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].id, second_id);
      EXPECT_THAT(items[0].title, EndsWith(" — Right"));
    }
    std::vector<std::string> expected{record->id, second_id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recordings_at_next_start(), expected);
    EXPECT_EQ(recordings().size(), 2u);
    TearDown();
    fs::remove_all(dir_ / "library");
    fs::remove_all(dir_ / "cache");
  }
}

// The copier waits for the test's word before it copies.
struct GatedCopier {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
  PartCopier copier(bool copy) {
    return [this, copy](PartJob job, std::shared_ptr<PipelineShared> shared) {
      std::unique_lock lock(mutex);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      lock.unlock();
      if (copy) {
        copy_recording_parts(std::move(job), std::move(shared));
      } else {
        std::lock_guard list(shared->list_mutex);
        shared->list.copy_busy = false;
        shared->wake();
      }
    };
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return started; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(RecordingRun, AStopDuringACopyWaitsForItAndJoinsTheNewPart) {
  GatedCopier gate;
  engine_->part_seconds()->store(2);
  auto p = capture({.copier = gate.copier(true)});
  ASSERT_TRUE(p);
  ASSERT_TRUE(engine_->start_recording());
  ASSERT_TRUE(gate.wait_started());
  auto stop = std::async(std::launch::async, [&] { return engine_->stop_recording(); });
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  gate.release();
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_GE(stopped->duration_seconds, 1.9);
  EXPECT_FALSE(fs::exists(p->folder() / "parts/part_0001.ts"));  // joined, then deleted
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
}

TEST_F(RecordingRun, AFailedJoinKeepsTheManifestAndThePartsAndASecondStopSucceeds) {
  engine_->part_seconds()->store(2);
  auto p = capture({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(engine_->start_recording());
  while (!fs::exists(p->folder() / "parts/part_0001.ts")) std::this_thread::sleep_for(20ms);
  const auto record = manifest(*p);
  ASSERT_TRUE(record);
  // FFmpeg cannot write the output: a folder stands where its ".tmp" goes.
  fs::create_directories(dir_ / "library/recordings" / (record->id + ".mp4.tmp"));
  auto failed = engine_->stop_recording();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(p->is_recording());
  EXPECT_TRUE(fs::exists(p->folder() / "recording.json"));
  EXPECT_TRUE(fs::exists(p->folder() / "parts/part_0001.ts"));
  fs::remove_all(dir_ / "library/recordings" / (record->id + ".mp4.tmp"));
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_EQ(stopped->id, record->id);
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
}

TEST_F(RecordingRun, AStartWhoseFirstManifestCannotBeWrittenAttachesNothing) {
  auto p = capture({});
  ASSERT_TRUE(p);
  fs::create_directories(p->folder() / "recording.json.tmp");
  sink_->clear();
  auto started = engine_->start_recording();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(p->is_recording());
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
  for (const auto& type : sink_->types()) EXPECT_EQ(type, "status");  // only the capture's own
  fs::remove_all(p->folder() / "recording.json.tmp");
  EXPECT_TRUE(engine_->start_recording());
}

TEST_F(RecordingRun, AFailedFilingKeepsEverythingForASecondStop) {
  auto p = capture({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(engine_->start_recording());
  run_for(*p, elapsed_seconds(*p->shared()) + 2.0);
  // The library's index cannot be written: a folder stands where it goes.
  fs::create_directories(dir_ / "library" / "library.json.tmp");
  auto failed = engine_->stop_recording();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(p->is_recording());
  EXPECT_TRUE(fs::exists(p->folder() / "recording.json"));
  fs::remove_all(dir_ / "library" / "library.json.tmp");
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_FALSE(fs::exists(p->folder() / "recording.json"));
}

// Parts cannot be written ("parts" is a file) and memory is short: both
// notices come once, and the finish still joins what is left.
TEST_F(RecordingRun, UnwritablePartsInMemoryAreToldOnceAndTheCapTakesHeldSeconds) {
  auto p = capture({.memory_cap = 400'000, .realtime = false});
  ASSERT_TRUE(p);
  test::write_file(p->folder() / "parts", "a file");
  ASSERT_TRUE(engine_->start_recording());
  const auto has_both = [&] {
    int first = 0, cap = 0;
    for (const auto& n : notices()) {
      if (n.starts_with("The recording could not be written to disk (")) ++first;
      if (n == kRecordingCapNotice) ++cap;
    }
    return std::pair{first, cap};
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (has_both() != std::pair{1, 1} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  run_for(*p, elapsed_seconds(*p->shared()) + 10.0);
  EXPECT_EQ(has_both(), (std::pair{1, 1}));
  const auto told = notices();
  const auto first = std::find_if(told.begin(), told.end(),
                                  [](const std::string& n) { return n.starts_with("The recording could not"); });
  ASSERT_NE(first, told.end());
  EXPECT_THAT(*first, EndsWith("); Zavo tries again every minute."));
  auto stopped = engine_->stop_recording();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_GT(stopped->duration_seconds, 1.0);
}

TEST_F(RecordingRun, AHungCopierLetsTheStopReturnAndTheFinishFails) {
  auto clock = std::make_shared<test::SteppedClock>();
  GatedCopier gate;
  engine_->part_seconds()->store(2);
  auto p = capture({.copier = gate.copier(false), .clock = clock});
  ASSERT_TRUE(p);
  ASSERT_TRUE(engine_->start_recording());
  ASSERT_TRUE(gate.wait_started());
  sink_->clear();
  auto stop = std::async(std::launch::async, [&] { return engine_->stop_capture(); });
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  clock->advance(29s);
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  clock->advance(2s);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(stop.get());
  bool warned = false;
  for (const auto& event : sink_->events())
    if (const auto* w = std::get_if<WarningEvent>(&event))
      warned = w->message ==
               "The recording could not be saved (Writing the recording's part file made no progress for 30 s.); it "
               "will be recovered on next start.";
  EXPECT_TRUE(warned);
  EXPECT_TRUE(fs::exists(p->folder() / "recording.json"));  // left for the recovery
  gate.release();
}

TEST_F(RecordingRun, AKilledFfmpegSavesTheRecordingBeforeTheRestartWarning) {
  ASSERT_TRUE(engine_->start_recording());
  auto p = std::dynamic_pointer_cast<Pipeline>(engine_->pipeline());
  ASSERT_TRUE(p);
  run_for(*p, elapsed_seconds(*p->shared()) + 2.0);
  sink_->clear();
  ASSERT_EQ(::kill(p->ffmpeg_pid(), SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::optional<std::size_t> saved, warned;
  while ((!saved || !warned) && std::chrono::steady_clock::now() < deadline) {
    const auto events = sink_->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!saved && std::holds_alternative<RecordingSavedEvent>(events[i])) saved = i;
      if (const auto* w = std::get_if<WarningEvent>(&events[i]);
          w && !warned && w->message.ends_with(" The recording up to that point was saved; start a new one if needed."))
        warned = i;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(saved);
  ASSERT_TRUE(warned);
  EXPECT_LT(*saved, *warned);
  EXPECT_EQ(recordings().size(), 1u);
}

}  // namespace
}  // namespace zavo
