// BufferSnapshot: the replay buffer frozen for review (Vuvido), with one
// video per captured display and one sound file per track.
//
// A plain value made by the pipeline when it takes a snapshot and then only
// copied and read (the engine keeps one, the page receives it as JSON). The
// snapshot's folder is the folder of `path`. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo {

// One captured display's video of a snapshot.
struct SnapshotPreview {
  std::string display;
  std::string name;
  std::filesystem::path path;

  bool operator==(const SnapshotPreview&) const = default;
};

// One sound track of a snapshot.
struct SnapshotTrack {
  std::string label;
  std::filesystem::path path;
  std::optional<std::filesystem::path> waveform;
  std::string kind;  // "app", "mix" or "microphone"
  bool silent = false;

  bool operator==(const SnapshotTrack&) const = default;
};

struct BufferSnapshot {
  std::string id;  // 26 characters
  std::filesystem::path path;
  double duration_seconds = 0.0;
  std::string created_at;  // RFC 3339 with the local offset
  std::vector<std::filesystem::path> filmstrip;
  double buffered_seconds = 0.0;  // at least duration_seconds
  std::uint32_t limit_seconds = 0;
  std::vector<std::string> displays;
  std::vector<SnapshotPreview> previews;
  std::vector<SnapshotTrack> audio;

  bool operator==(const BufferSnapshot&) const = default;
};

}  // namespace zavo
