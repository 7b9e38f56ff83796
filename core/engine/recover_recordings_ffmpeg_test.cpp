// The recovery of interrupted recordings over "sessions" trees made of real
// one-second MPEG-TS segments, joined by the real FFmpeg into the real
// library.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/base/time.hpp"
#include "core/base/ulid.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/recording.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/failing_library.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_zone.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;

// Six one-second segments with one video stream, and six with two.
class Segments {
 public:
  // Built on the first call and shared by the tests of the process, as encoding takes long;
  // SetUp() makes that call, so the segments exist before a test changes PATH.
  static const Segments& get() {
    static Segments made;
    return made;
  }
  fs::path one(int i) const { return dir_ / "one" / fmt::format("seg_{:08}.ts", i); }
  fs::path two(int i) const { return dir_ / "two" / fmt::format("seg_{:08}.ts", i); }

 private:
  Segments() {
    make("one", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=frequency=440",
                 "-map", "0:v", "-map", "1:a"});
    // Without the explicit maps FFmpeg would take one video stream and drop the second picture.
    make("two", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=30", "-f", "lavfi", "-i", "sine=frequency=440", "-map", "0:v", "-map",
                 "1:v", "-map", "2:a"});
  }
  void make(const std::string& name, std::vector<std::string> inputs) {
    fs::create_directories(dir_ / name);
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    // A segment can be cut only at a key frame. At 30 fps, -g 30 and the forced key frames put one
    // at each full second, so 6 s become seg_00000000.ts to seg_00000005.ts.
    for (std::string a : {"-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-force_key_frames",
                          "expr:gte(t,n_forced*1)", "-c:a", "aac", "-f", "segment", "-segment_time", "1",
                          "-segment_format", "mpegts", "seg_%08d.ts"})
      args.push_back(a);
    auto out = command_output(ChildCommand{.program = "ffmpeg", .args = args, .working_dir = dir_ / name}, std::chrono::minutes(2));
    EXPECT_TRUE(out) << name << (out ? "" : out.error().fmt());
  }
  test::TempDir dir_;
};

std::string bytes_of(const fs::path& path) { return test::read_file(path); }

// One session folder to lay out.
struct Folder {
  std::string name = "session-01JAAAAAAAAAAAAAAAAAAAAAAA";
  std::optional<std::string> manifest;  // none: no "recording.json"
  // Paths are relative to the session folder. {0, 1} makes one file of segments 0 and 1, two
  // seconds long.
  std::vector<std::pair<std::string, std::vector<int>>> parts;  // name, segments joined into it
  // The two numbers may differ: {5, 4} writes seg_00000005.ts with the bytes of segment 4.
  std::vector<std::pair<int, int>> leftovers;                    // file index, segment it copies (-1: empty)
  bool two_streams = false;
  bool garbage_last = false;  // the last leftover is cut off to nonsense
  bool damaged = false;       // every part and leftover is noise that no demuxer takes
};

// The bytes of a file damaged beyond joining: the same noise every run.
std::string noise(std::size_t size, unsigned seed) {
  // The C++ standard fixes the output of mt19937 for a seed, so the file, and with it FFmpeg's
  // answer, does not vary between runs or standard libraries.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string manifest_text(std::string id, std::uint64_t next, std::vector<std::string> parts,
                          std::vector<std::string> displays = {}) {
  // Written by the program's own serializer, so the tests follow its format. The start time is
  // fixed because titles and warnings quote it.
  return recording_json(Recording{std::move(id), "2026-12-16T03:18:34Z", next, std::move(parts), std::move(displays)});
}

