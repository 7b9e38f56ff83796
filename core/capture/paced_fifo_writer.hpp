// PacedFifoWriter: the program's end of one video FIFO that FFmpeg reads as
// raw video ("-f rawvideo", 4-byte pixels, a fixed size and frame rate). It
// owns the FIFO (a ServerPipe) and one thread, "video-fifo", that writes one
// picture per frame period counted on the steady clock from the moment FFmpeg
// opened the FIFO: picture n goes at start + n / fps. FFmpeg stamps raw video
// by count, so the picture's timeline is the steady clock's: a producer that
// stalls (an X server or compositor hung for seconds) leaves the newest
// picture repeated for as long as the stall lasts, the sound in step; a step
// of the wall clock changes nothing.
//
// A producer (any thread) hands pictures through `set_picture`: one slot holds
// the newest, so a picture replaced before its period came is dropped, and the
// same picture goes again while no newer one comes. Before the first picture
// the frames are black (all bytes zero). A picture of the FIFO's size with
// tightly packed rows in the FIFO's byte order is written straight from the
// producer's memory; one of another size, row stride or byte order is fitted
// into a picture of the writer's own (frame_fit.hpp) once for each picture
// set, then written from there (a producer that reuses its memory for a new
// picture hands a new picture all the same).
//
// The picture's memory stays the producer's: `PacedPicture::owner` keeps it
// alive, and it is let go once a newer picture has replaced it in the slot
// and no write uses it any more, on whichever thread lets go last (the
// producer's, inside set_picture, or the writer's); a shared_ptr with a
// deleter can hand a buffer back to its source that way.
//
// When FFmpeg reads slowly the write waits; the pictures owed meanwhile are
// written once it reads again (the newest, repeated), so the count keeps up
// with the clock. When FFmpeg goes away (EPIPE) or the FIFO cannot be
// connected, the thread closes the FIFO (FFmpeg sees its end) and ends;
// `ended` then reads true and set_picture only keeps the picture. `stop` (also
// from the destructor) ends the wait for FFmpeg, the write and the thread,
// joins it and closes the FIFO; any thread but the writer's own may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/audio/pace_clock.hpp"
#include "core/base/error.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

// The pacing of the pictures written: counted from the start instant, one
// picture per frame period begun, so timing errors do not add up. Pure; one
// thread.
class FramePacer {
 public:
  using clock = std::chrono::steady_clock;
  FramePacer(std::uint32_t fps, clock::time_point start);
  // How many pictures are due at `now` and not written yet
  // (floor(seconds × fps) + 1 in all).
  std::uint64_t due(clock::time_point now) const;
  void wrote() { ++written_; }
  std::uint64_t written() const { return written_; }
  // When the next picture is due.
  clock::time_point next() const;

 private:
  std::uint32_t fps_;
  clock::time_point start_;
  std::uint64_t written_ = 0;
};

// The byte order of a picture's pixels: B,G,R,X is the FIFO's (FFmpeg's
// "bgra" / "bgr0"); R,G,B,X has red and blue trade places on the way.
enum class PixelOrder { bgrx, rgbx };

// One picture handed to the writer: `height` rows of `width` 4-byte pixels,
// `stride` bytes apart (0: width × 4), at `pixels`, kept alive by `owner`.
struct PacedPicture {
  std::shared_ptr<const void> owner;
  const std::byte* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  PixelOrder order = PixelOrder::bgrx;

  // A picture of B,G,R,X pixels, tightly packed in a buffer of its own.
  static PacedPicture of(std::shared_ptr<const std::vector<std::byte>> buffer, std::uint32_t width,
                         std::uint32_t height);
};

// The FIFO's pictures: their size and rate.
struct PacedFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;  // 0 counts as 1
};

class PacedFifoWriter {
 public:
  // Paced by `clock` (the steady clock when empty; tests give a manual one).
  explicit PacedFifoWriter(std::shared_ptr<audio::PaceClock> clock = nullptr);
  ~PacedFifoWriter();
  PacedFifoWriter(const PacedFifoWriter&) = delete;
  PacedFifoWriter& operator=(const PacedFifoWriter&) = delete;

  // Takes `pipe` (made, not yet connected) and starts the writer thread: it
  // waits for FFmpeg to open the FIFO, then writes. Fails, the pipe closed,
  // with Invalid when the writer was started before or the size is empty,
  // with Unsupported when no thread can be made.
  Result<void> start(platform::ServerPipe pipe, PacedFormat format);

  // Makes `picture` the newest. A picture without pixels or of an empty size
  // is ignored.
  void set_picture(PacedPicture picture);

  // Ends the thread and closes the FIFO; idempotent.
  void stop();

  // The FIFO's path (empty before start).
  const std::string& path() const { return path_; }
  // The thread has ended and closed the FIFO: FFmpeg went away, the FIFO
  // could not be connected, or stop was called.
  bool ended() const { return ended_->load(); }
  // Pictures written so far, repeats included.
  std::uint64_t written() const { return shared_->written.load(); }
  // When the next picture is due on the writer's clock; before FFmpeg opened
  // the FIFO, the clock's now.
  audio::PaceClock::time_point next_write() const;

 private:
  struct Shared {
    std::mutex mutex;
    PacedPicture newest;
    std::uint64_t serial = 0;  // raised by every set_picture
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::int64_t> next_write{0};  // nanoseconds of the clock's epoch; 0 until connected
  };

  std::shared_ptr<audio::PaceClock> clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::string path_;
  std::thread thread_;
  bool started_ = false;
};

// A few picture buffers a producer fills in turn: `take` gives one that no
// picture handed to a writer holds any more (grown or shrunk to `bytes`), else
// a new one. One producer thread.
class PictureBuffers {
 public:
  std::shared_ptr<std::vector<std::byte>> take(std::size_t bytes);

 private:
  std::vector<std::shared_ptr<std::vector<std::byte>>> buffers_;
};

}  // namespace zavo
