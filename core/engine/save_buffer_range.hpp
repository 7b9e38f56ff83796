// The Vuvido save: a range of a frozen snapshot ("{id}.mp4" in the review
// folder) saved as library clips, one per chosen display or one cut-out of
// the chosen tiles, through `Library::trim`. `Engine::save_buffer_range` is
// declared in engine.hpp and defined in save_buffer_range.cpp.
//
// It works on files only: no control lock, no pipeline; it also works after
// capture has stopped. A missing or unreadable "{id}.layout" counts as the
// empty layout (no displays, not separate, no tiles). Runs on the caller's
// thread (a command worker); `clipSaved` is sent for each item only after
// every output was filed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/save_clip.hpp"
#include "core/library/trim.hpp"
#include "core/pipeline/snapshot_layout.hpp"

namespace zavo {

struct BufferRangeRequest {
  std::string id;
  double start = 0.0;
  double end = 0.0;
  bool precise = false;
  std::optional<std::vector<std::string>> displays;  // none or empty: all
  std::optional<std::vector<std::uint32_t>> audio;    // tracks of their own
  std::optional<std::vector<std::uint32_t>> mix_from;  // mixed into the first track
  std::vector<std::pair<std::uint32_t, std::uint8_t>> denoise;
  std::vector<std::pair<std::uint32_t, float>> gain;
};

inline constexpr std::string_view kSnapshotGoneText = "That Vuvido is no longer available. Open Vuvido again.";
inline constexpr std::string_view kShortRangeText = "Choose a range at least 0.5 s long.";

// Invalid "Choose a range at least 0.5 s long." for a start or end that is
// not finite, a negative start or an end below start + 0.5; Invalid "The
// range ends at {} s but the snapshot is only {} s long." for an end more
// than 0.05 s past `duration`.
Result<void> check_buffer_range(double start, double end, double duration);

// "{id}.layout" read strictly; the empty layout when it is missing or unreadable.
Layout read_layout_file(const std::filesystem::path& path);

// The trim's picture of a planned output.
TrimVideo trim_video_for(const OutputPick& pick);

}  // namespace zavo
