// Exports with the real FFmpeg on clips that lavfi makes, filed in a real
// library; the fake FFmpeg stands in where a pass must fail, go silent or
// write a part file that is too big.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/export.hpp"
#include "core/engine/engine.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tests that encode need both programs at these fixed paths; there is no search and no skip
// when one is absent.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// Blocks until the program ends or 300 seconds pass. A failure to run is recorded without ending
// the test, and the caller then gets an empty CommandOutput, on which the JSON parse in probe and
// stream_starts throws. The exit status is not looked at here, so callers judge by the output.
CommandOutput run(const fs::path& program, std::vector<std::string> args) {
  ChildCommand command;
  command.program = program.string();
  command.args = std::move(args);
  auto out = command_output(command, 300s);
  EXPECT_TRUE(out) << out.error().fmt();
  return out ? *out : CommandOutput{};
}

// Writes an H.264 test clip. The duration is appended with a colon, so `video` must already carry
// an option of its own: "testsrc2=size=1280x720:rate=60" with 20 seconds becomes
// "testsrc2=size=1280x720:rate=60:duration=20".
void make_clip(const fs::path& path, std::string video, int seconds, bool sound = true, std::string vf = "") {
  fs::create_directories(path.parent_path());
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostats",     "-y",        "-f",
                                   "lavfi",        "-i",        fmt::format("{}:duration={}", video, seconds)};
  // FFmpeg applies options to the next file named after them. No further input follows, so "-c:a
  // aac" reaches the output; it has to stay behind the "-i" of the tone.
  if (sound)
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds), "-c:a", "aac"});
  if (!vf.empty()) args.insert(args.end(), {"-vf", vf});
  args.insert(args.end(),
              {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest", path.string()});
  run(kFfmpeg, args);
}

// A clip joined the way the program joins its segments: MPEG-TS copied into
// MP4, with the picture starting `delay` seconds after the sound.
void make_late_video_clip(const fs::path& path, int seconds, double delay) {
  fs::create_directories(path.parent_path());
  const std::string ts = path.string() + ".ts";
  // "-itsoffset" shifts just the input that follows it, so the tone comes first and the picture
  // second. With a delay of 0.1 the picture's timestamps begin 0.1 s later than the sound's. The
  // maps then put the video stream first again.
  run(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "lavfi", "-i",
                fmt::format("sine=frequency=440:duration={}", seconds), "-itsoffset", fmt::format("{}", delay), "-f",
                "lavfi", "-i", fmt::format("testsrc2=size=640x360:rate=30:duration={}", seconds), "-map", "1:v",
                "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f",
                "mpegts", ts});
  // The streams are copied, not encoded again, so the offset between picture and sound carries
  // over from the MPEG-TS file.
  run(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", ts, "-c", "copy", "-movflags",
                "+faststart", "-f", "mp4", path.string()});
  // The intermediate file lies beside the clip, inside the library's own folder, so it must not
  // stay there.
  fs::remove(ts);
}

// The start times of a file's first video and first audio stream.
struct StreamStarts {
  // A negative value means that no stream of this kind has been seen yet; stream_starts relies on
  // that to keep the first one.
  double video = -1.0;
  double audio = -1.0;
};
StreamStarts stream_starts(const fs::path& file) {
  auto out = run(kFfprobe, {"-v", "error", "-show_entries", "stream=codec_type,start_time", "-of", "json", file.string()});
  StreamStarts starts;
  const nlohmann::json info = nlohmann::json::parse(out.stdout_bytes);
  for (const auto& s : info["streams"]) {
    // Whatever is not video is counted as audio, which suits clips that hold just these two kinds.
    // A slot is filled while it is still negative, so a second stream of the same kind does not
    // replace the first.
    double& slot = s["codec_type"] == "video" ? starts.video : starts.audio;
    if (slot < 0.0) slot = std::stod(s["start_time"].get<std::string>());
  }
  return starts;
}

