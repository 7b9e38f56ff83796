/*
 * Checks how a capture start turns settings into pipeline configs, warnings and engine state,
 * without a real screen or a real FFmpeg. The plain tests call the helpers for sizes, notices and
 * test switches directly. The engine tests adjust the fixture's settings, script and backend,
 * queue the outcome of each attempt on the fake starter, then call make() and start_capture().
 * Afterwards they read the recorded configs, one for each attempt, the events in the sink and the
 * engine's state. Settings and script must be final before make(), which copies the one and writes
 * out the other.
 */
#include "core/engine/start_capture.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline_config.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a display whose top edge is at 0, so several of them form a row and x alone places each
// one.
Display display(std::string id, std::string name, std::int32_t x, std::uint32_t w = 1920, std::uint32_t h = 1080,
                bool primary = false) {
  return Display{std::move(id), std::move(name), w, h, x, 0, primary};
}

TEST(MemoryEstimate, CostsTwoAndAHalfMebibytesASecondFor1080p60WithAFloor) {
  const std::vector<Display> hd = {display("a", "A", 0)};
  // 2.5 MiB a second is 2621440 bytes, and 30 seconds of that make 78643200.
  EXPECT_EQ(memory_estimate(hd, std::nullopt, 60, std::nullopt, 30), 78643200u);
  // Scaled by frame rate alone, 1 fps would cost about 43691 bytes a second. The floor of 131072
  // applies instead, and 30 times that is 3932160.
  EXPECT_EQ(memory_estimate(hd, std::nullopt, 1, std::nullopt, 30), 3932160u);
  EXPECT_EQ(memory_estimate(hd, std::nullopt, 0, std::nullopt, 30), 3932160u);  // 0 fps counts as 1
  // Two displays add up; a cap in height scales each down keeping its aspect.
  const std::vector<Display> two = {display("a", "A", 0), display("b", "B", 1920)};
  EXPECT_EQ(memory_estimate(two, std::nullopt, 60, std::nullopt, 30), 2 * 78643200u);
  // Capped at 540 lines, 1920x1080 becomes 960x540, a quarter of the pixels, so each display costs
  // 78643200 / 4 = 19660800.
  EXPECT_EQ(memory_estimate(two, std::nullopt, 60, 540, 30), 2 * 19660800u);
  // A canvas counts alone.
  EXPECT_EQ(memory_estimate(two, Canvas{{}, 1920, 1080}, 60, std::nullopt, 30), 78643200u);
  // Saturation instead of wrapping.
  const std::vector<Display> huge = {display("a", "A", 0, 4000000000u, 4000000000u)};
  // Width times height alone is 1.6e19, which still fits 64 bits; the frame rate and the length
  // push the product past the limit, and the result must stay at the maximum rather than wrap to a
  // small number that would look affordable.
  EXPECT_EQ(memory_estimate(huge, std::nullopt, 4000000000u, std::nullopt, 4000000000u),
            std::numeric_limits<std::uint64_t>::max());
}

// The threshold of 536870912 bytes itself still counts as memory; one byte more goes to disk. The
// two explicit choices ignore the size, as 1 TiB in memory and 1 byte on disk show.
TEST(BufferStorage, AutoKeepsExactly512MebibytesInMemory) {
  EXPECT_TRUE(buffer_in_memory(BufferStorage::Auto, 536870912));
  EXPECT_FALSE(buffer_in_memory(BufferStorage::Auto, 536870913));
  EXPECT_TRUE(buffer_in_memory(BufferStorage::Memory, 1u << 40));
  EXPECT_FALSE(buffer_in_memory(BufferStorage::Disk, 1));
}

TEST(SizeText, UsesMegabytesBelowAGibibyteAndGigabytesWithOneDecimalFrom) {
  EXPECT_EQ(size_text(0), "0 MB");
  EXPECT_EQ(size_text(78643200), "75 MB");
  // One byte below a GiB rounds up to 1024 MB, because the unit is picked from the byte count
  // before rounding.
  EXPECT_EQ(size_text(1073741824ull - 1), "1024 MB");
  EXPECT_EQ(size_text(1073741824ull), "1.0 GB");
  EXPECT_EQ(size_text(1610612736ull), "1.5 GB");
}

