#include "core/ffmpeg/tools.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(ParseVersion, TakesTheWordAfterThePrefixOfTheFirstLine) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024\nbuilt with gcc 12\n", "5.1.6-0+deb12u1"},
      {"ffmpeg version n7.0\r\n", "n7.0"},
      {"ffmpeg version   \t 6.1  rest\n", "6.1"},
      {"ffmpeg version \n", std::nullopt},
      {"ffprobe version 5.1 Copyright\n", std::nullopt},
      {"FFmpeg version 5.1\n", std::nullopt},
      {" ffmpeg version 5.1\n", std::nullopt},
      {"built with gcc\nffmpeg version 5.1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.output), c.version) << c.output;
}

TEST(ParseEncoders, SkipsTheLegendAndTakesSixByteCapabilityLines) {
  const std::string output =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " ------\n"
      " V....D libx264              libx264 H.264\r\n"
      " V..... h264_qsv             Quick Sync\n"
      " VF.... longcapability extra\n"  // 6 bytes: still a listed line
      " V.... short                  five-byte capability\n"
      " V......x seven               eight bytes\n"
      " A....D\n"  // no second word
      "\n"
      " A....D aac                  AAC\n";
  EXPECT_THAT(parse_encoders(output), ElementsAre("libx264", "h264_qsv", "longcapability", "aac"));
  // Without a separator nothing is listed.
  EXPECT_THAT(parse_encoders(" V....D libx264 x\n"), IsEmpty());
  // The first separator ends the legend; a later dash line is an ordinary line.
  EXPECT_THAT(parse_encoders("legend\n   ---------\n V....D a x\n ------\n"), ElementsAre("a"));
}

TEST(ParseDevices, ReadsDeviceLinesAfterTheShortSeparatorOfFfmpeg51) {
  const std::string output =
      "Devices:\n"
      " D. = Demuxing supported\n"
      " .E = Muxing supported\n"
      " --\n"
      " DE alsa            ALSA audio output\n"
      "  E caca            caca output\n"
      " D  lavfi           Libavfilter virtual input device\n"
      " D  sdl,sdl2        two names\n"
      "DE  x11grab         X11\n"
      " E  oss             OSS\n"
      "D\n"  // shorter than three bytes
      " D \n"  // three bytes but no second word
      " D\xc3\xa9 bad       the fourth byte is inside a character\n";
  EXPECT_THAT(parse_devices(output), ElementsAre("alsa", "lavfi", "sdl", "sdl2", "x11grab"));
  // The older separator of three or more dashes works too.
  EXPECT_THAT(parse_devices("Devices:\n D. = Demuxing\n ---\n D  v4l2 Video4Linux2\n"), ElementsAre("v4l2"));
  // A legend line is never a device, even when it begins with "D".
  EXPECT_THAT(parse_devices(" D. = Demuxing supported\n D  lavfi x\n"), IsEmpty());
}

TEST(FilterInputs, TakesTheThreeSourceFiltersOnce) {
  const std::string output =
      "Filters:\n"
      " ... testsrc           |->V       Generate test pattern.\n"
      " ... testsrc2          |->V       Generate another test pattern.\n"
      " ... testsrc2          |->V       again\n"
      " ... rgbtestsrc        |->V       not ours\n"
      " ... ddagrab           |->V       Desktop duplication\n"
      "testsrc first word only\n";
  std::vector<std::string> inputs = {"lavfi", "ddagrab"};
  append_filter_inputs(output, inputs);
  EXPECT_THAT(inputs, ElementsAre("lavfi", "ddagrab", "testsrc", "testsrc2"));
}

TEST(SplitPathList, SkipsEmptyEntriesAndKeepsOrder) {
  EXPECT_THAT(split_path_list("/a::/b/c:"), ElementsAre(fs::path("/a"), fs::path("/b/c")));
  EXPECT_THAT(split_path_list(""), IsEmpty());
  EXPECT_THAT(split_path_list(":"), IsEmpty());
  // A backslash or a semicolon is an ordinary character here.
  EXPECT_THAT(split_path_list("/x;y:/z\\w"), ElementsAre(fs::path("/x;y"), fs::path("/z\\w")));
}

// The folders of one search: the settings path, "bin", the program folder and
// two PATH folders.
class ToolSearchTest : public ::testing::Test {
 protected:
  ToolSearchTest() {
    for (const char* d : {"custom", "bin", "program", "path1", "path2"}) fs::create_directories(dir / d);
    search.bin_dir = dir / "bin";
    search.program_dir = dir / "program";
    search.path_env = ":" + (dir / "path1").string() + "::" + (dir / "path2").string();
  }
  fs::path at(const std::string& rel) const { return dir / rel; }

  test::TempDir dir;
  ToolSearch search;
};

