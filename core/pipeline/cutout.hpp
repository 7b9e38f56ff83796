// The filter graph that cuts displays out of a combined canvas (input 0) and,
// for several, lays them out again in their old relative positions on the
// bounding box of the kept tiles, gaps black. The graph ends in "[vout]"; its
// last link is the caller's `suffix` (the encoder's filter chain). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/capture/display.hpp"

namespace zavo {

// `tiles` is never empty (callers check).
std::string display_filter_graph(const std::vector<Tile>& tiles, std::string_view suffix);

}  // namespace zavo
