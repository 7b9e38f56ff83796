// Library::trim: a time range of a video cut into a new clip of the library,
// and the pure steps it is made of (the range check, the key-frame snap, the
// sound filter graph, FFmpeg's argument list).
//
// A trim is a stream copy whose start is snapped to a nearby key frame,
// unless it is precise (re-encoded from exactly `start`) or cuts displays out
// of a combined picture (`TrimVideo::Crop`, always re-encoded). Sound tracks
// can be kept apart, mixed, noise-reduced and have their volume changed; only
// the tracks that pass through a filter are encoded (AAC 160 kbit/s) in a
// stream copy.
//
// FFmpeg writes "{ULID}.mp4.tmp" in the library's "clips" folder; the file is
// renamed to "{ULID}.mp4" and filed with `Library::add`. A failed trim leaves
// no new item and no file of its own; the source is never changed. The
// library is loaded first and held for the save (`Library::begin_save`), so
// that no load takes the running trim's ".tmp" for a leftover.
//
// FFmpeg runs as long as it makes progress (core/ffmpeg/ffmpeg_run.hpp): a
// long precise trim on a slow encoder takes the time it needs; one that makes
// none for the request's silence limit is stopped with Ffmpeg "FFmpeg stopped
// responding during the trim.".
//
// Blocking, on the caller's thread; no lock of its own. Trims may run side by
// side: each has its own ULID-named files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/display.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/library/library.hpp"

namespace zavo {

// Which picture a trim keeps.
struct TrimVideo {
  // That video stream of the source (none: the first).
  struct StreamIndex {
    std::optional<std::uint32_t> index;
    bool operator==(const StreamIndex&) const = default;
  };
  // These tiles cut out of a combined picture; always re-encoded.
  struct Crop {
    std::vector<Tile> tiles;
    bool operator==(const Crop&) const = default;
  };
  std::variant<StreamIndex, Crop> value = StreamIndex{};
  bool operator==(const TrimVideo&) const = default;
};

struct TrimRequest {
  std::filesystem::path source;
  double known_duration = 0.0;  // not above 0 (or NaN): unknown
  std::optional<std::string> title;  // none: the library's default clip title
  double start = 0.0;
  double end = 0.0;
  bool precise = false;
  TrimVideo video;
  std::optional<std::vector<std::uint32_t>> separate_tracks;  // each an audio stream of its own
  std::optional<std::vector<std::uint32_t>> mix_tracks;       // mixed into the first audio stream
  std::vector<std::pair<std::uint32_t, std::uint8_t>> noise_reduction;  // track, level
  std::vector<std::pair<std::uint32_t, float>> gains;                   // track, factor
  // How long FFmpeg may go without any progress before the trim is given up.
  std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit;
  // A stop ends the trim's FFmpeg at once; the trim fails with Cancelled and
  // leaves no file of its own. None: a trim runs to its end.
  std::stop_token stop;
};

inline constexpr std::chrono::milliseconds kKeyframeProbeTimeLimit{std::chrono::minutes(2)};
inline constexpr std::string_view kTrimRangeText = "The trim range must have start < end.";
inline constexpr std::string_view kTrimStartPastEndText = "The trim start is past the end of the video.";
inline constexpr std::string_view kNoTrimEncoderText = "No encoder is configured for precise trims.";

// The noise-reduction chain of a level: 2 or more the strong one, else the light one.
inline constexpr std::string_view kLightDenoise = "afftdn=nr=12:nf=-40:tn=1";
inline constexpr std::string_view kStrongDenoise = "highpass=f=80,afftdn=nr=24:nf=-30:tn=1";
std::string_view denoise_chain(unsigned level);

// The checked range: the start as given (−0 as 0), the end limited to a
// known duration.
struct TrimRange {
  double start = 0.0;
  double end = 0.0;
};
Result<TrimRange> check_trim_range(double start, double end, double known_duration);

// ffprobe's arguments for the key frames from 20 s before `start` to 0.5 s after it.
std::vector<std::string> keyframe_probe_args(const std::filesystem::path& source, double start);
// The next key-frame time of ffprobe's "pts_time,flags" lines, consuming
// `lines` up to and including its line; none when the lines are used up.
std::optional<double> parse_keyframes(std::string_view& lines);
// The earliest key frame in [start, start + 0.25], else the latest at or
// before start, else start.
double snap_start(double start, const std::vector<double>& keyframes);

// The sound part of a trim: filter-graph texts and what each output audio
// stream is taken from (text, whether it is a filter output).
struct TrimSound {
  std::vector<std::string> graph;
  std::vector<std::pair<std::string, bool>> maps;
};
TrimSound trim_sound(const TrimRequest& request);

// FFmpeg's arguments for a trim from the snapped `start` (request.start is
// not used) to `request.end` into `tmp`; `encoder` is given exactly when the
// trim re-encodes.
std::vector<std::string> trim_args(const TrimRequest& request, double start, const std::optional<EncoderSpec>& encoder,
                                   const std::filesystem::path& tmp);

// Whether a trim re-encodes: precise, or a crop.
bool trim_reencodes(const TrimRequest& request);

}  // namespace zavo
