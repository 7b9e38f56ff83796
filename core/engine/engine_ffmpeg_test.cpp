// The discovery and the encoder choice against Debian's own FFmpeg, and the
// keyframe promise of the encoder arguments checked with ffprobe.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/engine/engine.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// Keeps the data, cache and program directories under the test's own temporary directory. Callers
// declare dir before the engine, so their handle on the engine goes before the directory does.
std::shared_ptr<Engine> engine_in(const test::TempDir& dir) {
  EngineInputs inputs;
  inputs.data_dir = dir / "data";
  inputs.cache_dir = dir / "cache";
  inputs.events = std::make_shared<test::CollectingEventSink>();
  inputs.settings = Settings::defaults();
  inputs.library = std::make_shared<test::FakeLibrary>();
  inputs.program_dir = dir / "program";  // holds no FFmpeg: the search reaches PATH
  return Engine::create(std::move(inputs));
}

// Tells only that the FFmpeg build names the encoder; one that is listed can still fail to run, as
// h264_nvenc does without its hardware.
bool listed(const Tools& tools, std::string_view name) {
  return std::find(tools.encoders.begin(), tools.encoders.end(), name) != tools.encoders.end();
}

TEST(RealFfmpeg, IsFoundOnPathAndProbed) {
  unsetenv("ZAVO_FORCE_ENCODER");
  test::TempDir dir;
  std::shared_ptr<Engine> engine = engine_in(dir);
  Tools tools = engine->tools();
  // Ends the test here when nothing was found, because the lines below dereference the optional
  // path.
  ASSERT_TRUE(tools.ffmpeg) << "FFmpeg is not installed";
  EXPECT_TRUE(tools.ffmpeg->is_absolute());
  // Both programs have to come from one directory: /usr/bin/ffmpeg goes with /usr/bin/ffprobe.
  EXPECT_EQ(tools.ffprobe, tools.ffmpeg->parent_path() / "ffprobe");

  // The version word is the one FFmpeg prints itself.
  Result<CommandOutput> version = command_output({.program = tools.ffmpeg->string(), .args = {"-version"}},
                                                 std::chrono::seconds(60));
  ASSERT_TRUE(version);
  ASSERT_TRUE(tools.version);
  // The space after the version makes the whole word count: a version cut to "5.1" would not match
  // output that begins "ffmpeg version 5.1.6 ".
  EXPECT_TRUE(version->stdout_bytes.starts_with("ffmpeg version " + *tools.version + " "))
      << version->stdout_bytes.substr(0, 80);

  EXPECT_THAT(tools.encoders, Contains("libx264"));
  // This is the heading of FFmpeg's own listing; finding it would mean that the parser took a
  // heading for an encoder.
  EXPECT_THAT(tools.encoders, ::testing::Not(Contains("Encoders:")));
  EXPECT_THAT(tools.inputs, Contains("lavfi"));  // a device after FFmpeg 5.1's " --" separator
  // Contains compares whole entries, so testsrc2 cannot stand in for testsrc. Both are lavfi
  // sources, which shows that the inputs hold filters as well as devices.
  EXPECT_THAT(tools.inputs, Contains("testsrc"));
  EXPECT_THAT(tools.inputs, Contains("testsrc2"));
  // A capture filter that exists only on Windows.
  EXPECT_THAT(tools.inputs, ::testing::Not(Contains("ddagrab")));
}

TEST(RealFfmpeg, TheChoiceLandsOnLibx264WhenTheHardwareIsMissing) {
  unsetenv("ZAVO_FORCE_ENCODER");
  test::TempDir dir;
  std::shared_ptr<Engine> engine = engine_in(dir);
  Tools tools = engine->tools();
  ASSERT_TRUE(tools.ffmpeg);

  // Without a preference the choice is automatic. Its test encodes leave their results in the
  // engine's encoder_tests, which the lookups below read.
  Result<EncoderChoice> choice = choose_encoder(engine->encoder_tests, tools, std::nullopt);
  ASSERT_TRUE(choice) << choice.error().fmt();
  EXPECT_EQ(choice->encoder, "libx264");
  EXPECT_EQ(choice->notice, std::nullopt);
  // Debian's build lists the NVIDIA and Intel encoders; without their hardware
  // their test encodes fail, once, and the failure is kept.
  for (std::string_view hardware : {"h264_nvenc", "h264_qsv"}) {
    if (listed(tools, hardware)) {
      EXPECT_EQ(engine->encoder_tests.lookup(*tools.ffmpeg, hardware), false) << hardware;
    }
  }
  EXPECT_EQ(engine->encoder_tests.lookup(*tools.ffmpeg, "libx264"), true);
  // Taken once the first choice has filled the cache; an encoder newly tested by the calls below
  // would raise the count.
  std::size_t tested = engine->encoder_tests.size();

  // A second choice and the library's callback answer from the cache.
  EXPECT_EQ(choose_encoder(engine->encoder_tests, tools, std::nullopt)->encoder, "libx264");
  EXPECT_EQ(library_encoder(engine), "libx264");
  EXPECT_EQ(engine->encoder_tests.size(), tested);

  // The settings' choice of a missing encoder falls back with a notice.
  Result<EncoderChoice> preferred = choose_encoder(engine->encoder_tests, tools, "h264_nvenc");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->encoder, "libx264");
  // Only the presence of a notice matters here; the VAAPI test compares its full text.
  EXPECT_TRUE(preferred->notice);
}