// The tests leave session folders behind as an interrupted run would, run the recovery on an
// engine over temporary folders, and compare what was returned, announced, warned of and left on
// disk. library_ is what the items are filed in, filing_ wraps it to make a chosen filing fail,
// and sink_ collects the events of every engine the test makes until it is cleared.
class Recovery : public testing::Test {
 protected:
  void SetUp() override {
    (void)Segments::get();
    library_ = std::make_shared<Library>(dir_ / "library");
    make_engine();
  }
  // Calling it again stands for the next run of the program: a new engine on the same folders. It
  // wraps library_ as it is at that moment, so a new Library has to be assigned first. sink_ is
  // shared with the engine before and keeps its events.
  void make_engine(std::optional<fs::path> ffmpeg = std::nullopt, BufferStorage storage = BufferStorage::Auto,
                   std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit) {
    EngineInputs inputs;
    inputs.save_silence_limit = save_silence_limit;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_ / "library";
    inputs.settings.ffmpeg_path = ffmpeg;
    inputs.settings.buffer_storage = storage;
    // A new wrapper each time, so a failure set on the old one does not carry over to the new
    // engine.
    filing_ = std::make_shared<test::FailingLibrary>(clip_library(library_));
    inputs.library = filing_;
    inputs.program_dir = dir_ / "program";
    inputs.backend = std::make_shared<test::FakeCaptureBackend>();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = std::chrono::seconds(60);
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    engine_ = Engine::create(std::move(inputs));
    engine_->sync_library_tools();
  }
  fs::path sessions() const { return dir_ / "cache" / "sessions"; }
  void lay_out(const Folder& f) {
    const Segments& s = Segments::get();
    const fs::path folder = sessions() / f.name;
    fs::create_directories(folder / "parts");
    if (f.manifest) test::write_file(folder / "recording.json", *f.manifest);
    for (const auto& [name, segs] : f.parts) {
      std::string joined;
      // MPEG-TS files can be joined byte by byte, so this gives a playable part without a run of
      // FFmpeg.
      for (int i : segs) joined += bytes_of(f.two_streams ? s.two(i) : s.one(i));
      if (f.damaged) joined = noise(joined.size(), static_cast<unsigned>(joined.size()));
      test::write_file(folder / name, joined);
    }
    for (std::size_t k = 0; k < f.leftovers.size(); ++k) {
      const auto [index, from] = f.leftovers[k];
      std::string data = from < 0 ? "" : bytes_of(f.two_streams ? s.two(from) : s.one(from));
      // A last segment of nonsense: 0x47 opens a transport stream packet, but no stream follows.
      if (f.garbage_last && k + 1 == f.leftovers.size()) data = std::string(3000, '\x47') + "cut";
      // Comes last, so it wins over garbage_last; an empty leftover stays empty. The position as
      // seed gives the leftovers different noise.
      if (f.damaged && !data.empty()) data = noise(data.size(), static_cast<unsigned>(k));
      test::write_file(folder / fmt::format("seg_{:08}.ts", index), data);
    }
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& event : sink_->events())
      if (const auto* w = std::get_if<WarningEvent>(&event)) out.push_back(w->message);
    return out;
  }
  std::vector<LibraryItem> announced() const {
    std::vector<LibraryItem> out;
    for (const auto& event : sink_->events())
      if (const auto* saved = std::get_if<RecordingSavedEvent>(&event)) out.push_back(saved->item);
    return out;
  }

  // Titles show local time: the recordings began at 03:18:34 UTC, 04:18:34 here.
  test::ScopedTimeZone time_zone_{"Europe/Berlin"};
  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Library> library_;
  std::shared_ptr<test::FailingLibrary> filing_;
  std::shared_ptr<Engine> engine_;
};

// kA sorts before kB, and the tables of expected items follow that order.
const std::string kA = "01JAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "01JBBBBBBBBBBBBBBBBBBBBBBB";

