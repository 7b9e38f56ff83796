// The steady-timestamps filter with the real FFmpeg: frames whose times jump
// as a stepped system clock makes them jump come out as one even timeline.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& program, std::vector<std::string> args) {
  auto out = command_output(ChildCommand{.program = program, .args = std::move(args)}, 120s);
  EXPECT_TRUE(out) << out.error().fmt();
  return out ? out->stdout_bytes + out->stderr_bytes : std::string();
}

// Six seconds of a moving test picture at 10 frames a second, whose times
// jump 60 s ahead at frame 20 and 30 s back at frame 40, through the filter
// and a constant frame rate, as the capture encodes.
TEST(SteadyTimestamps, ClockStepsInEitherDirectionLeaveTheTimelineWhole) {
  test::TempDir dir;
  const fs::path out = dir / "out.ts";
  (void)run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc2=size=160x120:rate=10:duration=6", "-vf",
                       "setpts='PTS+(gte(N,20)*60-gte(N,40)*30)/TB'," + steady_timestamps_filter(), "-fps_mode",
                       "cfr", "-r", "10", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", out.string()});
  ASSERT_TRUE(fs::exists(out));

  const std::string probed = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                             "stream=nb_read_frames:format=duration", "-of", "default=nw=1",
                                             out.string()});
  const auto value = [&](const std::string& key) {
    const auto at = probed.find(key + "=");
    return at == std::string::npos ? -1.0 : std::stod(probed.substr(at + key.size() + 1));
  };
  EXPECT_NEAR(value("duration"), 6.0, 0.3) << probed;
  EXPECT_NEAR(value("nb_read_frames"), 60.0, 2.0) << probed;

  // No picture stands still for a second: no repeated frames fill a step.
  const std::string frozen = run("ffmpeg", {"-hide_banner", "-nostats", "-i", out.string(), "-vf",
                                            "freezedetect=d=1", "-f", "null", "-"});
  EXPECT_EQ(frozen.find("freeze_start"), std::string::npos) << frozen;
}

}  // namespace
}  // namespace zavo
