// MemStore: the in-memory segment store of a capture whose buffer is kept in
// memory.
//
// FFmpeg's segment muxer uploads every segment, and the growing segment list
// "segments.csv", over HTTP/1.1 to this server on 127.0.0.1 (a port the
// system picks); clip saves let FFmpeg read segments back with GET and byte
// ranges. Every path is "/{token}/{name}". The token is visible in FFmpeg's
// command line to every local user, so a connection is served only when its
// peer socket belongs to our own user.
//
// Owns: the stored segments (immutable shared buffers), the list text (which
// only grows) and a loopback HTTP core (core/platform/loopback_http.hpp) with
// its listening socket, accept thread and one thread per connection; the
// answers are this file's. Heads are lenient: lines end at "\n", each may
// take `max_line_bytes`. `stop()` stops accepting and drops the segments;
// connections already open go on until their clients close them. The
// destructor stops, closes the connections still open and joins every
// thread.
//
// Threads: any thread may call every method. The optional list callback runs
// on a connection thread with no lock of the store held.
//
// Protocol or I/O problems end only the connection concerned; nothing is
// reported. A failure to start is an Io error and leaves nothing running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo {

// The bytes of one segment in a mapping of their own, given back to the
// system when the buffer goes. Segments of every size come and go every
// second, each received on a connection thread of its own: in the
// allocator's heaps they would leave free space behind in many per-thread
// arenas, which the system does not get back, and a long capture's resident
// size would creep up. Grows by remapping (no copy); move-only. A mapping
// the system refuses throws std::bad_alloc.
class SegmentData {
 public:
  SegmentData() = default;
  ~SegmentData();
  SegmentData(SegmentData&& other) noexcept;
  SegmentData& operator=(SegmentData&& other) noexcept;
  SegmentData(const SegmentData&) = delete;
  SegmentData& operator=(const SegmentData&) = delete;

  // Room for at least `bytes` in all.
  void reserve(std::size_t bytes);
  void append(const void* bytes, std::size_t count);
  // Gives back the pages beyond the last byte.
  void shrink_to_fit();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes mapped: the size rounded up to whole pages after shrink_to_fit.
  std::size_t capacity() const { return capacity_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  void remap(std::size_t capacity);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The bytes of one stored segment; shared with every reader, never changed.
using SegmentBytes = std::shared_ptr<const SegmentData>;

struct MemStoreOptions {
  // A segment body longer than this is read to its end but not stored.
  std::uint64_t max_segment_bytes = 536870912;  // 512 MiB
  // Called after each piece appended to the list text (a wake-up for the
  // list watcher; it reads the text itself with `list_since`).
  std::function<void()> on_list_append;
  // A connection that sends no byte for this long is closed (a reply that
  // the client does not take for this long ends it too).
  std::chrono::milliseconds idle_limit{60000};
  // The longest request line, header line or chunk-size line; a longer one
  // ends the connection (with 431 in the request's head).
  std::size_t max_line_bytes = 16384;
};

class MemStore {
 public:
  static constexpr std::string_view kListName = "segments.csv";

  // Binds 127.0.0.1 with a port from the system, makes a fresh token and
  // starts accepting.
  static Result<std::shared_ptr<MemStore>> start(MemStoreOptions options = {});

  ~MemStore();
  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  const std::string& token() const;
  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/{token}/{name}".
  std::string url(std::string_view name) const;

  // The bytes stored under `name`, or none.
  SegmentBytes get(std::string_view name) const;
  // Drops the entry (readers that hold its bytes keep them).
  void remove(std::string_view name);
  // The list text from byte `offset` to its end (empty at or past the end).
  std::string list_since(std::uint64_t offset) const;

  // Whether a body for `name` is being received now. Its segment, if it is
  // stored at all, is stored before this turns false.
  bool receiving(std::string_view name) const;
  // Called on the uploading connection's thread, with no lock of the store
  // held, just before a segment of `bytes` bytes is stored, so that room can
  // be made for it. Replaces the earlier callback; empty: none.
  void set_before_store(std::function<void(std::uint64_t bytes)> callback);

  // Segment body bytes received so far, counted as they arrive (every name
  // but the list); non-zero once the first video has arrived.
  std::uint64_t received() const;
  // The bytes of the segments held now, and how many there are.
  std::uint64_t held_bytes() const;
  std::size_t segment_count() const;

  // Stops accepting new connections and drops every stored segment.
  void stop();

  struct Impl;

 private:
  explicit MemStore(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavo
