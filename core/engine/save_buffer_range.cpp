/*
 * Cuts one range out of a frozen snapshot video and files the result as library clips.
 * Engine::save_buffer_range refuses a bad id, a vanished video, a missing ffprobe or a bad range,
 * in that order, before it reads the layout. The layout and the chosen displays go through
 * choose_clip_displays and plan_clip_outputs, the planning that save_clip also uses, and each
 * planned output becomes one trim of the same video. The first step to fail ends the save with its
 * error.
 */
#include "core/engine/save_buffer_range.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/base/regular_file.hpp"
#include "core/engine/engine.hpp"
#include "core/ffmpeg/media_probe.hpp"
#include "core/library/snapshot_id.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kLayoutFileLimit = kMiB;
}

Result<void> check_buffer_range(double start, double end, double duration) {
  // The finite tests are needed because comparisons with NaN are false: a NaN start would pass
  // both later ones.
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0.0 || end < start + 0.5)
    return fail(CoreError::invalid(std::string(kShortRangeText)));
  if (end > duration + 0.05)
    return fail(CoreError::invalid(
        fmt::format("The range ends at {:.1f} s but the snapshot is only {:.1f} s long.", end, duration)));
  return {};
}

Layout read_layout_file(const fs::path& path) {
  const RegularFileRead file = read_regular_file(path, kLayoutFileLimit);
  if (!file.ok()) return {};
  json::Read<Layout> layout = read_layout(file.bytes);
  return layout ? std::move(*layout) : Layout{};
}

TrimVideo trim_video_for(const OutputPick& pick) {
  if (const auto* crop = std::get_if<OutputPick::Crop>(&pick.value)) return {TrimVideo::Crop{crop->tiles}};
  return {TrimVideo::StreamIndex{std::get<OutputPick::Copy>(pick.value).stream}};
}

Result<LibraryItem> Engine::save_buffer_range(const BufferRangeRequest& request) {
  // The snapshot's video.
  const fs::path folder = review_dir(cache_dir_);
  // The id becomes part of file names below, so it must pass before any is built.
  TRY(check_snapshot_id(request.id));
  const fs::path video = folder / fmt::format("{}.mp4", request.id);
  std::error_code ec;
  // With ec, a file system error counts as a vanished snapshot instead of throwing.
  if (!fs::is_regular_file(video, ec)) return fail(CoreError::invalid(std::string(kSnapshotGoneText)));
  // Its length.
  const LibraryTools tools = library_->tools();
  if (!tools.ffprobe) return fail(CoreError::ffmpeg_missing());
  const double duration = TRY(probe_media(*tools.ffprobe, video)).duration_seconds;
  // The range.
  TRY(check_buffer_range(request.start, request.end, duration));
  // The layout and the files.
  const Layout layout = read_layout_file(layout_path(folder, request.id));
  const std::vector<std::uint32_t> chosen =
      TRY(choose_clip_displays(layout.displays, request.displays.value_or(std::vector<std::string>{})));
  const std::vector<ClipOutput> plan = plan_clip_outputs(layout.displays, layout.separate, layout.tiles, chosen);
  // One trim per output.
  const std::string base = library_->default_title(ItemKind::Clip);
  std::vector<LibraryItem> items;
  for (const ClipOutput& output : plan) {
    TrimRequest trim;
    trim.source = video;
    trim.known_duration = duration;
    if (!output.names.empty()) {
      std::string names;
      for (std::size_t i = 0; i < output.names.size(); ++i) {
        if (i > 0) names += " + ";
        names += output.names[i];
      }
      trim.title = fmt::format("{} \u2014 {}", base, names);
    }
    trim.start = request.start;
    // The check allows an end up to 0.05 s too late, so 30.04 in a 30 s snapshot is cut back to
    // 30. A NaN length gets past that check and leaves the end as asked.
    trim.end = std::isnan(duration) ? request.end : std::min(request.end, duration);
    trim.precise = request.precise;
    trim.video = trim_video_for(output.pick);
    trim.separate_tracks = request.audio;
    trim.mix_tracks = request.mix_from;
    trim.noise_reduction = request.denoise;
    trim.gains = request.gain;
    items.push_back(TRY(library_->trim(trim)));
  }
  for (const LibraryItem& item : items) emit(ClipSavedEvent{item});
  if (items.empty()) return fail(CoreError::invalid("Nothing was saved."));
  // With several outputs the caller gets just the first; the others are known through their
  // events.
  return items.front();
}

}  // namespace zavo