TEST(StorageNotices, WarnOnlyWhenTheBufferMayNotFit) {
  // The notice appears once a third of the estimate is more than the free memory: 3000 / 3 = 1000
  // is not more than 1000, while 3003 / 3 = 1001 is.
  EXPECT_EQ(memory_notice(3000, 1000), std::nullopt);
  EXPECT_EQ(memory_notice(3002, 1000), std::nullopt);  // integer division: 1000 is not more than 1000
  EXPECT_NE(memory_notice(3003, 1000), std::nullopt);
  // When the free memory is unknown there is nothing to compare with, so no notice is made. The
  // same holds for the disk below.
  EXPECT_EQ(memory_notice(1u << 30, std::nullopt), std::nullopt);
  EXPECT_EQ(memory_notice(3ull * 2147483648ull + 3, 2147483648ull),
            "An in-memory replay buffer this long can take several GB and only 2.0 GB of memory is free. It will be "
            "cut short if memory runs out; keep the buffer on disk for long lengths.");
  // The disk must hold the estimate plus 512 MiB. Free space of exactly that sum is enough, so
  // there is no notice.
  EXPECT_EQ(disk_notice(78643200, 78643200ull + 536870912ull, 1800, "/cache"), std::nullopt);
  EXPECT_EQ(disk_notice(78643200, std::nullopt, 1800, "/cache"), std::nullopt);
  // 100 MB would hold the 75 MB buffer but not the reserve on top, so this warns. The 90 seconds
  // are 1.5 minutes and read as 2 in the text.
  EXPECT_EQ(disk_notice(78643200, 104857600, 90, "/home/u/.local/share/io.zavo.app"),
            "A 2-minute replay buffer can take up to 75 MB and only 100 MB is free on the drive of "
            "/home/u/.local/share/io.zavo.app. If the disk fills up, capture stops. Shorten the buffer or free some "
            "space.");
}

TEST(TestSwitches, SessionLimitReadsAnUnsignedDecimalWithAnOptionalPlus) {
  EXPECT_EQ(parse_encoder_sessions("+2"), 2u);
  EXPECT_EQ(parse_encoder_sessions("0"), 0u);
  // This is the largest 64-bit value and still parses. The last entry of the list below is one
  // higher and must be refused, not wrapped to 0.
  EXPECT_EQ(parse_encoder_sessions("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-1", " 2", "2 ", "2x", "18446744073709551616"}) {
    EXPECT_EQ(parse_encoder_sessions(bad), std::nullopt) << bad;
  }
}

TEST(TestSwitches, SimulatedFailuresFollowTheNamedEncoderAndTheSessionLimit) {
  const std::vector<std::string> encoders = {"h264_nvenc", "h264_nvenc", "libx264", "libx264", "h264_nvenc"};
  EXPECT_THAT(simulated_failures(encoders, {}), ElementsAre(false, false, false, false, false));
  // The limit lets two h264_nvenc streams through, so only the third one, last in the list, fails.
  // The libx264 streams between them neither use up the limit nor fail by it.
  EXPECT_THAT(simulated_failures(encoders, {std::nullopt, 2}), ElementsAre(false, false, false, false, true));
  EXPECT_THAT(simulated_failures(encoders, {std::nullopt, 0}), ElementsAre(true, true, false, false, true));
  // A named encoder fails on each of its streams, and this switch does reach libx264, which the
  // session limit leaves out.
  EXPECT_THAT(simulated_failures(encoders, {"libx264", std::nullopt}), ElementsAre(false, false, true, true, false));

  // The limit of 0 does not touch libx264, so the marks on both streams come from the name alone.
  std::vector<EncoderSpec> specs = stream_specs({"libx264", "libx264"}, Quality::Medium, 60, {"libx264", 0});
  for (const EncoderSpec& spec : specs) {
    ASSERT_GE(spec.output_args.size(), 2u);
    // The mark sits at the very end, after the normal quality arguments. FFmpeg knows no such
    // option and therefore refuses to start.
    EXPECT_THAT(std::vector<std::string>(spec.output_args.end() - 2, spec.output_args.end()),
                ElementsAre("-zavo_simulated_failure", "1"));
  }
  // With no switch set a stream gets exactly the normal arguments, so the test switches leave no
  // trace in ordinary use.
  EXPECT_EQ(stream_specs({"libx264"}, Quality::Medium, 60, {}).front(),
            encoder_quality_args("libx264", Quality::Medium, 60));
}

