// StreamBuffers: the buffers of one screen stream and the pictures read from
// them. The stream (PipeWire's, or a test's double of it) tells of each
// buffer it adds and removes and lets the consumer dequeue what the producer
// filled; `take_newest` makes the newest buffer that holds a picture the
// picture answered and gives every other buffer back at once.
//
// A buffer is the stream's only until it removes it (a new format, new
// buffers, the stream destroyed), and PipeWire then frees its memory
// whoever still reads it. So no picture is read in the stream's memory:
//   - a memfd buffer (what desktops share) is mapped by us when it is added;
//     its picture is read in that mapping, which stays until the last
//     picture in it lets go. The buffer goes back to the stream then, and
//     only while it is still one of the stream's current set: a buffer of a
//     set that went is never given back (its struct may stand for a buffer
//     of the new set that is in use), and nothing goes back to a stream that
//     is gone;
//   - any other buffer's picture is copied out into memory of our own while
//     the buffer is dequeued, and the buffer goes back at once.
// A picture keeps the buffer's video crop, read while it is dequeued.
//
// Threads: `added`, `removed`, `detach` and `take_newest` run under the
// stream's lock (on PipeWire's thread, one at a time); a picture's owner may
// go on any thread, and takes the stream's lock to give its buffer back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/wayland/stream_format.hpp"

struct pw_buffer;
struct spa_buffer;

namespace zavo::wayland {

// The format a stream was negotiated to.
struct StreamShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  StreamPixels pixels = StreamPixels::BGRx;
  bool operator==(const StreamShape&) const = default;
};

// One picture of a stream, in memory of our own that `owner` keeps.
struct ScreenPicture {
  std::shared_ptr<const void> owner;
  const std::byte* pixels = nullptr;
  std::size_t bytes = 0;  // readable from `pixels`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  StreamPixels layout = StreamPixels::BGRx;
  // The part of the picture that shows what is shared, as the buffer's
  // video-crop metadata tells it (a window's stream is its monitor's size,
  // the window in this rectangle); none when the buffer carried no crop or
  // an empty one.
  std::optional<StreamRegion> crop;
};

// The stream's side of its buffers.
class BufferQueue {
 public:
  virtual ~BufferQueue() = default;
  // The stream's lock, which also guards its set of buffers; any thread, and
  // the stream's own thread, which already holds it, again.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Under the lock: the next buffer the producer filled, or none.
  virtual pw_buffer* dequeue() = 0;
  // Under the lock: gives `buffer` back to the producer.
  virtual void queue(pw_buffer* buffer) = 0;
};

class StreamBuffers {
 public:
  explicit StreamBuffers(std::weak_ptr<BufferQueue> queue);
  ~StreamBuffers();
  StreamBuffers(const StreamBuffers&) = delete;
  StreamBuffers& operator=(const StreamBuffers&) = delete;

  // The pw_stream_flags these buffers need of the stream's connection.
  static std::uint32_t stream_flags();

  // The stream added `buffer` to its set: a memfd buffer is mapped (a
  // failure is logged, and the buffer then holds no picture for us).
  void added(pw_buffer* buffer);
  // The stream removed `buffer` from its set; pictures in it stay readable.
  void removed(pw_buffer* buffer);
  // The stream is destroyed: no buffer goes back to it any more.
  void detach();

  // Dequeues every filled buffer: the newest that holds a picture of `shape`
  // becomes the picture answered, the rest go back. None when no buffer held
  // a picture (or no format was negotiated yet). `each` (if any) is shown
  // every buffer dequeued, in order, pictures or not, before it goes back:
  // its metadata (the pointer) counts even where it holds no picture.
  std::optional<ScreenPicture> take_newest(const std::optional<StreamShape>& shape,
                                           const std::function<void(const spa_buffer&)>& each = {});

  class Mapping;
  struct Slot;

 private:
  static void give_back(const std::weak_ptr<BufferQueue>& queue, const Slot& slot);

  std::weak_ptr<BufferQueue> queue_;
  std::vector<std::shared_ptr<Slot>> slots_;  // the stream's current set
  PictureBuffers copies_;
};

}  // namespace zavo::wayland