TEST_F(ToolSearchTest, FollowsTheSearchOrder) {
  // Every place holds an ffmpeg; each case takes away the earlier ones.
  for (const char* place : {"bin", "program", "path1", "path2"}) test::write_fake_ffmpeg(at(place) / "ffmpeg");
  test::write_fake_ffmpeg(at("custom/my-ffmpeg-build"));

  search.ffmpeg_path = at("custom/my-ffmpeg-build");  // a file of any name
  EXPECT_EQ(find_ffmpeg(search), at("custom/my-ffmpeg-build"));

  search.ffmpeg_path = at("custom");  // a folder without "ffmpeg"
  EXPECT_EQ(find_ffmpeg(search), at("bin/ffmpeg"));
  test::write_fake_ffmpeg(at("custom/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), at("custom/ffmpeg"));

  search.ffmpeg_path = at("nowhere/ffmpeg");  // leads nowhere: not an error
  EXPECT_EQ(find_ffmpeg(search), at("bin/ffmpeg"));
  search.ffmpeg_path = fs::path();  // empty counts as unset
  EXPECT_EQ(find_ffmpeg(search), at("bin/ffmpeg"));

  fs::remove(at("bin/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), at("program/ffmpeg"));
  fs::remove(at("program/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), at("path1/ffmpeg"));
  fs::remove(at("path1/ffmpeg"));
  fs::create_directories(at("path1/ffmpeg"));  // a folder is not a file
  EXPECT_EQ(find_ffmpeg(search), at("path2/ffmpeg"));
  fs::remove(at("path2/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), std::nullopt);
  search.path_env.reset();
  search.program_dir.reset();
  EXPECT_EQ(find_ffmpeg(search), std::nullopt);
}

TEST_F(ToolSearchTest, FollowsLinksAndGivesAbsolutePaths) {
  test::write_fake_ffmpeg(at("custom/real"));
  fs::create_symlink(at("custom/real"), at("bin/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), at("bin/ffmpeg"));
  fs::create_symlink(at("custom/missing"), at("program/ffmpeg"));  // a dangling link is no file
  fs::remove(at("bin/ffmpeg"));
  EXPECT_EQ(find_ffmpeg(search), std::nullopt);

  // A relative settings path is made absolute, so running it never looks
  // the name up on PATH.
  fs::path old = fs::current_path();
  fs::current_path(at("custom"));
  search.ffmpeg_path = fs::path("real");
  std::optional<fs::path> found = find_ffmpeg(search);
  fs::current_path(old);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_TRUE(fs::equivalent(*found, at("custom/real")));
}

TEST_F(ToolSearchTest, FindsFfprobeBesideFfmpegOrOnPathOnly) {
  test::write_fake_ffprobe(at("bin/ffprobe"));
  test::write_fake_ffprobe(at("program/ffprobe"));
  // FFmpeg found through the settings, nothing beside it: the bin folder's
  // ffprobe does not count, only PATH does.
  EXPECT_EQ(find_ffprobe(at("custom/ffmpeg"), search.path_env), std::nullopt);
  test::write_fake_ffprobe(at("path2/ffprobe"));
  EXPECT_EQ(find_ffprobe(at("custom/ffmpeg"), search.path_env), at("path2/ffprobe"));
  // Beside the found FFmpeg wins over PATH.
  EXPECT_EQ(find_ffprobe(at("bin/ffmpeg"), search.path_env), at("bin/ffprobe"));
  // No FFmpeg: PATH alone.
  EXPECT_EQ(find_ffprobe(std::nullopt, search.path_env), at("path2/ffprobe"));
  EXPECT_EQ(find_ffprobe(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(ToolSearchTest, DiscoversWhatTheFakeOffers) {
  test::write_fake_ffmpeg(at("bin/ffmpeg"));
  test::write_fake_ffprobe(at("bin/ffprobe"));
  Tools tools = discover_tools(search);
  EXPECT_EQ(tools.ffmpeg, at("bin/ffmpeg"));
  EXPECT_EQ(tools.ffprobe, at("bin/ffprobe"));
  EXPECT_EQ(tools.version, "9.9-fake");
  EXPECT_THAT(tools.encoders, ElementsAre("libx264", "h264_nvenc", "h264_qsv", "aac"));
  EXPECT_THAT(tools.inputs, ElementsAre("lavfi", "pulse", "x11grab", "testsrc", "testsrc2"));
  EXPECT_THAT(test::fake_ffmpeg_runs(at("bin/ffmpeg")),
              UnorderedElementsAre("-hide_banner -version", "-hide_banner -encoders", "-hide_banner -devices",
                                   "-hide_banner -filters"));
}

// The probes one after another, read by the same rules: what the discovery
// answered before its probes ran side by side.
Tools probed_in_turn(const ToolSearch& search) {
  Tools tools;
  std::optional<fs::path> ffmpeg = find_ffmpeg(search);
  tools.ffprobe = find_ffprobe(ffmpeg, search.path_env);
  if (!ffmpeg) return tools;
  std::optional<std::string> version = run_probe(*ffmpeg, "-version");
  if (!version) return tools;
  tools.ffmpeg = ffmpeg;
  tools.version = parse_version(*version);
  if (auto out = run_probe(*ffmpeg, "-encoders")) tools.encoders = parse_encoders(*out);
  if (auto out = run_probe(*ffmpeg, "-devices")) tools.inputs = parse_devices(*out);
  if (auto out = run_probe(*ffmpeg, "-filters")) append_filter_inputs(*out, tools.inputs);
  return tools;
}

TEST_F(ToolSearchTest, TheFourProbesRunSideBySide) {
  // Each probe answers only once all four have started: probes run one
  // after another would each wait until the time limit cut them off.
  const fs::path ffmpeg = at("bin/ffmpeg");
  test::write_file(ffmpeg, R"(#!/bin/sh
here="$0.d"
mkdir -p "$here"
: > "$here/started$2"
n=0
until [ -e "$here/started-version" ] && [ -e "$here/started-encoders" ] && [ -e "$here/started-devices" ] &&
      [ -e "$here/started-filters" ]; do
  n=$((n + 1))
  [ $n -gt 12000 ] && exit 3
  sleep 0.005
done
case "$2" in
  -version) echo "ffmpeg version 7.7-side Copyright" ;;
  -encoders) printf 'Encoders:
 ------
 V....D libx264  H.264
' ;;
  -devices) printf 'Devices:
 --
 D  x11grab  X11 screen capture
' ;;
  -filters) printf ' ... testsrc2  |->V  Test pattern
' ;;
esac
)");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  const Tools tools = discover_tools(search, std::chrono::seconds(20));
  EXPECT_EQ(tools.ffmpeg, ffmpeg);
  EXPECT_EQ(tools.version, "7.7-side");
  EXPECT_THAT(tools.encoders, ElementsAre("libx264"));
  EXPECT_THAT(tools.inputs, ElementsAre("x11grab", "testsrc2"));
}

TEST_F(ToolSearchTest, ProbeFailuresEmptyTheirFieldsOnly) {
  struct Case {
    const char* name;
    test::FakeFfmpegScript script;
    bool ffmpeg;
    std::optional<std::string> version;
    std::size_t encoders;
    std::size_t inputs;
    std::size_t runs;
  };
  test::FakeFfmpegScript failing_version;
  failing_version.version_exit = 1;
  test::FakeFfmpegScript odd_version;
  odd_version.version_output = "FFmpeg build of a distributor\nffmpeg version 5\n";
  test::FakeFfmpegScript failing_lists;
  failing_lists.encoders_exit = 1;
  failing_lists.devices_exit = 2;
  test::FakeFfmpegScript failing_filters;
  failing_filters.filters_exit = 1;
  const Case cases[] = {
      // An FFmpeg that fails "-version" counts as missing, whatever the other
      // probes, run at the same time, answered.
      {"failing-version", failing_version, false, std::nullopt, 0, 0, 4},
      // An unexpected first line: no version, the other probes still run.
      {"odd-version", odd_version, true, std::nullopt, 4, 5, 4},
      {"failing-lists", failing_lists, true, "9.9-fake", 0, 2, 4},
      {"failing-filters", failing_filters, true, "9.9-fake", 4, 3, 4},
  };
  for (const Case& c : cases) {
    fs::path ffmpeg = at(std::string("custom/") + c.name + "/ffmpeg");
    test::write_fake_ffmpeg(ffmpeg, c.script);
    test::write_fake_ffprobe(ffmpeg.parent_path() / "ffprobe");
    search.ffmpeg_path = ffmpeg.parent_path();
    Tools tools = discover_tools(search);
    EXPECT_EQ(tools.ffmpeg.has_value(), c.ffmpeg) << c.name;
    EXPECT_EQ(tools.ffprobe, ffmpeg.parent_path() / "ffprobe") << c.name;  // as found
    EXPECT_EQ(tools.version, c.version) << c.name;
    EXPECT_EQ(tools.encoders.size(), c.encoders) << c.name;
    EXPECT_EQ(tools.inputs.size(), c.inputs) << c.name;
    EXPECT_EQ(test::fake_ffmpeg_runs(ffmpeg).size(), c.runs) << c.name;
    // Side by side, the probes give what they gave one after another.
    const Tools in_turn = probed_in_turn(search);
    EXPECT_EQ(tools, in_turn) << c.name;
  }
}

TEST_F(ToolSearchTest, AnFfmpegThatCannotRunOrHangsCountsAsMissing) {
  test::write_file(at("bin/ffmpeg"), "not a program");  // not executable
  Tools tools = discover_tools(search);
  EXPECT_EQ(tools.ffmpeg, std::nullopt);

  test::write_file(at("program/ffmpeg"), "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(at("program/ffmpeg"), fs::perms::owner_all);
  fs::remove(at("bin/ffmpeg"));
  tools = discover_tools(search, std::chrono::milliseconds(200));
  EXPECT_EQ(tools.ffmpeg, std::nullopt);
  EXPECT_EQ(tools.version, std::nullopt);
}

}  // namespace
}  // namespace zavo