TEST(RealFfmpeg, AVaapiTestEncodeWithoutAGpuFallsBackToLibx264) {
  unsetenv("ZAVO_FORCE_ENCODER");
  test::TempDir dir;
  std::shared_ptr<Engine> engine = engine_in(dir);
  Tools tools = engine->tools();
  ASSERT_TRUE(tools.ffmpeg);
  ASSERT_TRUE(listed(tools, "h264_vaapi")) << "Debian's FFmpeg lists the VAAPI encoder";
  // With a render node the encode could succeed, and the refusal expected below would not come.
  // The listing check above still runs on such machines.
  if (fs::exists(vaapi_render_node())) GTEST_SKIP() << "this machine has a render node";

  // The test encode itself: FFmpeg refuses the device (no GPU here).
  const std::vector<std::string> args = test_encode_args(encoder_quality_args("h264_vaapi", Quality::Medium, 30));
  // Run directly and not through choose_encoder, because the notice checked below does not carry
  // FFmpeg's own reason.
  Result<CommandOutput> run =
      command_output({.program = tools.ffmpeg->string(), .args = args}, std::chrono::seconds(60));
  ASSERT_FALSE(run);
  // Ties the failure to the device option, so that an unrelated one, such as a bad filter, does
  // not pass.
  EXPECT_THAT(run.error().fmt(), ::testing::HasSubstr("vaapi_device")) << run.error().fmt();

  Result<EncoderChoice> choice = choose_encoder(engine->encoder_tests, tools, "h264_vaapi");
  ASSERT_TRUE(choice) << choice.error().fmt();
  EXPECT_EQ(choice->encoder, "libx264");
  EXPECT_EQ(choice->notice,
            "Encoder h264_vaapi is not available or failed a test encode; picked another one automatically.");
  EXPECT_EQ(engine->encoder_tests.lookup(*tools.ffmpeg, "h264_vaapi"), false);  // refused: kept
  EXPECT_EQ(choose_encoder(engine->encoder_tests, tools, std::nullopt)->encoder, "libx264");
}

// Encodes a few seconds of the test pattern with the capture arguments and
// gives the times of its key frames, from the first frame on.
std::vector<double> keyframe_times(const fs::path& folder, Quality quality, std::uint32_t fps) {
  // The rate in the name keeps the cases apart when they share one folder.
  fs::path out = folder / fmt::format("out-{}.ts", fps);
  EncoderSpec spec = encoder_quality_args("libx264", quality, fps);
  // The length of 3.5 seconds puts the key frame at 3 well inside the stream and ends before one
  // at 4 could appear.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                                   fmt::format("testsrc2=size=320x240:rate={}", fps), "-t", "3.5", "-vf",
                                   video_filters(false, std::nullopt, spec.filter)};
  // FFmpeg applies options to the next file named, so the encoder's arguments go after the input
  // and before the output path.
  args.insert(args.end(), spec.output_args.begin(), spec.output_args.end());
  args.insert(args.end(), {"-f", "mpegts", out.string()});
  Result<CommandOutput> encode = command_output({.program = "ffmpeg", .args = args}, std::chrono::seconds(60));
  EXPECT_TRUE(encode) << encode.error().fmt();

  Result<CommandOutput> probe = command_output(
      {.program = "ffprobe",
       .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame,pts_time", "-of", "json",
                out.string()}},
      std::chrono::seconds(60));
  EXPECT_TRUE(probe) << probe.error().fmt();
  // A function that returns a value cannot use the ASSERT macros; the empty list also fails the
  // caller's comparison.
  if (!probe) return {};
  nlohmann::json frames = nlohmann::json::parse(probe->stdout_bytes)["frames"];
  std::vector<double> times;
  double first = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // ffprobe writes pts_time as a JSON string but key_frame as a number, hence the two
    // conversions.
    double t = std::stod(frames[i]["pts_time"].get<std::string>());
    if (i == 0) first = t;
    // MPEG-TS streams need not start at zero, so times are counted from the first frame: 2.4 after
    // a start at 1.4 gives 1. Rounding to milliseconds removes floating-point residue, which lets
    // the caller compare exactly.
    if (frames[i]["key_frame"].get<int>() == 1) times.push_back(std::round((t - first) * 1000) / 1000);
  }
  // Checks that no frame was lost or doubled: 105 at 30 fps, 210 at 60 and 84 at 24.
  EXPECT_EQ(frames.size(), static_cast<std::size_t>(std::lround(3.5 * fps)));
  return times;
}

