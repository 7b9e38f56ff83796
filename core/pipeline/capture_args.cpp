/*
 * Builds FFmpeg argument lists by appending to one vector, section after section, in the order
 * FFmpeg needs: global options, inputs, filters and maps, output options, then the output itself.
 * The layout decides whether the video goes through a single chain, one chain per input or one
 * stacked canvas. Stream numbers tie the sections together, as maps, filters and encoder options
 * all count inputs and tracks in the order of the configuration. The configuration must hold at
 * least one encoder. A second function turns a finished list into its in-memory form by replacing
 * two arguments.
 */
#include "core/pipeline/capture_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/capture/picture_stream.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {
namespace {

void append(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
  for (auto item : items) out.emplace_back(item);
}

// Whether `list` already holds `group` as consecutive arguments.
bool contains_run(const std::vector<std::string>& list, std::span<const std::string> group) {
  // An empty group counts as held, so nothing is added for it.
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
  // Without this step "-c:v" would become "-c:v:v:0".
  if (option.ends_with(":v")) option.remove_suffix(2);
  return fmt::format("{}:v:{}", option, stream);
}

}  // namespace

// FFmpeg applies input options to the next "-i", so the picture stream options must come before
// it. The frames arrive in ordinary memory, hence gpu_frames is false and the chain gets no
// download step.
VideoInput window_pipe_input(const std::string& pipe_path) {
  std::vector<std::string> args = picture_stream_input_options();
  args.insert(args.end(), {"-i", pipe_path});
  return VideoInput{.args = std::move(args), .gpu_frames = false};
}

namespace {

// A device set-up that several encoders share stands once.
void add_device_setup(std::vector<std::string>& args, const std::vector<EncoderSpec>& encoders) {
  for (const auto& encoder : encoders) {
    const auto& global = encoder.global_args;
    // Global arguments are taken as pairs of option and value, and a last one without a partner
    // forms a group of one. The pair is compared as a whole: two encoders on "/dev/dri/renderD128"
    // give one "-vaapi_device", while a different device would add a second pair.
    for (std::size_t i = 0; i < global.size(); i += 2) {
      std::span<const std::string> group(global.data() + i, std::min<std::size_t>(2, global.size() - i));
      if (!contains_run(args, group)) args.insert(args.end(), group.begin(), group.end());
    }
  }
}

// The video inputs, then one raw float input per sound track's FIFO.
void add_inputs(std::vector<std::string>& args, const PipelineConfig& config,
                const std::vector<CaptureTrackInput>& tracks) {
  // Video comes first, so that video input i is FFmpeg's input i and track k is input video_count
  // + k. The maps and graphs rely on this, so each entry of video_inputs must bring exactly one
  // "-i".
  for (const auto& input : config.video_inputs) args.insert(args.end(), input.args.begin(), input.args.end());
  for (const auto& track : tracks) {
    const std::vector<std::string> input = platform::audio_pipe_input_args(track.pipe_path, track.rate, track.channels);
    args.insert(args.end(), input.begin(), input.end());
  }
}

// An input beyond the end of the encoder list shares the first encoder's filter.
const EncoderSpec& encoder_for(const PipelineConfig& config, std::size_t i) {
  return i < config.encoders.size() ? config.encoders[i] : config.encoders.front();
}

std::string input_chain(const PipelineConfig& config, std::size_t i, const EncoderSpec& encoder) {
  const VideoInput& input = config.video_inputs[i];
  return video_filters(input.gpu_frames, config.max_height, encoder.filter);
}

// Every input scaled into its tile and stacked on one canvas of the canvas
// size, mapped as the one video stream.
void add_combined_video(std::vector<std::string>& args, const PipelineConfig& config,
                        const VideoLayout::Combined& combined) {
  // The graph expects one tile per video input: the labels and the input count follow the inputs,
  // the positions follow the tiles.
  const std::size_t video_count = config.video_inputs.size();
  std::vector<std::string> parts;
  const std::size_t tiled = std::min(video_count, combined.tiles.size());
  for (std::size_t i = 0; i < tiled; ++i) {
    const Tile& tile = combined.tiles[i];
    // GPU frames are downloaded first, because scale works on frames in memory. Scaling to a tile
    // of another shape changes the pixel aspect ratio, so setsar=1 makes the pixels square again.
    // The common yuv420p gives xstack inputs of one format.
    parts.push_back(fmt::format("[{}:v]{}scale={}:{}:flags=bicubic,setsar=1,format=yuv420p[t{}]", i,
                                config.video_inputs[i].gpu_frames ? "hwdownload,format=bgra," : "", tile.width,
                                tile.height, i));
  }
  std::string labels;
  for (std::size_t i = 0; i < video_count; ++i) labels += fmt::format("[t{}]", i);
  std::vector<std::string> positions;
  // A tile at x 1280, y 0 becomes "1280_0", and the positions are joined with "|" in the order of
  // the inputs.
  for (const Tile& tile : combined.tiles) positions.push_back(fmt::format("{}_{}", tile.x, tile.y));
  // The first encoder's filter comes last, so an upload to the GPU takes the finished canvas. The
  // stack sits at the top left of the pad, and what no tile covers is black.
  parts.push_back(fmt::format("{}xstack=inputs={}:layout={}:fill=black,pad={}:{}:0:0:black,{}[vout]", labels,
                              video_count, join(positions, "|"), config.canvas_width, config.canvas_height,
                              config.encoders.front().filter));
  append(args, {"-filter_complex"});
  args.push_back(join(parts, ";"));
  append(args, {"-map", "[vout]"});
}

// Every input through its own encoder's chain, each mapped as a stream.
void add_separate_video(std::vector<std::string>& args, const PipelineConfig& config) {
  const std::size_t video_count = config.video_inputs.size();
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < video_count; ++i)
    parts.push_back(fmt::format("[{}:v]{}[v{}]", i, input_chain(config, i, encoder_for(config, i)), i));
  append(args, {"-filter_complex"});
  args.push_back(join(parts, ";"));
  // The maps follow the input order, so output video stream i belongs to input i. The encoder
  // options are addressed by the same number.
  for (std::size_t i = 0; i < video_count; ++i) {
    args.emplace_back("-map");
    args.push_back(fmt::format("[v{}]", i));
  }
}

