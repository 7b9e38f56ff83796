// PreviewFrame: a small picture of a display or window for the page, already
// scaled to the size asked for. A plain value.
#pragma once

#include <cstdint>
#include <vector>

namespace zavo {

struct PreviewFrame {
  std::vector<std::uint8_t> pixels;  // 8-bit R, G, B per pixel, rows top to bottom, width × height × 3 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PreviewFrame&) const = default;
};

}  // namespace zavo
