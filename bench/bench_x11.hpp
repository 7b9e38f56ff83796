// Helpers of the benchmarks that capture an X screen: a child that paints a
// 1920×1080 window anew at a steady rate, as a game would, and an FFmpeg run
// encoding an input for a time, measured.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zavo::bench {

// User and system time of `r`, in seconds.
double cpu_of(const rusage& r);

struct PainterOptions {
  std::chrono::microseconds period{16667};  // one new picture per period
  std::string display;                      // empty: $DISPLAY
  std::string xauthority;                   // empty: as the environment has it
  int window_fd = -1;                       // when set, the window's id is written there once it is shown
};

// Forks a child that covers 1920×1080 of the screen with an override-redirect
// window and fills it with a new colour every period, until it is killed.
pid_t start_painter(const PainterOptions& options = {});

struct FfmpegRun {
  double ffmpeg_cpu = 0;  // CPU seconds of FFmpeg
  double frames = 0;      // the pictures it encoded
  double wall = 0;        // seconds from its spawn to its end
};

// FFmpeg encoding `input` (its options ending with "-i" and the input) for
// `seconds` with libx264 veryfast into nothing, its progress in `progress`.
FfmpegRun run_ffmpeg_encode(const std::vector<std::string>& input, int seconds, const std::filesystem::path& progress);

}  // namespace zavo::bench
