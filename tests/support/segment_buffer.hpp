// A replay buffer made in advance: one-second-free MPEG-TS segments of lavfi
// test pictures and sound written by FFmpeg's segment muxer with their
// "segments.csv", and a pipeline state that lists them with its timeline at
// the newest segment's end (a save does not wait). For tests only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/pipeline/pipeline_shared.hpp"

namespace zavo::test {

struct SegmentBufferSpec {
  int videos = 1;                 // video streams, each width × height
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  double seconds = 6.0;
  double segment_seconds = 0.5;   // also the key-frame interval
  // Sound streams: a 440 Hz tone, then silence (stereo, AAC).
  int tones = 1;
  int silences = 1;
};

// Writes the segments into `folder` (made when missing); false when FFmpeg failed.
bool make_segment_buffer(const std::filesystem::path& folder, const SegmentBufferSpec& spec = {});

// Puts the timeline back at the newest segment's end: call before each save,
// or the save waits for a segment that never comes.
void rewind_segment_buffer(PipelineShared& shared);

// A pipeline state over `folder` with its list read, rewound.
std::shared_ptr<PipelineShared> listed_segment_buffer(const std::filesystem::path& folder,
                                                      std::uint32_t buffer_seconds = 30);

}  // namespace zavo::test
