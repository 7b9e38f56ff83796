// Layout: how the displays of a Vuvido snapshot's video were captured, and
// its file "{id}.layout" beside the snapshot video.
//
// The written form is exact and compact:
//   {"displays":[{"id":"A","name":"Left"}],"separate":false,"tiles":[[0,0,1920,1080]]}
// keys in this order, no white space, no final line break, strings with the
// program's JSON escapes. The reader is strict (core/base/json_read.hpp): the
// object's three keys in any order or the array [displays, separate, tiles];
// all three required, none twice, other keys skipped; a display is {"id",
// "name"} or [id, name]; a tile is exactly four unsigned 32-bit integers;
// nothing but white space after the value.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/capture/display.hpp"
#include "core/pipeline/capture_pipeline.hpp"

namespace zavo {

struct Layout {
  std::vector<CapturedDisplay> displays;  // capture order; empty for an area or a window
  bool separate = false;                  // each display a video stream of its own (two or more)
  std::vector<Tile> tiles;                // one per display when tiled into one picture, else empty

  bool operator==(const Layout&) const = default;
};

// The file's exact text.
std::string layout_text(const Layout& layout);

// The reader's error names the expected record ("struct Layout",
// "struct CapturedDisplay") and where the fault stands.
json::Read<Layout> read_layout(std::string_view text);

// "{id}.layout" in `folder`.
std::filesystem::path layout_path(const std::filesystem::path& folder, std::string_view id);

}  // namespace zavo
