// The pictures of a screen stream while the desktop takes its buffers away:
// a double of PipeWire's stream that really maps its memory and makes it
// unreadable when a set of buffers goes, as PipeWire unmaps it, and the
// writers and the preview that hold a picture meanwhile.
#include "core/capture/wayland/stream_buffers.hpp"

#include <fcntl.h>
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/wayland/screen_feed.hpp"
#include "core/platform/fifo.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/picture_stream_reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::wayland {
namespace {

using namespace std::chrono_literals;

// A block of this process's address space. `revoke` makes it unreadable in
// place (a read faults) and keeps the addresses, so that no later mapping
// lands there and turns a stale read into a quiet one.
class Region {
 public:
  Region() = default;
  Region(void* base, std::size_t size) : base_(static_cast<std::byte*>(base)), size_(size) {}
  static Region anonymous(std::size_t size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? Region() : Region(base, size);
  }
  static Region of_file(int fd, std::size_t size, int prot) {
    void* base = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? Region() : Region(base, size);
  }
  Region(Region&& other) noexcept : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
  Region& operator=(Region&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Region() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  std::byte* data() const { return base_; }
  void revoke() {
    if (base_ != nullptr) mmap(base_, size_, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }

 private:
  std::byte* base_ = nullptr;
  std::size_t size_ = 0;
};

enum class Memory { MemFd, MemPtr };

// PipeWire's stream as its consumer sees it. As PipeWire does, it keeps one
// array of pw_buffers, whose structs serve again for the next set. A
// buffer's picture lies in memory of the producer's: a memfd, handed as its
// descriptor (and mapped for the consumer when the consumer's flags ask
// PipeWire to map buffers), or the producer's own memory handed by pointer.
// The buffers' descriptions (spa_buffer, spa_data, spa_chunk) lie in a block
// of their own. When a set goes (a new format, the stream destroyed), the
// consumer is told of each removal, then what PipeWire frees goes: the
// memory it mapped, the descriptions, the producer's memory and the
// descriptors. It records what a consumer must not do: give back a buffer it
// does not hold, or use the stream without its lock.
class StreamDouble final : public BufferQueue {
 public:
  static constexpr std::size_t kCount = 4;
  static constexpr std::uint32_t kMapOffset = 96;  // the picture's place in its memfd: not on a page

  explicit StreamDouble(Memory memory) : memory_(memory) {}
  ~StreamDouble() override { free_set(); }

  void lock() override {
    mutex_.lock();
    if (depth_++ == 0) holder_ = std::this_thread::get_id();
  }
  void unlock() override {
    if (--depth_ == 0) holder_ = {};
    mutex_.unlock();
  }
  pw_buffer* dequeue() override {
    check_locked("dequeue");
    if (filled_.empty()) return nullptr;
    const std::size_t i = filled_.front();
    filled_.pop_front();
    state_[i] = State::Dequeued;
    return &buffers_[i];
  }
  void queue(pw_buffer* buffer) override {
    check_locked("queue");
    const std::size_t i = static_cast<std::size_t>(buffer - buffers_.data());
    if (destroyed_ || i >= set_.size || state_[i] != State::Dequeued) {
      violations_.push_back("a buffer the consumer does not hold was given back");
      return;
    }
    state_[i] = State::Free;
  }

  // A new format: the old set goes, a set of `shape` comes.
  void negotiate(StreamBuffers& consumer, const StreamShape& shape) {
    std::lock_guard lock(*this);
    remove_set(consumer);
    const std::size_t stride = std::size_t{shape.width} * 4;
    const std::size_t bytes = stride * shape.height;
    set_.size = kCount;
    set_.descriptions = Region::anonymous(sizeof(Description) * kCount);
    auto* descriptions = reinterpret_cast<Description*>(set_.descriptions.data());
    for (std::size_t i = 0; i < kCount; ++i) {
      Description& d = descriptions[i];
      d.chunk = spa_chunk{.offset = 0, .size = static_cast<std::uint32_t>(bytes), .stride = static_cast<std::int32_t>(stride), .flags = 0};
      d.data = spa_data{};
      d.data.flags = SPA_DATA_FLAG_READABLE;
      d.data.maxsize = static_cast<std::uint32_t>(bytes);
      d.data.chunk = &d.chunk;
      if (memory_ == Memory::MemFd) {
        const int fd = memfd_create("zavo-test-buffer", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kMapOffset + bytes), 0);
        set_.fds.push_back(fd);
        set_.producer.push_back(Region::of_file(fd, kMapOffset + bytes, PROT_READ | PROT_WRITE));
        d.data.type = SPA_DATA_MemFd;
        d.data.fd = fd;
        d.data.mapoffset = kMapOffset;
        set_.pictures.push_back(set_.producer.back().data() + kMapOffset);
        if ((StreamBuffers::stream_flags() & PW_STREAM_FLAG_MAP_BUFFERS) != 0) {
          set_.mapped.push_back(Region::of_file(fd, kMapOffset + bytes, PROT_READ));
          d.data.data = set_.mapped.back().data() + kMapOffset;
        }
      } else {
        set_.producer.push_back(Region::anonymous(bytes));
        d.data.type = SPA_DATA_MemPtr;
        d.data.fd = -1;
        d.data.data = set_.producer.back().data();
        set_.pictures.push_back(set_.producer.back().data());
      }
      ASSERT_NE(set_.producer.back().data(), nullptr);
      d.crop = spa_meta_region{};
      d.meta = spa_meta{.type = SPA_META_VideoCrop, .size = sizeof(spa_meta_region), .data = &d.crop};
      d.buffer = spa_buffer{.n_metas = 1, .n_datas = 1, .metas = &d.meta, .datas = &d.data};
      buffers_[i] = pw_buffer{};
      buffers_[i].buffer = &d.buffer;
      state_[i] = State::Free;
      set_.bytes = bytes;
    }
    for (std::size_t i = 0; i < kCount; ++i) consumer.added(&buffers_[i]);
  }

  // The stream destroyed by its consumer (who hears no removals then).
  void destroy(StreamBuffers& consumer) {
    std::lock_guard lock(*this);
    consumer.detach();
    destroyed_ = true;
    free_set();
  }

  // The producer paints a free buffer in `value` and hands it on, with
  // `crop` as its video crop (an empty one: none); false when the consumer
  // holds every buffer.
  bool fill(std::uint8_t value, spa_region crop = {}) {
    std::lock_guard lock(*this);
    for (std::size_t i = 0; i < set_.size; ++i) {
      if (state_[i] != State::Free) continue;
      std::memset(set_.pictures[i], static_cast<int>(value), set_.bytes);
      reinterpret_cast<Description*>(set_.descriptions.data())[i].crop.region = crop;
      state_[i] = State::Filled;
      filled_.push_back(i);
      return true;
    }
    return false;
  }

  // What the stream's process event does with what was filled.
  std::optional<ScreenPicture> process(StreamBuffers& consumer, const StreamShape& shape) {
    std::lock_guard lock(*this);
    return consumer.take_newest(shape);
  }

  std::size_t free_buffers() {
    std::lock_guard lock(*this);
    return static_cast<std::size_t>(std::count(state_.begin(), state_.begin() + set_.size, State::Free));
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(*this);
    return violations_;
  }

 private:
  enum class State { Free, Filled, Dequeued };
  struct Description {
    spa_buffer buffer;
    spa_data data;
    spa_chunk chunk;
    spa_meta meta;  // the video crop
    spa_meta_region crop;
  };
  struct Set {
    std::size_t size = 0;
    std::size_t bytes = 0;
    Region descriptions;
    std::vector<int> fds;
    std::vector<Region> producer;  // the producer's memory of each buffer
    std::vector<Region> mapped;    // PipeWire's mapping of each memfd for the consumer
    std::vector<std::byte*> pictures;
  };

  void check_locked(const char* what) {
    if (depth_ == 0 || holder_ != std::this_thread::get_id())
      violations_.push_back(std::string(what) + " without the stream's lock");
  }

  void remove_set(StreamBuffers& consumer) {
    for (std::size_t i = 0; i < set_.size; ++i) consumer.removed(&buffers_[i]);
    free_set();
  }

  void free_set() {
    for (Region& r : set_.mapped) r.revoke();
    for (Region& r : set_.producer) r.revoke();
    set_.descriptions.revoke();
    for (int fd : set_.fds) close(fd);
    // The regions stay reserved until the double goes.
    for (Region& r : set_.mapped) old_.push_back(std::move(r));
    for (Region& r : set_.producer) old_.push_back(std::move(r));
    old_.push_back(std::move(set_.descriptions));
    set_ = Set{};
    filled_.clear();
  }

  Memory memory_;
  std::recursive_mutex mutex_;
  int depth_ = 0;
  std::thread::id holder_;
  std::array<pw_buffer, kCount> buffers_{};
  std::array<State, kCount> state_{};
  std::deque<std::size_t> filled_;
  Set set_;
  std::vector<Region> old_;
  bool destroyed_ = false;
  std::vector<std::string> violations_;
};

// One feed of a region of the stream into a FIFO that the test reads as
// FFmpeg would, its writer paced by a manual clock.
class Feed {
 public:
  Feed(const test::TempDir& dir, const std::string& name, StreamShape shape, StreamRegion region)
      : shape_(shape), region_(region), clock_(std::make_shared<test::ManualClock>()), writer_(clock_) {
    auto folder = platform::PipeFolder::create(dir / name);
    EXPECT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    auto pipe = platform::create_pipe(*folder_, "zavo-test-video-0");
    EXPECT_TRUE(pipe);
    path_ = pipe->path();
    EXPECT_TRUE(writer_.start(std::move(*pipe), PacedFormat{region.width, region.height, 10}));
  }
  ~Feed() { stop(); }