// Whether every fraction before the final 1.0 stayed within the first
// attempt's share (0.99): the first attempt met the limit.
bool first_attempt_fitted(const std::vector<double>& fractions) {
  // The list must end in exactly 1.0, the mark of a finished export; an empty list means nothing
  // was reported and counts as a failure.
  if (fractions.empty() || fractions.back() != 1.0) return false;
  // The small tolerance absorbs floating-point rounding at the boundary. For example {0.4, 0.99,
  // 1.0} passes, while {0.4, 0.995, 1.0} does not, because 0.995 lies in the share of a later
  // attempt.
  return std::all_of(fractions.begin(), fractions.end() - 1, [](double f) { return f <= 0.99 + 1e-9; });
}

// Reads the stream and container facts in one call. ffprobe writes width, height and channels as
// JSON numbers but duration, sample rate and frame rate as strings, which is why the tests compare
// channels with 2 and the sample rate with "48000".
nlohmann::json probe(const fs::path& file) {
  auto out =
      run(kFfprobe, {"-v", "error", "-show_entries",
                     "format=duration:stream=codec_type,codec_name,width,height,r_frame_rate,channels,sample_rate",
                     "-of", "json", file.string()});
  return nlohmann::json::parse(out.stdout_bytes);
}

// What a folder holds whose name begins with `prefix`.
std::vector<std::string> entries_with(const fs::path& folder, std::string_view prefix) {
  // The iterator throws when the folder does not exist, so a check with this helper also needs the
  // folder to be there.
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
  return found;
}

// Lists names ending in ".part", whichever destination they belong to, so an empty result means no
// export left its unfinished file in the folder.
std::vector<std::string> parts_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".part")) found.push_back(e.path().filename().string());
  return found;
}

// Gives each test its own library, output folder and temporary folder under one TempDir. The tools
// start out as the real FFmpeg with libx264 and aac; a test that needs other behaviour calls
// use_tools again before it exports.
class ExportFfmpeg : public ::testing::Test {
 protected:
  ExportFfmpeg() {
    // Temporary files of an export go below this folder, so the tests can look there for leftover
    // "clips-export-" entries without meeting those of other processes.
    setenv("TMPDIR", tmp.c_str(), 1);
    fs::create_directories(tmp);
    library = std::make_shared<Library>(root);
    use_tools(kFfmpeg, {"libx264", "aac"});
  }
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // folder.
  ~ExportFfmpeg() override { unsetenv("TMPDIR"); }

  // Replaces the whole set of tools, so a callback given earlier is dropped unless it is passed
  // again. ffprobe stays the real one even when FFmpeg is faked.
  void use_tools(const fs::path& ffmpeg, std::vector<std::string> encoders,
                 std::shared_ptr<const EncoderCallback> callback = nullptr) {
    LibraryTools tools;
    tools.ffmpeg = ffmpeg;
    tools.ffprobe = kFfprobe;
    tools.encoders = std::move(encoders);
    tools.encoder_callback = std::move(callback);
    library->set_tools(tools);
  }

  // The clip is written inside the library's folder first and filed second, with the same id in
  // its file name and in its library entry.
  LibraryItem add(const std::string& video, int seconds, bool sound = true, std::string vf = "") {
    const std::string id = new_ulid();
    const fs::path file = root / "clips" / (id + ".mp4");
    make_clip(file, video, seconds, sound, vf);
    auto item = library->add(ItemKind::Clip, id, file);
    EXPECT_TRUE(item) << item.error().fmt();
    return *item;
  }

  // A fake FFmpeg whose export passes run `script`.
  fs::path fake(const std::string& script) {
    // The path is the same on each call, so a test has one fake at a time and a later script takes
    // the place of the earlier one.
    const fs::path path = dir / "fake" / "ffmpeg";
    test::FakeFfmpegScript s;
    s.export_run = script;
    test::write_fake_ffmpeg(path, s);
    return path;
  }

  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration. It is also destroyed last, after the library.
  test::TempDir dir;
  fs::path root = dir / "Zavo";
  fs::path tmp = dir / "tmp";
  fs::path out = dir / "out";
  std::shared_ptr<Library> library;
};