TEST_F(Recovery, Table) {
  struct Expected {
    // Empty where the recovery makes up a new id, as for the second display; the test then checks
    // the form of the id and not its value.
    std::string id;
    double seconds;
    std::string title;
  };
  struct Case {
    const char* name;
    std::vector<Folder> folders;
    std::vector<Expected> items;
    // session-file may be left out here; the check adds it, since it must survive in every case.
    std::vector<std::string> staying;  // entries of "sessions" afterwards
  };
  const std::string title = "Recovered recording 2026-12-16 04:18:34";
  // In "two folders" the parts hold segments 0 to 3, 4 s. nextIndex 4 says that leftovers 2 and 3
  // are already in them, so they are skipped, and 4 and 5 make it 6 s. With nextIndex 3 in the
  // fourth case, 1 and 2 are skipped, 4 is empty, and 3 and 5 add 2 s to the 3 s of the part. A
  // cut last segment costs its own second and not the recording: 3 s of 4 remain. part_01.ts
  // exists but is not a name the recovery takes, so 2 s are left.
  const std::vector<Case> cases = {
      {.name = "two folders",
       .folders = {{.name = "session-" + kA,
                    .manifest = manifest_text(kA, 4, {"parts/part_0001.ts", "parts/part_0002.ts"}),
                    .parts = {{"parts/part_0001.ts", {0, 1}}, {"parts/part_0002.ts", {2, 3}}},
                    .leftovers = {{2, 2}, {3, 3}, {4, 4}, {5, 5}}},
                   {.name = "session-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}, {1, 1}}}},
       .items = {{kA, 6.0, title}, {kB, 2.0, title}}},
      {.name = "no recording.json, names without session-, a file named session-",
       .folders = {{.name = "session-" + kA, .leftovers = {{0, 0}}},
                   {.name = "other-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}}}},
       .items = {},
       .staying = {"other-" + kB, "session-file"}},
      {.name = "missing parts and nothing left over",
       .folders = {{.name = "session-" + kA, .manifest = manifest_text(kA, 0, {"parts/part_0001.ts"})}},
       .items = {}},
      {.name = "leftovers below nextIndex or empty",
       .folders = {{.name = "session-" + kA,
                    .manifest = manifest_text(kA, 3, {"parts/part_0001.ts"}),
                    .parts = {{"parts/part_0001.ts", {0, 1, 2}}},
                    .leftovers = {{1, 1}, {2, 2}, {3, 3}, {4, -1}, {5, 4}}}},
       .items = {{kA, 5.0, title}}},
      {.name = "a cut last segment",
       .folders = {{.name = "session-" + kA,
                    .manifest = manifest_text(kA, 0, {}),
                    .leftovers = {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
                    .garbage_last = true}},
       .items = {{kA, 3.0, title}}},
      {.name = "a bad parts entry",
       .folders = {{.name = "session-" + kA,
                    .manifest = manifest_text(kA, 0, {"../outside.ts", "parts/part_01.ts", "parts/part_0001.ts"}),
                    .parts = {{"parts/part_0001.ts", {0, 1}}, {"parts/part_01.ts", {2, 3}}}}},
       .items = {{kA, 2.0, title}}},
      {.name = "an unreadable manifest",
       .folders = {{.name = "session-" + kA, .manifest = "{\"id\":", .leftovers = {{0, 0}}},
                   {.name = "session-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}, {1, 1}}}},
       .items = {{kB, 2.0, title}},
       .staying = {"session-" + kA}},
      {.name = "two separate displays",
       .folders = {{.name = "session-" + kA,
                    .manifest = manifest_text(kA, 2, {"parts/part_0001.ts"}, {"Left", "Right"}),
                    .parts = {{"parts/part_0001.ts", {0, 1}}},
                    .leftovers = {{2, 2}, {3, 3}},
                    .two_streams = true}},
       .items = {{kA, 4.0, title + " — Left"}, {"", 4.0, title + " — Right"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture, so each begins with no sessions, an empty library and no
    // events. The new Library must come before make_engine(), which wraps it.
    fs::remove_all(sessions());
    fs::remove_all(dir_ / "library");
    library_ = std::make_shared<Library>(dir_ / "library");
    sink_->clear();
    make_engine();
    for (const Folder& f : c.folders) lay_out(f);
    test::write_file(dir_ / "cache" / "outside.ts", bytes_of(Segments::get().one(5)));
    test::write_file(sessions() / "session-file", "x");

    auto recovered = recover_recordings(*engine_);
    ASSERT_TRUE(recovered) << recovered.error().fmt();
    ASSERT_EQ(recovered->size(), c.items.size());
    // Compared before the sort below, as the announcements have to match the returned items in
    // order too.
    EXPECT_EQ(announced(), *recovered);
    // Folders come in listing order; the new ids of further displays sort
    // after the record's own.
    std::sort(recovered->begin(), recovered->end(),
              [](const LibraryItem& a, const LibraryItem& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const LibraryItem& got = (*recovered)[i];
      if (!c.items[i].id.empty()) EXPECT_EQ(got.id, c.items[i].id);
      EXPECT_TRUE(is_ulid(got.id));
      EXPECT_EQ(got.kind, ItemKind::Recording);
      EXPECT_EQ(got.path.parent_path(), dir_ / "library" / "recordings");
      EXPECT_EQ(got.title, c.items[i].title);
      // Sound frames and joined segments do not end on full seconds, hence the tolerance; a
      // missing or doubled segment would be off by 1 s.
      EXPECT_NEAR(got.duration_seconds, c.items[i].seconds, 0.2) << i;
    }
    std::vector<std::string> staying;
    for (const auto& e : fs::directory_iterator(sessions())) staying.push_back(e.path().filename());
    std::vector<std::string> expected = c.staying;
    if (std::find(expected.begin(), expected.end(), "session-file") == expected.end())
      expected.push_back("session-file");
    std::sort(staying.begin(), staying.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(staying, expected);
  }
}

TEST_F(Recovery, WithoutFfmpegThePassEndsAndTheFoldersStay) {
  const char* old = getenv("PATH");
  // A copy, as setenv may free or overwrite the string getenv points to.
  const std::string saved = old ? old : "";
  fs::create_directories(dir_ / "empty-path");
  // Both ways to FFmpeg are closed: the path in the settings does not exist and PATH leads to an
  // empty folder. The segments were made in SetUp(), while PATH was still whole.
  setenv("PATH", (dir_ / "empty-path").c_str(), 1);
  make_engine(dir_ / "no-such-ffmpeg");
  lay_out({.name = "session-" + kA, .manifest = manifest_text(kA, 0, {}), .leftovers = {{0, 0}}});
  lay_out({.name = "session-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}}});
  auto recovered = recover_recordings(*engine_);
  // Put back before the first assertion that can leave the test, or later tests would find no
  // FFmpeg.
  setenv("PATH", saved.c_str(), 1);
  // A lack of FFmpeg fails the pass as a whole, unlike a folder that cannot be joined, which gives
  // a warning and lets the pass go on.
  ASSERT_FALSE(recovered);
  EXPECT_EQ(fmt::format("Could not recover a previous recording: {}", recovered.error().fmt()),
            "Could not recover a previous recording: FFmpeg was not found. Install it or set its path in Settings.");
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kA) / "recording.json"));
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kB) / "recording.json"));
  EXPECT_TRUE(announced().empty());

  // The start that runs the pass shows it as its one warning.
  setenv("PATH", (dir_ / "empty-path").c_str(), 1);
  // A new engine, so that its first start runs the pass; the start itself fails too, for want of
  // FFmpeg.
  make_engine(dir_ / "no-such-ffmpeg");
  sink_->clear();
  auto started = engine_->start_capture();
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(started);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Could not recover a previous recording: FFmpeg was not found. "
                                                 "Install it or set its path in Settings."});
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kA) / "recording.json"));
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kB) / "recording.json"));
}

