#include "core/ffmpeg/video_filters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

const std::string kEvenScale = "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2'";

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class VideoFilters : public test::DecimalCommaLocale {};

TEST_F(VideoFilters, BuildsTheChainInOrder) {
  struct Case {
    bool gpu;
    std::optional<std::uint32_t> cap;
    std::string filter;
    std::string chain;
  };
  const Case cases[] = {
      {false, std::nullopt, "format=nv12", kEvenScale + ",format=nv12"},
      {false, std::nullopt, "format=yuv420p", kEvenScale + ",format=yuv420p"},
      {true, 720, "format=yuv420p",
       "hwdownload,format=bgra,scale=w=-2:h='trunc(min(ih,720)/2)*2':flags=bicubic,format=yuv420p"},
      {false, 1080, "format=nv12", "scale=w=-2:h='trunc(min(ih,1080)/2)*2':flags=bicubic,format=nv12"},
      {true, std::nullopt, "format=nv12", "hwdownload,format=bgra," + kEvenScale + ",format=nv12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_filters(c.gpu, c.cap, c.filter), c.chain);
  }
}

struct GraphCase {
  std::vector<Tile> tiles;
  std::string suffix;
  std::string graph;
};

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class DisplayFilterGraph : public test::DecimalCommaLocale {};

TEST_F(DisplayFilterGraph, CropsOneTileOrStacksSeveralOnTheirBoundingBox) {
  const std::vector<GraphCase> cases = {
      {{{100, 50, 640, 360}}, "format=yuv420p", "[0:v]crop=640:360:100:50,format=yuv420p[vout]"},
      {{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}},
       "format=yuv420p",
       "[0:v]split=2[s0][s1];[s0]crop=1920:1080:0:0[c0];[s1]crop=1280:720:1920:0[c1];"
       "[c0][c1]xstack=inputs=2:layout=0_0|1920_0:fill=black,pad=3200:1080:0:0:black,format=yuv420p[vout]"},
      // The right display first: the given order stays in split, crops and layout.
      {{{1920, 0, 1280, 720}, {0, 0, 1920, 1080}},
       "format=nv12",
       "[0:v]split=2[s0][s1];[s0]crop=1280:720:1920:0[c0];[s1]crop=1920:1080:0:0[c1];"
       "[c0][c1]xstack=inputs=2:layout=1920_0|0_0:fill=black,pad=3200:1080:0:0:black,format=nv12[vout]"},
      // Two tiles with a left-out display between them: the gap stays, offset to the box.
      {{{640, 100, 640, 360}, {1920, 0, 640, 480}},
       "hwupload,scale_cuda=format=nv12",
       "[0:v]split=2[s0][s1];[s0]crop=640:360:640:100[c0];[s1]crop=640:480:1920:0[c1];"
       "[c0][c1]xstack=inputs=2:layout=0_100|1280_0:fill=black,pad=1920:480:0:0:black,"
       "hwupload,scale_cuda=format=nv12[vout]"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_filter_graph(c.tiles, c.suffix), c.graph);
}

}  // namespace
}  // namespace zavo
