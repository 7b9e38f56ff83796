/*
 * Checks the export's calculations and texts without starting FFmpeg. The ExportPass tests start
 * from one sample pass, change a few fields and compare whole argument strings, filter graphs and
 * reported fractions. The ExportSize tests cover the steps around a pass: the bit-rate budget for
 * a target size, the picture plan, the lower rate for a retry, the wording of messages and the
 * names of part files. Most of them run tables of cases, many placed on either side of a boundary,
 * so a shifted limit or a changed rounding shows up as a failing row.
 */
#include "core/library/export.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace zavo {
namespace {

// Makes a list readable as one string. It hides where one argument ends, so {"-g", "60"} and {"-g
// 60"} look the same.
std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// The kind stays Single and the plan stays empty here, so a test of a libx264 pass has to set the
// kind itself. The length of 60 s makes a position of 30,000,000 µs exactly half of the pass.
ExportPass base_pass() {
  ExportPass p;
  p.ffmpeg = "/usr/bin/ffmpeg";
  p.source = "/v/in.mp4";
  p.part = "/out/.x.mp4.P.part";
  p.pass_log_dir = "/tmp/clips-export-X";
  p.encoder = "libx264";
  p.filter = "format=yuv420p";
  p.video_kbps = 1206;
  p.audio_kbps = 96;
  p.audio_streams = 1;
  p.keyframe_interval = 60;
  p.length_seconds = 60;
  return p;
}

TEST(ExportPass, ArgumentsOfEachPassFollowTheirOrder) {
  struct Case {
    std::string name;
    // Applied to a fresh base_pass() for each case, so no change leaks into the next one.
    std::function<void(ExportPass&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"libx264 first pass: no sound, nothing written", [](ExportPass& p) { p.kind = PassKind::First; },
       "-hide_banner -loglevel error -nostats -progress pipe:1 -y -i /v/in.mp4 -filter_complex "
       "[0:v:0]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v] -map [v] -c:v libx264 -preset medium "
       "-b:v 1206k -pass 1 -passlogfile pass -g 60 -fps_mode cfr -an -f null -"},
      {"libx264 second pass with one sound stream", [](ExportPass& p) { p.kind = PassKind::Second; },
       "-hide_banner -loglevel error -nostats -progress pipe:1 -y -i /v/in.mp4 -filter_complex "
       "[0:v:0]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v];[0:a:0]aformat=channel_layouts=stereo[a] "
       "-map [v] -map [a] -c:v libx264 -preset medium -b:v 1206k -pass 2 -passlogfile pass -g 60 -fps_mode cfr -c:a aac "
       "-b:a 96k -ac 2 -ar 48000 -movflags +faststart -f mp4 /out/.x.mp4.P.part"},
      {"no sound: -an in the writing pass",
       [](ExportPass& p) {
         // The second pass is used because it writes the file: without sound streams it must drop
         // both the [a] chain and its "-map", and still say "-an".
         p.kind = PassKind::Second;
         p.audio_streams = 0;
       },
       "-hide_banner -loglevel error -nostats -progress pipe:1 -y -i /v/in.mp4 -filter_complex "
       "[0:v:0]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v] -map [v] -c:v libx264 -preset medium "
       "-b:v 1206k -pass 2 -passlogfile pass -g 60 -fps_mode cfr -an -movflags +faststart -f mp4 /out/.x.mp4.P.part"},
      {"vaapi single pass with its device and no -bufsize",
       [](ExportPass& p) {
         // The kind stays Single, so the options come from encoder_args and "-fps_mode" is absent.
         // The device has to appear before "-i", and "hwupload" after the scaler.
         p.encoder = "h264_vaapi";
         p.global_args = {"-vaapi_device", "/dev/dri/renderD128"};
         p.filter = "format=nv12,hwupload";
         p.audio_streams = 0;
       },
       "-hide_banner -loglevel error -nostats -progress pipe:1 -y -vaapi_device /dev/dri/renderD128 -i /v/in.mp4 "
       "-filter_complex [0:v:0]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload[v] -map [v] -c:v "
       "h264_vaapi -rc_mode CBR -b:v 1206k -maxrate 1206k -g 60 -an -movflags +faststart -f mp4 /out/.x.mp4.P.part"},
  };
  for (const Case& c : cases) {
    ExportPass p = base_pass();
    c.change(p);
    EXPECT_EQ(joined(export_pass_args(p)), c.expected) << c.name;
  }
}

TEST(ExportPass, FilterGraphs) {
  ExportPass p = base_pass();
  // Sets all three plan fields, which shows the order of the chain: frame limit, scaler, pixel
  // format.
  p.plan = {true, 720, 30};
  p.audio_streams = 2;
  EXPECT_EQ(export_filter_graph(p),
            "[0:v:0]fps=30,scale=w=-2:h=720:flags=bicubic,format=yuv420p[v];[0:a:0][0:a:1]amix=inputs=2:duration="
            "longest:normalize=0,aformat=channel_layouts=stereo[a]");
  // audio_streams is still 2, so only the pass kind removes the sound chain here.
  p.kind = PassKind::First;
  EXPECT_EQ(export_filter_graph(p), "[0:v:0]fps=30,scale=w=-2:h=720:flags=bicubic,format=yuv420p[v]");
}

// Pins the options and their order for each row. The last two cases take the fallback row:
// "h264_mf" is not listed, and "H264_NVENC" differs from a listed name in case. "h264_mf" also
// shows an interval of 0 becoming "-g 1".
TEST(ExportPass, EncoderArgumentsTable) {
  struct Case {
    std::string encoder;
    std::uint32_t kbps, g;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"h264_nvenc", 1500, 120, "-c:v h264_nvenc -preset p5 -rc cbr -b:v 1500k -maxrate 1500k -bufsize 3000k -g 120"},
      {"h264_amf", 800, 60, "-c:v h264_amf -usage transcoding -rc cbr -b:v 800k -maxrate 800k -bufsize 1600k -g 60"},
      {"h264_qsv", 800, 60, "-c:v h264_qsv -b:v 800k -maxrate 800k -bufsize 1600k -g 60"},
      {"h264_videotoolbox", 800, 60, "-c:v h264_videotoolbox -b:v 800k -maxrate 800k -bufsize 1600k -g 60"},
      {"h264_vaapi", 800, 60, "-c:v h264_vaapi -rc_mode CBR -b:v 800k -maxrate 800k -g 60"},
      {"h264_mf", 800, 0, "-c:v h264_mf -preset medium -b:v 800k -maxrate 800k -bufsize 1600k -g 1"},
      {"H264_NVENC", 800, 60, "-c:v H264_NVENC -preset medium -b:v 800k -maxrate 800k -bufsize 1600k -g 60"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(encoder_args(c.encoder, c.kbps, c.g)), c.expected) << c.encoder;
}

TEST(ExportPass, ProgressLines) {
  ExportPass p = base_pass();
  p.kind = PassKind::Second;
  // Half of the second pass from base 0: (0.5 × 0.6 + 0.4) × 0.99 = 0.693.
  EXPECT_NEAR(pass_fraction(p, 30'000'000), 0.693, 1e-12);

  struct Case {
    std::string line;
    std::optional<std::int64_t> position;
  };
  // Besides plain numbers, these cover spaces and a plus sign around a value, a negative position
  // raised to 0, an empty value, a double sign, a number too large for 64 bits and keys that only
  // resemble the two accepted ones.
  const std::vector<Case> cases = {
      {"out_time_us=30000000", 30'000'000},
      {"out_time_ms=1500", 1500},
      {"out_time_us= +42 ", 42},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=-5", 0},
      {"out_time=00:00:01.0", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=+-3", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},
      {"frame=12", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_position_us(c.line), c.position) << c.line;

  std::vector<double> seen;
  double last = 0.0;
  auto record = [&](double f) { seen.push_back(f); };
  // Gives no position, so last stays at 0 and the next line can still be reported.
  handle_progress_line(p, "out_time_us=N/A", last, record);
  handle_progress_line(p, "out_time_us=-5", last, record);  // 0.396 > 0: reported
  handle_progress_line(p, "out_time_us=30000000", last, record);
  handle_progress_line(p, "out_time_us=20000000", last, record);  // not above the last
  // The same position gives the same fraction, which is not strictly above the last one. Only two
  // of the five lines are therefore recorded.
  handle_progress_line(p, "out_time_us=30000000", last, record);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0], 0.396, 1e-12);
  EXPECT_NEAR(seen[1], 0.693, 1e-12);

  p.kind = PassKind::First;
  seen.clear();
  // Without this reset the 0.693 left from the second pass would suppress the report, and the
  // check below would prove nothing about 0.
  last = 0.0;
  handle_progress_line(p, "out_time_us=-5", last, record);  // 0 is not above 0
  EXPECT_TRUE(seen.empty());
}

TEST(ExportSize, BudgetsPlansAndTexts) {
  // By the formula in the comment further down, (10,000,000 × 0.98 − 32,768) × 8 / 60 s is about
  // 1302.3 kbit/s. Less 96 for sound, that leaves 1206 for the picture.
  auto budget = export_budget(10'000'000, 60, true);
  ASSERT_TRUE(budget);
  EXPECT_NEAR(budget->total, 1302.3, 0.05);
  EXPECT_EQ(budget->audio_kbps, 96u);
  EXPECT_EQ(budget->video_kbps, 1206u);
  EXPECT_EQ(plan_scale(1206, 1080, 60.0), (ScalePlan{true, 720, 30}));

  // The size in the message agrees with 100 kbit/s of picture and 32 of sound: 132 kbit/s over 120
  // s is 1,980,000 bytes, and (1,980,000 + 32,768) / 0.98 is about 2,053,845, shown as 2.1 MB.
  auto small = export_budget(1'000'000, 120, true);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().fmt(),
            "A 2:00 min video cannot fit in 1.0 MB: it needs at least 2.1 MB. Trim it or choose a larger size.");
  EXPECT_EQ(small.error().kind(), CoreError::Kind::Invalid);

