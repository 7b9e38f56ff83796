#include "core/pipeline/capture_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/ffmpeg/video_filters.hpp"

namespace zavo {
namespace {

void append(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
  for (auto item : items) out.emplace_back(item);
}

// Whether `list` already holds `group` as consecutive arguments.
bool contains_run(const std::vector<std::string>& list, std::span<const std::string> group) {
  if (group.empty() || group.size() > list.size()) return group.empty();
  return std::search(list.begin(), list.end(), group.begin(), group.end()) != list.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// "-c:v" -> "-c:v:{i}", "-preset" -> "-preset:v:{i}".
std::string stream_option(std::string_view option, std::size_t stream) {
  if (option.ends_with(":v")) option.remove_suffix(2);
  return fmt::format("{}:v:{}", option, stream);
}

}  // namespace

VideoInput window_pipe_input(const WindowSpec& window, const std::string& pipe_path) {
  return VideoInput{.args = {"-f", "rawvideo", "-pix_fmt", "bgra", "-video_size",
                             fmt::format("{}x{}", window.width, window.height), "-framerate",
                             fmt::format("{}", window.fps), "-i", pipe_path},
                    .gpu_frames = false};
}

std::vector<std::string> capture_args(const PipelineConfig& config, const std::vector<CaptureTrackInput>& tracks) {
  std::vector<std::string> args;
  // Each line carries its level, so that a failure is told by its error lines.
  append(args, {"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y"});

  // A device set-up that several encoders share stands once.
  for (const auto& encoder : config.encoders) {
    const auto& global = encoder.global_args;
    for (std::size_t i = 0; i < global.size(); i += 2) {
      std::span<const std::string> group(global.data() + i, std::min<std::size_t>(2, global.size() - i));
      if (!contains_run(args, group)) args.insert(args.end(), group.begin(), group.end());
    }
  }

  for (const auto& input : config.video_inputs) args.insert(args.end(), input.args.begin(), input.args.end());
  for (const auto& track : tracks) {
    append(args, {"-f", "f32le", "-ar"});
    args.push_back(fmt::format("{}", track.rate));
    args.emplace_back("-ac");
    args.push_back(fmt::format("{}", track.channels));
    args.emplace_back("-i");
    args.push_back(track.pipe_path);
  }

  const std::size_t video_count = config.video_inputs.size();
  const auto encoder_for = [&](std::size_t i) -> const EncoderSpec& {
    return i < config.encoders.size() ? config.encoders[i] : config.encoders.front();
  };
  const auto chain = [&](std::size_t i, const EncoderSpec& encoder) {
    return video_filters(config.video_inputs[i].gpu_frames, config.max_height, encoder.filter);
  };

  const bool separate = std::holds_alternative<VideoLayout::Separate>(config.layout.value);
  if (const auto* combined = std::get_if<VideoLayout::Combined>(&config.layout.value)) {
    std::vector<std::string> parts;
    const std::size_t tiled = std::min(video_count, combined->tiles.size());
    for (std::size_t i = 0; i < tiled; ++i) {
      const Tile& tile = combined->tiles[i];
      parts.push_back(fmt::format("[{}:v]{}scale={}:{}:flags=bicubic,setsar=1,format=yuv420p[t{}]", i,
                                  config.video_inputs[i].gpu_frames ? "hwdownload,format=bgra," : "", tile.width,
                                  tile.height, i));
    }
    std::string labels;
    for (std::size_t i = 0; i < video_count; ++i) labels += fmt::format("[t{}]", i);
    std::vector<std::string> positions;
    for (const Tile& tile : combined->tiles) positions.push_back(fmt::format("{}_{}", tile.x, tile.y));
    parts.push_back(fmt::format("{}xstack=inputs={}:layout={}:fill=black,pad={}:{}:0:0:black,{}[vout]", labels,
                                video_count, join(positions, "|"), config.canvas_width, config.canvas_height,
                                config.encoders.front().filter));
    append(args, {"-filter_complex"});
    args.push_back(join(parts, ";"));
    append(args, {"-map", "[vout]"});
  } else if (separate) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < video_count; ++i)
      parts.push_back(fmt::format("[{}:v]{}[v{}]", i, chain(i, encoder_for(i)), i));
    append(args, {"-filter_complex"});
    args.push_back(join(parts, ";"));
    for (std::size_t i = 0; i < video_count; ++i) {
      args.emplace_back("-map");
      args.push_back(fmt::format("[v{}]", i));
    }
  } else {
    append(args, {"-map", "0:v:0", "-vf"});
    args.push_back(video_count > 0 ? chain(0, config.encoders.front()) : config.encoders.front().filter);
  }

  for (std::size_t k = 0; k < tracks.size(); ++k) {
    args.emplace_back("-map");
    args.push_back(fmt::format("{}:a:0", video_count + k));
  }

  append(args, {"-fps_mode", "cfr", "-r"});
  args.push_back(fmt::format("{}", config.fps));

  if (separate) {
    for (std::size_t i = 0; i < config.encoders.size(); ++i) {
      const auto& options = config.encoders[i].output_args;
      for (std::size_t j = 0; j < options.size(); j += 2) {
        args.push_back(stream_option(options[j], i));
        if (j + 1 < options.size()) args.push_back(options[j + 1]);
      }
    }
  } else {
    const auto& options = config.encoders.front().output_args;
    args.insert(args.end(), options.begin(), options.end());
  }

  for (std::size_t k = 0; k < tracks.size(); ++k) {
    args.push_back(fmt::format("-filter:a:{}", k));
    args.emplace_back("aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo");
    args.push_back(fmt::format("-metadata:s:a:{}", k));
    args.push_back(fmt::format("title={}", tracks[k].title));
  }
  if (!tracks.empty()) append(args, {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"});

  append(args, {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-reset_timestamps", "0",
                "-segment_list", kSegmentListName, "-segment_list_type", "csv", kSegmentPattern});
  return args;
}

std::vector<std::string> memory_capture_args(std::vector<std::string> args, std::uint16_t port, std::string_view token) {
  const auto url = [&](std::string_view name) { return fmt::format("http://127.0.0.1:{}/{}/{}", port, token, name); };
  for (auto& arg : args) {
    if (arg == kSegmentListName) arg = url(kSegmentListName);
  }
  if (!args.empty()) args.back() = url(kSegmentPattern);
  return args;
}

}  // namespace zavo