// Sessions damaged beyond joining stay for a rescue by hand, each told of
// once, and do not hold back the good recording among them.
TEST_F(Recovery, UnjoinableSessionsStayWithAWarningEachAndTheGoodOneIsRecovered) {
  // By name, two of them come before the good session and two after it, so the recovery has to go
  // on past a failure whichever end it starts from.
  const std::vector<std::string> damaged = {"01JA0000000000000000000000", "01JA1111111111111111111111",
                                            "01JC0000000000000000000000", "01JC1111111111111111111111"};
  for (const std::string& id : damaged)
    lay_out({.name = "session-" + id,
             .manifest = manifest_text(id, 3, {"parts/part_0001.ts"}),
             .parts = {{"parts/part_0001.ts", {0, 1, 2}}},
             .leftovers = {{3, 3}, {4, 4}},
             .damaged = true});
  lay_out({.name = "session-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}, {1, 1}, {2, 2}}});

  auto started = engine_->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(engine_->stop_capture());
  engine_->join_workers();

  const std::vector<LibraryItem> told = announced();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, kB);
  EXPECT_EQ(told[0].title, "Recovered recording 2026-12-16 04:18:34");
  EXPECT_NEAR(told[0].duration_seconds, 3.0, 0.2);
  EXPECT_TRUE(fs::exists(told[0].path));
  EXPECT_FALSE(fs::exists(sessions() / ("session-" + kB)));

  std::vector<std::string> expected;
  // The ids are in ascending order and the messages differ only in the folder, so `expected` is
  // already sorted like `got`.
  for (const std::string& id : damaged) {
    const fs::path folder = sessions() / ("session-" + id);
    expected.push_back(fmt::format("A recording begun at 2026-12-16 04:18:34 could not be recovered (Invalid data "
                                   "found when processing input); its parts stay in {}.",
                                   folder.string()));
    EXPECT_TRUE(fs::exists(folder / "recording.json")) << id;
    EXPECT_TRUE(fs::exists(folder / "parts" / "part_0001.ts")) << id;
    EXPECT_TRUE(fs::exists(folder / "seg_00000004.ts")) << id;
  }
  std::vector<std::string> got = warnings();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

// A recovery whose FFmpeg hangs once it has begun the file is ended by the
// no-progress limit: the folder is told of with that reason, nothing of the
// file is left, and the folder stays for the next start, which recovers it.
TEST_F(Recovery, AJoinThatStopsMakingProgressLeavesTheFolderForTheNextStart) {
  const fs::path ffmpeg = dir_ / "stalling" / "ffmpeg";
  // concatf: is FFmpeg's protocol for joining the files of a list, so the run that hangs is the
  // join itself.
  test::write_pass_through_ffmpeg(ffmpeg, {.stall_when = "concatf:"});
  make_engine(ffmpeg, BufferStorage::Auto, std::chrono::seconds(3));
  lay_out({.name = "session-" + kA,
           .manifest = manifest_text(kA, 2, {"parts/part_0001.ts"}),
           .parts = {{"parts/part_0001.ts", {0, 1}}}});
  // On a thread of its own, so that the test can stop waiting. It uses engine_ by reference, which
  // must not be replaced before get() returns.
  auto recovering = std::async(std::launch::async, [&] { return recover_recordings(*engine_); });
  // A bound for a hung pass only: past it the stalled run is ended by the
  // test, so that a failure does not hang it.
  const fs::path stalled = test::fake_ffmpeg_stalled_file(ffmpeg);
  const bool answered = recovering.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // The file holds the pid of the stalled process; killing it lets the pass, and with it get(),
  // return.
  if (!answered && fs::exists(stalled)) ::kill(std::stoi(test::read_file(stalled)), SIGKILL);
  EXPECT_TRUE(answered) << "the pass did not end while its FFmpeg hung";
  auto recovered = recovering.get();
  ASSERT_TRUE(recovered) << recovered.error().fmt();
  // The pass counts as a success: the folder's failure shows as a warning and in the empty list.
  EXPECT_TRUE(recovered->empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                            "A recording begun at 2026-12-16 04:18:34 could not be recovered (FFmpeg stopped "
                            "responding while it recovered a recording); its parts stay in {}.",
                            (sessions() / ("session-" + kA)).string())});
  EXPECT_TRUE(fs::exists(stalled));
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kA) / "recording.json"));
  EXPECT_TRUE(fs::is_empty(dir_ / "library" / "recordings"));
  EXPECT_TRUE(announced().empty());

  // The same folders with the real FFmpeg and the default limit. The part holds segments 0 and 1,
  // hence 2 s.
  make_engine();
  recovered = recover_recordings(*engine_);
  ASSERT_TRUE(recovered) << recovered.error().fmt();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].id, kA);
  EXPECT_NEAR((*recovered)[0].duration_seconds, 2.0, 0.2);
  EXPECT_FALSE(fs::exists(sessions() / ("session-" + kA)));
}

