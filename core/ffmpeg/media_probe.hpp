// probe_media: a video's duration, picture size and whether it has sound,
// asked of ffprobe.
//
// ffprobe runs through `command_output` with a generous time limit and
// "-show_entries format=duration:stream=codec_type,width,height -of json"; its
// reply is read strictly (a repeated key, a wrong type or trailing text is an
// error). A file without a video stream is refused with
// "{path} has no video stream.", which is how importing a sound file or a
// broken file fails. An unknown or unusable duration is 0, not an error.
//
// Holds no lock and shares nothing: any thread, several probes at once. The
// caller's thread blocks until ffprobe ends. Nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo {

struct MediaInfo {
  double duration_seconds = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;

  bool operator==(const MediaInfo&) const = default;
};

// How long one ffprobe run may take before it is stopped.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{120'000};

// The arguments given to ffprobe for a file, in order.
std::vector<std::string> probe_media_args(const std::filesystem::path& file);

// Reads ffprobe's JSON reply for `file` (the path only fills the
// "has no video stream." text).
Result<MediaInfo> parse_probe_output(std::string_view reply, const std::filesystem::path& file);

// A duration text of ffprobe as seconds: a decimal number with optional sign,
// fraction and exponent; 0 when it does not parse or is infinite or NaN.
double parse_duration_text(std::string_view text);

Result<MediaInfo> probe_media(const std::filesystem::path& ffprobe, const std::filesystem::path& file);

}  // namespace zavo
