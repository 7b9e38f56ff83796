/*
 * Pins down the FFmpeg arguments built for an H.264 encode and the way an encoder is tested,
 * cached and chosen. The plain tests compare arguments, render nodes, settings and encoder lists
 * with fixed values and run no FFmpeg. The fixture tests write a fake FFmpeg into a temporary
 * folder, pass it on by its path, and can read back which encoders it was asked to test. Each
 * fixture test starts with an empty cache that its steps share, so the order of the calls decides
 * which of them run FFmpeg.
 */
#include "core/ffmpeg/encoder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The keyframe arguments that end each expected list. `-g` and `-keyint_min` count frames, so at
// the frame rate they put a keyframe about once a second; the expression works on time instead:
// with no keyframe forced yet it is true at t = 0, after one it is true again at t >= 1.
std::vector<std::string> keyframe_args(const std::string& f) {
  return {"-g", f, "-keyint_min", f, "-force_key_frames", "expr:gte(t,n_forced*1)"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Goes through 3 qualities, 5 rates and 6 encoders, 90 combinations. The processor count 6 and the
// node renderD129 are passed in, and both differ from the fallbacks (4 threads, renderD128), so
// arguments that ignored them would not match.
TEST(EncoderQualityArgs, FollowsTheTableForEveryEncoderQualityAndFrameRate) {
  struct QualityCase {
    Quality quality;
    std::string q;
  };
  const QualityCase qualities[] = {{Quality::Low, "28"}, {Quality::Medium, "23"}, {Quality::High, "19"}};
  struct RateCase {
    std::uint32_t fps;
    std::string f;
  };
  const RateCase rates[] = {{0, "1"}, {1, "1"}, {30, "30"}, {60, "60"}, {144, "144"}};

  for (const QualityCase& qc : qualities) {
    for (const RateCase& rc : rates) {
      const std::string& q = qc.q;
      struct Expected {
        std::string encoder;
        std::vector<std::string> global;
        std::vector<std::string> args;
        std::string filter;
      };
      const Expected table[] = {
          {"h264_nvenc",
           {},
           {"-preset", "p4", "-rc", "vbr", "-cq", q, "-b:v", "0", "-bf", "0", "-forced-idr", "1", "-no-scenecut", "1"},
           "format=yuv420p"},
          {"h264_vaapi",
           {"-vaapi_device", "/dev/dri/renderD129"},
           {"-rc_mode", "CQP", "-qp", q, "-bf", "0"},
           "format=nv12,hwupload"},
          {"h264_qsv",
           {},
           {"-global_quality", q, "-look_ahead", "0", "-bf", "0", "-forced_idr", "1"},
           "format=yuv420p"},
          {"libx264",
           {},
           {"-preset", "veryfast", "-crf", q, "-sc_threshold", "0", "-flags", "+cgop", "-threads", "6"},
           "format=yuv420p"},
          // Any other name (the Windows encoders among them): no arguments of its own.
          {"h264_amf", {}, {}, "format=yuv420p"},
          {"h264_mf", {}, {}, "format=yuv420p"},
      };
      for (const Expected& e : table) {
        EncoderSpec spec = encoder_quality_args(e.encoder, qc.quality, rc.fps, 6, "/dev/dri/renderD129");
        SCOPED_TRACE(e.encoder + " q" + q + " fps " + rc.f);
        EXPECT_EQ(spec.name, e.encoder);
        EXPECT_THAT(spec.global_args, ElementsAreArray(e.global));
        EXPECT_EQ(spec.filter, e.filter);
        EXPECT_THAT(spec.output_args,
                    ElementsAreArray(concat(concat({"-c:v", e.encoder}, e.args), keyframe_args(rc.f))));
      }
    }
  }
}

TEST(EncoderQualityArgs, LimitsTheSoftwareEncoderThreads) {
  struct Case {
    unsigned processors;
    unsigned threads;
  };
  // 0 means the count is unknown and gives 4, not the lower limit; 1 is raised to 2, 3 passes
  // through unchanged, and 16 and 256 are cut to 8.
  const Case cases[] = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {16, 8}, {256, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(software_thread_count(c.processors), c.threads) << c.processors;
    std::vector<std::string> args = encoder_quality_args("libx264", Quality::Medium, 60, c.processors).output_args;
    auto it = std::find(args.begin(), args.end(), "-threads");
    ASSERT_NE(it, args.end());
    EXPECT_EQ(*(it + 1), std::to_string(c.threads));
  }
}

TEST(EncoderCandidates, AreTheLinuxEncodersInOrder) {
  EXPECT_THAT(kEncoderCandidates, ElementsAre("h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"));
}

// At 30 frames per second, 0.2 s is 6 frames, so the run stays short. The scale step rounds both
// sides down to even numbers, as 4:2:0 formats such as nv12 need; 640x360 is already even and
// keeps its size.
TEST(TestEncodeArgs, EncodesTheTestPatternThroughTheCaptureArguments) {
  // The VAAPI device stands before the input; its frames are uploaded last.
  EXPECT_THAT(test_encode_args(encoder_quality_args("h264_vaapi", Quality::Medium, 30, 4, "/dev/dri/renderD128")),
              ElementsAre("-hide_banner", "-loglevel", "error", "-nostats", "-vaapi_device", "/dev/dri/renderD128",
                          "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30", "-t", "0.2", "-vf",
                          "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload", "-c:v", "h264_vaapi",
                          "-rc_mode", "CQP", "-qp", "23", "-bf", "0", "-g", "30", "-keyint_min", "30",
                          "-force_key_frames", "expr:gte(t,n_forced*1)", "-f", "null", "-"));
}

TEST(VaapiRenderNode, IsTheLowestRenderNodeOfTheFolder) {
  test::TempDir dir;
  EXPECT_EQ(vaapi_render_node(dir / "missing"), "/dev/dri/renderD128");
  for (const char* name : {"card0", "renderD", "renderDx1"}) test::write_file(dir / name, "");
  EXPECT_EQ(vaapi_render_node(dir.path()), "/dev/dri/renderD128");  // no render node among them
  // The numbers have to be compared as numbers: sorted as text, renderD1280 would come before
  // renderD129.
  for (const char* name : {"renderD130", "renderD129", "renderD1280"}) test::write_file(dir / name, "");
  EXPECT_EQ(vaapi_render_node(dir.path()), (dir / "renderD129").string());
}

TEST(KeepH264Encoder, PutsAnEncoderOfAnotherKindBackToTheAutomaticChoice) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> kept;
    std::optional<std::string> notice;
  };
  // A candidate and an empty setting give no notice. The rule is membership of the candidate list
  // rather than the codec: h264_amf is put back just like rawvideo, with the same sentence.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"h264_nvenc", "h264_nvenc", std::nullopt},
      {"h264_vaapi", "h264_vaapi", std::nullopt},
      {"libx264", "libx264", std::nullopt},
      {"rawvideo", std::nullopt, "The encoder rawvideo does not make H.264 video, so Zavo chose one itself."},
      {"libx265", std::nullopt, "The encoder libx265 does not make H.264 video, so Zavo chose one itself."},
      {"h264_amf", std::nullopt, "The encoder h264_amf does not make H.264 video, so Zavo chose one itself."},
  };
  for (const Case& c : cases) {
    Settings settings = Settings::defaults();
    settings.encoder = c.stored;
    EXPECT_EQ(keep_h264_encoder(settings), c.notice) << c.stored.value_or("auto");
    EXPECT_EQ(settings.encoder, c.kept) << c.stored.value_or("auto");
  }
}

