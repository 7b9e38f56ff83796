/*
 * Keeps listeners under one mutex and hands each picture to them in the order they were added.
 */
#include "core/capture/wayland/picture_fan_out.hpp"

#include <algorithm>

namespace zavo::wayland {

std::uint64_t PictureFanOut::add(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void PictureFanOut::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void PictureFanOut::deliver(const ScreenPicture& picture) const {
  // Held while the listeners run, so remove on another thread waits for a delivery under way.
  std::lock_guard lock(mutex_);
  for (const auto& [id, listener] : listeners_)
    if (listener) listener(picture);
}

}  // namespace zavo::wayland
