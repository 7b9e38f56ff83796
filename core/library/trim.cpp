/*
 * Cuts a time range out of a video by building one FFmpeg command and filing its output as a
 * library clip. Library::trim checks the range, lets ffprobe find a key frame for a fast trim,
 * takes hold of the library, asks for an encoder if one is needed, and runs FFmpeg into an
 * unfinished file that is renamed before it is added. The argument list joins the picture's filter
 * graph with the one trim_sound builds. The helpers keep no state between calls; data passes
 * through the request and their return values.
 */
#include "core/library/trim.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "core/library/library.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

// Milliseconds are the finest step FFmpeg and ffprobe are given. fmt ignores the locale here, so
// the decimal mark stays a point.
std::string seconds3(double value) { return fmt::format("{:.3f}", value); }

}  // namespace

std::string_view denoise_chain(unsigned level) { return level >= 2 ? kStrongDenoise : kLightDenoise; }

// The range must be more than 0.05 s long as asked; the end is limited to the duration afterwards.
// Start 4, end 20 and duration 10 give 4 to 10. A duration of NaN fails the "> 0" test and so
// limits nothing.
Result<TrimRange> check_trim_range(double start, double end, double known_duration) {
  if (!std::isfinite(start) || start < 0.0 || !std::isfinite(end) || !(end > start + 0.05))
    return fail(CoreError::invalid(std::string(kTrimRangeText)));
  // A negative zero passes the "< 0" test but would be printed as "-0.000".
  if (start == 0.0) start = 0.0;  // −0 counts as 0
  if (known_duration > 0.0) {
    if (start >= known_duration) return fail(CoreError::invalid(std::string(kTrimStartPastEndText)));
    end = std::min(end, known_duration);
  }
  return TrimRange{start, end};
}

// The interval reads "from%to": a start of 30 gives "10.000%30.500", a start of 12.5 gives
// "0.000%13.000". Its end must lie beyond the 0.25 s that snap_start looks ahead.
std::vector<std::string> keyframe_probe_args(const fs::path& source, double start) {
  return {"-v", "error", "-select_streams", "v:0", "-read_intervals",
          fmt::format("{}%{}", seconds3(std::max(start - 20.0, 0.0)), seconds3(start + 0.5)), "-show_entries",
          "packet=pts_time,flags", "-of", "csv=p=0", absolute_path(source).string()};
}

std::optional<double> parse_keyframes(std::string_view& lines) {
  while (!lines.empty()) {
    const std::size_t lf = lines.find('\n');
    const std::string_view line = ascii_trim(lines.substr(0, lf));
    // Moves past the line before it is judged, so that each "continue" makes progress; a last line
    // without a line feed empties the view.
    lines = lf == std::string_view::npos ? std::string_view{} : lines.substr(lf + 1);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    if (line.substr(comma + 1).find('K') == std::string_view::npos) continue;
    if (auto time = ascii_decimal(line.substr(0, comma))) return time;
  }
  return std::nullopt;
}

// The short look ahead spares a jump back over a whole key-frame interval: for start 10, key
// frames at 8 and 10.2 give 10.2, while 8 and 10.3 give 8. The list need not be sorted.
double snap_start(double start, const std::vector<double>& keyframes) {
  std::optional<double> after, before;
  for (const double k : keyframes) {
    if (k >= start && k <= start + 0.25) after = after ? std::min(*after, k) : k;
    if (k <= start) before = before ? std::max(*before, k) : k;
  }
  if (after) return *after;
  if (before) return *before;
  return start;
}

