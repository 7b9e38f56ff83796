// The video filters of every H.264 encode: the chain of a single video and
// the filter graph that cuts displays out of a combined canvas. Pure; any
// thread.
//
// The filter graph that cuts displays out of a combined canvas (input 0) and,
// for several, lays them out again in their old relative positions on the
// bounding box of the kept tiles, gaps black. The graph ends in "[vout]"; its
// last link is the caller's `suffix` (the encoder's filter chain). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/display.hpp"

namespace zavo {

// The video filter chain, joined with ",": "hwdownload,format=bgra" when the
// frames lie in GPU memory, then a scale to even sides (with the height capped
// when `max_height` is given), then `encoder_filter` unchanged.
std::string video_filters(bool gpu_frames, std::optional<std::uint32_t> max_height, std::string_view encoder_filter);

// `tiles` is never empty (callers check).
std::string display_filter_graph(const std::vector<Tile>& tiles, std::string_view suffix);

}  // namespace zavo
