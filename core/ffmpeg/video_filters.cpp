/*
 * Assembles FFmpeg filter text only: one function joins a single video's scale and encoder
 * filters, the other numbers each tile's [sN] and [cN] links so that split, crop and xstack refer
 * to one another by the tile's index.
 */
#include "core/ffmpeg/video_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zavo {

std::string video_filters(bool gpu_frames, std::optional<std::uint32_t> max_height, std::string_view encoder_filter) {
  std::string chain;
  if (gpu_frames) chain += "hwdownload,format=bgra,";
  if (max_height) {
    // The quotes keep the comma inside min() from ending the filter. The picture is never
    // enlarged: with a cap of 720, a source 719 lines high becomes trunc(719/2)*2 = 718.
    chain += fmt::format("scale=w=-2:h='trunc(min(ih,{})/2)*2':flags=bicubic", *max_height);
  } else {
    chain += "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'";
  }
  chain += ',';
  chain += encoder_filter;
  return chain;
}

std::string display_filter_graph(const std::vector<Tile>& tiles, std::string_view suffix) {
  if (tiles.size() == 1) {
    const Tile& t = tiles.front();
    return fmt::format("[0:v]crop={}:{}:{}:{},{}[vout]", t.width, t.height, t.x, t.y, suffix);
  }
  std::uint64_t min_x = UINT64_MAX, min_y = UINT64_MAX, max_right = 0, max_bottom = 0;
  for (const Tile& t : tiles) {
    min_x = std::min<std::uint64_t>(min_x, t.x);
    min_y = std::min<std::uint64_t>(min_y, t.y);
    max_right = std::max<std::uint64_t>(max_right, std::uint64_t{t.x} + t.width);
    max_bottom = std::max<std::uint64_t>(max_bottom, std::uint64_t{t.y} + t.height);
  }
  const std::size_t n = tiles.size();
  std::string split = fmt::format("[0:v]split={}", n);
  for (std::size_t i = 0; i < n; ++i) split += fmt::format("[s{}]", i);
  std::string graph = split;
  std::string labels, layout;
  for (std::size_t i = 0; i < n; ++i) {
    const Tile& t = tiles[i];
    graph += fmt::format(";[s{}]crop={}:{}:{}:{}[c{}]", i, t.width, t.height, t.x, t.y, i);
    labels += fmt::format("[c{}]", i);
    if (i > 0) layout += "|";
    // Offsets count from the corner of the bounding box, not of the canvas: x = 1920 with min_x =
    // 640 gives 1280.
    layout += fmt::format("{}_{}", t.x - min_x, t.y - min_y);
  }
  graph += fmt::format(";{}xstack=inputs={}:layout={}:fill=black,pad={}:{}:0:0:black,{}[vout]", labels, n, layout,
                       max_right - min_x, max_bottom - min_y, suffix);
  return graph;
}

}  // namespace zavo
