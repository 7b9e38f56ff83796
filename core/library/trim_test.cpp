/*
 * Checks the stages of a trim by their values: a requested range is accepted or refused, key frame
 * times are read from probe output, the start is snapped to one of them, and an FFmpeg argument
 * list is built from the result. The lists are compared whole, so the order of the arguments
 * counts as much as their content. The paths serve only as text in those lists. Because the
 * fixture sets a decimal-comma locale, a time written as "10,201" instead of "10.201" would show
 * as a mismatch.
 */
#include "core/library/trim.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

using Args = std::vector<std::string>;

const std::vector<std::string> kHead = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};

Args join(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

EncoderSpec x264() {
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p", .output_args = {"-c:v", "libx264"}};
}

// Fields not set here keep their defaults, so each case states only what sets it apart. With no
// track list and no video choice, the expected lists map the first video stream and all audio.
TrimRequest request(double start, double end) {
  TrimRequest r;
  r.source = "/v/in.mp4";
  r.start = start;
  r.end = end;
  return r;
}

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class Trim : public test::DecimalCommaLocale {};

TEST_F(Trim, RangeChecks) {
  // The outputs stand last and have defaults, so a refused row can end at its error text. A
  // `known` of zero, below zero or NaN puts no limit on the end: 5 to 45 stays as it is with -1,
  // but becomes 5 to 30 with 30.
  struct Case {
    double start, end, known;
    std::string error;  // empty: accepted
    double start_out = 0.0, end_out = 0.0;
  };
  const double nan = std::nan("");
  const double inf = INFINITY;
  const std::string range(kTrimRangeText), past(kTrimStartPastEndText);
  // The shortest accepted length lies above 0.04 s and at or below 0.06 s. The end is cut to the
  // known length, so 29.9 to 45 of 30 becomes 29.9 to 30, while a start at the known end has an
  // error text of its own.
  const std::vector<Case> cases = {
      {10, 10.04, 0, range},    {10, 10.06, 0, "", 10, 10.06}, {-0.0, 1, 0, "", 0, 1},
      {-0.001, 1, 0, range},    {nan, 1, 0, range},            {0, nan, 0, range},
      {0, inf, 0, range},       {inf, inf, 0, range},          {5, 5.04, 0, range},
      {-1, 5, 0, range},        {30, 45, 30, past},            {5, 45, 30, "", 5, 30},
      {29.9, 45, 30, "", 29.9, 30}, {5, 45, nan, "", 5, 45},   {5, 45, -1, "", 5, 45},
  };
  for (const Case& c : cases) {
    auto checked = check_trim_range(c.start, c.end, c.known);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.start << " " << c.end;
      EXPECT_EQ(checked->start, c.start_out);
      // -0.0 compares equal to 0.0, so the check above cannot tell them apart. The sign matters
      // once the number is printed, where a negative zero would come out as "-0.000".
      EXPECT_FALSE(std::signbit(checked->start));
      EXPECT_EQ(checked->end, c.end_out);
    } else {
      ASSERT_FALSE(checked) << c.start << " " << c.end;
      EXPECT_EQ(checked.error().fmt(), c.error);
    }
  }
}

TEST_F(Trim, KeyFramesAndTheSnap) {
  // Rows without a K flag or without a readable time are skipped and do not end the walk: 2.0 is
  // still found after "bad". A key frame at 0.0 does not end the loop either, since the condition
  // tests whether there is a value, not what it is.
  std::string_view out = "0.000000,K__\n 1.5,___ \nbad\n2.000000,K_\nx,K\n3.5 , K \n";
  std::vector<double> found;
  while (auto k = parse_keyframes(out)) found.push_back(*k);
  EXPECT_EQ(found, (std::vector<double>{0.0, 2.0}));  // "3.5 " does not parse as a time

  // A key frame slightly after the wanted start is taken, otherwise the one before it: 0.2 s ahead
  // is near enough, 0.3 s is not. With neither, the start stays as asked.
  EXPECT_EQ(snap_start(10.0, {8.0, 10.2}), 10.2);
  EXPECT_EQ(snap_start(10.0, {8.0, 10.3}), 8.0);
  EXPECT_EQ(snap_start(10.0, {}), 10.0);
  // The list need not be sorted: 10.1 is chosen although 10.25 stands before it.
  EXPECT_EQ(snap_start(10.0, {10.25, 10.1, 9.0}), 10.1);
  EXPECT_EQ(snap_start(10.0, {11.0}), 10.0);
  // The probe reads from 20 s before the wanted start to 0.5 s after it, so 25 gives 5.000 to
  // 25.500. The late part covers the key frames that the snap may take ahead of the start.
  EXPECT_EQ(keyframe_probe_args("/v/in.mp4", 25.0),
            (Args{"-v", "error", "-select_streams", "v:0", "-read_intervals", "5.000%25.500", "-show_entries",
                  "packet=pts_time,flags", "-of", "csv=p=0", "/v/in.mp4"}));
  // 3 - 20 would be negative, so the interval begins at zero.
  EXPECT_EQ(keyframe_probe_args("/v/in.mp4", 3.0)[5], "0.000%3.500");
}