TEST(TestSwitches, TheCulpritComesFromTheSessionLimitThenTheNamedEncoderThenTheText) {
  const std::vector<std::string> encoders = {"libx264", "libx264", "h264_qsv", "h264_nvenc", "h264_nvenc"};
  // Sessions are counted for each encoder by itself: h264_qsv has one stream and fits the limit of
  // 1, while the second h264_nvenc stream is over it. The error text plays no part here.
  EXPECT_EQ(start_culprit(encoders, {std::nullopt, 1}, "anything"), "h264_nvenc");
  // Both switches now mark a stream, h264_qsv by name and the last h264_nvenc by the limit. The
  // answer is h264_qsv, which comes earlier in the list.
  EXPECT_EQ(start_culprit(encoders, {"h264_qsv", 1}, "anything"), "h264_qsv");
  // The named encoder is not among the streams and the text mentions no encoder, so nobody is
  // blamed.
  EXPECT_EQ(start_culprit(encoders, {"h264_amf", std::nullopt}, "x11grab: cannot open display"), std::nullopt);
  EXPECT_EQ(start_culprit({"h264_nvenc"}, {}, "[h264_nvenc @ 0x1] OpenEncodeSessionEx failed"), "h264_nvenc");
}

// --- the engine's start over fakes ---

const std::string kNvencRefusal =
    "[h264_nvenc @ 0x55d0] OpenEncodeSessionEx failed: out of sessions\nError while opening encoder for output stream "
    "#0:1";
// Names no encoder, so a start that fails with it turns to the slow capture route instead of
// another encoder. Notices quote the first line without its final full stop.
const std::string kDuplicationFailure = "Desktop duplication could not be started.\nCapture source failed";

// Fixture for an engine whose surroundings are all fakes held by shared pointers, so a test can
// still change or read them after the engine was built. By default two full HD displays stand side
// by side, the left one primary, and three encoders pass their test.
class StartCaptureTest : public ::testing::Test {
 protected:
  StartCaptureTest() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    // PATH leads to an empty folder, so an FFmpeg installed on the machine cannot be found in
    // place of the script that make() writes.
    setenv("PATH", (dir / "path").c_str(), 1);
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    settings.library_dir = dir / "library";
    settings.ffmpeg_path = dir / "ffmpeg" / "ffmpeg";
    settings.system_audio = false;
    settings.buffer_seconds = 30;
    backend->set_displays({display("x11:A", "Left", 0, 1920, 1080, true), display("x11:B", "Right", 1920)});
    script.passing_encoders = {"h264_nvenc", "h264_qsv", "libx264"};
  }
  ~StartCaptureTest() override {
    // The environment belongs to the whole process, so whatever a test changed has to be put back
    // here, even after a failed ASSERT, or it would leak into the next test.
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    for (const char* name : {"ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
  }

  // Writes the fake FFmpeg first, so it is on disk before the engine exists. Calling it again
  // rewrites the script and builds another engine over the same sink, starter and backend.
  std::shared_ptr<Engine> make() {
    test::write_fake_ffmpeg(*settings.ffmpeg_path, script);
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = library;
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    inputs.backend = backend;
    return Engine::create(std::move(inputs));
  }

  // Queues one attempt that succeeds and hands back its pipeline, so the test can make it fail
  // later. Each pipeline made here reports the same folder. The notices are what the pipeline
  // itself adds to the start's warnings.
  std::shared_ptr<test::FakePipeline> queue_running(std::vector<std::string> notices = {}) {
    auto p = std::make_shared<test::FakePipeline>(test::FakePipelineFacts{.folder = dir / "cache" / "sessions" / "s"});
    starter->queue_pipeline(p, std::move(notices));
    return p;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (const auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
    }
    return out;
  }

  // One name for each video stream, in stream order, so a repeated name means two streams share an
  // encoder.
  static std::vector<std::string> names(const PipelineConfig& config) {
    std::vector<std::string> out;
    for (const EncoderSpec& spec : config.encoders) out.push_back(spec.name);
    return out;
  }

  test::TempDir dir;
  Settings settings = Settings::defaults();
  test::FakeFfmpegScript script;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();

 private:
  std::optional<std::string> old_path_;
};

TEST_F(StartCaptureTest, ASuccessfulStartSendsItsWarningsInOrderThenOneStatus) {
  // x11:B is connected but not chosen, so it must not stand in for the missing x11:Z.
  settings.display_ids = {"x11:A", "x11:Z"};  // one missing display
  settings.encoder = "h264_vaapi";             // no device: picked another one
  backend->set_gdi_reason("x11:A", "Display Left is captured the slow way.");
  queue_running({"From the pipeline."});
  auto engine = make();
  // A stale error, to show that a successful start clears it.
  engine->state.last_error.set("old failure");
  Result<EngineStatus> status = engine->start_capture();
  ASSERT_TRUE(status.has_value()) << status.error().fmt();
  EXPECT_TRUE(status->capturing);
  EXPECT_EQ(engine->state.last_error.get(), std::nullopt);
  // The order follows the steps of the start: choice of encoder, choice of displays, capture
  // route, then the pipeline's own notices.
  EXPECT_THAT(warnings(),
              ElementsAre("Encoder h264_vaapi is not available or failed a test encode; picked another one "
                          "automatically.",
                          "1 of the chosen displays is not connected; capturing Left.",
                          "Display Left is captured the slow way.", "From the pipeline."));
  EXPECT_THAT(sink->types(), ElementsAre("warning", "warning", "warning", "warning", "status"));

  ASSERT_EQ(starter->configs().size(), 1u);
  const PipelineConfig config = starter->configs().front();
  EXPECT_THAT(names(config), ElementsAre("h264_nvenc"));
  EXPECT_TRUE(config.memory_cap.has_value());  // 30 s of 1080p60 is far below 512 MiB
  EXPECT_EQ(config.sessions_dir, dir / "cache" / "sessions");
  EXPECT_THAT(config.displays, ElementsAre(CapturedDisplay{"x11:A", "Left"}));
  EXPECT_EQ(config.buffer_seconds, engine->buffer_seconds());

  // Once it runs, another start is refused and changes nothing.
  sink->clear();
  Result<EngineStatus> again = engine->start_capture();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().fmt(), "Capture is already running.");
  EXPECT_EQ(starter->start_count(), 1);
  EXPECT_THAT(sink->types(), IsEmpty());
}

