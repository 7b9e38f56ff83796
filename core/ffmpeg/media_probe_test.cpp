/*
 * Checks the probe's argument list and its two parsers on literal text; no test here starts
 * ffprobe, and the paths are only strings. The reply tests are tables of named cases, one for
 * replies that yield a MediaInfo and one for replies that yield an error, and a failing check
 * prints the case name. The tests share a fixture that sets a decimal-comma locale, so that a
 * number conversion that followed the locale would show up as a wrong duration.
 */
#include "core/ffmpeg/media_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/decimal_comma_locale.hpp"

using namespace zavo;

namespace {

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class MediaProbe : public ::zavo::test::DecimalCommaLocale {};

// The whole list is compared, order included, since each option must be followed directly by its
// value and the file comes last.
TEST_F(MediaProbe, AsksFfprobeForTheFourFacts) {
  EXPECT_EQ(probe_media_args("/lib/clips/a.mp4"),
            (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height",
                                      "-of", "json", "/lib/clips/a.mp4"}));
}

TEST_F(MediaProbe, ReadsRepliesAsTheProbeDescribes) {
  struct Case {
    std::string name;
    std::string reply;
    MediaInfo expected;
  };
  // Expected values are duration, width, height and sound, in the order of MediaInfo's fields.
  // Where a reply leaves one out, has a null format or gives "N/A" as the duration, the field
  // keeps 0 or false and the reply is still accepted.
  const std::vector<Case> cases = {
      {"video and two sound streams",
       R"({"programs":[],"streams":[{"codec_type":"video","width":1920,"height":1080},{"codec_type":"audio"},)"
       R"({"codec_type":"audio"}],"format":{"duration":"30.016000"}})",
       {30.016, 1920, 1080, true}},
      {"sound first, then video",
       R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":640,"height":360}],"format":{"duration":"2.0"}})",
       {2.0, 640, 360, true}},
      {"first video stream counts",
       R"({"streams":[{"codec_type":"video","width":320,"height":240},{"codec_type":"video","width":1,"height":1}]})",
       {0.0, 320, 240, false}},
      {"duration N/A", R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":{"duration":"N/A"}})",
       {0.0, 8, 6, false}},
      {"no format", R"({"streams":[{"codec_type":"video","width":8,"height":6}]})", {0.0, 8, 6, false}},
      {"null format", R"({"streams":[{"codec_type":"video","width":8,"height":6}],"format":null})", {0.0, 8, 6, false}},
      {"format without duration", R"({"streams":[{"codec_type":"video"}],"format":{}})", {0.0, 0, 0, false}},
      {"extra keys", R"({"streams":[{"index":0,"codec_type":"video","width":8,"height":6,"tags":{"a":"b"}}],)"
                     R"("format":{"filename":"x","duration":"1.5"}})",
       {1.5, 8, 6, false}},
      {"width and height absent", R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"}]})", {0.0, 0, 0, true}},
  };
  for (const auto& c : cases) {
    const auto info = parse_probe_output(c.reply, "/x.mp4");
    // ASSERT rather than EXPECT, because `*info` below needs a value; the first refused reply ends
    // the whole test.
    ASSERT_TRUE(info) << c.name << ": " << info.error().fmt();
    // The durations are compared exactly, which holds because "30.016000" and 30.016 round to the
    // same nearest double.
    EXPECT_EQ(*info, c.expected) << c.name;
  }
}

TEST_F(MediaProbe, RefusesRepliesWithoutVideoOrOfTheWrongForm) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
  };
  const std::string no_video = "/lib/imports/song.mp4 has no video stream.";
  // Columns in the messages count from 1 and name the last character of the offending token: for
  // the negative width, 42 characters come before `-1`, which therefore ends at column 44. The
  // empty reply has no character to name and gives column 0.
  const std::vector<Case> cases = {
      {"sound only", R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"3.0"}})", no_video},
      {"no streams", R"({"format":{"duration":"3.0"}})", no_video},
      {"letter case of codec_type", R"({"streams":[{"codec_type":"Video","width":8,"height":6}]})", no_video},
      {"stream without codec_type", R"({"streams":[{"width":8,"height":6}]})", no_video},
      {"negative width", R"({"streams":[{"codec_type":"video","width":-1}]})",
       "Invalid JSON: invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {"fractional width", R"({"streams":[{"codec_type":"video","width":1.5}]})",
       "Invalid JSON: invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
      {"width above u32", R"({"streams":[{"codec_type":"video","width":4294967296}]})",
       "Invalid JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {"width as text", R"({"streams":[{"codec_type":"video","width":"8"}]})",
       "Invalid JSON: invalid type: string \"8\", expected u32 at line 1 column 45"},
      {"duration as number", R"({"streams":[{"codec_type":"video"}],"format":{"duration":3.0}})",
       "Invalid JSON: invalid type: floating point `3.0`, expected a string at line 1 column 60"},
      {"repeated key", R"({"streams":[],"streams":[]})", "Invalid JSON: duplicate field `streams` at line 1 column 23"},
      {"trailing text", R"({"streams":[]} x)", "Invalid JSON: trailing characters at line 1 column 16"},
      {"not JSON", "", "Invalid JSON: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto info = parse_probe_output(c.reply, "/lib/imports/song.mp4");
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().kind(), CoreError::Kind::Invalid) << c.name;
    EXPECT_EQ(info.error().fmt(), c.error) << c.name;
  }
}

TEST_F(MediaProbe, DurationTextsParseAsDecimalNumbersElseZero) {
  // "1e400" has the right form but lies beyond the range of a double, and "0x10" stops being a
  // decimal number after its first 0, so both give 0. White space on either side is not skipped.
  const std::vector<std::pair<std::string, double>> cases = {
      {"30.016000", 30.016}, {"2", 2.0},        {"+1.5", 1.5},  {"-0.5", -0.5}, {"1e2", 100.0}, {"2.5E-1", 0.25},
      {".5", 0.5},           {"N/A", 0.0},      {"", 0.0},      {"inf", 0.0},   {"NaN", 0.0},   {"1e400", 0.0},
      {" 1", 0.0},           {"1 ", 0.0},       {"1.5s", 0.0},  {"+-1", 0.0},   {"0x10", 0.0},
  };
  // A conversion that followed the fixture's locale would stop at the point and turn "30.016000"
  // into 30.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_duration_text(text), expected) << text;
}

}  // namespace
