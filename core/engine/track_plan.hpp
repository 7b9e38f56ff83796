// The sound track plan of a capture: which tracks it records, in which
// order, with which titles and from which sources. Read at every start from
// the settings (after the auto-capture adjustments) and the capture target.
//
// Pure apart from the backend's queries (the window's program, the sound
// server's program list); any thread; never fails: a listing that fails
// gives no per-program tracks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/track.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/engine/capture_target.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

// At most this many programs get a track of their own.
inline constexpr std::size_t kMaxAppTracks = 6;

struct TrackPlan {
  std::vector<audio::AudioTrack> tracks;
  std::size_t app_tracks = 0;        // how many per-program tracks end `tracks`
  std::vector<std::string> notices;  // in the order they arose
};

// The name without a final ".exe" in any letter case, unless the dot is its
// first character.
std::string without_exe(std::string_view name);

// "Apps: a, b" of the trimmed, non-empty names without ".exe";
// "Apps: none selected" when none is left.
std::string apps_title(const std::vector<std::string>& names);

// The plan. `target` is the resolved capture target (none for whole displays).
// The backend's test tones replace every device and program source.
TrackPlan plan_tracks(Settings settings, const std::optional<CaptureTarget>& target, const CaptureBackend& backend);

}  // namespace zavo
