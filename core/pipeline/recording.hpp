// Long recordings on the running capture: the record "recording.json" that
// marks a session folder as holding an unfinished recording, the part copier
// that the list watcher starts when enough held segments have gathered, and
// the rule for the first segment of a new recording.
//
// "recording.json" is written only under the pipeline's list lock, so its
// content always matches the attached recording. The part copier runs on a
// thread of its own and takes the list lock only to record its outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/pipeline/segments.hpp"

namespace zavo {

// The record of "recording.json".
struct Recording {
  std::string id;          // a ULID; the stem of the first library file
  std::string started_at;  // to_rfc3339 of the start
  std::uint64_t next_index = 0;
  std::vector<std::string> parts;              // "parts/part_0001.ts", …
  std::vector<std::string> separate_displays;  // display names, one output each

  bool operator==(const Recording&) const = default;
};

// The pretty text of "recording.json": keys "id", "startedAt", "nextIndex",
// "parts", "separateDisplays" in this order, two spaces per level.
std::string recording_json(const Recording& recording);
// Reads "recording.json": the four first keys required, "separateDisplays"
// optional; also the values as an array in that order.
json::Read<Recording> parse_recording(std::string_view text);
json::Read<void> read_json(json::Value v, Recording& out);

// With a recording, writes "recording.json" in `folder` with `write_atomic`;
// without one, deletes it (a missing file is fine). Io on failure.
Result<void> write_recording_manifest(const std::filesystem::path& folder, const Recording* recording);

// The ids of a recording's `count` output files (one per display when the
// displays are separate streams): the recording's own id, then the ids that
// follow it in ULID order (its random part counted up by 1, 2, …). A second
// finish and the recovery name the same files again, so they can tell which
// the library already holds. When `id` is no ULID, or its random part has no
// room left, the further outputs get fresh ULIDs.
std::vector<std::string> recording_output_ids(std::string_view id, std::size_t count);

// "parts/part_" followed by four or more digits and ".ts": the only part
// names a recording (or its recovery) takes as input.
bool is_part_entry(std::string_view entry);

// The first segment of a recording started at `t` seconds of the stream
// timeline: the first listed segment ending after t − 0.25 s; else, with an
// empty list, the newest index ever listed plus one (0 when none was);
// else the newest index plus one plus the whole seconds since the last listed
// segment ended (saturating); else 0.
std::uint64_t recording_next_index(std::span<const Segment> segments, std::optional<std::uint64_t> last_index,
                                   double t);

// How long a part copy may write nothing before the stop and the finish stop
// waiting for it.
inline constexpr std::chrono::seconds kCopyStallLimit{30};
inline constexpr std::chrono::seconds kCopyRetryDelay{60};
inline constexpr std::string_view kCopyStalledText = "Writing the recording's part file made no progress for 30 s.";

// The notices of a recording whose parts cannot be written.
std::string copy_failed_notice(std::string_view reason);
inline constexpr std::string_view kRecordingCapNotice =
    "The recording could not be written to disk and reached the memory limit, so its oldest unsaved seconds were "
    "dropped.";

// The part copier's body (the default `PartCopier`): copies the job's
// segments byte for byte into "{part}.tmp", syncs and renames it, then, under
// the list lock, counts the part once "recording.json" lists it. A failure
// (also of that write) leaves the segments held and sets the retry time.
void copy_recording_parts(PartJob job, std::shared_ptr<PipelineShared> shared);

// With the list lock held in `lock`: waits while a part copy runs, giving up
// once the copy has written nothing for `kCopyStallLimit` (by `shared.now`).
// False when it gave up.
bool wait_for_part_copy(PipelineShared& shared, std::unique_lock<std::mutex>& lock);

// Marks progress of the running part copy (the copier calls it as it writes).
void note_copy_progress(PipelineShared& shared);

}  // namespace zavo