// Builds one filter chain per changed track, then gives each use of that track its own output pad.
// Track 1 with light noise reduction and gain 2, both mixed and kept apart, becomes
// "[0:a:1]afftdn=nr=12:nf=-40:tn=1,volume=2.000,asplit=2[dn1_0][dn1_1]".
TrimSound trim_sound(const TrimRequest& request) {
  struct Chain {
    std::uint32_t track;
    std::vector<std::string> filters;
  };
  std::vector<Chain> chains;
  const auto find = [&](std::uint32_t track) {
    return std::find_if(chains.begin(), chains.end(), [&](const Chain& c) { return c.track == track; });
  };
  for (const auto& [track, level] : request.noise_reduction) {
    // The first level given for a track wins.
    if (find(track) != chains.end()) continue;
    chains.push_back({track, {std::string(denoise_chain(level))}});
  }
  // Runs after the noise reduction, so the volume filter follows it in a chain and the denoiser
  // works on the original level.
  for (const auto& [track, raw] : request.gains) {
    // std::clamp would let NaN through into the filter text.
    if (std::isnan(raw)) continue;
    const double gain = std::clamp(static_cast<double>(raw), 0.0, 4.0);
    // A factor this close to 1 adds no filter, so the track can still be copied without encoding.
    if (std::abs(gain - 1.0) < 0.005) continue;
    std::string filter = fmt::format("volume={:.3f}", gain);
    auto it = find(track);
    if (it == chains.end()) {
      chains.push_back({track, {std::move(filter)}});
    } else if (it->filters.size() < 2) {
      it->filters.push_back(std::move(filter));
    }
  }

  const std::vector<std::uint32_t> mix = request.mix_tracks.value_or(std::vector<std::uint32_t>{});
  const std::vector<std::uint32_t> separate = request.separate_tracks.value_or(std::vector<std::uint32_t>{});
  TrimSound sound;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> labels;  // per track, still free
  for (const Chain& chain : chains) {
    const auto uses = static_cast<std::size_t>(std::count(mix.begin(), mix.end(), chain.track) +
                                               std::count(separate.begin(), separate.end(), chain.track));
    // FFmpeg rejects a graph with a labelled output that nothing takes, so a chain for an unused
    // track is left out.
    if (uses == 0) continue;
    std::vector<std::string> pads;
    std::string text = fmt::format("[0:a:{}]", chain.track);
    for (std::size_t i = 0; i < chain.filters.size(); ++i) {
      if (i > 0) text += ',';
      text += chain.filters[i];
    }
    // A filter output can be consumed just once; asplit makes one copy per use, counting a track
    // listed twice as two.
    if (uses >= 2) text += fmt::format(",asplit={}", uses);
    for (std::size_t j = 0; j < uses; ++j) {
      pads.push_back(fmt::format("[dn{}_{}]", chain.track, j));
      text += pads.back();
    }
    sound.graph.push_back(std::move(text));
    labels.emplace_back(chain.track, std::move(pads));
  }
  // Hands out each pad once, from the back: the mix, which asks first, gets [dn1_1] and the
  // separate track [dn1_0]. No pad means the track has no filter and is read from the source.
  const auto take = [&](std::uint32_t track) -> std::optional<std::string> {
    for (auto& [t, pads] : labels) {
      if (t != track || pads.empty()) continue;
      std::string pad = std::move(pads.back());
      pads.pop_back();
      return pad;
    }
    return std::nullopt;
  };
  if (!mix.empty()) {
    std::string inputs;
    for (const std::uint32_t track : mix) inputs += take(track).value_or(fmt::format("[0:a:{}]", track));
    // A mix of one track needs no amix, but anull still gives it the label that is mapped below.
    if (mix.size() == 1) {
      sound.graph.push_back(fmt::format("{}anull[amix]", inputs));
    } else {
      // normalize=0 stops amix from lowering each input by the number of inputs.
      sound.graph.push_back(fmt::format("{}amix=inputs={}:normalize=0[amix]", inputs, mix.size()));
    }
    sound.maps.emplace_back("[amix]", true);
  }
  if (request.separate_tracks) {
    for (const std::uint32_t track : separate) {
      if (auto pad = take(track)) {
        sound.maps.emplace_back(std::move(*pad), true);
      } else {
        // The question mark lets FFmpeg pass over a track the source does not have.
        sound.maps.emplace_back(fmt::format("0:a:{}?", track), false);
      }
    }
  }
  // An absent list keeps all sound; a list that is present but empty, with no mix, maps none and
  // gives a silent clip.
  if (mix.empty() && !request.separate_tracks) sound.maps.emplace_back("0:a?", false);
  return sound;
}

bool trim_reencodes(const TrimRequest& request) {
  return request.precise || std::holds_alternative<TrimVideo::Crop>(request.video.value);
}

std::vector<std::string> trim_args(const TrimRequest& request, double start, const std::optional<EncoderSpec>& encoder,
                                   const fs::path& tmp) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
  // These must come before -i, as the input and the filters may depend on them.
  if (encoder) args.insert(args.end(), encoder->global_args.begin(), encoder->global_args.end());
  const bool exact = encoder && request.precise;
  // A copy starts at the key frame at or before the seek point. Rounding 5.0054 to "5.005" would
  // fall short of that frame and reach the one before it; the added millisecond gives "5.006". The
  // length counts from the snapped start: 8 to 20 is 12.000 even if 10 was asked.
  args.insert(args.end(), {"-ss", seconds3(exact ? start : start + 0.001), "-i", absolute_path(request.source).string(),
                           "-t", seconds3(request.end - start)});

  const TrimSound sound = trim_sound(request);
  std::vector<std::string> graph;
  const auto* crop = std::get_if<TrimVideo::Crop>(&request.video.value);
  if (crop) graph.push_back(display_filter_graph(crop->tiles, encoder ? std::string_view(encoder->filter) : ""));
  graph.insert(graph.end(), sound.graph.begin(), sound.graph.end());
  std::string joined;
  for (std::size_t i = 0; i < graph.size(); ++i) {
    if (i > 0) joined += ';';
    joined += graph[i];
  }
  if (!graph.empty()) args.insert(args.end(), {"-filter_complex", joined});
  if (crop) {
    args.insert(args.end(), {"-map", "[vout]"});
  } else {
    const auto& stream = std::get<TrimVideo::StreamIndex>(request.video.value);
    args.insert(args.end(), {"-map", fmt::format("0:v:{}", stream.index.value_or(0))});
  }
  // The order of the maps fixes the output audio numbers that the copy branch uses below.
  for (const auto& [map, filtered] : sound.maps) args.insert(args.end(), {"-map", map});

  if (encoder) {
    // FFmpeg refuses -vf on a stream that comes from -filter_complex, so a crop gets the encoder's
    // filter inside its own graph.
    if (!crop) args.insert(args.end(), {"-vf", video_filters(false, std::nullopt, encoder->filter)});
    args.insert(args.end(), encoder->output_args.begin(), encoder->output_args.end());
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    // Copy is the default for all streams; the loop then overrides it for filtered ones, since a
    // filter's output cannot be copied. With a mix first and a plain track second, just "-c:a:0"
    // is set to aac.
    args.insert(args.end(), {"-c", "copy", "-avoid_negative_ts", "make_zero"});
    for (std::size_t i = 0; i < sound.maps.size(); ++i) {
      if (!sound.maps[i].second) continue;
      args.insert(args.end(), {fmt::format("-c:a:{}", i), "aac", fmt::format("-b:a:{}", i), "160k"});
    }
  }
  // The format is named because FFmpeg cannot tell it from the unfinished file's name.
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", tmp.string()});
  return args;
}

