#include "core/capture/preview_image.hpp"

#include <turbojpeg.h>

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/base/byte_text.hpp"

namespace zavo {

namespace {

CoreError encode_failure(std::string_view why) {
  return CoreError::invalid(fmt::format("Could not encode the preview: {}", why));
}

struct Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

struct JpegBuffer {
  unsigned char* data = nullptr;
  ~JpegBuffer() { tjFree(data); }
};

}  // namespace

Result<PreviewImage> encode_preview(const PreviewFrame& frame) {
  constexpr std::uint32_t kLargestSide = 65535;  // JPEG keeps each side in 16 bits
  if (frame.width == 0 || frame.height == 0 || frame.width > kLargestSide || frame.height > kLargestSide) {
    return fail(encode_failure(
        fmt::format("a picture of {} × {} pixels cannot be a JPEG (each side must be 1 to 65535)", frame.width,
                    frame.height)));
  }
  // Both sides are at most 65535 here, so the product cannot overflow 64 bits.
  const std::uint64_t expected = std::uint64_t{frame.width} * frame.height * 3;
  if (frame.pixels.size() != expected) {
    return fail(encode_failure(fmt::format("the picture of {} × {} pixels has {} bytes where {} were expected",
                                           frame.width, frame.height, frame.pixels.size(), expected)));
  }

  Compressor compressor;
  if (compressor.handle == nullptr) return fail(encode_failure(tjGetErrorStr2(nullptr)));

  // TurboJPEG makes the output buffer and grows it as the picture needs. A
  // buffer of ours would not do: when a busy picture outgrows it, TurboJPEG
  // swaps in a larger one of its own and leaves ours behind.
  JpegBuffer jpeg;
  unsigned long size = 0;
  const int status = tjCompress2(compressor.handle, frame.pixels.data(), static_cast<int>(frame.width), 0,
                                 static_cast<int>(frame.height), TJPF_RGB, &jpeg.data, &size, TJSAMP_444,
                                 kPreviewJpegQuality, 0);
  if (status != 0) return fail(encode_failure(tjGetErrorStr2(compressor.handle)));

  PreviewImage image;
  image.data_url = fmt::format("data:image/jpeg;base64,{}",
                               base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg.data), size)));
  image.width = frame.width;
  image.height = frame.height;
  return image;
}

}  // namespace zavo
