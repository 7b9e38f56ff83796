// One FFmpeg pass of an export: its command line, the run itself, and how the
// progress FFmpeg prints becomes the export's overall fraction.
//
// A pass runs FFmpeg under the child rules of core/base (its own process
// group, killed with the program), with standard input /dev/null, standard
// output and error on pipes, and the pass-log folder as its working folder
// (libx264 writes its "pass" log files there). The export's thread reads the
// "-progress pipe:1" lines as they come; a second thread reads the error
// output into memory and is joined once FFmpeg has exited. A pass runs as
// long as it makes progress (core/ffmpeg/ffmpeg_run.hpp); one that makes
// none for `silence_limit` is killed and fails with Ffmpeg "FFmpeg stopped
// responding during the export.".
//
// Threads: the caller's thread blocks for the whole pass; the progress
// callback is called only on that thread. Nothing is shared between passes but
// the last reported fraction the caller lends each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"

namespace zavo {

// The picture of one attempt: scale down to `height` lines when `scale`, and
// limit the frame rate to `fps` when given.
struct ScalePlan {
  bool scale = false;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> fps;

  bool operator==(const ScalePlan&) const = default;
};

enum class PassKind : std::uint8_t {
  Single = 0,  // every encoder but libx264: one pass with sound into the part file
  First = 1,   // libx264's first pass: no sound, nothing written but its log
  Second = 2,  // libx264's second pass: with sound into the part file
};

// A pass kind's share of an attempt's progress.
struct PassShare {
  double offset;
  double weight;
};
PassShare pass_share(PassKind kind);

// The progress callback of an export: a fraction from 0 to 1.
using ExportProgressCallback = std::function<void(double)>;

// How long a pass may go without any progress.
inline constexpr std::chrono::milliseconds kExportSilenceLimit = kFfmpegSilenceLimit;

inline constexpr std::string_view kExportStalledText = "FFmpeg stopped responding during the export.";

// Everything one pass is given.
struct ExportPass {
  std::filesystem::path ffmpeg;
  std::filesystem::path source;
  std::filesystem::path part;          // the file the final pass writes
  std::filesystem::path pass_log_dir;  // FFmpeg's working folder
  std::string encoder;
  std::vector<std::string> global_args;  // the encoder's arguments before the input
  std::string filter;                    // the encoder's pixel-format filter
  ScalePlan plan;
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;
  std::size_t audio_streams = 0;
  std::uint32_t keyframe_interval = 60;
  double length_seconds = 0.0;  // L
  double progress_base = 0.0;   // B: the fraction reached before this attempt
  PassKind kind = PassKind::Single;
  std::stop_token stop;  // a stop kills FFmpeg and fails the pass with Cancelled
};

// The constant-bitrate arguments of an encoder other than libx264, from
// "-c:v" on, ending with "-g" and the keyframe interval (0 written as 1).
std::vector<std::string> encoder_args(std::string_view encoder, std::uint32_t video_kbps,
                                      std::uint32_t keyframe_interval);

// The "-filter_complex" graph of a pass.
std::string export_filter_graph(const ExportPass& pass);

// FFmpeg's whole argument list of a pass (without the program). Both passes
// of libx264 run at a constant frame rate ("-fps_mode cfr").
std::vector<std::string> export_pass_args(const ExportPass& pass);

// The position in microseconds of a progress line "out_time_us=…" or
// "out_time_ms=…" (both microseconds), negative counted as 0; none for any
// other line, a value that is not a whole number (N/A) or one that overflows.
std::optional<std::int64_t> progress_position_us(std::string_view line);

// The export's fraction at `position_us` into this pass:
// B + (min(1, position / L) × weight + offset) × (1 − B) × 0.99, within [0, 1].
double pass_fraction(const ExportPass& pass, std::int64_t position_us);

// Handles one line of FFmpeg's output: when it gives a fraction above
// `last_reported`, calls `progress` with it and stores it there.
void handle_progress_line(const ExportPass& pass, std::string_view line, double& last_reported,
                          const ExportProgressCallback& progress);

// Runs the pass to its end. Io when FFmpeg cannot be started or waited for,
// and Io ENOSPC when its error output tells of a full disk (also after exit
// 0: its file is then incomplete); Ffmpeg with its error output (or "FFmpeg
// exited with …") when it fails, or the stalled text when it made no
// progress for `silence_limit` (it is killed).
Result<void> run_export_pass(const ExportPass& pass, double& last_reported, const ExportProgressCallback& progress,
                             std::chrono::milliseconds silence_limit = kExportSilenceLimit);

}  // namespace zavo
