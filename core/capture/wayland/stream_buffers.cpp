#include "core/capture/wayland/stream_buffers.hpp"

#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>

#include <algorithm>

namespace zavo::wayland {

StreamBuffers::StreamBuffers(std::weak_ptr<BufferQueue> queue) : queue_(std::move(queue)) {}

StreamBuffers::~StreamBuffers() = default;

std::uint32_t StreamBuffers::stream_flags() { return PW_STREAM_FLAG_MAP_BUFFERS; }

void StreamBuffers::added(pw_buffer*) {}

void StreamBuffers::removed(pw_buffer*) {}

void StreamBuffers::detach() {}

std::optional<ScreenPicture> StreamBuffers::take_newest(const std::optional<StreamShape>& shape) {
  const std::shared_ptr<BufferQueue> queue = queue_.lock();
  if (!queue) return std::nullopt;
  pw_buffer* newest = nullptr;
  while (pw_buffer* buffer = queue->dequeue()) {
    spa_buffer* b = buffer->buffer;
    const bool picture = b->n_datas > 0 && b->datas[0].data != nullptr && b->datas[0].chunk != nullptr &&
                         chunk_holds_picture(b->datas[0].chunk->size, b->datas[0].chunk->flags);
    if (!picture) {
      queue->queue(buffer);
      continue;
    }
    if (newest != nullptr) queue->queue(newest);
    newest = buffer;
  }
  if (newest == nullptr) return std::nullopt;
  const spa_data& d = newest->buffer->datas[0];
  const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
  const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                                 : static_cast<std::size_t>(shape ? shape->width : 0) * 4;
  const std::size_t available = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
  if (!shape || stride < static_cast<std::size_t>(shape->width) * 4 ||
      available < stride * (shape->height - 1) + static_cast<std::size_t>(shape->width) * 4) {
    queue->queue(newest);
    return std::nullopt;
  }
  return ScreenPicture{
      .owner = std::shared_ptr<const void>(newest,
                                           [weak = queue_](pw_buffer* buffer) {
                                             if (const std::shared_ptr<BufferQueue> q = weak.lock()) {
                                               q->lock();
                                               q->queue(buffer);
                                               q->unlock();
                                             }
                                           }),
      .pixels = static_cast<const std::byte*>(d.data) + offset,
      .bytes = available,
      .width = shape->width,
      .height = shape->height,
      .stride = stride,
      .layout = shape->pixels,
  };
}

}  // namespace zavo::wayland
