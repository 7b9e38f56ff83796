// The capture FFmpeg's argument list: inputs, filters, maps, encoders, sound
// and the one-second MPEG-TS segment muxer with its CSV list. The pictures
// pass with their own times ("-fps_mode vfr" at the capture's rate), so a
// picture the program's feeds left out is not made up again by FFmpeg.
//
// Pure functions of the configuration; any thread; they cannot fail. Every
// item is one argument (no shell is involved).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline/pipeline_config.hpp"

namespace zavo {

// One running sound track as FFmpeg reads it: raw f32le samples from a pipe.
struct CaptureTrackInput {
  std::string pipe_path;
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::string title;
};

inline constexpr std::string_view kSegmentListName = "segments.csv";
inline constexpr std::string_view kSegmentPattern = "seg_%08d.ts";

// The whole argument list (without the program) for the buffer on disk.
std::vector<std::string> capture_args(const PipelineConfig& config, const std::vector<CaptureTrackInput>& tracks);

// The video input that reads a window's pictures from the video pipe (a
// picture stream: the window capture's size and rate are in its header).
VideoInput window_pipe_input(const std::string& pipe_path);

// The in-memory form: the list target and the last argument (the segment
// pattern) become "http://127.0.0.1:{port}/{token}/{name}".
std::vector<std::string> memory_capture_args(std::vector<std::string> args, std::uint16_t port, std::string_view token);

}  // namespace zavo
