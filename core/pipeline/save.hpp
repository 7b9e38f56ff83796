// The save road: the last seconds of a running capture's replay buffer become
// MP4 files. FFmpeg reads the chosen segments itself (files of the session
// folder, or the in-memory store over HTTP) through a concat list and joins
// them by stream copy; a display cut out of a combined canvas is re-encoded.
//
// Threads: the caller's (a command worker, an action thread, the recording's
// finish). Nothing here takes the engine's control lock. The pipeline's list
// lock is held only to check the list, choose segments and push or pop a
// hold; FFmpeg always runs with no lock held.
//
// Every FFmpeg run here goes on as long as it makes progress, however long
// that takes, and is ended once it has made none for the save's no-progress
// limit (`SaveWatch`, core/ffmpeg/ffmpeg_run.hpp): a hung FFmpeg must not
// hold a save, its hold on the buffer and the stop that waits for it.
//
// Failure: `save_segments` leaves either every `dest` of a call or none of
// them; no concat list and no ".tmp" file outlives an FFmpeg run (a ".tmp"
// stays only when its final rename fails). A hold pushed by `save_recent` is
// removed on every path (`SegmentRangeHold`). A failed save changes nothing of the
// capture, which goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/pipeline/save_output.hpp"
#include "core/pipeline/segments.hpp"

namespace zavo {

// 512 MiB kept free beside every save.
inline constexpr std::uint64_t kDiskSpareBytes = 536'870'912;
// How long a save waits for FFmpeg to close a segment that reaches the request.
inline constexpr std::chrono::milliseconds kSegmentWait{3000};
inline constexpr std::string_view kNothingToSave = "There is nothing to save yet.";
inline constexpr std::string_view kStalledText = "FFmpeg did not close a segment in time; capture may be stalled.";
// What a save says when its FFmpeg has stopped making progress, by what it saves.
inline constexpr std::string_view kClipStalledText = "FFmpeg stopped responding while it saved the clip.";
inline constexpr std::string_view kSnapshotStalledText =
    "FFmpeg stopped responding while it copied the buffer for Vuvido.";
inline constexpr std::string_view kRecordingStalledText = "FFmpeg stopped responding while it saved the recording.";
inline constexpr std::string_view kRecoveryStalledText = "FFmpeg stopped responding while it recovered a recording.";

// How the FFmpeg runs of one save are watched: a run that has made no
// progress for `silence_limit` is killed and the save fails with Ffmpeg
// `stalled_text`.
struct SaveWatch {
  std::string stalled_text;
  std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit;
};

// The newest segments (copies, oldest first) whose clamped durations cover
// `length` within 0.05 s, or, when the list holds more than 0.5 s too little,
// the seconds it holds.
std::expected<std::vector<Segment>, double> select_clip_segments(std::span<const Segment> segments, double length);

// "{n} MB" below 1024 MiB, else "{x.y} GB".
std::string size_text(std::uint64_t bytes);
// Passes when the drive of `path` has `estimate` + 512 MiB free, or when its
// free space cannot be told; else Invalid "Not enough disk space for {what}: …".
Result<void> check_disk_space(const std::filesystem::path& path, std::uint64_t estimate, std::string_view what,
                              const FreeSpaceQuery& free_space = {});

std::vector<std::string> segment_names(std::span<const Segment> segments);
// Store URLs "http://127.0.0.1:{port}/{token}/{name}" for segment names when
// the buffer is in memory; every other name unchanged.
std::vector<std::string> segment_inputs(const PipelineShared& shared, const std::vector<std::string>& names);

// One stream-copy output of `concat_to_mp4`.
struct CopyOutput {
  std::optional<std::uint32_t> stream;
  std::filesystem::path dest;
};

// The arguments of the one stream-copy run (for tests and benchmarks).
// `track_titles` name the sound tracks in order: the MPEG-TS segments carry
// no titles, so each MP4 gets them here, as its tracks' handler names (what
// editors show as a track's name; FFmpeg's MP4 writer keeps no other title).
std::vector<std::string> concat_args(const std::filesystem::path& list, const std::vector<CopyOutput>& outputs,
                                     const std::vector<std::string>& track_titles = {});
std::vector<std::string> cutout_args(const std::filesystem::path& list, const EncoderPlan& plan,
                                     const std::vector<Tile>& tiles, const std::filesystem::path& tmp,
                                     const std::vector<std::string>& track_titles = {});

// Joins `inputs` (names relative to `folder`, or URLs) by stream copy into
// every output in one FFmpeg run, each written as ".tmp" and renamed.
Result<void> concat_to_mp4(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder,
                           const std::vector<std::string>& inputs, const std::vector<CopyOutput>& outputs,
                           const SaveWatch& watch, const std::vector<std::string>& track_titles = {});

// Every copy output in one run, then each cut-out in its own run; on any
// failure every `dest` of the call is deleted and the first error returned.
Result<void> save_segments(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder,
                           const std::vector<std::string>& inputs, const std::vector<SaveOutput>& outputs,
                           const SaveEncoder& encoder, const SaveWatch& watch,
                           const std::vector<std::string>& track_titles = {});

// Seconds on the segment timeline now; 0 while the origin lies ahead.
double elapsed_seconds(const PipelineShared& shared);
// Returns once the newest listed segment ends at or after `target` − 0.05 s;
// after 3 s it succeeds when FFmpeg closed any segment meanwhile, else fails
// with the stall text. A stored failure text ends it as Ffmpeg.
Result<void> wait_for_segments(const std::shared_ptr<PipelineShared>& shared, double target,
                               std::chrono::milliseconds limit = kSegmentWait);

// A hold on the stretch of the buffer from `first` to `last`, removed (one
// equal entry) when the owner goes: the segments before and after it are
// trimmed as usual meanwhile.
class SegmentRangeHold {
 public:
  // Pushes the stretch; the caller holds the list lock.
  SegmentRangeHold(std::shared_ptr<PipelineShared> shared, std::uint64_t first, std::uint64_t last,
                   const std::lock_guard<std::mutex>&);
  ~SegmentRangeHold();
  SegmentRangeHold(const SegmentRangeHold&) = delete;
  SegmentRangeHold& operator=(const SegmentRangeHold&) = delete;

