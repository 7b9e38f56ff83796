// Fake "ffmpeg" and "ffprobe" executables (shell scripts) for tests of the
// FFmpeg discovery and the encoder choice. For tests only.
//
// A fake ffmpeg answers "-hide_banner -version|-encoders|-devices|-filters"
// with the text and exit code of its script, and treats every other run as a
// test encode of the encoder named after "-c:v", which passes when that
// encoder is among `passing_encoders`. Every run appends its arguments as one
// line to a log beside the script, so a test can count FFmpeg runs. With
// `gate` set, a test encode first writes a line into the FIFO "started" of
// the script's data folder and then waits for a line on its FIFO "go", so a
// test can act while the encode is under way without sleeping.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zavo::test {

struct FakeFfmpegScript {
  std::string version_output = "ffmpeg version 9.9-fake Copyright (c) 2000-2026 the FFmpeg developers\n"
                               "built with a test\n";
  int version_exit = 0;
  std::string encoders_output = default_encoders_output();
  int encoders_exit = 0;
  std::string devices_output = default_devices_output();
  int devices_exit = 0;
  std::string filters_output = default_filters_output();
  int filters_exit = 0;
  std::vector<std::string> passing_encoders = {"libx264"};
  bool gate = false;
  // When not empty: a shell script body sourced for every run that asks for
  // "-progress" (an export pass) in place of the test encode; it sees the
  // arguments as "$@", the last one as $out, and the data folder as $here.
  std::string export_run;

  // Legend, " ------" and lines for libx264, h264_nvenc, h264_qsv and aac.
  static std::string default_encoders_output();
  // FFmpeg 5.1's form: legend, " --", then lavfi and x11grab.
  static std::string default_devices_output();
  // A few filter lines with testsrc and testsrc2.
  static std::string default_filters_output();
};

// A stand-in that hands every run to the real FFmpeg (or ffprobe) with the
// same arguments, after logging it like the fake above. A run whose
// arguments contain one of `fail_when` fails instead, with "Simulated
// failure ({text})." on its error output and exit code 1. With `gate_when`
// set, the first run whose arguments contain it writes a line into the FIFO
// "started" and waits for a line on the FIFO "go" before it runs. With
// `stall_when` set, the first run whose arguments contain it behaves as
// `stall_how` says, after leaving its process id in the file
// `fake_ffmpeg_stalled_file`. Its waits neither read nor write.
enum class StallHow {
  // Writes the start of its output (its last argument), then neither
  // prints, reads nor writes anything more until it is killed.
  BegunThenHangs,
  // Does nothing at all from its start until it is killed.
  HangsFromStart,
  // Prints the same progress block ("out_time_us=0", "total_size=48") every
  // half second until it is killed.
  SameProgress,
  // Prints a progress block every half second whose "out_time_us" rises
  // (its "total_size" stays), for `busy_seconds`, then runs as the real FFmpeg.
  RisingProgress,
  // Prints nothing but reads a few bytes of a file every half second, for
  // `busy_seconds`, then runs as the real FFmpeg.
  SlowReads,
};
struct PassThroughScript {
  std::filesystem::path real = "/usr/bin/ffmpeg";
  std::vector<std::string> fail_when;
  std::string gate_when;
  std::string stall_when;
  StallHow stall_how = StallHow::BegunThenHangs;
  int busy_seconds = 0;
};
void write_pass_through_ffmpeg(const std::filesystem::path& path, const PassThroughScript& script);
// Where the stalled run of a pass-through stand-in at `path` leaves its
// process id as it begins to stall (written whole, then renamed; for
// `BegunThenHangs` once its output has been begun).
std::filesystem::path fake_ffmpeg_stalled_file(const std::filesystem::path& path);

// Writes an executable fake ffmpeg at `path` (its data in "<path>.d", its log
// "<path>.log"); parent folders are made.
void write_fake_ffmpeg(const std::filesystem::path& path, const FakeFfmpegScript& script = {});
// An executable that exits with 0 (the discovery only looks for ffprobe).
void write_fake_ffprobe(const std::filesystem::path& path);
// The runs of the fake at `path` so far: one line of arguments each.
std::vector<std::string> fake_ffmpeg_runs(const std::filesystem::path& path);
// The gate FIFOs of the fake at `path`.
std::filesystem::path fake_ffmpeg_started_fifo(const std::filesystem::path& path);
std::filesystem::path fake_ffmpeg_go_fifo(const std::filesystem::path& path);

}  // namespace zavo::test