TEST_F(StartCaptureTest, TwoSeparateDisplaysRefusedByTheirEncoderMoveTheSecondToAnother) {
  settings.display_ids = {"x11:A", "x11:B"};
  settings.multi_display_output = MultiDisplayOutput::Separate;
  // The starter gives its queued results in order: the first attempt fails with this text, the
  // second one runs.
  starter->queue_failure(CoreError::ffmpeg(kNvencRefusal));
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  auto configs = starter->configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_THAT(names(configs[0]), ElementsAre("h264_nvenc", "h264_nvenc"));
  // The first stream keeps h264_nvenc, which can still encode one video; only the display after it
  // moves to the next working encoder.
  EXPECT_THAT(names(configs[1]), ElementsAre("h264_nvenc", "h264_qsv"));
  EXPECT_TRUE(std::holds_alternative<VideoLayout::Separate>(configs[1].layout.value));
  EXPECT_THAT(warnings(), ElementsAre("The h264_nvenc encoder could not encode 2 videos at once ([h264_nvenc @ "
                                      "0x55d0] OpenEncodeSessionEx failed: out of sessions); displays after the first "
                                      "use h264_qsv."));
}

TEST_F(StartCaptureTest, CombinedDisplaysMakeOneStreamOnACanvas) {
  settings.display_ids = {"x11:A", "x11:B"};
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  const PipelineConfig config = starter->configs().at(0);
  ASSERT_TRUE(std::holds_alternative<VideoLayout::Combined>(config.layout.value));
  EXPECT_EQ(std::get<VideoLayout::Combined>(config.layout.value).tiles.size(), 2u);
  // The displays lie side by side, so the canvas is 1920 + 1920 = 3840 wide. Both are still read
  // as separate inputs, but the one canvas needs only one encoder.
  EXPECT_EQ(config.canvas_width, 3840u);
  EXPECT_EQ(config.encoders.size(), 1u);
  EXPECT_EQ(config.video_inputs.size(), 2u);
}

