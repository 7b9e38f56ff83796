// PipelineShared: the state a running capture shares with its threads (the
// stderr reader, the monitor, the watchdog, savers and the part copier), and
// the segment list watcher that keeps its list in step with FFmpeg's.
//
// Every lock guards one field, or the list state as a whole, and is held only
// for short copies and checks. Lock order: the list lock before the store's
// own locks, `last_progress`, `media_origin` and `failure`; `pending_cause`
// before the child's lock (the pipeline's). `wake_counter` is the one value
// threads wait on (std::atomic wait); a waiter re-checks its condition under
// the list lock after each wake.
//
// The in-memory store, when one runs, is stopped when the last reference to
// this record goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/time.hpp"
#include "core/capture/video_input.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/pipeline/capture_lag.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/pipeline/segment_store.hpp"
#include "core/pipeline/segments.hpp"

namespace zavo {

using PipelineClock = std::chrono::steady_clock;

// The long recording attached to a pipeline: the first segment not yet
// copied into a part, how many parts exist, and the rest of its
// "recording.json" (the parts' names, its id, start and display names).
struct AttachedRecording {
  std::uint64_t next_index = 0;
  std::size_t part_count = 0;
  std::optional<PipelineClock::time_point> started;
  std::string id;
  std::string started_at;
  std::vector<std::string> parts;
  std::vector<std::string> separate_displays;
  bool copy_failing = false;  // the last part copy failed; none has succeeded since
  bool failure_told = false;  // the user heard that its parts cannot be written
  bool cap_told = false;      // the user heard that the memory cap took held seconds
  bool finishing = false;     // a finish reads its inputs: no new part copy
};

// A part copy the watcher asks for: the segments from the recording's
// `next_index` on, and the part's relative name "parts/part_{:04}.ts".
struct PartJob {
  std::vector<Segment> segments;
  std::string part_name;
};

struct ListState {
  std::optional<std::uint64_t> last_index;  // the highest index ever listed
  std::vector<Segment> segments;            // the buffer, oldest first
  std::vector<std::uint64_t> holds;         // oldest indices savers still copy from
  // The stretches (first and last index, both kept) that clip saves have
  // taken: kept from every trim, while the segments before and after them
  // go as usual however long the save waits.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held_ranges;
  std::optional<AttachedRecording> recording;
  std::optional<PipelineClock::time_point> retry_at;  // no part copy before this
  std::uint64_t list_offset = 0;                      // bytes of the list consumed
  bool copy_busy = false;                             // a part copy runs
  std::vector<std::string> notices;                   // for the user, sent by the monitor
  LagWatch lag;                                       // whether the timeline keeps up with the clock
  // With the buffer in memory: the new segment whose list line came before
  // its upload had arrived, and when that line was first read.
  struct AwaitedUpload {
    std::uint64_t index = 0;
    PipelineClock::time_point since;
  };
  std::optional<AwaitedUpload> awaited;

  // The smallest hold, or the recording's next index when that is smaller.
  std::optional<std::uint64_t> effective_hold() const;
  // Whether a held stretch holds `index`.
  bool in_held_range(std::uint64_t index) const;
};

struct PipelineShared;
// Runs one part copy on its own thread; clears `copy_busy` (and raises the
// wake counter) when done. Set by the long-recording code; when empty, no
// part job is made.
using PartCopier = std::function<void(PartJob, std::shared_ptr<PipelineShared>)>;

struct PipelineShared {
  std::filesystem::path folder;
  std::filesystem::path ffmpeg;
  // The sound tracks' titles in track order, written into every MP4 saved
  // from the buffer; set once before the pipeline is handed over.
  std::vector<std::string> track_titles;
  std::shared_ptr<MemStore> store;  // present while the buffer is in memory
  std::shared_ptr<std::atomic<std::uint32_t>> buffer_seconds = std::make_shared<std::atomic<std::uint32_t>>(30);
  std::shared_ptr<std::atomic<std::uint32_t>> part_seconds = std::make_shared<std::atomic<std::uint32_t>>(1800);
  std::uint64_t memory_cap = std::numeric_limits<std::uint64_t>::max();
  // The frame periods passed and the pictures FFmpeg took of every video
  // input the program feeds itself; set once before the pipeline is handed
  // over.
  std::vector<std::shared_ptr<const PictureCounts>> picture_counts;
  // How long an FFmpeg run of a save, a snapshot or a recording's finish may
  // make no progress before it is ended.
  std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit;

