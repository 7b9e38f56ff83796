// PipelineConfig: everything the engine hands a capture's start, and the
// records it is made of. Plain values; the pipeline owns its copy.
//
// `buffer_seconds` and `part_seconds` are the engine's own atomics: the engine
// changes them while capture runs and the pipeline's threads read them live.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/audio/track.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"
#include "core/capture/video_input.hpp"
#include "core/capture/window_feeder.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"

namespace zavo {

// How the video inputs become output streams.
struct VideoLayout {
  struct Single {
    bool operator==(const Single&) const = default;
  };
  // Every input scaled into its tile (input order) on one canvas: one stream.
  struct Combined {
    std::vector<Tile> tiles;
    bool operator==(const Combined&) const = default;
  };
  // One video stream per input.
  struct Separate {
    bool operator==(const Separate&) const = default;
  };
  using Value = std::variant<Single, Combined, Separate>;
  Value value = Single{};

  bool operator==(const VideoLayout&) const = default;
};

struct PipelineConfig {
  std::optional<std::uint64_t> memory_cap;  // present: the buffer in memory, with this cap in bytes
  std::optional<WindowSpec> window;
  std::filesystem::path ffmpeg;
  std::filesystem::path sessions_dir;
  std::vector<VideoInput> video_inputs;     // input 0 first
  std::vector<EncoderSpec> encoders;        // never empty
  std::vector<audio::AudioTrack> tracks;
  std::vector<CapturedDisplay> displays;
  VideoLayout layout;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::optional<std::uint32_t> max_height;
  std::shared_ptr<std::atomic<std::uint32_t>> buffer_seconds = std::make_shared<std::atomic<std::uint32_t>>(30);
  std::shared_ptr<std::atomic<std::uint32_t>> part_seconds = std::make_shared<std::atomic<std::uint32_t>>(1800);
  std::size_t app_track_count = 0;
  std::uint32_t fps = 60;
  // How long an FFmpeg run of a save, a snapshot or a recording's finish may
  // make no progress before it is ended (tests shorten it).
  std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit;
};

}  // namespace zavo
