#include "core/capture/wayland/stream_buffers.hpp"

#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/log.hpp"

namespace zavo::wayland {

// Our own read-only mapping of a memfd buffer's memory: it stays readable
// until the last picture in it lets go, whatever the stream does with the
// buffer meanwhile.
class StreamBuffers::Mapping {
 public:
  static std::shared_ptr<const Mapping> of(const spa_data& data) {
    if (data.fd < 0 || data.maxsize == 0) return nullptr;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t start = data.mapoffset % page;
    const std::size_t size = start + data.maxsize;
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, static_cast<int>(data.fd),
                      static_cast<off_t>(data.mapoffset - start));
    if (base == MAP_FAILED) {
      log::warn("zavo_lib", "a screen buffer could not be mapped: {}", std::strerror(errno));
      return nullptr;
    }
    return std::shared_ptr<const Mapping>(new Mapping(base, size, start));
  }
  ~Mapping() { munmap(base_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // The buffer's memory (maxsize bytes).
  const std::byte* data() const { return static_cast<const std::byte*>(base_) + start_; }

 private:
  Mapping(void* base, std::size_t size, std::size_t start) : base_(base), size_(size), start_(start) {}
  void* base_;
  std::size_t size_;
  std::size_t start_;
};

struct StreamBuffers::Slot {
  pw_buffer* buffer = nullptr;
  std::shared_ptr<const Mapping> memory;  // none: the stream's memory, read only while dequeued
  bool in_set = true;                     // under the stream's lock
};

StreamBuffers::StreamBuffers(std::weak_ptr<BufferQueue> queue) : queue_(std::move(queue)) {}

StreamBuffers::~StreamBuffers() = default;

// The stream maps nothing for us: a memfd buffer is mapped here, and memory
// of the stream's own is copied out while the buffer is dequeued.
std::uint32_t StreamBuffers::stream_flags() { return 0; }

void StreamBuffers::added(pw_buffer* buffer) {
  auto slot = std::make_shared<Slot>();
  slot->buffer = buffer;
  const spa_buffer* b = buffer->buffer;
  if (b != nullptr && b->n_datas > 0 && b->datas[0].type == SPA_DATA_MemFd) slot->memory = Mapping::of(b->datas[0]);
  slots_.push_back(std::move(slot));
}

void StreamBuffers::removed(pw_buffer* buffer) {
  std::erase_if(slots_, [buffer](const std::shared_ptr<Slot>& slot) {
    if (slot->buffer != buffer) return false;
    slot->in_set = false;
    return true;
  });
}

void StreamBuffers::detach() {
  for (const std::shared_ptr<Slot>& slot : slots_) slot->in_set = false;
  slots_.clear();
}

void StreamBuffers::give_back(const std::weak_ptr<BufferQueue>& queue, const Slot& slot) {
  const std::shared_ptr<BufferQueue> q = queue.lock();
  if (!q) return;
  q->lock();
  if (slot.in_set) q->queue(slot.buffer);
  q->unlock();
}

std::optional<ScreenPicture> StreamBuffers::take_newest(const std::optional<StreamShape>& shape,
                                                        const std::function<void(const spa_buffer&)>& each) {
  const std::shared_ptr<BufferQueue> queue = queue_.lock();
  if (!queue) return std::nullopt;
  // Where a dequeued buffer's picture can be read: our mapping, or the
  // stream's own memory; none for a buffer that holds no picture.
  auto readable = [&](pw_buffer* buffer, std::shared_ptr<Slot>& slot) -> const std::byte* {
    const spa_buffer* b = buffer->buffer;
    if (b == nullptr || b->n_datas == 0 || b->datas[0].chunk == nullptr ||
        !chunk_holds_picture(b->datas[0].chunk->size, b->datas[0].chunk->flags))
      return nullptr;
    for (const std::shared_ptr<Slot>& s : slots_)
      if (s->buffer == buffer) slot = s;
    if (b->datas[0].type == SPA_DATA_MemFd) return slot && slot->memory ? slot->memory->data() : nullptr;
    return static_cast<const std::byte*>(b->datas[0].data);
  };
  pw_buffer* newest = nullptr;
  std::shared_ptr<Slot> newest_slot;
  const std::byte* memory = nullptr;
  while (pw_buffer* buffer = queue->dequeue()) {
    if (each && buffer->buffer != nullptr) each(*buffer->buffer);
    std::shared_ptr<Slot> slot;
    const std::byte* at = readable(buffer, slot);
    if (at == nullptr) {
      queue->queue(buffer);
      continue;
    }
    if (newest != nullptr) queue->queue(newest);
    newest = buffer;
    newest_slot = std::move(slot);
    memory = at;
  }
  if (newest == nullptr) return std::nullopt;
  const spa_data& d = newest->buffer->datas[0];
  const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
  const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride)
                                                 : static_cast<std::size_t>(shape ? shape->width : 0) * 4;
  const std::size_t available = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
  const std::size_t row = shape ? static_cast<std::size_t>(shape->width) * 4 : 0;
  if (!shape || stride < row || available < stride * (shape->height - 1) + row) {
    queue->queue(newest);
    return std::nullopt;
  }
  ScreenPicture picture{.owner = nullptr,
                        .pixels = memory + offset,
                        .bytes = available,
                        .width = shape->width,
                        .height = shape->height,
                        .stride = stride,
                        .layout = shape->pixels,
                        .crop = std::nullopt};
  if (const auto* crop = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(newest->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop != nullptr && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 &&
      crop->region.position.y >= 0) {
    picture.crop = StreamRegion{.x = static_cast<std::uint32_t>(crop->region.position.x),
                                .y = static_cast<std::uint32_t>(crop->region.position.y),
                                .width = crop->region.size.width,
                                .height = crop->region.size.height};
  }
  if (newest_slot && newest_slot->memory) {
    // Ours: held as it is, the buffer back once the last holder lets go.
    const Mapping* mapping = newest_slot->memory.get();
    picture.owner = std::shared_ptr<const void>(
        mapping, [queue = queue_, slot = std::move(newest_slot)](const void*) { give_back(queue, *slot); });
    return picture;
  }
  // The stream's own memory lives only while the buffer is its: the picture
  // is copied out and the buffer goes back at once.
  const std::size_t extent = stride * (shape->height - 1) + row;
  std::shared_ptr<std::vector<std::byte>> copy = copies_.take(extent);
  std::memcpy(copy->data(), picture.pixels, extent);
  queue->queue(newest);
  picture.pixels = copy->data();
  picture.bytes = extent;
  picture.owner = std::move(copy);
  return picture;
}

}  // namespace zavo::wayland