  mutable std::mutex list_mutex;
  ListState list;

  mutable std::mutex failure_mutex;
  std::optional<std::string> failure;

  mutable std::mutex stderr_mutex;
  std::string stderr_buf;  // the last 16384 bytes of FFmpeg's error output

  mutable std::mutex origin_mutex;
  PipelineClock::time_point media_origin;  // time 0 of the stream timeline

  mutable std::mutex progress_mutex;
  PipelineClock::time_point last_progress;  // when new segments were last seen
  // When the watchdog last saw the system clock step against `now`.
  std::optional<PipelineClock::time_point> clock_step_at;

  std::mutex cause_mutex;
  std::optional<std::string> pending_cause;  // why the watchdog killed FFmpeg

  std::atomic<std::uint32_t> wake_counter{0};
  // When the running part copy last wrote (`now`'s ticks since its epoch).
  std::atomic<PipelineClock::rep> copy_progress{0};
  std::atomic<bool> monitor_stop{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> memory_limit_reached{false};
  std::atomic<bool> memory_notice_sent{false};
  // The reported failure came with a step of the system clock.
  std::atomic<bool> clock_failure{false};

  // The clock of every time rule here (tests step it).
  std::function<PipelineClock::time_point()> now = [] { return PipelineClock::now(); };
  // Both clocks as one reading, which the watchdog compares with the one
  // before to see the system clock step; empty: no step is looked for.
  std::function<std::optional<ClockReading>()> read_clocks;
  PartCopier copy_parts;

  PipelineShared();
  ~PipelineShared();
  PipelineShared(const PipelineShared&) = delete;
  PipelineShared& operator=(const PipelineShared&) = delete;

  // Raises the wake counter and wakes every waiter.
  void wake();
  std::optional<std::string> failure_text() const;
  // The end of FFmpeg's error output without its level tags: decoded, trimmed,
  // at most 2000 bytes.
  std::string stderr_tail() const;
  // Appends error output, keeping the last 16384 bytes.
  void append_stderr(std::string_view bytes);

  // A saver's hold on `index` (the oldest segment it copies from): segments
  // from there on are not trimmed until the hold is removed.
  void add_hold(std::uint64_t index);
  void remove_hold(std::uint64_t index);
};

inline constexpr std::size_t kStderrKeepBytes = 16384;
inline constexpr double kBufferMarginSeconds = 5.0;
inline constexpr std::uint32_t kMemoryPartSeconds = 30;
// How long a listed in-memory segment whose upload has not begun is waited
// for, from the first read of its list line, before it is left out.
inline constexpr std::chrono::seconds kUploadWait{2};

// With the buffer in memory, called by the store just before it stores a
// segment of `incoming` bytes: drops the oldest segments (as the memory cap of
// `poll_segments` does) so that the listed segments, the uploads not listed
// yet and the incoming one stay within the cap.
void make_room(const std::shared_ptr<PipelineShared>& shared, std::uint64_t incoming);

// Makes a capture's session folder, readable by our own user only (0700),
// with any missing parents; an existing folder is kept and made 0700. Fails
// with Io naming the folder.
Result<void> make_session_folder(const std::filesystem::path& folder);

// The buffer summary: the failure text, the falling-behind warning, the
// buffered seconds (at most the live buffer length) and bytes, the
// recording's seconds; read under the list lock, then the failure's.
PipelineBufferStatus buffer_status(const PipelineShared& shared);

// Reads the list lines FFmpeg added since the last call, lists the new
// segments with their sizes (and hands their end to the lag watch, whose
// warning goes to the notices) (in memory, a segment whose line came before its
// upload is read again until the upload has arrived: while it runs, and for
// `kUploadWait` from the first read of the line when it has not begun), trims by age and by the memory cap (which counts
// the uploads not listed yet too; never below two segments, never a held
// one), deletes the data of what was trimmed and
// starts the next part copy when one is due. True when segments were added.
// Never fails: an unreadable list or size leaves the buffer as it is.
bool poll_segments(const std::shared_ptr<PipelineShared>& shared);

}  // namespace zavo