// The limit leaves 2,000,000 * 8 / 20 = 800 kbit/s on average for picture and sound together. The
// plan answers that by going from 720 lines at 60 frames to 480 lines at 30, which the probe below
// confirms.
TEST_F(ExportFfmpeg, A720p60ClipFitsTwoMillionBytesFollowingItsPlan) {
  const LibraryItem item = add("testsrc2=size=1280x720:rate=60", 20);
  const fs::path dest = out / "small.mp4";
  fs::create_directories(out);
  // An export may replace an ordinary file that already exists; the probe below would fail on this
  // text if it were still there.
  test::write_file(dest, "an older file");

  std::vector<double> fractions;
  auto result = export_to_size(*library, item.id, 2'000'000, dest.string(), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(result) << result.error().fmt();

  const std::uint64_t size = fs::file_size(dest);
  EXPECT_LE(size, 2'000'000u);
  EXPECT_EQ(result->path, dest);
  EXPECT_EQ(result->size_bytes, size);

  const nlohmann::json info = probe(dest);
  // These pointers refer into `info`, so it must stay alive and unchanged while they are used.
  // Finding both also shows that the sound was not dropped.
  const nlohmann::json* video = nullptr;
  const nlohmann::json* audio = nullptr;
  for (const auto& s : info["streams"]) (s["codec_type"] == "video" ? video : audio) = &s;
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["height"], 480);
  EXPECT_EQ((*video)["r_frame_rate"], "30/1");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["channels"], 2);
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ(result->width, (*video)["width"].get<std::uint32_t>());
  EXPECT_EQ(result->height, 480u);
  // The reported duration must be that of the finished file, not the 20 seconds that were asked of
  // the source.
  EXPECT_DOUBLE_EQ(result->duration_seconds, std::stod(info["format"]["duration"].get<std::string>()));

  // Every frame decodes.
  auto decode = run(kFfmpeg, {"-v", "error", "-xerror", "-i", dest.string(), "-f", "null", "-"});
  // With "-v error" FFmpeg prints nothing but errors, so empty error output stands in for the exit
  // status that run does not check.
  EXPECT_EQ(decode.stderr_bytes, "");

  ASSERT_FALSE(fractions.empty());
  // Strictly rising: progress may neither fall back nor repeat a value when one pass ends and the
  // next begins.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(parts_in(out).empty());
  EXPECT_TRUE(entries_with(tmp, "clips-export-").empty());
}