// The recovery announces each item as it files it: when the second
// display's file cannot be filed, the first is told of at once, the folder
// stays with a warning, and the next start files nothing twice (its library
// adopts the second file where the failed filing kept it).
TEST_F(Recovery, AFailureFilingTheSecondDisplayAnnouncesTheFirstAndFilesNothingTwice) {
  const std::string folder = "session-" + kA;
  lay_out({.name = folder,
           .manifest = manifest_text(kA, 2, {"parts/part_0001.ts"}, {"Left", "Right"}),
           .parts = {{"parts/part_0001.ts", {0, 1}}},
           .leftovers = {{2, 2}, {3, 3}},
           .two_streams = true});
  // The filing after next fails: with adds at 0 it is the second, so Left is filed and Right is
  // not.
  filing_->fail_at = filing_->adds + 2;
  auto failed = recover_recordings(*engine_);
  ASSERT_TRUE(failed) << failed.error().fmt();
  EXPECT_EQ(failed->size(), 1u);
  // recording_output_ids() gives the same ids for the same record each time, so the test can name
  // the file that the failed filing kept, and the next run can see that both displays are there.
  EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                            "A recording begun at 2026-12-16 04:18:34 could not be recovered (No space left on "
                            "device (os error 28) The disk is full: free some space or choose a library folder on "
                            "another drive. The recording was kept as {}); its parts stay in {}.",
                            (dir_ / "library" / "recordings" / (recording_output_ids(kA, 2)[1] + ".mp4")).string(),
                            (sessions() / folder).string())});
  auto told = announced();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, kA);
  EXPECT_THAT(told[0].title, EndsWith(" — Left"));
  EXPECT_TRUE(fs::exists(sessions() / folder / "recording.json"));

  // The next run of the program.
  sink_->clear();
  // Read anew from disk, as a new process would. It has to precede make_engine(), which would
  // otherwise wrap the old one.
  library_ = std::make_shared<Library>(dir_ / "library");
  make_engine();
  auto recovered = recover_recordings(*engine_);
  ASSERT_TRUE(recovered) << recovered.error().fmt();
  // Nothing to announce: both files are in the library by now, and the folder that is no longer
  // needed goes.
  EXPECT_TRUE(recovered->empty());
  EXPECT_TRUE(announced().empty());
  EXPECT_FALSE(fs::exists(sessions() / folder));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "library" / "recordings")) files.push_back(e.path().stem());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{kA, recording_output_ids(kA, 2)[1]}));
  // The file on disk is not enough: the adopted one must be known to the library too.
  for (const std::string& id : files) EXPECT_TRUE(engine_->library()->get(id)) << id;
}