// The first input through the encoder's chain.
void add_single_video(std::vector<std::string>& args, const PipelineConfig& config) {
  // Further video inputs are not mapped here, yet they still count when the sound inputs are
  // numbered. With no video input, the encoder's filter stands alone.
  append(args, {"-map", "0:v:0", "-vf"});
  args.push_back(!config.video_inputs.empty() ? input_chain(config, 0, config.encoders.front())
                                              : config.encoders.front().filter);
}

// The encoders' output options: with separate streams each option is
// addressed to its stream ("-c:v" becomes "-c:v:{i}").
void add_encoder_options(std::vector<std::string>& args, const PipelineConfig& config, bool separate) {
  if (!separate) {
    const auto& options = config.encoders.front().output_args;
    args.insert(args.end(), options.begin(), options.end());
    return;
  }
  for (std::size_t i = 0; i < config.encoders.size(); ++i) {
    const auto& options = config.encoders[i].output_args;
    // Options and values must alternate, because only the even positions get a stream number: for
    // encoder 1, "-qp", "30" becomes "-qp:v:1", "30".
    for (std::size_t j = 0; j < options.size(); j += 2) {
      args.push_back(stream_option(options[j], i));
      if (j + 1 < options.size()) args.push_back(options[j + 1]);
    }
  }
}

// Each track resampled to 48 kHz stereo, kept in time, titled, and encoded
// as AAC.
void add_track_encoding(std::vector<std::string>& args, const std::vector<CaptureTrackInput>& tracks) {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    // k counts output audio streams only, so it equals the track's position however many video
    // streams come before it.
    args.push_back(fmt::format("-filter:a:{}", k));
    args.emplace_back("aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo");
    args.push_back(fmt::format("-metadata:s:a:{}", k));
    args.push_back(fmt::format("title={}", tracks[k].title));
  }
  // These options carry no stream number and so hold for all tracks. Without tracks they are left
  // out.
  if (!tracks.empty()) append(args, {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"});
}

}  // namespace

std::vector<std::string> capture_args(const PipelineConfig& config, const std::vector<CaptureTrackInput>& tracks) {
  std::vector<std::string> args;
  // Each line carries its level, so that a failure is told by its error lines.
  append(args, {"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y"});
  // Device set-ups are global options and go before the first input.
  add_device_setup(args, config.encoders);
  add_inputs(args, config, tracks);

  const bool separate = std::holds_alternative<VideoLayout::Separate>(config.layout.value);
  if (const auto* combined = std::get_if<VideoLayout::Combined>(&config.layout.value)) {
    add_combined_video(args, config, *combined);
  } else if (separate) {
    add_separate_video(args, config);
  } else {
    add_single_video(args, config);
  }
  const std::size_t video_count = config.video_inputs.size();
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    args.emplace_back("-map");
    args.push_back(fmt::format("{}:a:0", video_count + k));
  }

  // Each picture keeps its time: what the program's own inputs left out
  // (FFmpeg could not take it) is a gap, not a copy the encoder must encode.
  append(args, {"-fps_mode", "vfr", "-r"});
  // This is the value of the "-r" that ends the append above, so nothing may be added between the
  // two.
  args.push_back(fmt::format("{}", config.fps));
  add_encoder_options(args, config, separate);
  add_track_encoding(args, tracks);

  // With reset_timestamps at 0, time runs on from one segment to the next. The pattern is the
  // output and must stay the last argument, since memory_capture_args replaces whatever stands
  // there.
  append(args, {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-reset_timestamps", "0",
                "-segment_list", kSegmentListName, "-segment_list_type", "csv", kSegmentPattern});
  return args;
}

std::vector<std::string> memory_capture_args(std::vector<std::string> args, std::uint16_t port, std::string_view token) {
  const auto url = [&](std::string_view name) { return fmt::format("http://127.0.0.1:{}/{}/{}", port, token, name); };
  for (auto& arg : args) {
    // Only an argument equal to the whole name is replaced. A track title cannot match, as it is
    // stored with "title=" in front.
    if (arg == kSegmentListName) arg = url(kSegmentListName);
  }
  // The "%08d" passes through unchanged, so FFmpeg still numbers the segments within the URL. An
  // empty list stays empty.
  if (!args.empty()) args.back() = url(kSegmentPattern);
  return args;
}

}  // namespace zavo
