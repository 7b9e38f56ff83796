// The buffer commands and `library_trim` through the command registry with
// real FFmpeg (behind a pass-through stand-in that logs, gates or fails
// chosen runs) and a real library.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/support/desktop/app_fixture.hpp"
#include "apps/desktop/work/commands/buffer_commands.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/work/commands/library_trim.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/clip_library.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Reply;

// Twenty-six characters from the ULID alphabet. Snapshot files, requests and expected paths all
// build on this one id.
constexpr std::string_view kId = "01JABCDEFGHJKMNPQRSTVWXYZ0";

// Counts the calls and still forwards them to the fake, so its behaviour is unchanged. The count
// is atomic because `buffer_snapshot` runs on the pool while `buffer_kept` may run on another
// thread.
class CountingShell final : public shell::FakeShell {
 public:
  Result<void> allow_asset_dir(const fs::path& folder) override {
    ++allowed;
    return FakeShell::allow_asset_dir(folder);
  }
  std::atomic<int> allowed{0};
};

void run_ffmpeg(std::vector<std::string> args) {
  ChildCommand c{.program = "/usr/bin/ffmpeg", .args = std::move(args)};
  auto out = command_output(c, 300s);
  ASSERT_TRUE(out) << out.error().fmt();
}

class BufferCommandsFfmpeg : public ::testing::Test {
 protected:
  BufferCommandsFfmpeg() {
    test::write_pass_through_ffmpeg(ffmpeg, {});
    fs::create_symlink("/usr/bin/ffprobe", dir / "bin" / "ffprobe");
    state->settings_path = dir / "data" / "app-settings.json";
    fs::create_directories(dir / "data");
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.settings.ffmpeg_path = ffmpeg;
    // Built from the same Library object that the tests read through `library`, so a test sees
    // what a command has filed.
    inputs.library = clip_library(library);
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
  }
  // Waits for the reply. A run held at the gate would block it for good, so the racing tests use
  // `dispatch` and keep the future.
  Reply call(shell::CommandRegistry& r, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return dispatch(r, name, std::move(args)).get();
  }
  std::future<Reply> dispatch(shell::CommandRegistry& r, std::string_view name, nlohmann::json args) {
    // Shared with the reply handler, since a pool command may answer after this function has
    // returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(r.dispatch(name, args, [promise](Reply reply) { promise->set_value(std::move(reply)); })) << name;
    return answer;
  }
  fs::path review() const { return dir / "cache" / "review"; }
  // The FFmpeg runs that reduced noise.
  std::vector<std::string> denoise_runs() const {
    // Both levels use the afftdn filter, so its name in a logged command line marks a noise
    // reduction. Failed runs are logged too and count here.
    std::vector<std::string> out;
    for (const std::string& run : test::fake_ffmpeg_runs(ffmpeg))
      if (run.find("afftdn") != std::string::npos) out.push_back(run);
    return out;
  }
  // The review folder must exist, as the directory iterator throws otherwise; `make_track` creates
  // it.
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(review()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    return out;
  }
  // Writes two seconds of a 440 Hz tone as track 0, the file that a noise reduction reads. No
  // other track exists, so a request for track 3 finds no source.
  void make_track() {
    fs::create_directories(review());
    run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a",
                "aac", "-f", "mp4", (review() / fmt::format("{}-audio-0.m4a", kId)).string()});
  }
  nlohmann::json denoise(unsigned track, unsigned level) {
    return {{"id", kId}, {"track", track}, {"level", level}};
  }

  // Members are destroyed in reverse order: the pool goes first, while the registry, state and app
  // that its jobs may use still exist, and the temporary folder goes last.
  test::TempDir dir;
  fs::path ffmpeg = dir / "bin" / "ffmpeg";
  CountingShell shell;
  RealClock clock;
  app::App app{shell, app::test_support::main_entry(), clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<Library> library = std::make_shared<Library>(dir / "library");
  shell::CommandRegistry registry;
  BlockingPool pool;
};