TEST(EncoderLists, FillAndReplaceRewriteOnlyTheirEntries) {
  std::vector<std::string> encoders = {"h264_nvenc", "h264_nvenc", "libx264", "h264_nvenc"};
  replace_encoder(encoders, "h264_nvenc", "h264_qsv");
  EXPECT_THAT(encoders, ElementsAre("h264_qsv", "h264_qsv", "libx264", "h264_qsv"));
  // Goes by position, not by value: entries 1 and 2 change, so libx264 is overwritten as well as
  // one h264_qsv, and both ends stay.
  fill_encoders(std::span(encoders).subspan(1, 2), "h264_amf");
  EXPECT_THAT(encoders, ElementsAre("h264_qsv", "h264_amf", "h264_amf", "h264_qsv"));
  fill_encoders(std::span(encoders).subspan(4), "none");
  EXPECT_EQ(encoders.size(), 4u);
}

TEST(RecordingEncoder, AlwaysRefusesToReencode) {
  Result<std::string> r = recording_encoder();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::invalid("Recordings are copied as captured."));
}

// A fake FFmpeg whose test encodes pass for the given encoders.
class EncoderChoiceTest : public ::testing::Test {
 protected:
  // A value set in the shell that starts the tests would win over the preferred encoder and change
  // the results. The destructor clears it again, also after a failed ASSERT, so that no later test
  // in the process inherits it.
  EncoderChoiceTest() { unsetenv("ZAVO_FORCE_ENCODER"); }
  ~EncoderChoiceTest() override { unsetenv("ZAVO_FORCE_ENCODER"); }

