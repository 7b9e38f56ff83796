// PictureStream: raw pictures, each with its time, in the form FFmpeg reads as
// its own: NUT (libavformat's muxer) with one stream of raw 4-byte pixels of
// one size. A picture's time is its slot: slot n lies n frame periods after
// the stream's start, so FFmpeg places it where it was due, and slots left
// out are gaps in time, not a shift of the pictures after them.
//
// The muxer writes through `Out`, which is told whether a span is a
// picture's own memory (handed on unchanged by libavformat's direct I/O, so
// the output may lend those pages to a pipe instead of copying them) or
// bytes of the container (headers, copied). The stream runs in NUT's pipe
// mode (one sync point, no index): the default mode keeps an index entry per
// picture, in this process and in FFmpeg's, for as long as the capture runs.
//
// One thread uses a stream. A failure of `Out` fails the write and every
// write after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace zavo {

// The pictures of a stream: their size, FFmpeg's name of their pixel format
// ("bgr0", "bgra", "rgb0", "rgba") and the rate of the slots.
struct PictureStreamFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixel_format = "bgr0";
  std::uint32_t fps = 0;  // 0 counts as 1

  bool operator==(const PictureStreamFormat&) const = default;
};

// Whether `pixel_format` names pixels a stream carries: one plane of 4 bytes
// a pixel.
bool is_picture_stream_pixel_format(const std::string& pixel_format);

// FFmpeg's options before "-i" for a pipe that carries a PictureStream:
// "-probesize" "32" "-f" "nut". The smallest probe has FFmpeg open its next
// input right after the first picture; the stream header says the rest.
std::vector<std::string> picture_stream_input_options();

class PictureStream {
 public:
  // Writes `bytes`; `picture` is true for a picture's own memory. False
  // ends the stream.
  using Out = std::function<bool(std::span<const std::byte> bytes, bool picture)>;

  // Writes the stream's header. Fails with Invalid for an empty size, an
  // unknown pixel format or one that is not 4 bytes a pixel, with Io when
  // `out` refused the header.
  static Result<PictureStream> open(const PictureStreamFormat& format, Out out);

  PictureStream(PictureStream&&) noexcept;
  PictureStream& operator=(PictureStream&&) noexcept;
  ~PictureStream();

  // Bytes of one picture: width × height × 4, rows tightly packed.
  std::size_t picture_bytes() const;

  // Writes one picture (`picture_bytes()` long) at `slot`; slots only go up.
  // Fails with Invalid for a picture of another length or a slot not after
  // the last, with Io when `out` refused.
  Result<void> write(std::span<const std::byte> picture, std::uint64_t slot);

 private:
  struct State;
  explicit PictureStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zavo
