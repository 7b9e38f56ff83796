#include "core/pipeline/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/base/file_steps.hpp"
#include "core/base/private_folder.hpp"
#include "core/base/time.hpp"
#include "core/base/ulid.hpp"
#include "core/ffmpeg/media_probe.hpp"
#include "core/library/review_media.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr double kShortestSnapshot = 2.0;

// A plain write of the whole text (the file is read only by later saves),
// for this user alone like everything in the review folder.
Result<void> write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(CoreError::from_errno(errno));
  if (const int code = write_whole(fd, text); code != 0) {
    ::close(fd);
    return fail(CoreError::from_errno(code));
  }
  if (::close(fd) != 0) return fail(CoreError::from_errno(errno));
  return {};
}

// A copy output of every stream never re-encodes: its encoder is never asked for.
Result<EncoderPlan> no_encoder() {
  return fail(CoreError::invalid("A Vuvido snapshot is copied as captured; it has no encoder."));
}

}  // namespace

Result<std::vector<Segment>> choose_snapshot_segments(const std::vector<Segment>& candidates, std::uint32_t limit) {
  double held = 0.0;
  for (const Segment& segment : candidates) held += segment.duration();
  if (candidates.empty() || held < kShortestSnapshot) return fail(CoreError::buffer_too_short(held));
  if (held <= static_cast<double>(limit)) return candidates;
  auto picked = select_clip_segments(candidates, static_cast<double>(limit));
  if (!picked) return fail(CoreError::buffer_too_short(picked.error()));
  return std::move(*picked);
}

Layout snapshot_layout(const SnapshotSource& source) {
  return Layout{source.displays, source.separate_streams && source.displays.size() > 1, source.tiles};
}

Result<BufferSnapshot> take_snapshot(const std::shared_ptr<PipelineShared>& shared, const SnapshotSource& source,
                                     const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& review_dir,
                                     std::uint32_t limit, const FreeSpaceQuery& free_space, SaveTicket ticket) {
  std::error_code ec;
  const fs::path folder = fs::absolute(review_dir, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  // A snapshot copies up to the whole buffer, whose session folder is
  // private: the review folder and every file in it are this user's alone.
  TRY(make_private_folder(folder));
  const std::string id = new_ulid();
  const fs::path video = folder / fmt::format("{}.mp4", id);
  // The buffered seconds before the copy: the snapshot reports at least these.
  const double b0 = buffer_status(*shared).buffered_seconds;
  // The save road with every candidate (or the newest within the limit).
  const auto choose = [limit](const std::vector<Segment>& candidates, std::uint32_t) {
    return choose_snapshot_segments(candidates, limit);
  };
  TRY(save_recent(shared, choose, {SaveOutput{SaveOutput::Copy{}, video}}, no_encoder, "Vuvido", kSnapshotStalledText,
                  free_space));
  ticket.reset();  // the rest works on the copy in the review folder
  //    The join writes with the usual mode (it serves library clips too);
  //    inside the private folder nobody else reached it meanwhile.
  if (::chmod(video.c_str(), 0600) != 0) {
    const int code = errno;
    fs::remove(video, ec);
    return fail(CoreError::from_errno(code));
  }
  // The layout is kept beside the video for the range saves that come later.
  const Layout layout = snapshot_layout(source);
  if (Result<void> written = write_text(layout_path(folder, id), layout_text(layout)); !written) {
    fs::remove(video, ec);
    return fail(std::move(written).error());
  }
  Result<MediaInfo> info = probe_media(ffprobe, video);
  if (!info) {
    remove_files_with_prefix(folder, id);
    return fail(std::move(info).error());
  }
  BufferSnapshot snapshot;
  snapshot.id = id;
  snapshot.path = video;
  snapshot.duration_seconds = info->duration_seconds;
  snapshot.limit_seconds = limit;
  // Separate streams are split into one video per display for the review.
  if (layout.separate) {
    Result<std::vector<SnapshotView>> views = split_views(ffmpeg, folder, id, video, layout.displays);
    if (!views) {
      remove_files_with_prefix(folder, id);
      return fail(std::move(views).error());
    }
    for (const CapturedDisplay& display : layout.displays) snapshot.displays.push_back(display.name);
    snapshot.previews = std::move(*views);
  }
  // The sound and the filmstrip are extras: without them the snapshot stands.
  Result<std::vector<SnapshotTrack>> tracks =
      analyze_audio_tracks(ffmpeg, folder, id, video, source.track_titles, source.app_titles);
  snapshot.audio = tracks ? std::move(*tracks) : remove_audio_files(folder, id, tracks.error());
  Result<std::vector<fs::path>> frames = make_filmstrip(ffmpeg, folder, id, video, snapshot.duration_seconds);
  snapshot.filmstrip = frames ? std::move(*frames) : remove_filmstrip(folder, id, frames.error());
  prune_snapshots(folder);
  snapshot.created_at = to_rfc3339_local(std::chrono::system_clock::now());
  snapshot.buffered_seconds =
      std::isnan(snapshot.duration_seconds) ? b0 : std::max(b0, snapshot.duration_seconds);
  return snapshot;
}

Result<BufferSnapshot> Pipeline::snapshot(const fs::path& ffmpeg, const fs::path& ffprobe, const fs::path& review_dir,
                                          std::uint32_t max_seconds) {
  SaveTicket ticket = enter_save();
  if (!ticket) return fail(CoreError::not_capturing());
  const SnapshotSource source{displays_, separate_streams_, tiles_, track_titles_, app_titles_};
  return take_snapshot(shared_, source, ffmpeg, ffprobe, review_dir, max_seconds, {}, std::move(ticket));
}

}  // namespace zavo