// Covers a clip whose streams do not start together. The export must still stay under the limit
// without needing a second attempt, which shows in the progress values.
TEST_F(ExportFfmpeg, AClipWhosePictureStartsAfterItsSoundFitsInItsFirstAttempt) {
  const std::string id = new_ulid();
  const fs::path file = root / "clips" / (id + ".mp4");
  make_late_video_clip(file, 6, 0.1);
  const StreamStarts starts = stream_starts(file);
  // Checks the fixture itself: if the joining lost the delay, the rest would pass without testing
  // anything. Half of the requested 0.1 s is enough to count.
  ASSERT_GT(starts.video, starts.audio + 0.05) << "the fixture's picture must start after its sound";
  auto item = library->add(ItemKind::Clip, id, file);
  ASSERT_TRUE(item) << item.error().fmt();

  // Nothing has created the output folder at this point, so the export has to do it before it can
  // write there.
  const fs::path dest = out / "late.mp4";
  std::vector<double> fractions;
  auto result = export_to_size(*library, id, 1'000'000, dest.string(), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(result) << result.error().fmt();
  EXPECT_LE(fs::file_size(dest), 1'000'000u);
  EXPECT_TRUE(first_attempt_fitted(fractions));
  auto decode = run(kFfmpeg, {"-v", "error", "-xerror", "-i", dest.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.stderr_bytes, "");
  EXPECT_TRUE(parts_in(out).empty());
  EXPECT_TRUE(entries_with(tmp, "clips-export-").empty());
}

// Noise hardly compresses, and 150,000 bytes over 5 seconds leave just 240 kbit/s. Whether it fits
// depends on the encoder, so both outcomes are accepted, each with its own conditions.
TEST_F(ExportFfmpeg, NoiseAtAHardLimitFitsOrFailsWithoutTouchingTheDestination) {
  const LibraryItem item = add("testsrc2=size=640x360:rate=30", 5, true, "noise=alls=100:allf=t+u");
  fs::create_directories(out);
  const fs::path dest = out / "noise.mp4";
  test::write_file(dest, "as it was");
  auto result = export_to_size(*library, item.id, 150'000, dest.string(), {});
  if (result) {
    EXPECT_LE(fs::file_size(dest), 150'000u);
  } else {
    // The text counts in decimal megabytes with one digit, and 150,000 bytes appear as 0.1, not
    // 0.2.
    EXPECT_EQ(result.error().fmt(),
              "Could not get this video under 0.1 MB (the smallest attempt was still too big). "
              "Trim it or choose a larger size.");
    EXPECT_EQ(test::read_file(dest), "as it was");
  }
  EXPECT_TRUE(parts_in(out).empty());
  EXPECT_TRUE(entries_with(tmp, "clips-export-").empty());
}

// Each case ends the export in a different way and shares one destination, whose old content must
// survive them all.
TEST_F(ExportFfmpeg, AFailingSilentOrTooBigPassLeavesNothingBehind) {
  const LibraryItem item = add("testsrc2=size=320x240:rate=30", 2);
  fs::create_directories(out);
  const fs::path dest = out / "keep.mp4";
  test::write_file(dest, "as it was");

  struct Case {
    std::string name;
    std::string script;
    CoreError::Kind kind;
    std::string text;
  };
  // In the silent case `exec` lets sleep take the shell's place, so ending the process ends the
  // sleep too. In the last case a pass whose output is "-" writes no file, while others write
  // 3,000,000 bytes against a limit of 2,000,000, so no attempt can fit. The 2,000,000
  // microseconds it reports match the 2-second clip.
  const std::vector<Case> cases = {
      {"fails", "echo 'Conversion failed!' >&2\nexit 1\n", CoreError::Kind::Ffmpeg, "Conversion failed!"},
      {"fails silently", "exit 3\n", CoreError::Kind::Ffmpeg, "FFmpeg exited with exit code: 3."},
      {"goes silent", "echo out_time_us=1000\nexec sleep 60\n", CoreError::Kind::Ffmpeg,
       "FFmpeg stopped responding during the export."},
      {"too big each time",
       "case \"$out\" in -) ;; *) head -c 3000000 /dev/zero > \"$out\";; esac\necho out_time_us=2000000\nexit 0\n",
       CoreError::Kind::Invalid,
       "Could not get this video under 2.0 MB (the smallest attempt was still too big). Trim it or choose a larger "
       "size."},
  };
  for (const Case& c : cases) {
    use_tools(fake(c.script), {"libx264"});
    // The last argument is how long FFmpeg may stay silent. Half a second keeps the silent case
    // short, since its script would otherwise sleep for a minute.
    auto result = export_to_size(*library, item.id, 2'000'000, dest.string(), {}, 500ms);
    // Ends the test here, because the lines below read an error that a successful result does not
    // have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().fmt(), c.text) << c.name;
    EXPECT_EQ(test::read_file(dest), "as it was") << c.name;
    EXPECT_TRUE(parts_in(out).empty()) << c.name;
    EXPECT_TRUE(entries_with(tmp, "clips-export-").empty()) << c.name;
  }
}

// The same call is made twice: without a callback there is no encoder to use and the export fails;
// with one, the encoder it names does the work in a single pass.
TEST_F(ExportFfmpeg, WithoutLibx264OnePassRunsWithTheCallbacksEncoder) {
  const LibraryItem item = add("testsrc2=size=320x240:rate=30", 2);
  // The fake writes 1,000 bytes, far below the limit, so the first attempt fits and no retry adds
  // to the number of passes.
  const fs::path ffmpeg =
      fake("case \"$out\" in -) ;; *) head -c 1000 /dev/zero > \"$out\";; esac\necho out_time_us=2000000\nexit 0\n");
  fs::create_directories(out);

  use_tools(ffmpeg, {"h264_nvenc"});
  auto none = export_to_size(*library, item.id, 2'000'000, (out / "a.mp4").string(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::NoEncoder);

  use_tools(ffmpeg, {"h264_nvenc"},
            std::make_shared<const EncoderCallback>([] { return Result<std::string>("h264_nvenc"); }));
  std::vector<double> fractions;
  // The fake's file is no video: the export moves it into place and then fails to describe it.
  auto result =
      export_to_size(*library, item.id, 2'000'000, (out / "a.mp4").string(), [&](double f) { fractions.push_back(f); });
  std::vector<std::string> passes;
  // The fake's record may hold other runs as well; those of the export itself are told apart by
  // "-progress".
  for (const std::string& r : test::fake_ffmpeg_runs(ffmpeg))
    if (r.find("-progress") != std::string::npos) passes.push_back(r);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_NE(passes[0].find("-c:v h264_nvenc -preset p5 -rc cbr"), std::string::npos) << passes[0];
  // This search also covers "-passlogfile", so no trace of two-pass encoding may appear.
  EXPECT_EQ(passes[0].find("-pass"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "a.mp4"));
  ASSERT_FALSE(fractions.empty());
  // Progress reaches 1.0 although describing the file fails afterwards, so the value speaks for
  // the encoding and not for the returned result.
  EXPECT_EQ(fractions.back(), 1.0);
  (void)result;
}

// Exporting over a file the library depends on would destroy it, so such destinations are refused
// and the library's folder must be byte for byte the same afterwards.
TEST_F(ExportFfmpeg, LibraryFilesAreRefusedBeforeAnythingIsWritten) {
  const LibraryItem a = add("testsrc2=size=320x240:rate=30", 1);
  const LibraryItem b = add("testsrc2=size=320x240:rate=30", 1);
  // The table below dereferences the thumbnail, so the test must end here when there is none.
  ASSERT_TRUE(b.thumbnail);
  fs::create_directories(dir / "link-target");
  // A second way into the library's folder, under which the path of a clip reads differently but
  // leads to the same file.
  fs::create_symlink(root, dir / "linked");

  struct Case {
    std::string name;
    fs::path dest;
    std::string text;
  };
  // The clip being exported gets a message of its own; the library's other files share one. The
  // case through the link would slip past a plain comparison of path texts.
  const std::vector<Case> cases = {
      {"own file", a.path, "Choose a different file than the original."},
      {"own file through . and a linked folder", dir / "linked" / "." / "clips" / a.path.filename(),
       "Choose a different file than the original."},
      {"another item's file", b.path, "That file belongs to the library. Choose another file."},
      {"a thumbnail", *b.thumbnail, "That file belongs to the library. Choose another file."},
      {"the index", root / "library.json", "That file belongs to the library. Choose another file."},
      {"the index copy", root / "library.json.bak", "That file belongs to the library. Choose another file."},
      {"the damaged index", root / "library.json.damaged", "That file belongs to the library. Choose another file."},
  };
  // Maps each path to its full content, so an added, removed or altered file makes two snapshots
  // differ.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files[e.path().string()] = test::read_file(e.path());
    return files;
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    auto result = export_to_size(*library, a.id, 2'000'000, c.dest.string(), {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().fmt(), c.text) << c.name;
  }
  EXPECT_EQ(snapshot(), before);
}

// An export clears away old part files of its own destination, but must leave alone those of other
// destinations and one that is still in use.
TEST_F(ExportFfmpeg, StalePartsGoButAConcurrentExportsPartStays) {
  const LibraryItem item = add("testsrc2=size=320x240:rate=30", 1);
  fs::create_directories(out);
  const fs::path dest = out / "clip.mp4";
  // A part is named after its destination: a dot, the file name, a new ULID and ".part". This one
  // is a bare file that nobody holds, as after a killed run.
  const fs::path stale = out / fmt::format(".clip.mp4.{}.part", new_ulid());
  const fs::path other_name = out / fmt::format(".other.mp4.{}.part", new_ulid());
  test::write_file(stale, "left by a killed run");
  test::write_file(other_name, "another destination's");
  // Goes through the program's own function, so this part is held as a running export would hold
  // it. It has the same destination as the stale one.
  auto running = begin_export_part(dest);
  ASSERT_TRUE(running);
  test::write_file((*running)->path(), "being written");

  auto result = export_to_size(*library, item.id, 2'000'000, dest.string(), {});
  ASSERT_TRUE(result) << result.error().fmt();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_EQ(test::read_file((*running)->path()), "being written");
  // The path is copied first, because the object that knows it is gone after the reset. Letting go
  // of the part must also delete its file.
  const fs::path kept = (*running)->path();
  running->reset();
  EXPECT_FALSE(fs::exists(kept));
}

// The id has the 26 characters of a ULID but belongs to no item. The path "/" has no file name, so
// there is nothing to write to.
TEST_F(ExportFfmpeg, UnknownIdAndDestinationWithoutAName) {
  const LibraryItem item = add("testsrc2=size=320x240:rate=30", 1);
  auto unknown = export_to_size(*library, "01JNMD0000AAAABBBBCCCCDDDD", 2'000'000, "relative.mp4", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fmt(), "That library item no longer exists.");
  auto folder = export_to_size(*library, item.id, 2'000'000, "/", {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().fmt(), "The export destination must be a file path.");
}

// A clip saved the way the program saves one: the real start of capture
// with the test capture backend's lavfi picture and its system sound (a
// test tone), joined by the engine's save into its library.
class SavedClipExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values set in the surrounding environment must not influence the engine under test.
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    setenv("TMPDIR", tmp.c_str(), 1);
    fs::create_directories(tmp);
  }
  void TearDown() override {
    // Runs even when an assertion ended the test early, so capture is stopped before the members
    // go away. The engine is null when the test never came to save_clip.
    if (engine) (void)engine->stop_capture();
    unsetenv("TMPDIR");
  }

  // Captures for a few seconds with system sound and saves the last `seconds`.
  Result<LibraryItem> save_clip(std::uint32_t seconds) {
    Settings settings = Settings::defaults();
    // Must name the same folder as the `library` member, since the engine receives both.
    settings.library_dir = dir / "library";
    settings.system_audio = true;
    settings.microphone.reset();
    settings.fps = 30;
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = std::move(settings);
    inputs.library = clip_library(library);
    inputs.backend = backend;
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.program_dir = dir / "program";
    engine = Engine::create(std::move(inputs));
    // The test reads the tools back from this same library object; unlike ExportFfmpeg, the
    // fixture never sets them itself.
    engine->sync_library_tools();
    TRY(engine->start_capture());
    // Waits for one second more than will be saved, so 4.0 buffered seconds for a clip of 3, and
    // gives up after 120 seconds. A timeout is recorded, but the save is still tried.
    const bool buffered = test::wait_until(
        [&] { return engine->status().buffered_seconds >= static_cast<double>(seconds) + 1.0; }, 120s, 100ms);
    EXPECT_TRUE(buffered) << "the buffer did not fill";
    return engine->save_clip(seconds);
  }

  test::TempDir dir;
  fs::path tmp = dir / "tmp";
  fs::path out = dir / "out";
  std::shared_ptr<Library> library = std::make_shared<Library>(dir / "library");
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Engine> engine;
};

TEST_F(SavedClipExport, AClipSavedWithSystemSoundExportsUnderItsLimitInItsFirstAttempt) {
  auto saved = save_clip(3);
  ASSERT_TRUE(saved) << saved.error().fmt();
  // Without sound the audio start would stay at -1.0, and the comparison of the start times below
  // would hold without proving anything.
  ASSERT_TRUE(saved->has_audio);
  const std::vector<std::string> encoders = library->tools().encoders;
  // Without libx264 an export takes the callback's encoder in one pass, which is not the route
  // this test is about.
  ASSERT_NE(std::ranges::find(encoders, "libx264"), encoders.end());
  const StreamStarts starts = stream_starts(saved->path);
  // Requires just the order and no minimum gap, because the delay comes from a real capture and is
  // not chosen by the test.
  EXPECT_GT(starts.video, starts.audio) << "a saved clip's picture starts after its sound";

  const fs::path dest = out / "saved.mp4";
  std::vector<double> fractions;
  auto result = export_to_size(*library, saved->id, 1'000'000, dest.string(), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(result) << result.error().fmt();
  EXPECT_LE(fs::file_size(dest), 1'000'000u);
  EXPECT_EQ(result->size_bytes, fs::file_size(dest));
  EXPECT_TRUE(first_attempt_fitted(fractions));
  EXPECT_TRUE(parts_in(out).empty());
  EXPECT_TRUE(entries_with(tmp, "clips-export-").empty());
}

}  // namespace
