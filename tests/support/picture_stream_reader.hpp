// PictureStreamReader: reads back what a PacedFifoWriter wrote into its FIFO
// (a picture stream: NUT through libavformat's demuxer), picture by picture,
// with each picture's slot. For tests; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::test {

struct StreamedPicture {
  std::uint64_t slot = 0;  // its time in frame periods from the stream's start
  std::vector<std::byte> bytes;
};

class PictureStreamReader {
 public:
  // Reads the stream's header from `fd` (not taken; it must stay open while
  // the reader reads). `fps` is the writer's rate, which turns times into
  // slots.
  static Result<PictureStreamReader> open(int fd, std::uint32_t fps);
  PictureStreamReader(PictureStreamReader&&) noexcept;
  PictureStreamReader& operator=(PictureStreamReader&&) noexcept;
  ~PictureStreamReader();

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::string pixel_format() const;

  // The next picture; waits until it has come. None at the stream's end.
  std::optional<StreamedPicture> next();
  // The next `count` pictures (fewer when the stream ends first).
  std::vector<StreamedPicture> take(std::size_t count);

 private:
  struct State;
  explicit PictureStreamReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zavo::test