  // What FFmpeg lists and what passes a test encode are set apart, so a test can have an encoder
  // that is listed but fails. Each `name` gets its own folder, and with it its own cache key and
  // its own record of runs.
  Tools fake(const std::string& name, std::vector<std::string> listed, std::vector<std::string> passing) {
    fs::path path = dir / name / "ffmpeg";
    test::FakeFfmpegScript script;
    script.passing_encoders = std::move(passing);
    test::write_fake_ffmpeg(path, script);
    Tools tools;
    tools.ffmpeg = path;
    tools.encoders = std::move(listed);
    return tools;
  }
  // The encoders tested so far by the fake at `tools.ffmpeg`, in order.
  static std::vector<std::string> tested(const Tools& tools) {
    std::vector<std::string> names;
    for (const std::string& run : test::fake_ffmpeg_runs(*tools.ffmpeg)) {
      std::size_t at = run.find("-c:v ");
      if (at == std::string::npos) continue;
      std::size_t start = at + 5;
      names.push_back(run.substr(start, run.find(' ', start) - start));
    }
    return names;
  }

  test::TempDir dir;
  EncoderTests tests;
  // In another order than the candidates, so a choice that followed FFmpeg's list would take
  // libx264 first and fail the tests.
  const std::vector<std::string> all = {"libx264", "h264_mf", "h264_qsv", "h264_amf", "h264_nvenc", "h264_vaapi"};
};

TEST_F(EncoderChoiceTest, TakesTheFirstCandidateThatIsListedAndPasses) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> passing;
    std::string chosen;
    std::vector<std::string> tested;
  };
  // `tested` shows that the search stops at the first pass: in the second case h264_nvenc and
  // h264_vaapi fail, h264_qsv passes, and libx264 is not run. Candidates missing from `listed` are
  // skipped without a test, as with the list that has libx264 alone.
  const Case cases[] = {
      {all, all, "h264_nvenc", {"h264_nvenc"}},
      {all, {"h264_qsv", "libx264"}, "h264_qsv", {"h264_nvenc", "h264_vaapi", "h264_qsv"}},
      {all, {"h264_vaapi", "libx264"}, "h264_vaapi", {"h264_nvenc", "h264_vaapi"}},
      {{"libx264"}, {"libx264"}, "libx264", {"libx264"}},
      {{"h264_amf", "h264_mf", "libx264"}, all, "libx264", {"libx264"}},  // never picked by itself
      {all, {"libx264", "h264_amf", "h264_mf"}, "libx264", {"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new path per case keeps the shared cache from answering with the results of the case
    // before.
    Tools tools = fake("case" + std::to_string(n++), c.listed, c.passing);
    Result<EncoderChoice> choice = choose_encoder(tests, tools, std::nullopt);
    ASSERT_TRUE(choice) << choice.error().fmt();
    EXPECT_EQ(choice->encoder, c.chosen);
    EXPECT_EQ(choice->notice, std::nullopt);
    EXPECT_EQ(tested(tools), c.tested);
  }
}

TEST_F(EncoderChoiceTest, PassesOverAPreferredEncoderWithANotice) {
  Tools tools = fake("a", {"h264_qsv", "libx264", "h264_nvenc"}, {"libx264", "h264_nvenc"});
  const std::string notice_qsv =
      "Encoder h264_qsv is not available or failed a test encode; picked another one automatically.";

  // Listed and passing: taken without a notice.
  EXPECT_EQ(choose_encoder(tests, tools, "libx264"), (EncoderChoice{"libx264", std::nullopt}));
  // Not listed: no test runs for it.
  Result<EncoderChoice> unlisted = choose_encoder(tests, tools, "h264_amf");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->encoder, "h264_nvenc");
  EXPECT_EQ(unlisted->notice,
            "Encoder h264_amf is not available or failed a test encode; picked another one automatically.");
  // Listed, failing: the notice, then the candidates; a second choice runs no test again.
  EXPECT_EQ(choose_encoder(tests, tools, "h264_qsv"), (EncoderChoice{"h264_nvenc", notice_qsv}));
  EXPECT_EQ(choose_encoder(tests, tools, "h264_qsv"), (EncoderChoice{"h264_nvenc", notice_qsv}));
  // Four choices, three runs: the first stored libx264, the second h264_nvenc, the third the
  // failure of h264_qsv, and the fourth found all it needed in the cache.
  EXPECT_THAT(tested(tools), ElementsAre("libx264", "h264_nvenc", "h264_qsv"));

  // Case matters: "LIBX264" is not listed.
  EXPECT_EQ(choose_encoder(tests, tools, "LIBX264")->encoder, "h264_nvenc");
}