 private:
  std::shared_ptr<PipelineShared> shared_;
  std::pair<std::uint64_t, std::uint64_t> range_;
};

// Chooses from the candidates (the listed segments within the live buffer
// length, oldest first); an error ends the save before anything is held.
using SegmentChooser = std::function<Result<std::vector<Segment>>(const std::vector<Segment>& candidates,
                                                                  std::uint32_t buffer_seconds)>;

// The segments a save has taken and the hold on their stretch, which goes
// with this record.
class TakenSegments final : public HeldClip {
 public:
  std::vector<Segment> segments;  // oldest first
  std::optional<SegmentRangeHold> hold;
};

// The first half of the save road: the failure and stopping checks, the wait
// for the request moment, the choice and the hold on what was chosen.
Result<std::shared_ptr<TakenSegments>> take_recent(const std::shared_ptr<PipelineShared>& shared,
                                                   const SegmentChooser& choose);
// The second half: the disk check on the first output's folder with `what`,
// the inputs and `save_segments`, whose runs are watched with the capture's
// no-progress limit and end with `stalled_text` when FFmpeg stops making
// progress. The hold stays with `taken`.
Result<void> save_taken_segments(const std::shared_ptr<PipelineShared>& shared, const TakenSegments& taken,
                                 const std::vector<SaveOutput>& outputs, const SaveEncoder& encoder,
                                 std::string_view what, std::string_view stalled_text,
                                 const FreeSpaceQuery& free_space = {});

// The save road for a caller's own choice: the failure and stopping checks,
// the wait for the request moment, the choice, the disk check on the first
// output's folder with `what`, the hold, the inputs and `save_segments`,
// whose runs are watched with the capture's no-progress limit and end with
// `stalled_text` when FFmpeg stops making progress.
Result<void> save_recent(const std::shared_ptr<PipelineShared>& shared, const SegmentChooser& choose,
                         const std::vector<SaveOutput>& outputs, const SaveEncoder& encoder, std::string_view what,
                         std::string_view stalled_text, const FreeSpaceQuery& free_space = {});

// The engine's clip save on the save road: `take_clip_segments` takes
// `select_clip_segments` with min(seconds, buffer length); `save_clip_taken`
// saves them with the words "this clip" and `kClipStalledText`;
// `save_clip_segments` does both.
Result<std::shared_ptr<TakenSegments>> take_clip_segments(const std::shared_ptr<PipelineShared>& shared,
                                                          double seconds);
Result<void> save_clip_taken(const std::shared_ptr<PipelineShared>& shared, const HeldClip& taken,
                             const ClipSaveRequest& request);
Result<void> save_clip_segments(const std::shared_ptr<PipelineShared>& shared, const ClipSaveRequest& request);

}  // namespace zavo