TEST_F(BufferCommandsFfmpeg, NoiseReducedPreviewsAreMadeOncePerTrackAndLevel) {
  register_buffer_commands(registry, pool, app);
  make_track();
  // Level 0 is raised to 1, so the file name carries nr1.
  Reply light = call(registry, "buffer_denoise_track", denoise(0, 0));
  ASSERT_TRUE(light.ok) << light.value.dump();
  EXPECT_EQ(light.value, (review() / fmt::format("{}-audio-0-nr1.m4a", kId)).string());
  EXPECT_TRUE(fs::is_regular_file(light.value.get<std::string>()));
  ASSERT_EQ(denoise_runs().size(), 1u);
  EXPECT_THAT(denoise_runs()[0], testing::HasSubstr(" -af afftdn=nr=12:nf=-40:tn=1 "));
  // FFmpeg's last argument is the temporary file with its 26-character ULID, not the final name.
  // The preview appears under its own name by the later rename, so a half-written file is never
  // taken for an earlier result.
  EXPECT_THAT(denoise_runs()[0], testing::MatchesRegex(fmt::format(".*/{}-audio-0-nr1-[0-9A-Z]{{26}}\\.tmp$", kId)));

  // Level 7 is lowered to 2, which has its own file and a stronger filter chain, so the nr1 result
  // does not answer it.
  Reply strong = call(registry, "buffer_denoise_track", denoise(0, 7));
  ASSERT_TRUE(strong.ok) << strong.value.dump();
  EXPECT_EQ(strong.value, (review() / fmt::format("{}-audio-0-nr2.m4a", kId)).string());
  ASSERT_EQ(denoise_runs().size(), 2u);
  EXPECT_THAT(denoise_runs()[1], testing::HasSubstr(" -af highpass=f=80,afftdn=nr=24:nf=-30:tn=1 "));

  // Level 1 names the same file as the earlier level 0.
  Reply again = call(registry, "buffer_denoise_track", denoise(0, 1));
  EXPECT_EQ(again.value, light.value);
  EXPECT_EQ(denoise_runs().size(), 2u);  // answered from the file

  Reply missing = call(registry, "buffer_denoise_track", denoise(3, 1));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["message"], "That Vuvido is no longer available. Open Vuvido again.");
  EXPECT_TRUE(tmp_files().empty());
}

