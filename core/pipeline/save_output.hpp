// SaveOutput, EncoderPlan and the callbacks of a save: the plain records that
// callers of the save road (the engine's clip save, the Vuvido snapshot, the
// finish of a long recording) hand to `save_segments`. Values only; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/display.hpp"

namespace zavo {

// One file of a save. It is written as `dest` + ".tmp" and renamed to `dest`.
struct SaveOutput {
  // Stream copy of the joined input: every stream, or with `stream` = n only
  // the n-th video stream (from 0) and every sound stream.
  struct Copy {
    std::optional<std::uint32_t> stream;
    bool operator==(const Copy&) const = default;
  };
  // The tiles cut out of the combined picture (laid side by side when there
  // are several), the video re-encoded, the sound copied. Never empty.
  struct CutOut {
    std::vector<Tile> tiles;
    bool operator==(const CutOut&) const = default;
  };
  std::variant<Copy, CutOut> kind;
  std::filesystem::path dest;

  bool operator==(const SaveOutput&) const = default;
};

// What a cut-out is re-encoded with: the capture encoder's arguments without
// its name.
struct EncoderPlan {
  std::vector<std::string> global_args;  // before the input
  std::string filter;                    // the last link of the cut-out graph
  std::vector<std::string> output_args;  // "-c:v" name and its options

  bool operator==(const EncoderPlan&) const = default;
};

// Called once before each cut-out output.
using SaveEncoder = std::function<Result<EncoderPlan>()>;
// The free bytes for the calling user on the drive of a path; none when that
// cannot be told. Empty: the system's answer (`platform::disk_free_space`).
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// What the engine's clip save asks of the running pipeline: the newest
// `seconds` of the buffer (already limited to the buffer length the engine
// read) into `outputs`.
struct ClipSaveRequest {
  double seconds = 0.0;
  std::vector<SaveOutput> outputs;
  SaveEncoder encoder;
  FreeSpaceQuery free_space;
};

}  // namespace zavo