  // The first two targets lie on either side of 1500 kbit/s: 1,947,723 bytes give about 1500.8 and
  // get 128 for sound, while 1,946,600 give about 1499.9 and get 96. The last two give about 287
  // and 248 kbit/s and get 48 and 32.
  struct Audio {
    std::uint64_t target;
    std::uint32_t audio;
  };
  // Totals over 10 s: 1500 kbit/s needs (1500*1250 + 32768) / 0.98 bytes.
  for (const Audio& a : std::vector<Audio>{{1'947'723, 128},
                                           {1'946'600, 96},
                                           {1'100'000, 96},
                                           {1'000'000, 64},
                                           {600'000, 64},
                                           {400'000, 48},
                                           {350'000, 32}}) {
    auto b = export_budget(a.target, 10, true);
    ASSERT_TRUE(b) << a.target;
    EXPECT_EQ(b->audio_kbps, a.audio) << a.target << " total " << b->total;
  }
  // Without sound only the 100 kbit/s of picture remains: (1,500,000 + 32,768) / 0.98 is about
  // 1,564,049 bytes, hence 1.6 MB instead of 2.1.
  auto silent = export_budget(1'000'000, 120, false);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().fmt(),
            "A 2:00 min video cannot fit in 1.0 MB: it needs at least 1.6 MB. Trim it or choose a larger size.");

  // Seconds are rounded before the form is chosen: 59.5 becomes 60 and so reads "1:00 min", not
  // "60 s".
  struct Length {
    double seconds;
    std::string text;
  };
  for (const Length& l : std::vector<Length>{{59.4, "59 s"}, {59.5, "1:00 min"}, {125, "2:05 min"}, {0.4, "0 s"}})
    EXPECT_EQ(export_length_text(l.seconds), l.text) << l.seconds;

  struct Mb {
    std::uint64_t bytes;
    std::string text;
  };
  // Below 10,000,000 bytes the text has one decimal, from there on none. The byte count chooses
  // the form, not the rounded value, so 9,999,999 reads "10.0 MB" and 10,000,000 reads "10 MB".
  // The largest 64-bit count is there to catch an overflow.
  for (const Mb& m : std::vector<Mb>{{9'949'999, "9.9 MB"},
                                     {10'000'000, "10 MB"},
                                     {12'500'000, "12 MB"},
                                     {13'500'000, "14 MB"},
                                     {9'960'000, "10.0 MB"},
                                     {2'053'845, "2.1 MB"},
                                     // halves of the last digit, to even
                                     {9'950'000, "10.0 MB"},
                                     {9'850'000, "9.8 MB"},
                                     {50'000, "0.0 MB"},
                                     {150'000, "0.2 MB"},
                                     {250'000, "0.2 MB"},
                                     {10'500'000, "10 MB"},
                                     {11'500'000, "12 MB"},
                                     // the boundary between the two forms
                                     {9'999'999, "10.0 MB"},
                                     {10'000'001, "10 MB"},
                                     {0, "0.0 MB"},
                                     {18'446'744'073'709'551'615ull, "18446744073710 MB"}})
    EXPECT_EQ(format_megabytes(m.bytes), m.text) << m.bytes;
}

TEST(ExportSize, PlansRetriesAndRates) {
  struct Plan {
    std::uint32_t kbps, height;
    std::optional<double> fps;
    ScalePlan plan;
  };
  // Neighbouring values show the limits. A 720-line source stays as it is at 2500 kbit/s while 721
  // lines are scaled. A plan that does not scale still carries its height, except at 6000 kbit/s,
  // where it is 0. The frame limit is set only when the source is faster, so 59.94 gets none and
  // 31.5 gets 30.
  const std::vector<Plan> plans = {
      {2500, 0, std::nullopt, {true, 720, std::nullopt}},  // height unknown: scaled
      {2500, 720, 60.0, {false, 720, 30}},
      {2500, 721, 30.0, {true, 720, std::nullopt}},
      {6000, 2160, 120.0, {false, 0, 60}},
      {5999, 1080, 59.94, {false, 1080, std::nullopt}},
      {199, 480, 25.0, {true, 240, std::nullopt}},
      {499, 360, 25.0, {false, 360, std::nullopt}},
      {1199, 1080, 31.5, {true, 480, 30}},
  };
  for (const Plan& p : plans) EXPECT_EQ(plan_scale(p.kbps, p.height, p.fps), p.plan) << p.kbps << " " << p.height;

  // The expected value fits the old rate times target over actual size, less 5 percent: 2000 × 10
  // / 11 × 0.95 = 1727.3, cut to 1727.
  EXPECT_EQ(retry_video_kbps(2000, 10'000'000, 11'000'000), 1727u);
  // Barely over the target, the same sum gives just under 1900 and is cut to 1899, so the result
  // is rounded down, not to the nearest.
  EXPECT_EQ(retry_video_kbps(2000, 10'000'000, 10'000'001), 1899u);
  EXPECT_EQ(retry_video_kbps(100, 10'000'000, 10'000'001), std::nullopt);  // at most 99: below 100
  EXPECT_EQ(retry_video_kbps(300, 1'000'000, 3'000'000), std::nullopt);    // 95

  // A 2 Mbit/s source (15 MB over 60 s) under a 5 Mbit/s budget: its own rate less the sound.
  EXPECT_EQ(source_video_kbps(15'000'000, 60, 128), 1872u);
  // 1000 bytes over 60 s is far below 1 kbit/s even before the sound is taken off, so the result
  // is held at 100.
  EXPECT_EQ(source_video_kbps(1000, 60, 128), 100u);

  struct Rate {
    std::string text;
    std::optional<double> value;
  };
  // The doubles are compared exactly, which works for 30000/1001 because the expected value is the
  // same division. Zero denominators, negative rates, a second slash and text that is not a number
  // all give none.
  for (const Rate& r : std::vector<Rate>{{"30000/1001", 30000.0 / 1001.0},
                                         {"0/0", std::nullopt},
                                         {"25", 25.0},
                                         {"60/1", 60.0},
                                         {"-30/1", std::nullopt},
                                         {"1/0", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"30/1/2", std::nullopt}})
    EXPECT_EQ(parse_frame_rate(r.text), r.value) << r.text;

  // The interval matches two seconds of frames at the output rate. The plan's 30 fps wins over the
  // source's 60, giving 60; 29.97 × 2 = 59.94 rounds to 60; 24 gives 48. An unknown rate gives 60.
  EXPECT_EQ(keyframe_interval({true, 720, 30}, 60.0), 60u);
  EXPECT_EQ(keyframe_interval({}, 29.97), 60u);
  EXPECT_EQ(keyframe_interval({}, 24.0), 48u);
  EXPECT_EQ(keyframe_interval({}, std::nullopt), 60u);
}

// A part file is a dot, the output's full name, another dot, an identifier and ".part". Each
// rejected name breaks one piece of that.
TEST(ExportSize, PartFileNames) {
  const std::string ulid = "01J00000000000000000000000";
  EXPECT_TRUE(is_export_part_name(".clip.mp4." + ulid + ".part", "clip.mp4"));
  // "lip.mp4" is the tail of "clip.mp4", so a search for the name anywhere in the text would
  // wrongly accept it.
  EXPECT_FALSE(is_export_part_name(".clip.mp4." + ulid + ".part", "lip.mp4"));
  EXPECT_FALSE(is_export_part_name(".other.mp4." + ulid + ".part", "clip.mp4"));
  // The identifier ends in the letter I, which the ULID alphabet leaves out, so the right shape is
  // not enough.
  EXPECT_FALSE(is_export_part_name(".clip.mp4.01J0000000000000000000000I.part", "clip.mp4"));
  EXPECT_FALSE(is_export_part_name("clip.mp4." + ulid + ".part", "clip.mp4"));
  EXPECT_FALSE(is_export_part_name(".clip.mp4." + ulid + ".parts", "clip.mp4"));
}

}  // namespace
}  // namespace zavo