TEST_F(StartCaptureTest, TheNamedFailingEncoderIsMarkedAndTheNextWorkingOneUsed) {
  setenv("ZAVO_FAIL_ENCODER", "h264_nvenc", 1);
  // The starter does not act on the arguments, so the failure that the mark would cause is queued
  // by hand. Its text names no encoder; h264_nvenc is blamed because the switch names it.
  starter->queue_failure(CoreError::ffmpeg("Unrecognized option 'zavo_simulated_failure'.\nError splitting the "
                                           "argument list: Option not found"));
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  auto configs = starter->configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_THAT(configs[0].encoders[0].output_args, ::testing::Contains("-zavo_simulated_failure"));
  EXPECT_THAT(names(configs[1]), ElementsAre("h264_qsv"));
  // The mark must not stick to the retry: h264_qsv is not the named encoder, so its arguments stay
  // normal.
  EXPECT_THAT(configs[1].encoders[0].output_args, ::testing::Not(::testing::Contains("-zavo_simulated_failure")));
  EXPECT_THAT(warnings(), ElementsAre("The h264_nvenc encoder failed to start (Unrecognized option "
                                      "'zavo_simulated_failure'); using h264_qsv instead."));
}

TEST_F(StartCaptureTest, ASessionLimitOfOneFailsTheSecondStreamByItself) {
  setenv("ZAVO_ENCODER_SESSIONS", "1", 1);
  settings.display_ids = {"x11:A", "x11:B"};
  settings.multi_display_output = MultiDisplayOutput::Separate;
  starter->queue_failure(CoreError::ffmpeg("Unrecognized option 'zavo_simulated_failure'."));
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  auto configs = starter->configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_THAT(configs[0].encoders[0].output_args, ::testing::Not(::testing::Contains("-zavo_simulated_failure")));
  EXPECT_THAT(configs[0].encoders[1].output_args, ::testing::Contains("-zavo_simulated_failure"));
  // After the move each encoder has one stream, which fits the limit of 1, so the second attempt
  // carries no conflict.
  EXPECT_THAT(names(configs[1]), ElementsAre("h264_nvenc", "h264_qsv"));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], ::testing::StartsWith("The h264_nvenc encoder could not encode 2 videos at once"));
}

TEST_F(StartCaptureTest, AFailureBlamingNoEncoderTriesTheSlowRouteOnceThenEndsWithTheWholeText) {
  // Gives display A a second, slower input. Its size of 320x240 tells it apart from the normal one
  // in the recorded configs.
  backend->set_display_fallback("x11:A", test::lavfi_input(320, 240, 60));
  starter->queue_failure(CoreError::ffmpeg(kDuplicationFailure));
  starter->queue_failure(CoreError::ffmpeg("Second failure.\nwith a second line"));
  auto engine = make();
  Result<EngineStatus> status = engine->start_capture();
  ASSERT_FALSE(status.has_value());
  // The error of the last attempt is reported, with both of its lines; the first failure is gone.
  EXPECT_EQ(status.error().fmt(), "Second failure.\nwith a second line");
  EXPECT_EQ(engine->state.last_error.get(), "Second failure.\nwith a second line");
  // h264_qsv and libx264 would still be free, but neither is tried, because neither failure blames
  // an encoder.
  EXPECT_EQ(starter->start_count(), 2);
  auto configs = starter->configs();
  EXPECT_EQ(configs[1].video_inputs.at(0), test::lavfi_input(320, 240, 60));
  EXPECT_THAT(sink->types(), IsEmpty());  // the notices of a failed start are dropped
  EXPECT_FALSE(engine->pipeline());
}

TEST_F(StartCaptureTest, TheSlowRouteIsAnnouncedWhenTheCaptureThenRuns) {
  backend->set_display_fallback("x11:A", test::lavfi_input(320, 240, 60));
  starter->queue_failure(CoreError::ffmpeg(kDuplicationFailure));
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  // The same path as a failed retry, except that the second attempt runs, and only then is the
  // change of route told to the user.
  EXPECT_THAT(warnings(), ElementsAre("Fast screen capture failed (Desktop duplication could not be started); "
                                      "capturing with the slower fallback route instead, which uses more CPU and may "
                                      "show a black window for some games and protected video."));
}

TEST_F(StartCaptureTest, WithOnlyTheSoftwareEncoderAndNoSlowRouteTheFirstFailureEnds) {
  // No other encoder is left and the backend has no fallback for the display, so there is nothing
  // to change for a second attempt.
  script.passing_encoders = {"libx264"};
  starter->queue_failure(CoreError::ffmpeg(kDuplicationFailure));
  auto engine = make();
  Result<EngineStatus> status = engine->start_capture();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(starter->start_count(), 1);
  EXPECT_EQ(engine->state.last_error.get(), kDuplicationFailure);
}