TEST_F(EncoderChoiceTest, TheForcedEncoderWinsOverTheSettings) {
  Tools tools = fake("a", all, all);
  setenv("ZAVO_FORCE_ENCODER", "  libx264\t", 1);
  EXPECT_EQ(choose_encoder(tests, tools, "h264_qsv"), (EncoderChoice{"libx264", std::nullopt}));
  setenv("ZAVO_FORCE_ENCODER", "h264_none", 1);
  Result<EncoderChoice> forced_missing = choose_encoder(tests, tools, "libx264");
  ASSERT_TRUE(forced_missing);
  // A forced encoder that cannot be used gives way to the candidates, not to the settings: libx264
  // was preferred and would pass, yet h264_nvenc is taken.
  EXPECT_EQ(forced_missing->encoder, "h264_nvenc");
  EXPECT_THAT(forced_missing->notice, ::testing::Optional(::testing::HasSubstr("Encoder h264_none ")));
  setenv("ZAVO_FORCE_ENCODER", " \t ", 1);  // blank: ignored
  EXPECT_EQ(choose_encoder(tests, tools, "h264_qsv"), (EncoderChoice{"h264_qsv", std::nullopt}));
}

TEST_F(EncoderChoiceTest, FailsWithoutFfmpegOrWithoutAWorkingEncoder) {
  Tools none;
  none.encoders = all;
  EXPECT_EQ(choose_encoder(tests, none, std::nullopt).error().kind(), CoreError::Kind::FfmpegMissing);
  EXPECT_EQ(fallback_encoder(tests, none, "x").error().kind(), CoreError::Kind::FfmpegMissing);

  Tools broken = fake("broken", all, {});
  Result<EncoderChoice> choice = choose_encoder(tests, broken, "h264_qsv");
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(), CoreError::no_encoder());  // and no notice comes back
}

TEST_F(EncoderChoiceTest, FallbackSkipsTheExcludedEncoder) {
  Tools only_x264 = fake("x264", {"libx264"}, {"libx264"});
  EXPECT_EQ(fallback_encoder(tests, only_x264, "libx264"), std::unexpected(CoreError::no_encoder()));
  Tools tools = fake("all", all, all);
  setenv("ZAVO_FORCE_ENCODER", "h264_nvenc", 1);  // plays no part in a fallback
  EXPECT_EQ(fallback_encoder(tests, tools, "h264_nvenc"), "h264_vaapi");
  // The search starts at the top of the candidates, not behind the excluded one.
  EXPECT_EQ(fallback_encoder(tests, tools, "libx264"), "h264_nvenc");
}

