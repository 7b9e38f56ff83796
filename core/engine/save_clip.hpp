// The engine's clip save: which displays a save shows, which files it makes,
// the encoder a cut-out is re-encoded with, and what it tells the user while
// it waits and when its clip ends before the moment asked for. `Engine::save_clip` itself is
// declared in engine.hpp and defined in save_clip.cpp.
//
// The two planners are pure; `clip_encoder` reads the engine's settings and
// tools (and may run test encodes) on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// What a save says when the library keeps it waiting longer than the
// engine's save-notice delay (`EngineInputs::save_notice_after`).
inline constexpr std::string_view kLibraryLoadingText = "Saving the clip\u2026 (the library is still loading)";

// A clip that ends more than this before the moment asked for says so.
inline constexpr double kBehindNoticeSeconds = 1.0;
// The whole seconds (halves away from zero) by which a taken clip ends
// before the moment asked for, when that is more than a second; else none.
std::optional<std::uint32_t> seconds_behind(double moment, double end);

// Calls `notice` on a thread of its own once `after` has passed, unless it
// is dropped first; the drop waits for that thread. When no thread can be
// made, nothing is called.
class NoticeAfter {
 public:
  NoticeAfter(std::chrono::milliseconds after, std::function<void()> notice);
  NoticeAfter(const NoticeAfter&) = delete;
  NoticeAfter& operator=(const NoticeAfter&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zavo