TEST_F(StartCaptureTest, EveryEncoderBlamedInTurnRunsOutOfCandidates) {
  // More failures are queued than the start may use, so a fourth attempt would show up in the
  // number of configs. The text keeps naming h264_nvenc, yet in the second attempt the running
  // h264_qsv is given up.
  for (int i = 0; i < 5; ++i) starter->queue_failure(CoreError::ffmpeg(kNvencRefusal));
  auto engine = make();
  ASSERT_FALSE(engine->start_capture().has_value());
  // nvenc is blamed, then qsv; the software encoder is never blamed, and
  // without a slow route the start ends there.
  auto configs = starter->configs();
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_THAT(names(configs[0]), ElementsAre("h264_nvenc"));
  EXPECT_THAT(names(configs[1]), ElementsAre("h264_qsv"));
  EXPECT_THAT(names(configs[2]), ElementsAre("libx264"));
  EXPECT_EQ(engine->state.last_error.get(), kNvencRefusal);
  EXPECT_THAT(sink->types(), IsEmpty());
}

TEST_F(StartCaptureTest, AWindowThatCannotBeDeliveredIsCapturedAsItsScreenRegion) {
  settings.capture_source = CaptureSource::Window;
  settings.capture_window = WindowChoice{"42", "game", "", "Game"};
  // The rectangle holds edges, not a size: 900 - 100 = 800 wide and 700 - 100 = 600 high, which is
  // the size the screen region must have later.
  backend->set_found_window("game", FoundWindow{42, ScreenRect{100, 100, 900, 700}});
  backend->set_window_size(42, std::expected<CaptureSize, std::string>(CaptureSize{800, 600}));
  starter->queue_failure(CoreError::ffmpeg("Window capture failed: the window went away"));
  queue_running();
  auto engine = make();
  Result<EngineStatus> status = engine->start_capture();
  ASSERT_TRUE(status.has_value()) << status.error().fmt();
  auto configs = starter->configs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_TRUE(configs[0].window.has_value());
  // A window delivered on its own has no screen input to describe, so its entry stays empty. The
  // list still has one entry for the one stream.
  EXPECT_THAT(configs[0].video_inputs, ElementsAre(VideoInput{}));
  EXPECT_FALSE(configs[1].window.has_value());
  EXPECT_EQ(configs[1].video_inputs.at(0), test::lavfi_input(800, 600, 60));
  EXPECT_THAT(warnings(), ElementsAre("The Game window could not be captured on its own (Window capture failed: the "
                                      "window went away), so capture records the part of the screen it covers: it "
                                      "does not follow the window, and windows on top of it are recorded too."));
  // The retry changes only how the picture is taken. The state goes on naming the window the user
  // chose.
  EXPECT_EQ(engine->state.capture_source.get(), "window");
  EXPECT_EQ(engine->state.target_name.get(), "Game");
  EXPECT_EQ(engine->state.capture_window.get(), settings.capture_window);
}