TEST_F(EncoderChoiceTest, AMarkedEncoderIsSkippedUntilTheFfmpegPathChanges) {
  Tools tools = fake("a", all, all);
  EXPECT_EQ(choose_encoder(tests, tools, std::nullopt)->encoder, "h264_nvenc");
  // Overwrites the pass that the choice above stored, so the next choice skips h264_nvenc without
  // a test and goes on to h264_vaapi.
  mark_encoder_failed(tests, *tools.ffmpeg, "h264_nvenc");
  EXPECT_EQ(choose_encoder(tests, tools, std::nullopt)->encoder, "h264_vaapi");
  EXPECT_EQ(tests.lookup(*tools.ffmpeg, "h264_nvenc"), false);

  Tools other = fake("b", all, all);
  // The path is part of the key, so the mark made for the first FFmpeg does not count here and
  // h264_nvenc is tested afresh.
  EXPECT_EQ(choose_encoder(tests, other, std::nullopt)->encoder, "h264_nvenc");
  EXPECT_THAT(tested(other), ElementsAre("h264_nvenc"));
}

TEST_F(EncoderChoiceTest, TestEncodesAreCachedPerFfmpegAndEncoder) {
  Tools tools = fake("a", all, {"libx264"});
  EXPECT_TRUE(test_encoder(tests, *tools.ffmpeg, "libx264"));
  EXPECT_FALSE(test_encoder(tests, *tools.ffmpeg, "h264_qsv"));
  EXPECT_TRUE(test_encoder(tests, *tools.ffmpeg, "libx264"));
  EXPECT_FALSE(test_encoder(tests, *tools.ffmpeg, "h264_qsv"));
  EXPECT_THAT(tested(tools), ElementsAre("libx264", "h264_qsv"));
  EXPECT_EQ(tests.size(), 2u);
}

TEST_F(EncoderChoiceTest, OnlyAnFfmpegThatRefusedIsKeptAsAFailedTest) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<bool> kept;
  };
  // `exec` puts sleep in the place of the shell, so the process that the time limit ends is the
  // sleep itself; `$$` is the shell's own process number, so the script ends itself by signal.
  const Case cases[] = {
      {"refused", "echo 'Unknown encoder' >&2\nexit 1\n", false},
      {"hung", "exec sleep 60\n", std::nullopt},     // cut off by the time limit
      {"killed", "kill -9 $$\n", std::nullopt},      // ended by a signal
      {"crashed", "kill -11 $$\n", std::nullopt},
  };
  for (const Case& c : cases) {
    fs::path ffmpeg = dir / c.name / "ffmpeg";
    test::write_file(ffmpeg, "#!/bin/sh\n" + c.script);
    fs::permissions(ffmpeg, fs::perms::owner_all);
    EXPECT_FALSE(test_encoder(tests, ffmpeg, "h264_nvenc", std::chrono::milliseconds(300))) << c.name;
    EXPECT_EQ(tests.lookup(ffmpeg, "h264_nvenc"), c.kept) << c.name;
  }
}

TEST_F(EncoderChoiceTest, TheCacheIsFreeWhileATestEncodeRuns) {
  fs::path gated = dir / "gated" / "ffmpeg";
  test::FakeFfmpegScript script;
  // The gated fake announces its start on one FIFO and waits on another for the word to go on,
  // which holds the test encode open while the cache is used.
  script.gate = true;
  test::write_fake_ffmpeg(gated, script);

  // Needs a thread of its own: a deferred call would run no earlier than `get()`, and the open
  // below would wait for a start that never comes.
  std::future<bool> result = std::async(std::launch::async, [&] { return test_encoder(tests, gated, "libx264"); });
  // Blocks until the test encode has begun.
  int started = open(test::fake_ffmpeg_started_fifo(gated).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(started, 0);
  char buf[16];
  ASSERT_GT(read(started, buf, sizeof buf), 0);
  close(started);

  // While FFmpeg runs, the cache answers and takes stores.
  EXPECT_EQ(tests.lookup(gated, "libx264"), std::nullopt);
  mark_encoder_failed(tests, gated, "h264_qsv");
  EXPECT_EQ(tests.size(), 1u);

  int go = open(test::fake_ffmpeg_go_fifo(gated).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(go, 0);
  ASSERT_EQ(write(go, "go\n", 3), 3);
  close(go);
  // `get()` waits until `test_encoder` has returned, so its store is done before the lookup below.
  EXPECT_TRUE(result.get());
  EXPECT_EQ(tests.lookup(gated, "libx264"), true);
}

}  // namespace
}  // namespace zavo
