// The Vuvido snapshot: the running buffer frozen into the review folder as
// "{id}.mp4" (every stream, by stream copy on the save road), its layout file
// "{id}.layout" and its review media (core/library/review_media.hpp). The
// review folder is made 0700 and every file of a snapshot is 0600: a
// snapshot copies up to the whole buffer, which is private too.
//
// Runs on the caller's thread (a command worker, or the engine's thread of an
// auto-capture stop) without the engine's control lock, exactly like a clip
// save: the list lock only while segments are chosen and the hold is pushed
// or removed; FFmpeg and ffprobe run with no lock held. The capture goes on.
//
// Failure: up to the video's probe a failure leaves no file of the id; a
// failed view split removes every file of the id; failed track media or a
// failed filmstrip only leave those media out. Each snapshot ends by pruning
// the folder to its two newest snapshots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/library/buffer_snapshot.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/pipeline/save_output.hpp"
#include "core/pipeline/segments.hpp"
#include "core/pipeline/snapshot_layout.hpp"

namespace zavo {

// What a snapshot reads of the capture besides its buffer.
struct SnapshotSource {
  std::vector<CapturedDisplay> displays;
  bool separate_streams = false;
  std::vector<Tile> tiles;
  std::vector<std::string> track_titles;
  std::vector<std::string> app_titles;
};

// Under 2 s of candidates: BufferTooShort with what they hold; within the
// limit: all of them; else the newest that cover the limit.
Result<std::vector<Segment>> choose_snapshot_segments(const std::vector<Segment>& candidates, std::uint32_t limit);

// The layout of a capture: "separate" only with two or more displays.
Layout snapshot_layout(const SnapshotSource& source);

// Holds `ticket` (of the capture's save gate) until the buffer is copied.
Result<BufferSnapshot> take_snapshot(const std::shared_ptr<PipelineShared>& shared, const SnapshotSource& source,
                                     const std::filesystem::path& ffmpeg, const std::filesystem::path& ffprobe,
                                     const std::filesystem::path& review_dir, std::uint32_t limit,
                                     const FreeSpaceQuery& free_space = {}, SaveTicket ticket = nullptr);

}  // namespace zavo
