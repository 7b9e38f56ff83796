// Fitting one picture of 4-byte pixels into a picture of another size: the
// aspect kept, centred, black bars around it. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zavo {

// Where a picture of w × h lands in a target of W × H: the fitted size (the
// aspect kept, at least 1 each) and its offset (centred).
struct FitGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const FitGeometry&) const = default;
};
FitGeometry fit_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t target_w, std::uint32_t target_h);

// Fits the 4-byte pixels of `source` (w × h, rows `source_stride` bytes
// apart) into `target` (W × H, tightly packed) by nearest neighbour: the
// target is zeroed first, so the bars stay 0,0,0,0. Same sizes copy row by
// row. With `swap_red_blue` the first and third byte of every pixel trade
// places on the way (R,G,B,X becomes B,G,R,X). A source too small for its
// sizes gives an all-zero target; a target too small is left untouched.
void copy_frame_fit(std::span<const std::byte> source, std::uint32_t w, std::uint32_t h, std::size_t source_stride,
                    std::span<std::byte> target, std::uint32_t target_w, std::uint32_t target_h,
                    bool swap_red_blue = false);

}  // namespace zavo
