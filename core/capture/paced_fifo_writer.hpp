// PacedFifoWriter: the program's end of one video FIFO that FFmpeg reads as
// a PictureStream (picture_stream.hpp: NUT, raw 4-byte pixels of a fixed size,
// each picture with its time). It owns the FIFO (a ServerPipe) and one
// thread, "video-fifo". Time is cut into slots on the steady clock from the
// moment FFmpeg opened the FIFO: slot n lies at start + n / fps, and a
// picture written in slot n carries that place. So the picture's timeline is
// the steady clock's: a producer that stalls (an X server or compositor hung
// for seconds) leaves the newest picture repeated for as long as the stall
// lasts, the sound in step; a step of the wall clock changes nothing.
//
// While FFmpeg takes pictures as fast as they fall due, every slot gets one
// (the newest, repeated while no newer came). When FFmpeg reads more slowly
// (an encoder that cannot keep the rate), a write waits, and the slots that
// pass meanwhile are left out: the next picture written is the newest at the
// slot due when its write begins. What FFmpeg gets keeps its true place and
// its step with the sound, with fewer pictures; `counts` tells how many
// slots passed and how many pictures went, whose share is the rate FFmpeg
// keeps.
//
// A producer (any thread) hands pictures through `set_picture`: one slot holds
// the newest, so a picture replaced before its period came is dropped. Before
// the first picture the frames are black (all bytes zero). A picture of the
// FIFO's size with tightly packed rows in the FIFO's byte order goes into the
// FIFO from the producer's own memory without a copy: the pipe takes its
// pages (vmsplice). One of another size, row stride or byte order is fitted
// into a buffer of the writer's own (frame_fit.hpp), once for each picture
// set (a producer that reuses its memory for a new picture hands a new
// picture all the same).
//
// The picture's memory stays the producer's: `PacedPicture::owner` keeps it
// alive, and it is let go once a newer picture has replaced it in the slot
// and FFmpeg has read every byte of it that went into the FIFO, on
// whichever thread lets go last (the producer's, inside set_picture, or the
// writer's); a shared_ptr with a deleter can hand a buffer back to its source
// that way. Until then the producer must not change it: a producer that
// fills a few buffers in turn takes one whose owner only it still holds
// (PictureBuffers below).
//
// When FFmpeg goes away (EPIPE) or the FIFO cannot be connected, the thread
// closes the FIFO (FFmpeg sees its end) and ends; `ended` then reads true and
// set_picture only keeps the picture. `stop` (also from the destructor) ends
// the wait for FFmpeg, the write and the thread, joins it and closes the
// FIFO; any thread but the writer's own may call it. A FIFO closed while
// FFmpeg still reads it may show it changed bytes of its last pictures: the
// capture stops FFmpeg before its feeds.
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
#include "core/capture/video_input.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

// The slots of the pictures written: slot n begins n frame periods after
// the start, counted from the start so that timing errors do not add up. A
// slot is written at most once; slots that passed while a write waited are
// left out. Pure; one thread.
class FramePacer {
 public:
  using clock = std::chrono::steady_clock;
  FramePacer(std::uint32_t fps, clock::time_point start);
  // The slot that `now` lies in (0 before the start).
  std::uint64_t slot(clock::time_point now) const;
  // Whether the slot of `now` is still to be written.
  bool wants(clock::time_point now) const { return slot(now) >= next_; }
  // A picture went at `slot`: the next one goes in a later slot.
  void wrote(std::uint64_t slot) { next_ = slot + 1; }
  // When the next slot to write begins.
  clock::time_point next() const;

 private:
  std::uint32_t fps_;
  clock::time_point start_;
  std::uint64_t next_ = 0;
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

// The FIFO's pictures: their size, rate and FFmpeg's name of their pixel
// format (4 bytes a pixel).
struct PacedFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;  // 0 counts as 1
  std::string pixel_format = "bgr0";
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
  // with Invalid when the writer was started before, the size is empty or
  // the pixel format is not one of 4 bytes, with Unsupported when no thread
  // can be made.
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
  std::uint64_t written() const { return counts_->taken.load(); }
  // The slots passed and the pictures written, for whoever watches the
  // capture keep its rate; both 0 until FFmpeg opened the FIFO.
  std::shared_ptr<const PictureCounts> counts() const { return counts_; }
  // When the next picture is due on the writer's clock; before FFmpeg opened
  // the FIFO, the clock's now.
  audio::PaceClock::time_point next_write() const;

 private:
  struct Shared {
    std::mutex mutex;
    PacedPicture newest;
    std::uint64_t serial = 0;                 // raised by every set_picture
    std::atomic<std::int64_t> next_write{0};  // nanoseconds of the clock's epoch; 0 until connected
  };

  std::shared_ptr<audio::PaceClock> clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<PictureCounts> counts_ = std::make_shared<PictureCounts>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::string path_;
  std::thread thread_;
  bool started_ = false;
};

// A few picture buffers a producer fills in turn: `take` gives one that no
// picture handed to a writer holds any more (grown or shrunk to `bytes`), else
// a new one. A writer holds a buffer until FFmpeg has read it, so a buffer
// taken here is never one the FIFO still lends; any producer may use it as
// the memory of the pictures it hands on. One producer thread.
class PictureBuffers {
 public:
  std::shared_ptr<std::vector<std::byte>> take(std::size_t bytes);

 private:
  std::vector<std::shared_ptr<std::vector<std::byte>>> buffers_;
};

}  // namespace zavo