TEST_F(BufferCommandsFfmpeg, ANoiseReducedTrackIsForThisUserOnly) {
  const mode_t old_mask = ::umask(022);  // the usual mask alone would give 0644
  register_buffer_commands(registry, pool, app);
  make_track();
  Reply light = call(registry, "buffer_denoise_track", denoise(0, 1));
  ASSERT_TRUE(light.ok) << light.value.dump();
  struct stat st {};
  ASSERT_EQ(::stat(light.value.get<std::string>().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits. Expecting 0600 means the file is made private explicitly, whatever the umask allows.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
}

TEST_F(BufferCommandsFfmpeg, TwoRacingRequestsRunFfmpegOnceAndAnswerOnePath) {
  test::write_pass_through_ffmpeg(ffmpeg, {.gate_when = "afftdn"});
  register_buffer_commands(registry, pool, app);
  make_track();
  auto first = dispatch(registry, "buffer_denoise_track", denoise(0, 1));
  {
    // Opening a FIFO for reading waits for its writer, so passing this block proves that the first
    // run has started and holds the lock.
    std::ifstream started(test::fake_ffmpeg_started_fifo(ffmpeg));  // the first run is under way
    std::string line;
    std::getline(started, line);
  }
  // Level 0 becomes 1, so both requests share the lock for track 0 at level 1. With different
  // effective levels there would be two locks and two runs.
  auto second = dispatch(registry, "buffer_denoise_track", denoise(0, 0));
  std::this_thread::sleep_for(300ms);  // the second request reaches its look for an earlier result
  {
    // Releases one held run. The second request must then find the finished file instead of
    // starting FFmpeg.
    std::ofstream go(test::fake_ffmpeg_go_fifo(ffmpeg));
    go << "go\n";
  }
  const Reply a = first.get();
  const Reply b = second.get();
  ASSERT_TRUE(a.ok) << a.value.dump();
  ASSERT_TRUE(b.ok) << b.value.dump();
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(denoise_runs().size(), 1u);
  EXPECT_TRUE(tmp_files().empty());
  // Both answers name one path; the size shows that it holds encoded audio and not an empty file.
  EXPECT_GT(fs::file_size(a.value.get<std::string>()), 1000u);
}

TEST_F(BufferCommandsFfmpeg, AFailedReductionLeavesNothingAndIsRunAgainLater) {
  test::write_pass_through_ffmpeg(ffmpeg, {.fail_when = {"afftdn"}});
  register_buffer_commands(registry, pool, app);
  make_track();
  Reply failed = call(registry, "buffer_denoise_track", denoise(0, 2));
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "ffmpeg");
  EXPECT_THAT(failed.value["message"].get<std::string>(), testing::HasSubstr("Simulated failure"));
  EXPECT_FALSE(fs::exists(review() / fmt::format("{}-audio-0-nr2.m4a", kId)));
  EXPECT_TRUE(tmp_files().empty());
  test::write_pass_through_ffmpeg(ffmpeg, {});
  Reply later = call(registry, "buffer_denoise_track", denoise(0, 2));
  ASSERT_TRUE(later.ok) << later.value.dump();
  EXPECT_EQ(denoise_runs().size(), 2u);
}

TEST_F(BufferCommandsFfmpeg, RacingKeptAndSnapshotAllowTheReviewFolderOnce) {
  auto pipeline = std::make_shared<test::FakePipeline>();
  BufferSnapshot snap;
  snap.id = std::string(kId);
  snap.path = review() / (snap.id + ".mp4");
  pipeline->set_snapshot(snap);
  state->engine->state.pipeline.set(pipeline);
  // Both sources hold the same snapshot, so both commands have one to hand over and either may be
  // the first to open the folder.
  state->engine->state.kept_snapshot.set(std::make_shared<const BufferSnapshot>(snap));
  (void)state->engine->tools();  // found once, before the race
  for (int round = 1; round <= 8; ++round) {
    shell::CommandRegistry r;
    BlockingPool p;
    register_buffer_commands(r, p, app);  // a command layer of its own: its flag is clear
    auto snapshot = dispatch(r, "buffer_snapshot", nlohmann::json::object());
    // `buffer_kept` is a direct command that runs on the calling thread; a thread of its own lets
    // it overlap with the snapshot on the pool.
    auto kept = std::async(std::launch::async, [&] { return call(r, "buffer_kept"); });
    const Reply s = snapshot.get();
    const Reply k = kept.get();
    ASSERT_TRUE(s.ok) << s.value.dump();
    ASSERT_TRUE(k.ok) << k.value.dump();
    EXPECT_EQ(s.value["id"], kId);
    EXPECT_EQ(k.value["id"], kId);
    // The shell outlives the rounds, so its count grows by one per round: after round 3 it is 3,
    // although six commands have handed over a snapshot.
    EXPECT_EQ(shell.allowed.load(), round);
  }
  EXPECT_EQ(pipeline->snapshot_calls().size(), 8u);
  // The request carried no arguments, so the 600 in the pipeline's record is supplied by the
  // command.
  EXPECT_THAT(pipeline->snapshot_calls()[0], testing::EndsWith(" 600"));
}

// ---- library_trim --------------------------------------------------------------

TEST_F(BufferCommandsFfmpeg, LibraryTrimFilesANewClipAndKeepsTheSource) {
  register_library_trim(registry, pool, app);
  state->engine->sync_library_tools();
  const std::string id = new_ulid();
  const fs::path file = dir / "library" / "clips" / (id + ".mp4");
  fs::create_directories(file.parent_path());
  // At 30 frames a second, a keyframe at least every 15 frames means one each half second. The cut
  // at 1 s falls on frame 30, a keyframe, so even a cut that is not precise comes out close to the
  // asked length.
  run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=6",
              "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac", "-shortest", file.string()});
  auto source = library->add(ItemKind::Clip, id, file, "X");
  ASSERT_TRUE(source) << source.error().fmt();

  auto trim = [&](nlohmann::json start, nlohmann::json end, bool precise = false) {
    return call(registry, "library_trim", {{"id", id}, {"start", start}, {"end", end}, {"precise", precise}});
  };
  Reply cut = trim(1, 3);
  ASSERT_TRUE(cut.ok) << cut.value.dump();
  EXPECT_EQ(cut.value["title"], "X (trim)");
  EXPECT_EQ(cut.value["kind"], "clip");
  EXPECT_NEAR(cut.value["durationSeconds"].get<double>(), 2.0, 0.15);
  EXPECT_TRUE(fs::exists(file));
  auto listed = library->get(id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->title, "X");
  EXPECT_EQ(state->ui_jobs.load(), 0u);

  // The first range is refused although its start is before its end: 0.04 s is too short. The
  // second has a negative start. Both get the same message.
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{{5, 5.04}, {-1, 2}}) {
    Reply refused = trim(start, end);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (nlohmann::json{{"code", "invalid"}, {"message", "The trim range must have start < end."}}));
  }
  // A start equal to the duration already counts as past the end. The range itself is one second
  // long, so it passes the earlier check and reaches this one.
  Reply past = trim(source->duration_seconds, source->duration_seconds + 1);
  ASSERT_FALSE(past.ok);
  EXPECT_EQ(past.value["message"], "The trim start is past the end of the video.");

  // An end beyond the clip is cut back to its duration: 2 to 100 on a clip of about 6 s gives
  // about 4 s.
  Reply to_the_end = trim(2, 100, true);
  ASSERT_TRUE(to_the_end.ok) << to_the_end.value.dump();
  EXPECT_NEAR(to_the_end.value["durationSeconds"].get<double>(), source->duration_seconds - 2.0, 0.15);

  // FFmpeg fails: no item, no file of the trim.
  const auto before = library->open()->items().size();
  // Fails the runs whose command line contains make_zero, which the trim's does. The source stays
  // readable, so the failure comes from the cut.
  test::write_pass_through_ffmpeg(ffmpeg, {.fail_when = {"make_zero"}});
  Reply failed = trim(1, 3);
  ASSERT_FALSE(failed.ok);
  EXPECT_THAT(failed.value["message"].get<std::string>(), testing::HasSubstr("Simulated failure"));
  EXPECT_EQ(library->open()->items().size(), before);
  std::size_t clips = 0;
  // The folder holds one file per library item, so an equal count shows that the failed trim left
  // neither a clip nor a temporary file.
  for (const auto& e : fs::directory_iterator(dir / "library" / "clips")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    ++clips;
  }
  EXPECT_EQ(clips, before);

  Reply gone = call(registry, "library_trim", {{"id", new_ulid()}, {"start", 0}, {"end", 1}, {"precise", false}});
  EXPECT_EQ(gone.value["message"], "That library item no longer exists.");
  // A number is not accepted as a bool. The refusal is a plain string, unlike the object with code
  // and message that the command's own errors give.
  Reply untyped = call(registry, "library_trim", {{"id", id}, {"start", 0}, {"end", 1}, {"precise", 1}});
  EXPECT_TRUE(untyped.value.is_string());
  // The count of running jobs is back at zero after failures and refusals too, not just after
  // success.
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

}  // namespace
}  // namespace zavo::commands
