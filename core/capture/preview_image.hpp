// PreviewImage: a preview picture as the page shows it, a JPEG file in a
// data URL, and the encoder that makes one from a PreviewFrame.
//
// The JPEG is baseline (sequential DCT, Huffman coded) JFIF, quality 70,
// three components Y, Cb, Cr at full resolution (4:4:4) with the standard
// tables, made by libjpeg-turbo's TurboJPEG API in memory. Pure: no state,
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "core/capture/preview_frame.hpp"

namespace zavo {

struct PreviewImage {
  std::string data_url;  // "data:image/jpeg;base64," + the JPEG file in standard Base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PreviewImage&) const = default;
};

inline constexpr int kPreviewJpegQuality = 70;

// The frame as a JPEG data URL with its size. Invalid "Could not encode the
// preview: {}" for a side of 0 or above 65535, for pixels that are not
// exactly width × height × 3 bytes, and for any failure of the encoder (its
// own text in the placeholder).
Result<PreviewImage> encode_preview(const PreviewFrame& frame);

}  // namespace zavo