TEST_F(Trim, ArgumentLists) {
  // `start` is handed to trim_args beside the request, because a snapped start differs from
  // request.start. `encode` is both the answer expected from trim_reencodes and the switch for
  // passing an encoder.
  struct Case {
    std::string name;
    TrimRequest request;
    double start;
    bool encode;
    Args expected;
  };
  std::vector<Case> cases;
  {
    TrimRequest r = request(10.0, 20.0);
    // The seek goes 1 ms past the key frame. A copy begins at the key frame at or before the seek
    // point, so a time rounded to just below 10.2 would begin at an earlier one. The length is
    // still 20 - 10.2 = 9.800.
    cases.push_back({"copy, snapped to 10.2", r, 10.2, false,
                     join({kHead, {"-ss", "10.201", "-i", "/v/in.mp4", "-t", "9.800", "-map", "0:v:0", "-map", "0:a?",
                                   "-c", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f",
                                   "mp4", "/out.tmp"}})});
  }
  {
    TrimRequest r = request(10.0, 20.0);
    r.precise = true;
    // A precise trim seeks to 10.000 with no added millisecond, since a re-encode can begin at any
    // frame.
    cases.push_back({"precise", r, 10.0, true,
                     join({kHead, {"-ss", "10.000", "-i", "/v/in.mp4", "-t", "10.000", "-map", "0:v:0", "-map", "0:a?",
                                   "-vf", "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p", "-c:v",
                                   "libx264", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f", "mp4",
                                   "/out.tmp"}})});
  }
  {
    TrimRequest r = request(0.0, 5.0);
    r.gains = {{0, 1.5f}};
    cases.push_back({"a gain on a track in neither list adds nothing", r, 0.0, false,
                     join({kHead, {"-ss", "0.001", "-i", "/v/in.mp4", "-t", "5.000", "-map", "0:v:0", "-map", "0:a?",
                                   "-c", "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f",
                                   "mp4", "/out.tmp"}})});
  }
  {
    TrimRequest r = request(0.0, 5.0);
    r.mix_tracks = std::vector<std::uint32_t>{0, 1};
    // The video is still copied while the mix must be encoded. FFmpeg lets the last matching
    // option win, so "-c:a:0 aac" has to come after "-c copy".
    cases.push_back({"mix of two without filters", r, 0.0, false,
                     join({kHead, {"-ss", "0.001", "-i", "/v/in.mp4", "-t", "5.000", "-filter_complex",
                                   "[0:a:0][0:a:1]amix=inputs=2:normalize=0[amix]", "-map", "0:v:0", "-map", "[amix]",
                                   "-c", "copy", "-avoid_negative_ts", "make_zero", "-c:a:0", "aac", "-b:a:0", "160k",
                                   "-movflags", "+faststart", "-f", "mp4", "/out.tmp"}})});
  }
  {
    TrimRequest r = request(0.0, 5.0);
    // A list that is set but empty means no audio map, unlike a list left unset, which gives
    // "0:a?".
    r.separate_tracks = std::vector<std::uint32_t>{};
    cases.push_back({"no sound", r, 0.0, false,
                     join({kHead, {"-ss", "0.001", "-i", "/v/in.mp4", "-t", "5.000", "-map", "0:v:0", "-c", "copy",
                                   "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-f", "mp4",
                                   "/out.tmp"}})});
  }
  {
    TrimRequest r = request(0.0, 5.0);
    r.mix_tracks = std::vector<std::uint32_t>{2, 0};
    // Track 2 is wanted twice, and a filter output can be used only once, hence asplit: [dn2_0]
    // becomes a stream of its own and [dn2_1] goes into the mix. The mix is output audio stream 0,
    // and the separate tracks follow it.
    r.separate_tracks = std::vector<std::uint32_t>{2, 1};
    r.noise_reduction = {{2, 0}, {2, 7}, {1, 2}};
    // The first gain of a track counts and is held to 0 to 4: 7.0 becomes 4.000 and the later 0.5
    // is ignored, while -1.0 becomes 0.000. For track 1, 1.004 is too close to 1 to need a volume
    // filter.
    r.gains = {{2, 7.0f}, {2, 0.5f}, {1, 1.004f}, {0, -1.0f}, {1, std::nanf("")}};
    r.video = TrimVideo{TrimVideo::StreamIndex{1}};
    cases.push_back(
        {"noise, gains, a split, a mix and separate tracks", r, 0.0, false,
         join({kHead,
               {"-ss", "0.001", "-i", "/v/in.mp4", "-t", "5.000", "-filter_complex",
                "[0:a:2]afftdn=nr=12:nf=-40:tn=1,volume=4.000,asplit=2[dn2_0][dn2_1];"
                "[0:a:1]highpass=f=80,afftdn=nr=24:nf=-30:tn=1[dn1_0];"
                "[0:a:0]volume=0.000[dn0_0];"
                "[dn2_1][dn0_0]amix=inputs=2:normalize=0[amix]",
                "-map", "0:v:1", "-map", "[amix]", "-map", "[dn2_0]", "-map", "[dn1_0]", "-c", "copy",
                "-avoid_negative_ts", "make_zero", "-c:a:0", "aac", "-b:a:0", "160k", "-c:a:1", "aac", "-b:a:1",
                "160k", "-c:a:2", "aac", "-b:a:2", "160k", "-movflags", "+faststart", "-f", "mp4", "/out.tmp"}})});
  }
  {
    TrimRequest r = request(0.0, 5.0);
    r.mix_tracks = std::vector<std::uint32_t>{1};
    // A mix of one needs no amix, so anull only carries the track to the [amix] label. Track 3 has
    // no filter and is mapped straight from the input, so it stays a copy and only audio stream 0
    // gets AAC options.
    r.separate_tracks = std::vector<std::uint32_t>{3};
    cases.push_back({"one mixed track and a raw separate one", r, 0.0, false,
                     join({kHead, {"-ss", "0.001", "-i", "/v/in.mp4", "-t", "5.000", "-filter_complex",
                                   "[0:a:1]anull[amix]", "-map", "0:v:0", "-map", "[amix]", "-map", "0:a:3?", "-c",
                                   "copy", "-avoid_negative_ts", "make_zero", "-c:a:0", "aac", "-b:a:0", "160k",
                                   "-movflags", "+faststart", "-f", "mp4", "/out.tmp"}})});
  }
  {
    TrimRequest r = request(4.0, 6.0);
    r.video = TrimVideo{TrimVideo::Crop{{{0, 0, 320, 240}}}};
    cases.push_back({"a crop re-encodes and still seeks past its snapped start", r, 4.0, true,
                     join({kHead, {"-ss", "4.001", "-i", "/v/in.mp4", "-t", "2.000", "-filter_complex",
                                   "[0:v]crop=320:240:0:0,format=yuv420p[vout]", "-map", "[vout]", "-map", "0:a?",
                                   "-c:v", "libx264", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "-f",
                                   "mp4", "/out.tmp"}})});
  }
  for (const Case& c : cases) {
    const std::optional<EncoderSpec> encoder = c.encode ? std::optional<EncoderSpec>(x264()) : std::nullopt;
    EXPECT_EQ(trim_reencodes(c.request), c.encode) << c.name;
    Args got = trim_args(c.request, c.start, encoder, "/out.tmp");
    // The case is picked by the start of its name, so a renamed case would have its graph compared
    // literally.
    if (c.name.starts_with("a crop")) {
      // The cut-out graph is display_filter_graph's own text: only its place is checked here.
      const auto at = std::find(got.begin(), got.end(), "-filter_complex");
      ASSERT_NE(at, got.end());
      EXPECT_TRUE((at + 1)->ends_with("[vout]")) << *(at + 1);
      *(at + 1) = "[0:v]crop=320:240:0:0,format=yuv420p[vout]";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_EQ(denoise_chain(0), "afftdn=nr=12:nf=-40:tn=1");
  EXPECT_EQ(denoise_chain(1), "afftdn=nr=12:nf=-40:tn=1");
  EXPECT_EQ(denoise_chain(2), "highpass=f=80,afftdn=nr=24:nf=-30:tn=1");
}

}  // namespace
}  // namespace zavo