// A folder is removed only if it is named like a session, holds no recording.json and is not the
// one passed as in use. Each case but the first breaks one of these conditions and must survive.
TEST(RemoveLeftoverSessions, RemovesOnlyCaptureFoldersWithoutARecordingThatNoCaptureOwns) {
  test::TempDir dir;
  const fs::path sessions = dir / "sessions";
  struct Case {
    std::string name;
    bool folder;     // a folder, else a file
    bool recording;  // holds "recording.json"
    bool removed;
  };
  const std::vector<Case> cases = {
      {"session-01JAAAAAAAAAAAAAAAAAAAAAAA", true, false, true},   // a killed run's buffer
      {"session-01JBBBBBBBBBBBBBBBBBBBBBBB", true, true, false},   // a long recording to recover
      {"session-01JCCCCCCCCCCCCCCCCCCCCCCC", true, false, false},  // the running capture's
      {"other", true, false, false},
      {"session-file", false, false, false},
  };
  for (const Case& c : cases) {
    if (!c.folder) {
      test::write_file(sessions / c.name, "x");
      continue;
    }
    test::write_file(sessions / c.name / "seg_00000001.ts", "ts");
    if (c.recording) test::write_file(sessions / c.name / "recording.json", "{}");
  }
  // A link to a folder elsewhere is not followed.
  test::write_file(dir / "elsewhere" / "keep", "x");
  // The link is named like a session but leads outside the sessions folder; following it would
  // delete files that are not buffers.
  fs::create_directory_symlink(dir / "elsewhere", sessions / "session-link");

  // The count of 1 also shows that the link was not taken for a folder.
  EXPECT_EQ(remove_leftover_sessions(sessions, sessions / "session-01JCCCCCCCCCCCCCCCCCCCCCCC"), 1u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(sessions / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
  // A sessions folder that does not exist yet is no error, as on the very first run.
  EXPECT_EQ(remove_leftover_sessions(dir / "missing", std::nullopt), 0u);
}

TEST_F(StartCaptureTest, TheFirstStartRemovesTheBuffersOfEarlierRuns) {
  // Lies in the folder that the engine derives from its cache_dir, so the start finds it without
  // being told.
  const fs::path leftover = dir / "cache" / "sessions" / "session-01JAAAAAAAAAAAAAAAAAAAAAAA";
  test::write_file(leftover / "seg_00000001.ts", "ts");
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(StartCaptureTest, ErrorsBeforeFfmpegLeaveTheLastErrorAlone) {
  // With no display there is nothing to build a config from, so the start ends before the starter
  // is asked.
  backend->set_displays({});
  auto engine = make();
  engine->state.last_error.set("earlier");
  Result<EngineStatus> status = engine->start_capture();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().fmt(), "No display was found to capture.");
  EXPECT_EQ(engine->state.last_error.get(), "earlier");
  EXPECT_EQ(starter->start_count(), 0);
}

TEST_F(StartCaptureTest, AutoCaptureStartsWithItsPinnedWindowAndSoundWishes) {
  // With test tones off, the tracks in the config show the real sources that the sound wishes ask
  // for.
  backend->set_uses_test_tones(false);
  // The settings say no system audio, while the wish below asks for everything, so the loopback
  // track proves that the wish wins.
  settings.system_audio = false;
  queue_running();
  auto engine = make();
  // The window lies at x 2000 on the right display, which begins at 1920. The pinned target
  // decides what is captured, although the settings still hold their default source.
  engine->state.pinned_target.set(std::make_shared<const CaptureTarget>(
      CaptureTarget{"Game", display("x11:B", "Right", 1920), 42, 2000, 100, 800, 600}));
  engine->state.auto_audio.set(
      AutoCaptureAudio{AutoCaptureMicrophone::On, AutoCaptureSound::Everything, {}});
  {
    // start_capture_locked() expects its caller to hold the control mutex.
    std::lock_guard control(engine->state.control);
    ASSERT_TRUE(engine->start_capture_locked().has_value());
  }
  const PipelineConfig config = starter->configs().at(0);
  EXPECT_THAT(config.tracks, ElementsAre(audio::AudioTrack{"System audio", audio::TrackSource::OutputLoopback{}},
                                         audio::AudioTrack{"Microphone", audio::TrackSource::InputDevice{}}));
  EXPECT_THAT(config.displays, IsEmpty());  // a window is no captured display
  EXPECT_EQ(engine->state.capture_source.get(), "window");
  EXPECT_EQ(engine->state.target_name.get(), "Game");
  // Stays empty because the window came from the pinned target and not from a window choice in the
  // settings.
  EXPECT_EQ(engine->state.capture_window.get(), std::nullopt);
  EXPECT_TRUE(engine->state.recovery_done.load());
}

TEST_F(StartCaptureTest, AScreenAreaIsNamedAsAnAreaWithoutATargetName) {
  settings.capture_source = CaptureSource::Area;
  settings.capture_area = CaptureArea{false, "x11:A", 0, 0, 640, 480};
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  EXPECT_EQ(engine->state.capture_source.get(), "area");
  // An area has no name of its own to show, so only the source tells what is captured.
  EXPECT_EQ(engine->state.target_name.get(), std::nullopt);
  // The input has the size of the area, not the 1920x1080 of the display it lies on.
  EXPECT_EQ(starter->configs().at(0).video_inputs.at(0), test::lavfi_input(640, 480, 60));
}

TEST_F(StartCaptureTest, OnAWaylandDesktopAScreenOrAreaCaptureWarnsThatItRecordsBlack) {
  struct Case {
    std::optional<std::string> session_type, wayland_display;
    CaptureSource source;
    bool warned;
  };
  // Either variable alone is enough to count as Wayland. A window capture is not warned there, and
  // neither is a desktop where both are unset.
  const std::vector<Case> cases = {
      {"wayland", std::nullopt, CaptureSource::Screens, true},
      {"wayland", std::nullopt, CaptureSource::Area, true},
      {"wayland", std::nullopt, CaptureSource::Window, false},
      {std::nullopt, "wayland-0", CaptureSource::Screens, true},
      {std::nullopt, "wayland-0", CaptureSource::Area, true},
      {std::nullopt, "wayland-0", CaptureSource::Window, false},
      {"x11", std::nullopt, CaptureSource::Screens, false},
      {std::nullopt, std::nullopt, CaptureSource::Screens, false},
      {std::nullopt, std::nullopt, CaptureSource::Area, false},
  };
  // Copied into strings, because the pointers from getenv() need not stay valid once setenv()
  // changes the environment.
  std::optional<std::string> saved_type, saved_display;
  if (const char* v = getenv("XDG_SESSION_TYPE")) saved_type = v;
  if (const char* v = getenv("WAYLAND_DISPLAY")) saved_display = v;
  // An empty optional removes the variable instead of setting it to an empty text.
  const auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  backend->set_found_window("game", FoundWindow{42, ScreenRect{100, 100, 900, 700}});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("XDG_SESSION_TYPE={} WAYLAND_DISPLAY={} source {}", c.session_type.value_or("(unset)"),
                             c.wayland_display.value_or("(unset)"), static_cast<int>(c.source)));
    put("XDG_SESSION_TYPE", c.session_type);
    put("WAYLAND_DISPLAY", c.wayland_display);
    settings.capture_source = c.source;
    settings.capture_area = CaptureArea{false, "x11:A", 0, 0, 640, 480};
    settings.capture_window = WindowChoice{"42", "game", "", "Game"};
    // All cases share one sink, so warnings of the case before must go first.
    sink->clear();
    queue_running();
    auto engine = make();
    // Restored before the first ASSERT of the round, so a failure cannot leave the changed values
    // to later tests.
    put("XDG_SESSION_TYPE", saved_type);  // read once, when the engine was built
    put("WAYLAND_DISPLAY", saved_display);
    ASSERT_TRUE(engine->start_capture().has_value());
    if (c.warned) {
      EXPECT_THAT(warnings(), ElementsAre(std::string(kWaylandScreensNotice)));
    } else {
      EXPECT_THAT(warnings(), IsEmpty());
    }
    // Ends this round's capture before the next round builds another engine over the same fakes.
    ASSERT_TRUE(engine->stop_capture().has_value());
  }
}

