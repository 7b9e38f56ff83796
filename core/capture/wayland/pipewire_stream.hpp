// PipeWire streams of a screen-cast session: the consumer side of the nodes
// the portal handed out, reached through the socket of OpenPipeWireRemote.
//
// One PipeWireRemote owns a PipeWire thread loop ("pw-screen"), its context
// and its connection; each ScreenStream is one stream on it. A stream offers
// the four 4-byte layouts of stream_format.hpp, any size, a maxFramerate of
// the capture's rate, no modifiers, and only MemFd and MemPtr buffers, so
// that a desktop with a GPU gives shared memory too. Its buffers are
// StreamBuffers' (stream_buffers.hpp): the newest picture is handed out as a
// ScreenPicture in memory of our own (a memfd buffer in our mapping, given
// back once the last holder lets go, so a repeat costs no copy; any other
// buffer copied out), which stays readable when the desktop renegotiates or
// the stream goes, with the buffer's video crop (asked for with the
// buffers). Corrupted or empty chunks hold no picture. Where the desktop
// sends the pointer as metadata, each picture handed out is a copy with the
// pointer drawn in (when the pointer lies on it). Every listener
// of a stream gets every picture (several feeds may show one stream).
//
// Callbacks run on the PipeWire thread and must not block; the queries and
// `stop` may run on any thread. A failure of the connection or a stream is
// reported through the callbacks; a stream whose node goes away (the user
// stopped sharing, the desktop ended it) reports `ended`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/wayland/stream_buffers.hpp"
#include "core/capture/wayland/stream_format.hpp"

struct spa_pod;

namespace zavo::wayland {

// The shape a Format param the stream negotiated (at first, and each time
// the desktop renegotiates) gives; none for a param that is no raw video
// (ignored); Device "The screen stream offered no picture format Zavo can
// record." for raw video of another layout or of no size, which ends the
// stream.
Result<std::optional<StreamShape>> negotiated_shape(const spa_pod* format);

struct ScreenStreamEvents {
  std::function<void(const StreamShape&)> on_shape;  // negotiated, and each change after
  std::function<void(std::string)> on_error;  // a PipeWire error: the stream is of no further use
  std::function<void()> on_ended;             // the node went away
};

class PipeWireRemote;

class ScreenStream {
 public:
  ~ScreenStream();
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

  // Waits up to `limit` for the first format; none when none came (the
  // stream failed or ended, or the time ran out).
  std::optional<StreamShape> wait_shape(std::chrono::milliseconds limit) const;
  // Waits up to `limit` for a first picture; whether one came.
  bool wait_picture(std::chrono::milliseconds limit) const;
  // The current format, if negotiated.
  std::optional<StreamShape> shape() const;
  // The newest picture, if one came (for previews).
  std::optional<ScreenPicture> newest() const;
  // Where no picture came yet, takes `earlier`'s newest (a stream of the
  // same node, of one remote) as this stream's first, if it has this
  // stream's shape: a desktop sends a new stream of a node whose picture
  // already goes to another none until the screen changes.
  void take_first_picture(const ScreenStream& earlier);
  // Replaces the callbacks (on the PipeWire thread's lock); the current
  // format, if any, is given to the new on_shape at once.
  void set_events(ScreenStreamEvents events);
  // Adds a listener of the pictures, given the newest one at once if one
  // came; answers the id for `stop_listening`, after whose return the
  // listener is not called again. Listeners run on the PipeWire thread.
  std::uint64_t listen(std::function<void(const ScreenPicture&)> listener);
  void stop_listening(std::uint64_t id);
  // The stream failed or its node is gone.
  bool finished() const;
  // Why the stream failed; none while it runs or when its node went away.
  std::optional<std::string> failure() const;

  struct Core;

 private:
  friend class PipeWireRemote;
  explicit ScreenStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class PipeWireRemote {
 public:
  // Connects through `fd` (taken over). Device errors.
  static Result<std::shared_ptr<PipeWireRemote>> connect(UniqueFd fd);
  ~PipeWireRemote();
  PipeWireRemote(const PipeWireRemote&) = delete;
  PipeWireRemote& operator=(const PipeWireRemote&) = delete;

  // A stream of node `node` at most `fps` pictures a second. With
  // `pointer_meta` the desktop sends the pointer beside the picture
  // (stream_pointer.hpp) and the stream draws it in: each picture handed
  // out has the pointer where it was then, and a move of the pointer alone
  // hands out the newest picture again with the pointer where it is now.
  Result<std::shared_ptr<ScreenStream>> open_stream(std::uint32_t node, std::uint32_t fps, bool pointer_meta = false);

  // The connection failed or went away.
  bool broken() const;

  struct Loop;

 private:
  explicit PipeWireRemote(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<Loop> loop_;
};

}  // namespace zavo::wayland
