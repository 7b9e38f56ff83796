/*
 * Compares complete FFmpeg argument lists, fallbacks and reason texts for hand-made displays and
 * adapter outputs, which pins the choice between desktop duplication and GDI. A function returning
 * fixed rectangles stands in for the graphics adapter, and the tests share three displays: two
 * that match an output and one that matches none. The tests that change ZAVO_FORCE_CAPTURE change
 * it for the whole process, so they unset it before their first check and again at their end, or a
 * later test would inherit the switch.
 */
#include "core/capture/ffmpeg_capture.hpp"

#include <stdlib.h>

#include <atomic>

#include <gtest/gtest.h>

namespace zavo {
namespace {

using Args = std::vector<std::string>;

// The id is derived from the name, so displays with different names also differ in id.
Display display(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return Display{.id = "id-" + name, .name = name, .width = w, .height = h, .x = x, .y = y, .primary = false};
}

// The first adapter drives two outputs: 2560 x 1440 at (0, 0) and at (2560, 0).
DxgiOutputSource first_adapter() {
  // The lambda captures nothing and builds a new list at each call, so one source can be handed to
  // several captures.
  return [] {
    // DxgiRect holds edges, not sizes: the second output's right edge is 2560 + 2560 = 5120, which
    // must equal the display's x plus its width for a match.
    return DxgiOutputs{std::vector<std::optional<DxgiRect>>{DxgiRect{0, 0, 2560, 1440}, DxgiRect{2560, 0, 5120, 1440}}};
  };
}

const Display kMain = display("Main", 0, 0, 2560, 1440);
const Display kSecond = display("Second", 2560, 0, 2560, 1440);
// Its left edge of -1920 equals that of neither output, so duplication has no index for it and GDI
// has to take over.
const Display kElsewhere = display("Beamer", -1920, 0, 1920, 1080);  // on another adapter

// The tail shared by every reason text. It begins with the full stop, so the reasons in front of
// it are written without one.
const std::string kNote =
    ". GDI capture uses more CPU and may show a black window for some games and protected video.";

// The value is taken as already trimmed: "gdigrab " with its trailing space does not count here,
// although the same text in the environment would. Longer words, shorter words and non-ASCII bytes
// do not match either.
TEST(GdiForced, SevenLettersGdigrabInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool forced;
  } cases[] = {
      {"gdigrab", true}, {"GDIGRAB", true}, {"GdiGrab", true}, {"gdi", false},      {"gdigrab2", false},
      {"ddagrab", false}, {std::nullopt, false}, {"gdigrab ", false}, {"gdigra\xC3\x9F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gdi_forced_by(c.value), c.forced) << c.value.value_or("<unset>");
}

// One process changes the switch between calls, so a value remembered from the first call would
// fail the second check. A blank value of three spaces counts as unset.
TEST(GdiForced, ReadsTheTrimmedSwitchAnewAtEachCall) {
  ::unsetenv("ZAVO_FORCE_CAPTURE");
  EXPECT_FALSE(gdi_forced());
  ::setenv("ZAVO_FORCE_CAPTURE", "  GDIgrab \t", 1);
  EXPECT_TRUE(gdi_forced());
  ::setenv("ZAVO_FORCE_CAPTURE", "gdigrab2", 1);
  EXPECT_FALSE(gdi_forced());
  ::setenv("ZAVO_FORCE_CAPTURE", "   ", 1);
  EXPECT_FALSE(gdi_forced());
  ::unsetenv("ZAVO_FORCE_CAPTURE");
}

TEST(FfmpegCaptureFlags, FromTheInputsListAndTheEnvironment) {
  ::unsetenv("ZAVO_FORCE_CAPTURE");
  const std::vector<std::string> with = {"dshow", "gdigrab", "lavfi", "ddagrab"};
  // Near misses: a longer name and another letter case must not switch duplication on, because the
  // comparison is exact, unlike that of the environment switch.
  const std::vector<std::string> without = {"dshow", "gdigrab", "lavfi", "ddagrab2", "DDAGRAB"};
  EXPECT_TRUE(FfmpegCapture::from_inputs(with)->ddagrab());
  EXPECT_FALSE(FfmpegCapture::from_inputs(with)->gdi_forced());
  EXPECT_FALSE(FfmpegCapture::from_inputs(without)->ddagrab());
  ::setenv("ZAVO_FORCE_CAPTURE", "GDIgrab", 1);
  // The flag is read when from_inputs builds the object, so the new object sees the switch
  // although the input list is the same as before.
  EXPECT_TRUE(FfmpegCapture::from_inputs(with)->gdi_forced());
  ::unsetenv("ZAVO_FORCE_CAPTURE");
}

TEST(DxgiOutputIndex, FirstReadableOutputWithTheDisplaysRectangle) {
  // The unreadable output at the front still takes up index 0, so the main display is found at 1.
  // Dropping such entries would shift the numbers and make FFmpeg capture the wrong output. The
  // last two rectangles are equal, so the second display tells the first match (2) from the last
  // (3).
  const auto outputs = DxgiOutputs{std::vector<std::optional<DxgiRect>>{
      std::nullopt, DxgiRect{0, 0, 2560, 1440}, DxgiRect{2560, 0, 5120, 1440}, DxgiRect{2560, 0, 5120, 1440}}};
  EXPECT_EQ(dxgi_output_index(true, false, kMain, outputs), 1u);
  EXPECT_EQ(dxgi_output_index(true, false, kSecond, outputs), 2u) << "the first match counts";
  EXPECT_EQ(dxgi_output_index(true, false, kElsewhere, outputs), std::nullopt);
  EXPECT_EQ(dxgi_output_index(false, false, kMain, outputs), std::nullopt) << "no ddagrab";
  EXPECT_EQ(dxgi_output_index(true, true, kMain, outputs), std::nullopt) << "GDI forced";
  EXPECT_EQ(dxgi_output_index(true, false, kMain, std::nullopt), std::nullopt) << "no adapter";
  // Same corner, other size: no match.
  EXPECT_EQ(dxgi_output_index(true, false, display("x", 0, 0, 1920, 1080), outputs), std::nullopt);
}

// One row of the table: the two flags and the display that go in, and the three answers that have
// to agree. A duplication input comes with a GDI fallback and no reason; a GDI input comes with a
// reason and no fallback.
struct DisplayCase {
  const char* what;
  bool ddagrab;
  bool forced;
  Display display;
  std::uint32_t fps;
  VideoInput input;
  std::optional<VideoInput> fallback;
  std::optional<std::string> reason;
};

TEST(FfmpegCaptureDisplay, InputsFallbacksAndReasons) {
  // The GDI inputs serve twice: as the fallback where duplication is chosen, and as the main input
  // where it is not. Both uses must give the same arguments for the same display and rate.
  const VideoInput gdi_main{{"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "1", "-offset_x", "0", "-offset_y",
                             "0", "-video_size", "2560x1440", "-i", "desktop"},
                            false};
  const VideoInput gdi_second{{"-f", "gdigrab", "-framerate", "30", "-draw_mouse", "1", "-offset_x", "2560",
                               "-offset_y", "0", "-video_size", "2560x1440", "-i", "desktop"},
                              false};
  const VideoInput gdi_left{{"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "1", "-offset_x", "-1920",
                             "-offset_y", "0", "-video_size", "1920x1080", "-i", "desktop"},
                            false};
  // The last row meets several conditions for GDI at once: it is forced, ddagrab is absent and the
  // display matches no output. Only the forced reason may appear, which fixes the order in which
  // the reasons are tested.
  const DisplayCase cases[] = {
      {"duplication of output 0", true, false, kMain, 60,
       {{"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=60:draw_mouse=1:output_fmt=bgra"}, true}, gdi_main,
       std::nullopt},
      {"duplication of output 1", true, false, kSecond, 30,
       {{"-f", "lavfi", "-i", "ddagrab=output_idx=1:framerate=30:draw_mouse=1:output_fmt=bgra"}, true}, gdi_second,
       std::nullopt},
      {"a display on another adapter", true, false, kElsewhere, 60, gdi_left, std::nullopt,
       "Capturing with GDI: \"Beamer\" is not driven by the main graphics adapter (hybrid-GPU laptop, remote "
       "desktop or a virtual display), so desktop duplication cannot see it" +
           kNote},
      {"FFmpeg without ddagrab", false, false, kMain, 60, gdi_main, std::nullopt,
       "Capturing with GDI: this FFmpeg has no desktop duplication (ddagrab)" + kNote},
      {"GDI forced", true, true, kMain, 60, gdi_main, std::nullopt,
       "Capturing with GDI: GDI capture was forced (ZAVO_FORCE_CAPTURE)" + kNote},
      {"GDI forced without ddagrab: the forced reason first", false, true, kElsewhere, 60, gdi_left, std::nullopt,
       "Capturing with GDI: GDI capture was forced (ZAVO_FORCE_CAPTURE)" + kNote},
  };
  for (const auto& c : cases) {
    // Both flags are fixed at construction, so each row needs a capture of its own.
    FfmpegCapture capture(c.ddagrab, c.forced, first_adapter());
    EXPECT_EQ(capture.display_input(c.display, c.fps), c.input) << c.what;
    EXPECT_EQ(capture.display_fallback_input(c.display, c.fps), c.fallback) << c.what;
    EXPECT_EQ(capture.gdi_reason(c.display), c.reason) << c.what;
  }
}

TEST(FfmpegCaptureDisplay, NoAdapterMeansGdiWithTheAdapterReason) {
  // An empty DxgiOutputs is "no adapter", which is not the same value as an adapter with an empty
  // list of outputs.
  FfmpegCapture capture(true, false, [] { return DxgiOutputs{}; });
  EXPECT_FALSE(capture.display_input(kMain, 60)->gpu_frames);
  EXPECT_EQ(capture.display_fallback_input(kMain, 60), std::nullopt);
  // A missing adapter gets the same text as a display on another adapter.
  EXPECT_EQ(capture.gdi_reason(kMain),
            "Capturing with GDI: \"Main\" is not driven by the main graphics adapter (hybrid-GPU laptop, remote "
            "desktop or a virtual display), so desktop duplication cannot see it" +
                kNote);
  EXPECT_EQ(capture.name(), "ddagrab") << "the name looks at no display";
}

TEST(FfmpegCaptureDisplay, AsksForTheOutputsAnewOnEveryCall) {
  // The counter sits behind a shared_ptr because std::function copies its callable: an atomic
  // cannot be copied, and every copy has to raise the same count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  FfmpegCapture capture(true, false, [calls, source = first_adapter()] {
    ++*calls;
    return source();
  });
  (void)capture.display_input(kMain, 60);
  (void)capture.display_input(kMain, 60);
  (void)capture.gdi_reason(kMain);
  // Two inputs and one reason make three questions, one for each call. A cached answer would leave
  // the count at 1.
  EXPECT_EQ(calls->load(), 3);
}

TEST(FfmpegCaptureArea, OffsetsWithinTheDisplayForDuplicationAbsoluteForGdi) {
  FfmpegCapture capture(true, false, first_adapter());
  // The area is given in desktop coordinates. Its display begins at x = 2560, so duplication gets
  // the offset 2660 - 2560 = 100, while GDI keeps 2660; the y offset is 100 for both, as the
  // display begins at 0.
  const AreaTarget area{"Screen area", kSecond, 2660, 100, 1280, 720};
  const VideoInput gdi{{"-f", "gdigrab", "-framerate", "30", "-draw_mouse", "1", "-offset_x", "2660", "-offset_y",
                        "100", "-video_size", "1280x720", "-i", "desktop"},
                       false};
  EXPECT_EQ(capture.area_input(area, 30),
            (VideoInput{{"-f", "lavfi", "-i",
                         "ddagrab=output_idx=1:framerate=30:draw_mouse=1:output_fmt=bgra:offset_x=100:offset_y=100:"
                         "video_size=1280x720"},
                        true}));
  EXPECT_EQ(capture.area_fallback_input(area, 30), gdi);

  // With GDI forced, the input equals the fallback of the duplication case, and there is nothing
  // further to fall back to.
  FfmpegCapture forced(true, true, first_adapter());
  EXPECT_EQ(forced.area_input(area, 30), gdi);
  EXPECT_EQ(forced.area_fallback_input(area, 30), std::nullopt);

  // An area on a display left of the origin: negative absolute GDI offsets.
  const AreaTarget left{"Screen area", kElsewhere, -1800, 40, 640, 480};
  EXPECT_EQ(capture.area_input(left, 60),
            (VideoInput{{"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "1", "-offset_x", "-1800", "-offset_y",
                         "40", "-video_size", "640x480", "-i", "desktop"},
                        false}));
}

// No source of outputs is given, yet the first capture still answers "ddagrab": the name follows
// from the flags even where each display would get GDI.
TEST(FfmpegCaptureName, DependsOnTheFlagsOnly) {
  EXPECT_EQ(FfmpegCapture(true, false).name(), "ddagrab");
  EXPECT_EQ(FfmpegCapture(true, true).name(), "gdigrab");
  EXPECT_EQ(FfmpegCapture(false, false).name(), "gdigrab");
  EXPECT_EQ(FfmpegCapture(false, true).name(), "gdigrab");
}

// The display listing must fail with Unsupported rather than return an empty list, so a caller can
// tell "not possible here" from "no displays".
TEST(FfmpegCaptureOther, NoTestTonesNoWindowsNoListingHere) {
  FfmpegCapture capture(true, false);
  EXPECT_FALSE(capture.uses_test_tones());
  EXPECT_FALSE(capture.window_size(42).has_value());
  EXPECT_EQ(capture.displays().error().kind(), CoreError::Kind::Unsupported);
  // Without a source of outputs (this system has no DXGI) every display is GDI.
  EXPECT_FALSE(capture.display_input(kMain, 60)->gpu_frames);
}

}  // namespace
}  // namespace zavo
