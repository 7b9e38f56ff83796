// The test backend's inputs run in real FFmpeg and give pictures of the
// display's and the area's size.
#include "tests/support/fake_capture_backend.hpp"

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

// Grabs a short clip from the input and returns its size as ffprobe reads it, such as "1280x720".
// A failed command returns its error text instead, so the caller's comparison fails and prints the
// cause. Both calls in the test write the same file, which `-y` lets FFmpeg overwrite.
std::string frame_size(const VideoInput& input, const TempDir& dir) {
  const auto clip = dir / "clip.mkv";
  ChildCommand grab{.program = "ffmpeg", .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}};
  grab.args.insert(grab.args.end(), input.args.begin(), input.args.end());
  // The frame limit ends the grab, as a live input need not end by itself.
  grab.args.insert(grab.args.end(), {"-frames:v", "3", "-c:v", "ffv1", clip.string()});
  auto grabbed = command_output(grab, 120s);
  if (!grabbed) return grabbed.error().fmt();
  auto probe = command_output(ChildCommand{.program = "ffprobe",
                                           .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=width,height", "-of", "csv=p=0:s=x", clip.string()}},
                              60s);
  if (!probe) return probe.error().fmt();
  // ffprobe ends its output with a line break, which would spoil the comparison.
  std::string size = probe->stdout_bytes;
  while (!size.empty() && (size.back() == '\n' || size.back() == '\r')) size.pop_back();
  return size;
}

TEST(FakeCaptureBackendInputs, RunInFfmpegAtTheRightSize) {
  TempDir dir;
  FakeCaptureBackend backend;
  auto listed = backend.displays();
  ASSERT_TRUE(listed.has_value());
  auto input = backend.display_input(listed->front(), 30);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(frame_size(*input, dir), "1280x720");

  // The area is 321 x 241, so clipping rounds it to the 320 x 240 expected below.
  auto area = area_on_display("Screen area", {100, 100, 421, 341}, *listed);
  ASSERT_TRUE(area.has_value());
  auto area_input = backend.area_input(*area, 30);
  ASSERT_TRUE(area_input.has_value());
  EXPECT_EQ(frame_size(*area_input, dir), "320x240");
}

}  // namespace
}  // namespace zavo::test