TEST_F(StartCaptureTest, ABufferOverTheThresholdGoesToDiskWithoutAMemoryCap) {
  // 3600 seconds at 2.5 MiB make 9000 MiB. One 1080p60 display passes the limit of 512 MiB after
  // about 205 seconds.
  settings.buffer_seconds = 3600;  // 9 GB estimate
  queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  EXPECT_FALSE(starter->configs().at(0).memory_cap.has_value());
}

TEST_F(StartCaptureTest, AStartAfterAFailedCaptureClearsItsFolderAndTheAutoCaptureSlots) {
  auto first = queue_running();
  auto engine = make();
  ASSERT_TRUE(engine->start_capture().has_value());
  // The fake pipeline's folder is made by hand, so that there is something for the second start to
  // delete.
  fs::create_directories(first->folder());
  // The capture has failed but its pipeline is still in the engine. The next start must take it
  // for ended, stop it and replace it, not answer that capture is already running.
  first->fail("FFmpeg ended.");
  // Both slots belong to the capture that just failed. If they outlived it, the manual start below
  // would pass for an automatic one and take over its sound wishes.
  engine->state.auto_trigger.set("app:game");
  engine->state.auto_audio.set(AutoCaptureAudio{});
  queue_running();
  ASSERT_TRUE(engine->start_capture().has_value());
  EXPECT_GE(first->stop_count(), 1);
  EXPECT_FALSE(fs::exists(first->folder()));
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
  EXPECT_EQ(engine->state.auto_audio.get(), std::nullopt);
}

}  // namespace
}  // namespace zavo
