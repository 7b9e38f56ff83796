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

// The first filter of an input that stamps its frames with the system clock
// (FFmpeg's X11 grab, which paces its frames by the monotonic clock). The
// system clock steps at a resume from suspend or a clock set, and the frames'
// times with it: ahead, the encoder would repeat the last picture to fill the
// gap; back, it would drop every frame until the clock is where it was. Each
// frame keeps its distance to the frame before, unless that distance is
// negative or longer than `kLongestFrameGapSeconds`: then it takes the time
// of the frame before (the output's constant frame rate keeps one of the
// two), so the timeline runs on as if the clock had not moved. A real gap
// that long (FFmpeg held up for seconds) is taken for a step too.
inline constexpr int kLongestFrameGapSeconds = 5;
std::string steady_timestamps_filter();

// `tiles` is never empty (callers check).
std::string display_filter_graph(const std::vector<Tile>& tiles, std::string_view suffix);

}  // namespace zavo
