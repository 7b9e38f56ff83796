// PictureFanOut: a stream's pictures handed to every feed that shows it.
// One display's stream may feed several inputs at once (the tiles of an
// area, two chosen displays the desktop mirrors onto one stream), each with
// a writer of its own; each listener gets every picture, and one that leaves
// (its feed stopped) leaves the others as they are.
//
// Threads: any. `deliver` calls the listeners in the order they came, under
// the fan-out's lock, so a listener must not block nor call back into it;
// once `remove` has returned, its listener is not called again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/capture/wayland/pipewire_stream.hpp"

namespace zavo::wayland {

class PictureFanOut {
 public:
  using Listener = std::function<void(const ScreenPicture&)>;

  // Adds a listener; answers the id that removes it.
  std::uint64_t add(Listener listener);
  // Removes the listener `id` (nothing if it is gone already).
  void remove(std::uint64_t id);
  // Hands `picture` to every listener.
  void deliver(const ScreenPicture& picture) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
};

}  // namespace zavo::wayland
