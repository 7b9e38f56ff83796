// The engine's clip save: which displays a save shows, which files it makes,
// and the encoder a cut-out is re-encoded with. `Engine::save_clip` itself is
// declared in engine.hpp and defined in save_clip.cpp.
//
// The two planners are pure; `clip_encoder` reads the engine's settings and
// tools (and may run test encodes) on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/display.hpp"
#include "core/pipeline/capture_pipeline.hpp"
#include "core/pipeline/save_output.hpp"

namespace zavo {

class Engine;

// What one planned file takes from the capture.
struct OutputPick {
  // The video unchanged: only that display's stream (a position in capture
  // order), or the whole video.
  struct Copy {
    std::optional<std::uint32_t> stream;
    bool operator==(const Copy&) const = default;
  };
  // These tiles cut out of the combined picture and re-encoded.
  struct Crop {
    std::vector<Tile> tiles;
    bool operator==(const Crop&) const = default;
  };
  std::variant<Copy, Crop> value;
  bool operator==(const OutputPick&) const = default;
};

struct ClipOutput {
  std::vector<std::string> names;  // the displays the file shows; empty: the whole picture
  OutputPick pick;
  bool operator==(const ClipOutput&) const = default;
};

// The positions (capture order) of the captured displays whose id is wanted;
// empty for none wanted (all). Invalid "Display {} is not being captured, …"
// for the first wanted id that is not captured.
Result<std::vector<std::uint32_t>> choose_clip_displays(const std::vector<CapturedDisplay>& captured,
                                                        const std::vector<std::string>& wanted);

// The files of a save; never empty.
std::vector<ClipOutput> plan_clip_outputs(const std::vector<CapturedDisplay>& captured, bool separate,
                                          const std::vector<Tile>& tiles, const std::vector<std::uint32_t>& chosen);

// The cut-out's encoder: the encoder capture would choose now, at the
// settings' quality and frame rate.
Result<EncoderPlan> clip_encoder(Engine& engine);

// The one output of the save road that a planned file becomes.
SaveOutput save_output_for(const ClipOutput& output, std::filesystem::path dest);

inline constexpr std::string_view kClipTooShort = "A clip must be at least 1 second long.";

}  // namespace zavo
