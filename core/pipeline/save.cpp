/*
 * Turns the newest stretch of a running capture's buffer into MP4 files. A save waits until the
 * segment list reaches the moment of the request, then chooses segments and pins their index range
 * under the list lock. With that lock released it checks disk space, writes a concat list and runs
 * FFmpeg on it. The pin lives in the TakenSegments record, so that record must outlive the FFmpeg
 * runs that read its segments. Outputs are written under an unfinished name and renamed once
 * FFmpeg has succeeded.
 */
#include "core/pipeline/save.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "core/base/file_steps.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "core/library/library.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/platform/system.hpp"

namespace zavo {
namespace fs = std::filesystem;

namespace {

// Seconds by which segments may miss a target and still count as reaching it, so a tiny gap
// neither pulls in one more segment nor prolongs the wait.
constexpr double kTolerance = 0.05;
// Seconds a clip may lack before the selection is refused; take_recent widens its candidate window
// by the same amount.
constexpr double kShortfall = 0.5;
// FFmpeg applies this list to nested protocols too: http runs over tcp, so store URLs need both.
constexpr std::string_view kWhitelist = "concatf,concat,file,subfile,http,tcp";

// An Io error of the system's `code` that names `path`.
CoreError list_error(const fs::path& path, int code) {
  const IoError error = IoError::from_errno(code);
  return CoreError::io(
      IoError::make(error.kind, fmt::format("Could not write the list of segments {}: {}", path.string(), error.text())));
}

// Writes the concat list "concat-{ULID}.txt" into `folder`: one input per
// line, each ended by "\n". A folder that has gone (its "sessions" folder was
// deleted while capture runs) is made again: with the buffer in memory the
// segments do not need it, only the list and FFmpeg's working folder do.
Result<fs::path> write_concat_list(const fs::path& folder, const std::vector<std::string>& inputs) {
  // Absolute, because FFmpeg runs with `folder` as its working directory and would resolve a
  // relative path against it again. The fresh ULID keeps saves that run side by side from sharing
  // a list.
  const fs::path list = absolute_path(folder / fmt::format("concat-{}.txt", new_ulid()));
  std::string bytes;
  for (const std::string& input : inputs) {
    bytes += input;
    bytes += '\n';
  }
  // Read only by the FFmpeg run that follows and deleted after it: no need to
  // force it to the disk.
  int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Only a missing folder is worth a second try; any other errno, and a failure of the second
  // open, reaches the check below.
  if (fd < 0 && errno == ENOENT) {
    if (auto made = make_session_folder(list.parent_path()); !made) return fail(std::move(made.error()));
    fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fail(list_error(list, errno));
  if (const int code = write_whole(fd, bytes); code != 0) {
    ::close(fd);
    remove_quietly(list);
    return fail(list_error(list, code));
  }
  // Closing can report a delayed write error, so the list counts as written only once this
  // succeeds.
  if (::close(fd) != 0) {
    // Copied before the cleanup, whose own system calls may overwrite errno.
    const int code = errno;
    remove_quietly(list);
    return fail(list_error(list, code));
  }
  return list;
}

// One FFmpeg run of a save on the job runner, in the capture's folder, for
// as long as it makes progress. A save's end is told by FFmpeg's exit alone:
// exit 0 succeeds, any other end fails with the end of its error output.
Result<void> run_ffmpeg(const fs::path& ffmpeg, const fs::path& folder, std::vector<std::string> args,
                        std::vector<fs::path> outputs, const SaveWatch& watch) {
  // TRY hands back the runner's own errors; a run that came to an end is judged by its exit below.
  const FinishedRun finished = TRY(run_ffmpeg_progressing({.ffmpeg = ffmpeg,
                                                           .args = std::move(args),
                                                           .stalled_text = watch.stalled_text,
                                                           .silence_limit = watch.silence_limit,
                                                           .working_dir = folder,
                                                           .outputs = std::move(outputs)}));
  return ffmpeg_exit_result(finished);
}

// "-y" lets FFmpeg replace a leftover unfinished file instead of asking, and "error" keeps its
// error output short enough to quote in a failure.
std::vector<std::string> short_run_head() { return {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}; }

}  // namespace

// Walks back from the newest segment and takes whole ones. A length of 0 succeeds with an empty
// list.
std::expected<std::vector<Segment>, double> select_clip_segments(std::span<const Segment> segments, double length) {
  double sum = 0.0;
  std::size_t taken = 0;
  // The sum is tested before each step, so a clip may run longer than asked: with 2 s segments and
  // a length of 5 the sums go 2, 4, 6 and three segments are taken.
  while (length - kTolerance > sum && taken < segments.size()) {
    sum += segments[segments.size() - 1 - taken].duration();
    ++taken;
  }
  // Reached with too small a sum only when the list ran out. For a length of 10, a list of 9.6 s
  // is returned whole, while one of 9.4 s is refused with 9.4 as the error value.
  if (length > sum + kShortfall) return std::unexpected(sum);
  return std::vector<Segment>(segments.end() - static_cast<std::ptrdiff_t>(taken), segments.end());
}

std::string size_text(std::uint64_t bytes) {
  // Binary units under the short labels: 1,572,864 bytes are 1.5 MiB and print as "2 MB", and 1536
  // MiB print as "1.5 GB".
  const double mib = static_cast<double>(bytes) / 1048576.0;
  if (mib < 1024.0) return fmt::format("{} MB", static_cast<std::uint64_t>(std::llround(mib)));
  return fmt::format("{:.1f} GB", mib / 1024.0);
}

Result<void> check_disk_space(const fs::path& path, std::uint64_t estimate, std::string_view what,
                              const FreeSpaceQuery& free_space) {
  const std::optional<std::uint64_t> free = free_space ? free_space(path) : platform::disk_free_space(path);
  if (!free) return {};
  // The sum stops at the largest value; plain addition would wrap a huge estimate round to a small
  // number and let it pass.
  const std::uint64_t needed = estimate > std::numeric_limits<std::uint64_t>::max() - kDiskSpareBytes
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : estimate + kDiskSpareBytes;
  if (*free >= needed) return {};
  // The text gives the estimate without the spare, which it names apart. The written "512 MB" has
  // to change together with kDiskSpareBytes.
  return fail(CoreError::invalid(fmt::format(
      "Not enough disk space for {}: it needs about {} and {} is free on that drive (Zavo keeps {} spare). Free some "
      "space or choose a shorter length.",
      what, size_text(estimate), size_text(*free), "512 MB")));
}

std::vector<std::string> segment_names(std::span<const Segment> segments) {
  std::vector<std::string> names;
  names.reserve(segments.size());
  for (const Segment& segment : segments) names.push_back(segment.name);
  return names;
}

std::vector<std::string> segment_inputs(const PipelineShared& shared, const std::vector<std::string>& names) {
  std::vector<std::string> inputs;
  inputs.reserve(names.size());
  for (const std::string& name : names) {
    // A name that is no segment name stays a path even with a store, and FFmpeg resolves it
    // against its working directory. The order of the names is the order of playback and is kept.
    if (shared.store && parse_segment_index(name)) {
      inputs.push_back(fmt::format("http://127.0.0.1:{}/{}/{}", shared.store->port(), shared.store->token(), name));
    } else {
      inputs.push_back(name);
    }
  }
  return inputs;
}

namespace {

// Each sound track's title, as its handler name (and title, for writers that keep one).
void add_track_titles(std::vector<std::string>& args, const std::vector<std::string>& track_titles) {
  for (std::size_t i = 0; i < track_titles.size(); ++i) {
    // The index counts sound streams within one output, from 0, and the option binds to the next
    // output file alone, so this has to be repeated for each output.
    const std::string stream = fmt::format("-metadata:s:a:{}", i);
    args.insert(args.end(), {stream, "title=" + track_titles[i], stream, "handler_name=" + track_titles[i]});
  }
}

}  // namespace

std::vector<std::string> concat_args(const fs::path& list, const std::vector<CopyOutput>& outputs,
                                     const std::vector<std::string>& track_titles) {
  std::vector<std::string> args = short_run_head();
  // concatf presents all listed segments as one input, hence the stream index 0 in every "-map".
  // The whitelist is an input option and must stand before "-i".
  args.insert(args.end(), {"-protocol_whitelist", std::string(kWhitelist), "-i", "concatf:" + list.string()});
  for (const CopyOutput& output : outputs) {
    // Stream 1 gives "0:v:1", the second picture stream, plus all sound; the "?" keeps a capture
    // without sound from failing. With no stream chosen, everything is mapped.
    if (output.stream) {
      args.insert(args.end(), {"-map", fmt::format("0:v:{}", *output.stream), "-map", "0:a?"});
    } else {
      args.insert(args.end(), {"-map", "0"});
    }
    add_track_titles(args, track_titles);
    // The format is stated because FFmpeg cannot tell it from the unfinished name. "+faststart"
    // moves the index to the front, so playback can start before the whole file is read.
    args.insert(args.end(),
                {"-c", "copy", "-movflags", "+faststart", "-f", "mp4", unfinished_save_path(output.dest).string()});
  }
  return args;
}

std::vector<std::string> cutout_args(const fs::path& list, const EncoderPlan& plan, const std::vector<Tile>& tiles,
                                     const fs::path& tmp, const std::vector<std::string>& track_titles) {
  std::vector<std::string> args = short_run_head();
  args.insert(args.end(), plan.global_args.begin(), plan.global_args.end());
  // The filter graph must end in the label [vout], since that is the only picture stream mapped
  // here.
  args.insert(args.end(), {"-protocol_whitelist", std::string(kWhitelist), "-i", "concatf:" + list.string(),
                           "-filter_complex", display_filter_graph(tiles, plan.filter), "-map", "[vout]", "-map",
                           "0:a?"});
  args.insert(args.end(), plan.output_args.begin(), plan.output_args.end());
  add_track_titles(args, track_titles);
  // Passthrough keeps each frame's own timestamp rather than repeating or dropping frames, so the
  // pictures stay in step with the copied sound.
  args.insert(args.end(), {"-fps_mode", "passthrough", "-c:a", "copy", "-movflags", "+faststart", "-f", "mp4",
                           tmp.string()});
  return args;
}

Result<void> concat_to_mp4(const fs::path& ffmpeg, const fs::path& folder, const std::vector<std::string>& inputs,
                           const std::vector<CopyOutput>& outputs, const SaveWatch& watch,
                           const std::vector<std::string>& track_titles) {
  if (inputs.empty()) return fail(CoreError::invalid(std::string(kNothingToSave)));
  std::vector<CopyOutput> absolute = outputs;
  // FFmpeg runs in `folder` while the renames run in this process, so a relative destination would
  // mean two different places.
  for (CopyOutput& output : absolute) output.dest = absolute_path(output.dest);
  const fs::path list = TRY(write_concat_list(folder, inputs));
  std::vector<fs::path> written;
  for (const CopyOutput& output : absolute) written.push_back(unfinished_save_path(output.dest));
  Result<void> ran = run_ffmpeg(ffmpeg, folder, concat_args(list, absolute, track_titles), std::move(written), watch);
  // Removed before the result is looked at, so success and failure both clear it.
  remove_quietly(list);
  // One run writes all the outputs, so its failure makes every unfinished file worthless.
  auto drop_tmps = [&] {
    for (const CopyOutput& output : absolute) remove_quietly(unfinished_save_path(output.dest));
  };
  if (!ran) {
    drop_tmps();
    return ran;
  }
  // Destinations renamed before a failing one stay in place here; save_segments deletes them.
  for (const CopyOutput& output : absolute) {
    std::error_code ec;
    fs::rename(unfinished_save_path(output.dest), output.dest, ec);
    if (ec) {
      drop_tmps();
      return fail(CoreError::from_error_code(ec));
    }
  }
  return {};
}

Result<void> save_segments(const fs::path& ffmpeg, const fs::path& folder, const std::vector<std::string>& inputs,
                           const std::vector<SaveOutput>& outputs, const SaveEncoder& encoder,
                           const SaveWatch& watch, const std::vector<std::string>& track_titles) {
  if (outputs.empty()) return {};
  // A lambda, so that every early return, including those inside TRY, passes through the one
  // cleanup below.
  auto produce = [&]() -> Result<void> {
    std::vector<CopyOutput> copies;
    for (const SaveOutput& output : outputs) {
      if (const auto* copy = std::get_if<SaveOutput::Copy>(&output.kind)) copies.push_back({copy->stream, output.dest});
    }
    // Skipped without copies, because an FFmpeg command with no output fails.
    if (!copies.empty()) TRY(concat_to_mp4(ffmpeg, folder, inputs, copies, watch, track_titles));
    for (const SaveOutput& output : outputs) {
      const auto* cut = std::get_if<SaveOutput::CutOut>(&output.kind);
      if (!cut) continue;
      // The encoder is asked for only when a cut-out needs one, so saves made of copies alone work
      // without any.
      if (!encoder) return fail(CoreError::no_encoder());
      const EncoderPlan plan = TRY(encoder());
      // Needed besides the check in concat_to_mp4, which a save of cut-outs alone does not reach.
      if (inputs.empty()) return fail(CoreError::invalid(std::string(kNothingToSave)));
      // Each run gets its own list, since the previous one was deleted after its run.
      const fs::path list = TRY(write_concat_list(folder, inputs));
      const fs::path dest = absolute_path(output.dest);
      const fs::path tmp = unfinished_save_path(dest);
      Result<void> ran = run_ffmpeg(ffmpeg, folder, cutout_args(list, plan, cut->tiles, tmp, track_titles), {tmp}, watch);
      remove_quietly(list);
      if (!ran) {
        remove_quietly(tmp);
        return ran;
      }
      std::error_code ec;
      fs::rename(tmp, dest, ec);
      if (ec) return fail(CoreError::from_error_code(ec));
    }
    return {};
  };
  Result<void> result = produce();
  if (!result) {
    // Finished outputs go too: if the second of two fails, the first file is deleted as well.
    for (const SaveOutput& output : outputs) remove_quietly(output.dest);
  }
  return result;
}

double elapsed_seconds(const PipelineShared& shared) {
  const auto now = shared.now();
  PipelineClock::time_point origin;
  {
    // Held just long enough to copy the origin, which the mutex guards.
    std::lock_guard lock(shared.origin_mutex);
    origin = shared.media_origin;
  }
  if (origin > now) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
  // Whole seconds and the rest are converted apart to keep precision: 90,500,000,000 ns become 90
  // + 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

namespace {
// The caller holds the list lock. An empty list counts as ending at 0.
double newest_end(const ListState& list) { return list.segments.empty() ? 0.0 : list.segments.back().end; }
}  // namespace

Result<void> wait_for_segments(const std::shared_ptr<PipelineShared>& shared, double target,
                               std::chrono::milliseconds limit) {
  // Lists what has already been closed before `seen` is recorded, so that only later segments
  // count as progress.
  poll_segments(shared);
  const auto deadline = PipelineClock::now() + limit;
  std::optional<std::uint64_t> seen;
  {
    std::lock_guard lock(shared->list_mutex);
    seen = shared->list.last_index;
  }
  for (;;) {
    std::uint32_t counter = 0;
    {
      std::lock_guard lock(shared->list_mutex);
      // Tested before the failure text, so a capture that failed after reaching the target can
      // still be saved. A target of 12.0 is met by an end of 11.96.
      if (newest_end(shared->list) >= target - kTolerance) return {};
      if (auto failure = shared->failure_text()) return fail(CoreError::ffmpeg(std::move(*failure)));
      if (PipelineClock::now() >= deadline) {
        // At the deadline a new index proves that FFmpeg still closes segments, so the save goes
        // on with what is listed.
        if (shared->list.last_index == seen) return fail(CoreError::ffmpeg(std::string(kStalledText)));
        return {};
      }
      // Read before sleeping, so a wake that comes after the checks changes the counter and ends
      // the inner loop at once.
      counter = shared->wake_counter.load();
    }
    // Sleep until the watcher lists something or the deadline passes; the
    // list is read here too every few milliseconds, so that a save does not
    // wait for the monitor's next pass.
    while (shared->wake_counter.load() == counter) {
      const auto now = PipelineClock::now();
      if (now >= deadline) break;
      // Cut to the time left, so the last sleep does not overrun the deadline.
      std::this_thread::sleep_for(std::min<PipelineClock::duration>(std::chrono::milliseconds(10), deadline - now));
      if (poll_segments(shared)) break;
    }
  }
}

// The unnamed guard makes the caller show that it has a lock; locking the list mutex here again
// would deadlock.
SegmentRangeHold::SegmentRangeHold(std::shared_ptr<PipelineShared> shared, std::uint64_t first, std::uint64_t last,
                                   const std::lock_guard<std::mutex>&)
    : shared_(std::move(shared)), range_(first, last) {
  shared_->list.held_ranges.push_back(range_);
}

// Takes the list lock itself, so a hold must not be destroyed by a thread that already has it.
SegmentRangeHold::~SegmentRangeHold() {
  std::lock_guard lock(shared_->list_mutex);
  auto& ranges = shared_->list.held_ranges;
  // Two saves may hold equal ranges; erasing a single entry leaves the other's hold standing.
  if (auto it = std::find(ranges.begin(), ranges.end(), range_); it != ranges.end()) ranges.erase(it);
}

Result<std::shared_ptr<TakenSegments>> take_recent(const std::shared_ptr<PipelineShared>& shared,
                                                   const SegmentChooser& choose) {
  if (auto failure = shared->failure_text()) return fail(CoreError::ffmpeg(std::move(*failure)));
  if (shared->stopping.load()) return fail(CoreError::not_capturing());
  // Fixed before the wait, so the time spent waiting does not move the moment the save has to
  // reach.
  const double moment = elapsed_seconds(*shared);
  TRY(wait_for_segments(shared, moment));

  // Declared before the lock, so on an early exit the lock is released first and a hold's
  // destructor can take it.
  auto taken = std::make_shared<TakenSegments>();
  taken->moment = moment;
  std::lock_guard lock(shared->list_mutex);
  const ListState& list = shared->list;
  const std::uint32_t buffer = shared->buffer_seconds->load();
  // With a newest end of 100 and a buffer of 30 the floor is 69.5: a segment ending at 69.8 is a
  // candidate, one ending at 69.5 is not.
  const double floor = newest_end(list) - static_cast<double>(buffer) - kShortfall;
  std::vector<Segment> candidates;
  for (const Segment& segment : list.segments) {
    if (segment.end > floor) candidates.push_back(segment);
  }
  taken->segments = TRY(choose(candidates, buffer));
  for (const Segment& segment : taken->segments) taken->bytes += segment.size;
  taken->end = taken->segments.empty() ? newest_end(list) : taken->segments.back().end;
  taken->pictures_left_out = list.lag.behind() == LagKind::pictures;
  // The range runs from the first to the last chosen index, so the choice must be oldest first; an
  // empty choice holds nothing. It is pushed under the same lock as the choice, leaving no gap in
  // which the segments could be trimmed.
  if (!taken->segments.empty())
    taken->hold.emplace(shared, taken->segments.front().index, taken->segments.back().index, lock);
  return taken;
}

Result<void> save_taken_segments(const std::shared_ptr<PipelineShared>& shared, const TakenSegments& taken,
                                 const std::vector<SaveOutput>& outputs, const SaveEncoder& encoder,
                                 std::string_view what, std::string_view stalled_text,
                                 const FreeSpaceQuery& free_space) {
  const fs::path first = outputs.empty() ? fs::path() : outputs.front().dest;
  const fs::path target = first.has_parent_path() ? first.parent_path() : first;
  // Runs before anything is written, with the summed segment sizes as the estimate.
  TRY(check_disk_space(target, taken.bytes, what, free_space));
  const std::vector<std::string> inputs = segment_inputs(*shared, segment_names(taken.segments));
  return save_segments(shared->ffmpeg, shared->folder, inputs, outputs, encoder,
                       SaveWatch{std::string(stalled_text), shared->save_silence_limit}, shared->track_titles);
}

Result<void> save_recent(const std::shared_ptr<PipelineShared>& shared, const SegmentChooser& choose,
                         const std::vector<SaveOutput>& outputs, const SaveEncoder& encoder, std::string_view what,
                         std::string_view stalled_text, const FreeSpaceQuery& free_space) {
  // This local owns the hold and keeps it until the FFmpeg runs have returned.
  const std::shared_ptr<TakenSegments> taken = TRY(take_recent(shared, choose));
  return save_taken_segments(shared, *taken, outputs, encoder, what, stalled_text, free_space);
}

Result<std::shared_ptr<TakenSegments>> take_clip_segments(const std::shared_ptr<PipelineShared>& shared,
                                                          double seconds) {
  auto choose = [seconds](const std::vector<Segment>& candidates,
                          std::uint32_t buffer) -> Result<std::vector<Segment>> {
    // A request longer than the buffer is cut to it: 90 s with a 60 s buffer asks for 60, where 90
    // would be refused even with the buffer full.
    auto picked = select_clip_segments(candidates, std::min(seconds, static_cast<double>(buffer)));
    if (!picked) return fail(CoreError::buffer_too_short(picked.error()));
    return std::move(*picked);
  };
  return take_recent(shared, choose);
}

Result<void> save_clip_taken(const std::shared_ptr<PipelineShared>& shared, const HeldClip& taken,
                             const ClipSaveRequest& request) {
  // The pointer form of the cast gives null for another kind of HeldClip, which is then refused
  // rather than read.
  const auto* segments = dynamic_cast<const TakenSegments*>(&taken);
  if (!segments) return fail(CoreError::invalid("That clip was not taken from this capture."));
  return save_taken_segments(shared, *segments, request.outputs, request.encoder, "this clip", kClipStalledText,
                             request.free_space);
}

Result<void> save_clip_segments(const std::shared_ptr<PipelineShared>& shared, const ClipSaveRequest& request) {
  const std::shared_ptr<TakenSegments> taken = TRY(take_clip_segments(shared, request.seconds));
  return save_clip_taken(shared, *taken, request);
}

// The caller must keep the returned record until save_taken has finished, since dropping its last
// reference releases the hold on the segments.
Result<std::shared_ptr<const HeldClip>> Pipeline::take_clip(double seconds) {
  return TRY(take_clip_segments(shared_, seconds));
}

Result<void> Pipeline::save_taken(const HeldClip& taken, const ClipSaveRequest& request) {
  return save_clip_taken(shared_, taken, request);
}

}  // namespace zavo
