// StreamBuffers: the buffers of one screen stream and the pictures read from
// them. The stream (PipeWire's, or a test's double of it) tells of each
// buffer it adds and removes and lets the consumer dequeue what the producer
// filled; `take_newest` keeps the newest buffer that holds a picture and hands
// it out as a ScreenPicture whose owner gives the buffer back once the last
// holder lets go; every other buffer goes back at once.
//
// Threads: `added`, `removed`, `detach` and `take_newest` run under the
// stream's lock (on PipeWire's thread); a picture's owner may go on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/capture/wayland/stream_format.hpp"

struct pw_buffer;

namespace zavo::wayland {

// The format a stream was negotiated to.
struct StreamShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  StreamPixels pixels = StreamPixels::BGRx;
  bool operator==(const StreamShape&) const = default;
};

// One picture of a stream, in memory that `owner` keeps.
struct ScreenPicture {
  std::shared_ptr<const void> owner;
  const std::byte* pixels = nullptr;
  std::size_t bytes = 0;  // readable from `pixels`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  StreamPixels layout = StreamPixels::BGRx;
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

  // The stream added `buffer` to its set.
  void added(pw_buffer* buffer);
  // The stream removed `buffer` from its set.
  void removed(pw_buffer* buffer);
  // The stream is destroyed: no buffer goes back to it any more.
  void detach();

  // Dequeues every filled buffer: the newest that holds a picture of `shape`
  // becomes the picture answered, the rest go back. None when no buffer held
  // a picture (or no format was negotiated yet).
  std::optional<ScreenPicture> take_newest(const std::optional<StreamShape>& shape);

  struct Slot;

 private:
  std::weak_ptr<BufferQueue> queue_;
};

}  // namespace zavo::wayland