TEST(RealFfmpeg, Libx264PutsAKeyFrameAtEverySecond) {
  test::TempDir dir;
  struct Case {
    Quality quality;
    std::uint32_t fps;
  };
  for (const Case& c : {Case{Quality::Medium, 30}, Case{Quality::High, 60}, Case{Quality::Low, 24}}) {
    // At 30 fps these are frames 0, 30, 60 and 90. The default libx264 interval of 250 frames is
    // longer than any of these streams and would not promise them.
    EXPECT_EQ(keyframe_times(dir.path(), c.quality, c.fps), (std::vector<double>{0, 1, 2, 3})) << c.fps;
  }
}

TEST(RealLibrary, FilingStopsAtTheFirstFileTheLibraryRefusesAndKeepsTheRest) {
  unsetenv("ZAVO_FORCE_ENCODER");
  test::TempDir dir;
  fs::path clips = dir / "library" / "clips";
  // Shared with the engine through clip_library below, while the test keeps its own handle to look
  // at the outcome directly.
  auto library = std::make_shared<Library>(dir / "library");
  // Loaded before the files appear, so that its folder scan does not adopt them.
  ASSERT_TRUE(library->open());
  fs::create_directories(clips);
  std::vector<LibraryFile> files;
  for (int i = 0; i < 3; ++i) {
    std::string id = new_ulid();
    // The same id names the file and finds the item in the library afterwards.
    files.push_back({id, clips / (id + ".mp4")});
  }
  Result<CommandOutput> made = command_output(
      {.program = "ffmpeg",
       .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "1",
                "-c:v", "libx264", "-pix_fmt", "yuv420p", files[0].path.string()}},
      std::chrono::seconds(60));
  ASSERT_TRUE(made) << made.error().fmt();
  // Only the content is wrong; the name ends in .mp4 like the others.
  test::write_file(files[1].path, "this is not a video");
  // The last file is a valid video, so its being left out can only come from filing having stopped
  // at the one before it.
  fs::copy_file(files[0].path, files[2].path);

  // Kept in a local because inputs is moved into the engine, and the events are read at the end.
  auto sink = std::make_shared<test::CollectingEventSink>();
  EngineInputs inputs;
  inputs.data_dir = dir / "data";
  inputs.cache_dir = dir / "cache";
  inputs.events = sink;
  inputs.settings = Settings::defaults();
  inputs.settings.library_dir = dir / "library";
  inputs.library = clip_library(library);
  inputs.program_dir = dir / "program";
  std::shared_ptr<Engine> engine = Engine::create(std::move(inputs));
  // Passes the engine's tools to the library. The assertion ends the test if ffprobe did not
  // arrive, so that a refusal for lack of it is not mistaken for the bad file's.
  engine->sync_library_tools();
  ASSERT_TRUE(library->tools().ffprobe);

  Result<std::vector<LibraryItem>> items =
      engine->add_to_library(ItemKind::Clip, files, {"Dell U2720Q", "LG Ultragear"}, std::nullopt);
  ASSERT_FALSE(items);
  // Nothing is deleted: the refused file and the one after it are kept, and the error says where.
  for (const LibraryFile& file : files) EXPECT_TRUE(fs::exists(file.path)) << file.path;
  // The first file is absent from the list because it was filed. Comparing only the end leaves the
  // wording of the cause open.
  EXPECT_TRUE(items.error().fmt().ends_with(
      fmt::format(" The clips were kept as {}, {}.", files[1].path.string(), files[2].path.string())))
      << items.error().fmt();

  Result<LibraryItem> first = library->get(files[0].id);
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_TRUE(first->title.starts_with("Clip ")) << first->title;
  EXPECT_TRUE(first->title.ends_with(" \u2014 Dell U2720Q")) << first->title;
  // No size was passed to add_to_library; 320 is the width of the encoded test pattern.
  EXPECT_EQ(first->width, 320u);
  EXPECT_FALSE(library->get(files[1].id));
  // Exactly one event, for the one file that was filed; ElementsAre would fail on a further one
  // for the refused file.
  EXPECT_THAT(sink->types(), ElementsAre("libraryChanged"));  // through the library's own callback
}

}  // namespace
}  // namespace zavo