// A recording held in memory reaches the disk one part at a time: ended
// before its first part, it left only its manifest, and the next start of
// capture says so instead of dropping it in silence.
TEST_F(Recovery, AMemoryRecordingEndedBeforeItsFirstPartIsToldOfAndItsFolderRemoved) {
  make_engine(std::nullopt, BufferStorage::Memory);
  auto recording = engine_->start_recording();
  ASSERT_TRUE(recording) << recording.error().fmt();
  std::shared_ptr<CapturePipeline> running = engine_->state.pipeline.get();
  ASSERT_TRUE(running && running->in_memory());
  const fs::path folder = running->folder();
  // The start time is that of the real clock, so it is read now, before the next start removes the
  // folder.
  auto record = parse_recording(bytes_of(folder / "recording.json"));
  ASSERT_TRUE(record);
  // Zavo ends without a stop: FFmpeg goes, the folder stays as it was.
  engine_->state.pipeline.take()->stop();
  // Lets go of the pipeline, as the end of the process would, before the next engine takes over.
  running.reset();
  engine_->join_workers();
  ASSERT_TRUE(fs::exists(folder / "recording.json"));

  make_engine();  // the next run of the program
  sink_->clear();
  auto started = engine_->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  const auto begun = parse_rfc3339(record->started_at);
  ASSERT_TRUE(begun);
  const std::string told = "A recording begun at " + local_date_time_text(SystemTime(std::chrono::seconds(*begun))) +
                           " could not be recovered: it was held in memory and Zavo ended before its first part "
                           "was written.";
  std::vector<std::string> warnings;
  for (const auto& event : sink_->events())
    if (const auto* w = std::get_if<WarningEvent>(&event)) warnings.push_back(w->message);
  // Starting a capture may bring other warnings, so the message is counted instead of the whole
  // list compared; it has to come once.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), told), 1) << ::testing::PrintToString(warnings);
  EXPECT_TRUE(announced().empty());
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(engine_->stop_capture());
  engine_->join_workers();
}

TEST_F(Recovery, OnePassPerProcessAtTheFirstStart) {
  lay_out({.name = "session-" + kA, .manifest = manifest_text(kA, 0, {}), .leftovers = {{0, 0}, {1, 1}}});
  auto first = engine_->start_capture();
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(announced().size(), 1u);
  EXPECT_FALSE(fs::exists(sessions() / ("session-" + kA)));
  ASSERT_TRUE(engine_->stop_capture());
  // Laid out after the pass has run: the second start must not look at it.
  lay_out({.name = "session-" + kB, .manifest = manifest_text(kB, 0, {}), .leftovers = {{0, 0}}});
  auto second = engine_->start_capture();
  ASSERT_TRUE(second) << second.error().fmt();
  // Still 1, because the sink was not cleared: the one recording of the first start.
  EXPECT_EQ(announced().size(), 1u);
  EXPECT_TRUE(fs::exists(sessions() / ("session-" + kB) / "recording.json"));
  ASSERT_TRUE(engine_->stop_capture());
  engine_->join_workers();
}

}  // namespace
}  // namespace zavo
