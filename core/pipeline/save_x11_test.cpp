// A clip of a real X display: capture the first display with x11grab, save,
// and read every frame of the clip back.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

TEST(SaveX11, AClipOfTheDisplayPlaysToTheEnd) {
  auto backend = x11::X11Capture::from_environment();
  // Without a display there is nothing to grab, so the test is skipped and does not fail.
  if (backend->display_name().empty()) GTEST_SKIP() << "no DISPLAY";
  auto displays = backend->displays();
  ASSERT_TRUE(displays) << displays.error().fmt();
  ASSERT_FALSE(displays->empty());
  auto input = backend->display_input(displays->front(), 30);
  ASSERT_TRUE(input) << input.error().fmt();

  test::TempDir dir;
  PipelineConfig c;
  c.ffmpeg = "ffmpeg";
  c.sessions_dir = dir / "sessions";
  c.video_inputs = {*input};
  // Key frames come once a second: 30 frames at 30 fps make one second, and the expression forces
  // one at the first frame whose time reaches the count already forced, so after two forced frames
  // the next falls at t = 2.
  c.encoders = {{.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
                 .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30",
                                 "-force_key_frames", "expr:gte(t,n_forced*1)"}}};
  c.displays = {{displays->front().id, displays->front().name}};
  // A generated tone stands in for system sound, so no loopback of an output device is asked for.
  c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}};
  c.fps = 30;
  c.max_height = 480;
  auto started = Pipeline::start(std::move(c), {[](std::string) {}, [] {}, [](std::string) {}});
  ASSERT_TRUE(started) << started.error().fmt();
  // Waits until 3.5 s have elapsed, half a second more than the clip asks for.
  auto pipeline = started->pipeline;
  while (elapsed_seconds(*pipeline->shared()) < 3.5) std::this_thread::sleep_for(50ms);

  const auto clip = dir / "clip.mp4";
  auto saved = pipeline->save_clip({.seconds = 3.0, .outputs = {{SaveOutput::Copy{}, clip}}});
  // Stops before the result is checked, since a failed ASSERT returns at once and would skip this
  // call.
  pipeline->stop();
  ASSERT_TRUE(saved) << saved.error().fmt();

  // Decodes the whole clip and discards the output; -xerror makes an error end the run.
  ChildCommand decode{.program = "ffmpeg",
                      .args = {"-v", "error", "-xerror", "-i", clip.string(), "-f", "null", "-"}};
  auto decoded = command_output(decode, 120s);
  ASSERT_TRUE(decoded) << decoded.error().fmt();
  EXPECT_EQ(decoded->stderr_bytes, "");
  ChildCommand count{.program = "ffprobe",
                     .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", clip.string()}};
  auto counted = command_output(count, 120s);
  ASSERT_TRUE(counted) << counted.error().fmt();
  // Three seconds at 30 fps would be 90 frames; 60 leaves room for dropped ones.
  EXPECT_GE(std::stoi(counted->stdout_bytes), 60);
}

}  // namespace
}  // namespace zavo