namespace {

// A fast trim starts on the last key frame at or before the asked start, as
// ffprobe finds them (the asked start when it cannot tell); a precise one, or
// one without ffprobe, starts where asked.
double trim_start(const TrimRequest& request, const LibraryTools& tools) {
  const double start = request.start;
  if (request.precise || !tools.ffprobe) return start;
  ChildCommand probe;
  probe.program = tools.ffprobe->string();
  probe.args = keyframe_probe_args(request.source, start);
  probe.stop = request.stop;
  Result<CommandOutput> out = command_output(probe, kKeyframeProbeTimeLimit);
  // A failed probe does not fail the trim. The same stop is also given to the FFmpeg run that
  // follows.
  if (!out) return start;
  const std::string text = utf8_decode_lossy(out->stdout_bytes);
  // A view into `text`, which must outlive the loop; parse_keyframes shortens it with each call.
  std::string_view lines = text;
  std::vector<double> keyframes;
  while (auto k = parse_keyframes(lines)) keyframes.push_back(*k);
  return snap_start(start, keyframes);
}

// The encoder of a trim that re-encodes, at the library's quality; none for
// a stream copy.
Result<std::optional<EncoderSpec>> trim_encoder(const TrimRequest& request, const LibraryTools& tools) {
  if (!trim_reencodes(request)) return std::optional<EncoderSpec>{};
  // Both the pointer and the function behind it may be empty. A plain copy returned above, so it
  // works with no encoder configured.
  if (!tools.encoder_callback || !*tools.encoder_callback)
    return fail(CoreError::invalid(std::string(kNoTrimEncoderText)));
  const std::string name = TRY((*tools.encoder_callback)());
  return std::optional<EncoderSpec>(encoder_quality_args(name, tools.quality, 60));
}

}  // namespace

Result<LibraryItem> Library::trim(const TrimRequest& asked) {
  const TrimRange range = TRY(check_trim_range(asked.start, asked.end, asked.known_duration));
  TrimRequest request = asked;
  request.start = range.start;
  request.end = range.end;
  // One copy serves the whole trim, so the probe, the encoder choice and the run use the same
  // settings.
  const LibraryTools tools_copy = tools();
  if (!tools_copy.ffmpeg) return fail(CoreError::ffmpeg_missing());
  const double start = trim_start(request, tools_copy);
  // The new clip goes into the library loaded and held for this save.
  const LibrarySave into = TRY(begin_save());
  const std::string id = new_ulid();
  const fs::path dest = absolute_path(TRY(make_item_path(into.root, ItemKind::Clip, id, "mp4")));
  const fs::path tmp = unfinished_save_path(dest);
  // Chosen before FFmpeg starts, so a missing encoder fails the trim while there is no unfinished
  // file to remove.
  const std::optional<EncoderSpec> encoder = TRY(trim_encoder(request, tools_copy));
  if (Result<CommandOutput> ran = run_ffmpeg_job(*tools_copy.ffmpeg, trim_args(request, start, encoder, tmp),
                                                 kTrimStalledText, request.silence_limit, {}, std::nullopt,
                                                 request.stop);
      !ran) {
    // FFmpeg may have written part of the clip before it failed or was stopped.
    remove_quietly(tmp);
    return fail(std::move(ran).error());
  }
  TRY(finish_by_rename(tmp, dest));
  // A clip the library cannot file is not left behind for the next load to adopt.
  Result<LibraryItem> item = add(ItemKind::Clip, id, dest, request.title, into.root);
  if (!item) remove_quietly(dest);
  return item;
}

}  // namespace zavo