  // As the stream's listener of the feed does.
  void hand(const ScreenPicture& picture) {
    if (std::optional<PacedPicture> cut = region_picture(picture, shape_, region_)) writer_.set_picture(std::move(*cut));
  }

  // The next picture FFmpeg reads (the first when it opens the FIFO, then
  // one a period); empty when the writer ended.
  std::vector<std::byte> read() {
    if (reader_ < 0) {
      reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (reader_ < 0) return {};
      auto stream = test::PictureStreamReader::open(reader_, 10);
      if (!stream) return {};
      stream_.emplace(std::move(*stream));
    } else {
      if (!clock_->wait_for_sleepers()) return {};
      clock_->advance(100ms);
    }
    std::optional<test::StreamedPicture> picture = stream_->next();
    if (!picture || picture->bytes.size() != packed_size(region_)) return {};
    return std::move(picture->bytes);
  }

  // Waits until the writer sleeps to its next period (it holds no picture
  // but the newest then).
  bool settle() { return clock_->wait_for_sleepers(); }

  void stop() {
    clock_->release();
    writer_.stop();
    stream_.reset();
    if (reader_ >= 0) ::close(std::exchange(reader_, -1));
  }

  std::size_t bytes() const { return packed_size(region_); }

 private:
  StreamShape shape_;
  StreamRegion region_;
  std::shared_ptr<test::ManualClock> clock_;
  PacedFifoWriter writer_;
  std::optional<platform::PipeFolder> folder_;
  std::string path_;
  int reader_ = -1;
  std::optional<test::PictureStreamReader> stream_;
};

// What a preview makes of a picture, as the backend's preview reads it: the
// picture scaled down.
std::vector<std::uint8_t> preview_of(const ScreenPicture& picture) {
  const PixelView view{.data = reinterpret_cast<const std::uint8_t*>(picture.pixels),
                       .width = picture.width,
                       .height = picture.height,
                       .stride = picture.stride};
  std::vector<std::uint8_t> scaled;
  const PixelView small = area_average(view, picture.width / 4, picture.height / 4, scaled);
  return {small.data, small.data + static_cast<std::size_t>(small.width) * small.height * 4};
}

std::vector<std::byte> filled(std::size_t bytes, std::uint8_t value) { return std::vector(bytes, std::byte{value}); }

const char* name_of(Memory memory) { return memory == Memory::MemFd ? "memfd buffers" : "buffers by pointer"; }

// The desktop renegotiates (a new size) after the newest picture went to the
// capture's writers and a preview, before FFmpeg read any of it: the writers
// write that picture whole (the area's writer copies its part from it only
// now), the preview reads it, and once they let it go no buffer goes back
// for it (its struct stands for a buffer of the new set, which the newest
// picture lies in). The new set's buffers then go round as usual.
TEST(StreamBuffers, APictureHeldWhenTheDesktopRenegotiatesStaysWholeAndGivesBackNoBufferOfTheNewSet) {
  for (const Memory memory : {Memory::MemFd, Memory::MemPtr}) {
    SCOPED_TRACE(name_of(memory));
    test::TempDir dir;
    auto stream = std::make_shared<StreamDouble>(memory);
    StreamBuffers buffers(stream);
    const StreamShape first{64, 48, StreamPixels::BGRx};
    stream->negotiate(buffers, first);
    ASSERT_TRUE(stream->fill(0x41));
    std::optional<ScreenPicture> newest = stream->process(buffers, first);
    ASSERT_TRUE(newest);
    std::optional<Feed> whole(std::in_place, dir, "whole", first, StreamRegion{0, 0, first.width, first.height});
    std::optional<Feed> area(std::in_place, dir, "area", first, StreamRegion{8, 6, 30, 20});
    whole->hand(*newest);
    area->hand(*newest);
    std::optional<ScreenPicture> preview = newest;

    const StreamShape second{80, 60, StreamPixels::BGRx};
    stream->negotiate(buffers, second);
    ASSERT_TRUE(stream->fill(0x52));
    newest = stream->process(buffers, second);
    ASSERT_TRUE(newest);
    whole->hand(*newest);  // of the new size: not written until capture restarts
    area->hand(*newest);

    EXPECT_EQ(whole->read(), filled(whole->bytes(), 0x41));
    EXPECT_EQ(area->read(), filled(area->bytes(), 0x41));
    EXPECT_EQ(whole->read(), filled(whole->bytes(), 0x41));
    EXPECT_EQ(preview_of(*preview), std::vector<std::uint8_t>(16 * 12 * 4, 0x41));
    EXPECT_EQ(preview_of(*newest), std::vector<std::uint8_t>(20 * 15 * 4, 0x52));

    // The old picture let go, the producer's next picture lands in a buffer
    // that the new picture held meanwhile does not lie in.
    whole.reset();
    area.reset();
    preview.reset();
    ASSERT_TRUE(stream->fill(0x63));
    EXPECT_EQ(preview_of(*newest), std::vector<std::uint8_t>(20 * 15 * 4, 0x52));
    EXPECT_EQ(stream->violations(), std::vector<std::string>{});
    for (std::uint8_t value = 1; value <= 10; ++value) {
      ASSERT_TRUE(stream->fill(value)) << "no buffer came back";
      newest = stream->process(buffers, second);
      ASSERT_TRUE(newest);
      EXPECT_EQ(preview_of(*newest), std::vector<std::uint8_t>(20 * 15 * 4, value));
    }
    newest.reset();
    EXPECT_EQ(stream->free_buffers(), StreamDouble::kCount);
    EXPECT_EQ(stream->violations(), std::vector<std::string>{});
  }
}

// The buffers go round: a new picture lands in memory that an area's writer
// fitted a picture from before, with a picture between that the writer
// never wrote. The writer writes the new picture, not its copy of the old.
TEST(StreamBuffers, AnAreaWritesANewPictureInABufferThatCameRound) {
  for (const Memory memory : {Memory::MemFd, Memory::MemPtr}) {
    SCOPED_TRACE(name_of(memory));
    test::TempDir dir;
    auto stream = std::make_shared<StreamDouble>(memory);
    StreamBuffers buffers(stream);
    const StreamShape shape{64, 48, StreamPixels::BGRx};
    stream->negotiate(buffers, shape);
    Feed area(dir, "area", shape, StreamRegion{8, 6, 30, 20});
    const auto produce = [&](std::uint8_t value) -> const std::byte* {
      EXPECT_TRUE(stream->fill(value));
      std::optional<ScreenPicture> picture = stream->process(buffers, shape);
      if (!picture) return nullptr;
      area.hand(*picture);
      return picture->pixels;
    };
    const std::byte* first = produce(0x11);
    EXPECT_EQ(area.read(), filled(area.bytes(), 0x11));
    ASSERT_TRUE(area.settle());
    const std::byte* second = produce(0x22);  // replaced before its period came
    const std::byte* third = produce(0x33);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(second, first);
    ASSERT_EQ(third, first) << "the double should have given the first picture's memory again";
    EXPECT_EQ(area.read(), filled(area.bytes(), 0x33));
    EXPECT_EQ(area.read(), filled(area.bytes(), 0x33));
    EXPECT_EQ(stream->violations(), std::vector<std::string>{});
  }
}

// A stop while a preview reads: the stream is destroyed (and its memory
// freed) with the picture still held; the preview reads it whole, and the
// picture let go gives nothing back to the stream that is gone.
TEST(StreamBuffers, APictureHeldWhenTheStreamIsDestroyedStaysWholeAndGoesBackNowhere) {
  for (const Memory memory : {Memory::MemFd, Memory::MemPtr}) {
    SCOPED_TRACE(name_of(memory));
    auto stream = std::make_shared<StreamDouble>(memory);
    StreamBuffers buffers(stream);
    const StreamShape shape{64, 48, StreamPixels::BGRx};
    stream->negotiate(buffers, shape);
    ASSERT_TRUE(stream->fill(0x33));
    std::optional<ScreenPicture> preview = stream->process(buffers, shape);
    ASSERT_TRUE(preview);
    stream->destroy(buffers);
    EXPECT_EQ(preview_of(*preview), std::vector<std::uint8_t>(16 * 12 * 4, 0x33));
    preview.reset();
    EXPECT_EQ(stream->violations(), std::vector<std::string>{});
  }
}

// A window's stream: each picture carries its buffer's crop, read while the
// buffer was dequeued; the window's writer gets the crop's rows alone, and a
// picture with no crop, or one that does not lie in it, is none of the window.
TEST(StreamBuffers, APictureKeepsItsBuffersCropAndTheWindowIsCutFromIt) {
  for (const Memory memory : {Memory::MemFd, Memory::MemPtr}) {
    SCOPED_TRACE(name_of(memory));
    auto stream = std::make_shared<StreamDouble>(memory);
    StreamBuffers buffers(stream);
    const StreamShape shape{64, 48, StreamPixels::BGRx};
    stream->negotiate(buffers, shape);
    struct Case {
      const char* what;
      spa_region crop;
      std::optional<StreamRegion> read;
      bool window;
    };
    const Case cases[] = {
        {"the window at the top left", {{0, 0}, {40, 30}}, StreamRegion{0, 0, 40, 30}, true},
        {"a window further in", {{8, 6}, {20, 10}}, StreamRegion{8, 6, 20, 10}, true},
        {"no crop", {{0, 0}, {0, 0}}, std::nullopt, false},
        {"a crop past the picture", {{40, 0}, {40, 30}}, StreamRegion{40, 0, 40, 30}, false},
        {"a crop left of it", {{-1, 0}, {10, 10}}, std::nullopt, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(stream->fill(0x44, c.crop));
      std::optional<ScreenPicture> picture = stream->process(buffers, shape);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->crop, c.read);
      std::optional<PacedPicture> window = window_crop_picture(*picture);
      ASSERT_EQ(window.has_value(), c.window);
      if (!window) continue;
      EXPECT_EQ(window->width, c.crop.size.width);
      EXPECT_EQ(window->height, c.crop.size.height);
      EXPECT_EQ(window->stride, picture->stride);
      EXPECT_EQ(window->pixels, picture->pixels + static_cast<std::size_t>(c.crop.position.y) * picture->stride +
                                    static_cast<std::size_t>(c.crop.position.x) * 4);
      EXPECT_EQ(window->order, PixelOrder::bgrx);
    }
    EXPECT_EQ(stream->violations(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zavo::wayland
