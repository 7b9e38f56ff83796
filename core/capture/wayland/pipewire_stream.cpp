/*
 * Connects to PipeWire over a given socket and turns a node's video buffers into pictures for
 * waiting threads, callbacks and listeners. After connect has started the loop thread and
 * open_stream has attached a stream, PipeWire's callbacks drive it: a format param settles the
 * shape and the buffer terms, then each process call takes the newest buffer, draws the pointer in
 * if asked, stores the picture and delivers it. The loop's lock guards the PipeWire objects,
 * buffers and pointer; Core's mutex guards shape, newest, events and the end state. Where both are
 * held, the loop's lock comes first.
 */
#include "core/capture/wayland/pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/capture/wayland/picture_fan_out.hpp"
#include "core/capture/wayland/stream_pointer.hpp"

namespace zavo::wayland {

Result<std::optional<StreamShape>> negotiated_shape(const spa_pod* format) {
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  // The null test comes first, as the parser reads the pod. Anything but raw video succeeds with
  // no shape, which on_param_changed passes over, so the stream goes on.
  if (format == nullptr || spa_format_parse(format, &media_type, &media_subtype) < 0 ||
      media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return std::optional<StreamShape>();
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(format, &info) < 0) return std::optional<StreamShape>();
  const std::optional<StreamPixels> pixels = stream_pixels_of(info.format);
  // Unlike the cases above, raw video that cannot be used is an error: NV12 at 1920x1080, or BGRx
  // at 0x1080, ends the stream.
  if (!pixels || info.size.width == 0 || info.size.height == 0)
    return fail(CoreError::device("The screen stream offered no picture format Zavo can record."));
  return std::optional<StreamShape>(StreamShape{info.size.width, info.size.height, *pixels});
}

// The connection's PipeWire objects. The remote and each stream's Core share it, so the thread
// runs on until the last of them is gone.
struct PipeWireRemote::Loop {
  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  // Set on the PipeWire thread and read by broken() on any other without the loop's lock, hence
  // atomic.
  std::atomic<bool> broken{false};
  // The streams on this connection, by the node each shows (the PipeWire
  // thread's lock guards it).
  std::vector<std::pair<std::uint32_t, std::weak_ptr<ScreenStream::Core>>> streams;

  // The order matters: with the thread stopped no callback can run, so the rest goes without the
  // lock. The registry goes before the core it came from, the core before its context, and the
  // thread last, since the context uses its loop. The null checks let a connect that failed half
  // way clean up through here.
  ~Loop() {
    if (thread != nullptr) pw_thread_loop_stop(thread);
    if (registry != nullptr) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (context != nullptr) pw_context_destroy(context);
    if (thread != nullptr) pw_thread_loop_destroy(thread);
  }
};

// A stream's state, apart from ScreenStream so that a callback can hold it by shared_ptr while the
// stream's handle is let go. As a BufferQueue it also gives StreamBuffers its way to the PipeWire
// stream.
struct ScreenStream::Core final : BufferQueue {
  std::shared_ptr<PipeWireRemote::Loop> loop;
  pw_stream* stream = nullptr;  // under the loop's lock; none once destroyed
  spa_hook listener{};
  std::uint32_t fps = 30;

  // Guards shape, newest, finished, failure and events. Callbacks are copied out under it and
  // called after it is released, so they may query the stream.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::optional<StreamShape> shape;
  std::optional<ScreenPicture> newest;
  bool finished = false;
  std::optional<std::string> failure;
  // Used in on_state alone, to tell a stream that stopped from one that never ran.
  bool streaming = false;
  ScreenStreamEvents events;
  PictureFanOut pictures;
  std::unique_ptr<StreamBuffers> buffers;  // made with the stream; used under the loop's lock

  // The pointer sent beside the picture (under the loop's lock): the
  // newest picture of the screen as it came, and the copies of it that
  // the pointer is drawn into.
  bool pointer_meta = false;
  StreamPointer pointer;
  std::optional<ScreenPicture> clean;
  PictureBuffers drawn;

  // `picture` with the pointer in it: a copy of our own when the pointer
  // lies on it, else the picture itself.
  ScreenPicture with_pointer(const ScreenPicture& picture) {
    if (!pointer.shows_in(picture.width, picture.height)) return picture;
    // The last row counts only its pixels, since its padding may lie past the end of the buffer:
    // width 4, height 3 and stride 20 give 20 * 2 + 16 = 56 bytes, not 60.
    const std::size_t extent = picture.stride * (picture.height - 1) + std::size_t{picture.width} * 4;
    std::shared_ptr<std::vector<std::byte>> copy = drawn.take(extent);
    std::memcpy(copy->data(), picture.pixels, extent);
    pointer.draw(*copy, picture.width, picture.height, picture.stride, picture.layout);
    ScreenPicture out = picture;
    out.pixels = copy->data();
    out.bytes = extent;
    // Comes last, since the move empties `copy`, which the lines above still read. It also
    // replaces the hold on the source picture, so the drawn one stands on its own memory.
    out.owner = std::move(copy);
    return out;
  }

  // PipeWire's loop lock is recursive, so a picture let go inside a callback, where the lock is
  // held already, can take it again.
  void lock() override { pw_thread_loop_lock(loop->thread); }
  void unlock() override { pw_thread_loop_unlock(loop->thread); }
  // A picture may outlive its stream: after the destructor has set `stream` to null, this answers
  // no buffer and queue does nothing.
  pw_buffer* dequeue() override { return stream != nullptr ? pw_stream_dequeue_buffer(stream) : nullptr; }
  void queue(pw_buffer* buffer) override {
    if (stream != nullptr) pw_stream_queue_buffer(stream, buffer);
  }

  // Ends the stream once: no error means the node went away, a text means failure. The first call
  // wins, so a removed node that is followed by an unconnected state is told as ended one time
  // only.
  void finish(const std::optional<std::string>& error) {
    ScreenStreamEvents told;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      failure = error;
      told = events;
    }
    changed.notify_all();
    if (error) {
      if (told.on_error) told.on_error(*error);
    } else if (told.on_ended) {
      told.on_ended();
    }
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Core*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      log::warn("zavo_lib", "screen stream failed: {}", error != nullptr ? error : "unknown error");
      self->finish(fmt::format("The screen stream failed: {}", error != nullptr ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_STREAMING) {
      self->streaming = true;
    } else if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming) {
      self->finish(std::nullopt);
    }
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Core*>(data);
    // A null Format param clears the format; the last shape stays as it was.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    Result<std::optional<StreamShape>> negotiated = negotiated_shape(param);
    if (!negotiated) {
      self->finish(negotiated.error().text());
      return;
    }
    if (!*negotiated) return;
    // Shared memory only: a buffer in GPU memory would need the GPU to read.
    // Each buffer also carries the crop: a window's rectangle in its stream.
    std::uint8_t storage[768];
    // The pods are built inside `storage`, so it has to last until the params are handed over
    // below.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[3];
    std::uint32_t count = 0;
    // The data types are a mask with one bit for each type, and the count is a default of 4 within
    // 2 to 16, from which the desktop settles one.
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    // Takes the third and last place in `params`; one more param needs a larger array.
    if (self->pointer_meta) {
      params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64), cursor_meta_size(1), cursor_meta_size(384))));
    }
    // Sent for each usable format, before the test for an unchanged shape: a format settled twice
    // at 1920x1080 answers its buffer terms twice but calls on_shape once.
    pw_stream_update_params(self->stream, params, count);
    const StreamShape shape = **negotiated;
    std::function<void(const StreamShape&)> on_shape;
    {
      std::lock_guard lock(self->mutex);
      if (self->shape == shape) return;
      self->shape = shape;
      on_shape = self->events.on_shape;
    }
    self->changed.notify_all();
    if (on_shape) on_shape(shape);
  }

  static void on_add_buffer(void* data, pw_buffer* buffer) { static_cast<Core*>(data)->buffers->added(buffer); }
  static void on_remove_buffer(void* data, pw_buffer* buffer) { static_cast<Core*>(data)->buffers->removed(buffer); }

  // Stores the picture before delivering it. The loop's lock is held all through, which is what
  // lets listen add a listener without a gap or a repeat.
  static void on_process(void* data) {
    auto* self = static_cast<Core*>(data);
    std::optional<StreamShape> shape;
    {
      std::lock_guard lock(self->mutex);
      shape = self->shape;
    }
    std::optional<ScreenPicture> picture;
    if (self->pointer_meta) {
      // A buffer with no picture may still move the pointer: the newest
      // picture is shown again with the pointer where it is now.
      bool moved = false;
      // `read` stands left of the `||` so that it runs for each buffer passed in; the other way
      // round, the first move would keep later pointer data from being read.
      picture = self->buffers->take_newest(shape, [&](const spa_buffer& b) { moved = self->pointer.read(b) || moved; });
      if (picture) {
        // Kept without the pointer: drawing onto an already drawn picture would leave the
        // pointer's old place visible.
        self->clean = std::move(picture);
      } else if (!moved || !self->clean) {
        return;
      }
      picture = self->with_pointer(*self->clean);
    } else {
      picture = self->buffers->take_newest(shape);
    }
    if (!picture) return;
    // Carries the older picture's owner out of the mutex's scope, because letting it go may take
    // the loop's lock.
    std::shared_ptr<const void> replaced;
    {
      std::lock_guard lock(self->mutex);
      if (self->newest) replaced = std::move(self->newest->owner);
      self->newest = picture;
    }
    self->changed.notify_all();
    replaced.reset();  // the older picture goes back unless a writer holds it
    self->pictures.deliver(*picture);
  }
};

namespace {

// PipeWire keeps a pointer to this table rather than a copy, so it must outlive each listener.
// Callbacks not set here stay null and are skipped.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = &ScreenStream::Core::on_state;
  events.param_changed = &ScreenStream::Core::on_param_changed;
  events.add_buffer = &ScreenStream::Core::on_add_buffer;
  events.remove_buffer = &ScreenStream::Core::on_remove_buffer;
  events.process = &ScreenStream::Core::on_process;
  return events;
}();

// A node gone from the graph ends the streams that show it: the stream
// itself only pauses.
void on_global_remove(void* data, std::uint32_t id) {
  // The streams are gathered first and ended after, so that a callback which opens a stream cannot
  // grow the list while it is walked. Several streams may show one node, and all that are still
  // alive are ended.
  auto* loop = static_cast<PipeWireRemote::Loop*>(data);
  std::vector<std::shared_ptr<ScreenStream::Core>> gone;
  for (auto& [node, weak] : loop->streams)
    if (node == id)
      if (auto core = weak.lock()) gone.push_back(std::move(core));
  for (auto& core : gone) core->finish(std::nullopt);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = &on_global_remove;
  return events;
}();

void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* loop = static_cast<PipeWireRemote::Loop*>(data);
  log::warn("zavo_lib", "PipeWire error on {}: {} ({})", id, message != nullptr ? message : "", res);
  // An error on another object is only logged; one on the core means the connection itself failed.
  if (id != PW_ID_CORE) return;
  // Set before the streams are told, so a callback that asks broken() gets the right answer. For
  // them -EPIPE, the other side hanging up, counts as a plain end, and any other code as a failure
  // with its message.
  loop->broken.store(true);
  std::vector<std::shared_ptr<ScreenStream::Core>> all;
  for (auto& [node, weak] : loop->streams)
    if (auto core = weak.lock()) all.push_back(std::move(core));
  // The connection is gone (the desktop's side ended): so is every stream.
  for (auto& core : all) core->finish(res == -EPIPE ? std::nullopt
                                                    : std::optional<std::string>(fmt::format(
                                                          "PipeWire failed: {}", message != nullptr ? message : "")));
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = &on_core_error;
  return events;
}();

}  // namespace

// Each early return drops `loop`, whose destructor frees whatever was made so far.
Result<std::shared_ptr<PipeWireRemote>> PipeWireRemote::connect(UniqueFd fd) {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });
  auto loop = std::make_shared<Loop>();
  loop->thread = pw_thread_loop_new("pw-screen", nullptr);
  if (loop->thread == nullptr) return fail(CoreError::device("PipeWire could not start its thread."));
  loop->context = pw_context_new(pw_thread_loop_get_loop(loop->thread), nullptr, 0);
  if (loop->context == nullptr) return fail(CoreError::device("PipeWire could not be set up."));
  if (pw_thread_loop_start(loop->thread) < 0) return fail(CoreError::device("PipeWire could not start its thread."));
  // The thread is running by now, so the core may be touched only under its lock. Holding it until
  // the listeners are added keeps early events from being missed.
  pw_thread_loop_lock(loop->thread);
  // PipeWire closes the descriptor itself, on disconnect and on failure alike, so it is released
  // here.
  loop->core = pw_context_connect_fd(loop->context, fd.release(), nullptr, 0);
  if (loop->core != nullptr) {
    pw_core_add_listener(loop->core, &loop->core_listener, &kCoreEvents, loop.get());
    loop->registry = pw_core_get_registry(loop->core, PW_VERSION_REGISTRY, 0);
    if (loop->registry != nullptr)
      pw_registry_add_listener(loop->registry, &loop->registry_listener, &kRegistryEvents, loop.get());
  }
  pw_thread_loop_unlock(loop->thread);
  if (loop->core == nullptr)
    return fail(CoreError::device(fmt::format("PipeWire could not be reached: {}", std::strerror(errno))));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<PipeWireRemote>(new PipeWireRemote(std::move(loop)));
}

// Drops only the remote's share of the loop; open streams keep the connection running.
PipeWireRemote::~PipeWireRemote() = default;

bool PipeWireRemote::broken() const { return loop_->broken.load(); }

Result<std::shared_ptr<ScreenStream>> PipeWireRemote::open_stream(std::uint32_t node, std::uint32_t fps,
                                                                  bool pointer_meta) {
  auto core = std::make_shared<ScreenStream::Core>();
  core->loop = loop_;
  // A rate of 0 becomes 1, since the offered maximum would otherwise be the range 0/1 to 0/1.
  core->fps = std::max<std::uint32_t>(fps, 1);
  core->pointer_meta = pointer_meta;
  core->buffers = std::make_unique<StreamBuffers>(core);
  // Held from the stream's making to its connection, so no callback meets a stream that is half
  // set up or not yet in the loop's list.
  pw_thread_loop_lock(loop_->thread);
  core->stream = pw_stream_new(loop_->core, "zavo-screen",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (core->stream == nullptr) {
    pw_thread_loop_unlock(loop_->thread);
    return fail(CoreError::device("PipeWire would not make a screen stream."));
  }
  pw_stream_add_listener(core->stream, &core->listener, &kStreamEvents, core.get());
  // Held weakly: the list finds streams to end but does not keep them alive.
  loop_->streams.emplace_back(node, core);
  std::uint8_t storage[1024];
  // In an enum choice the first value is the default and the alternatives follow, so the five ids
  // below name four layouts, with BGRx both as default and as a choice.
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  spa_rectangle size_default{1920, 1080};
  spa_rectangle size_min{1, 1};
  spa_rectangle size_max{16384, 16384};
  // A framerate of 0/1 means a variable rate, so the limit goes into maxFramerate instead: fps 30
  // offers 0/1 to 30/1 and prefers 30/1.
  spa_fraction rate_none{0, 1};
  spa_fraction rate_max{core->fps, 1};
  spa_fraction rate_min{0, 1};
  // No modifiers: the picture comes in plain memory.
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, spa_format_of(StreamPixels::BGRx), spa_format_of(StreamPixels::BGRx),
                             spa_format_of(StreamPixels::RGBx), spa_format_of(StreamPixels::BGRA),
                             spa_format_of(StreamPixels::RGBA)),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate_none), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate_max, &rate_min, &rate_max)));
  const int connected = pw_stream_connect(
      core->stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | StreamBuffers::stream_flags()), &format, 1);
  pw_thread_loop_unlock(loop_->thread);
  // Made before the result is checked, so that on failure its destructor unhooks and destroys the
  // PipeWire stream.
  auto stream = std::shared_ptr<ScreenStream>(new ScreenStream(core));
  if (connected < 0)
    return fail(CoreError::device(fmt::format("The screen stream could not connect: {}", std::strerror(-connected))));
  return stream;
}

ScreenStream::~ScreenStream() {
  pw_thread_loop_lock(core_->loop->thread);
  if (core_->stream != nullptr) {
    // Unhooked before the destroy, whose own change of state would otherwise reach on_state and be
    // told as an end.
    spa_hook_remove(&core_->listener);
    pw_stream_destroy(core_->stream);
    core_->stream = nullptr;
    core_->buffers->detach();
  }
  // Taken out under the loop's lock, which guards it, and let go after.
  std::optional<ScreenPicture> clean = std::exchange(core_->clean, std::nullopt);
  pw_thread_loop_unlock(core_->loop->thread);
  clean.reset();
  std::optional<ScreenPicture> newest;
  {
    std::lock_guard lock(core_->mutex);
    // Core may live a little longer in a callback's hands; a finish that comes later finds nothing
    // to call.
    core_->events = {};
    newest = std::exchange(core_->newest, std::nullopt);
  }
  // Let go outside the lock: a picture's owner takes the loop's lock.
  newest.reset();
}

// The end of the stream wakes the wait too, so a failure does not use up the whole limit. Not for
// the PipeWire thread, which would be waiting for itself.
std::optional<StreamShape> ScreenStream::wait_shape(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mutex);
  core_->changed.wait_for(lock, limit, [&] { return core_->shape.has_value() || core_->finished; });
  return core_->shape;
}

bool ScreenStream::wait_picture(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mutex);
  // An end also satisfies the wait, so the picture is tested again: a stream that fails without
  // one answers false at once.
  return core_->changed.wait_for(lock, limit, [&] { return core_->newest.has_value() || core_->finished; }) &&
         core_->newest.has_value();
}

std::optional<StreamShape> ScreenStream::shape() const {
  std::lock_guard lock(core_->mutex);
  return core_->shape;
}

std::optional<ScreenPicture> ScreenStream::newest() const {
  std::lock_guard lock(core_->mutex);
  // The copy shares the owner, so its pixels stay readable after newer pictures come.
  return core_->newest;
}

bool ScreenStream::finished() const {
  std::lock_guard lock(core_->mutex);
  return core_->finished;
}

std::optional<std::string> ScreenStream::failure() const {
  std::lock_guard lock(core_->mutex);
  return core_->failure;
}

void ScreenStream::take_first_picture(const ScreenStream& earlier) {
  // Both streams must be on one loop, because its single lock has to guard the clean pictures of
  // both.
  if (earlier.core_ == core_ || earlier.core_->loop != core_->loop) return;
  ScreenPicture picture;
  {
    // The two mutexes are taken one after the other, never together, so two streams taking from
    // each other cannot deadlock.
    std::lock_guard lock(earlier.core_->mutex);
    if (!earlier.core_->newest) return;
    picture = *earlier.core_->newest;
  }
  // Under the loop's lock no picture of this stream comes meanwhile, and
  // the earlier stream's clean picture (the pointer drawn onto it) holds.
  pw_thread_loop_lock(core_->loop->thread);
  bool taken = false;
  {
    std::lock_guard lock(core_->mutex);
    const bool fits = core_->shape && picture.width == core_->shape->width && picture.height == core_->shape->height &&
                      picture.layout == core_->shape->pixels;
    if (fits && !core_->newest) {
      // Stored but not delivered: a listener added later gets it from listen, one already there
      // does not.
      core_->newest = picture;
      taken = true;
    }
  }
  // The earlier newest may have the pointer drawn in, so the clean one is taken as well; without
  // it a move of the pointer alone would show nothing until a full picture came.
  if (taken && core_->pointer_meta && !core_->clean) core_->clean = earlier.core_->clean;
  pw_thread_loop_unlock(core_->loop->thread);
  // This copy is let go outside the lock: a picture's owner takes it.
}

void ScreenStream::set_events(ScreenStreamEvents events) {
  // Held to the end so that no new format slips in between the swap and the call, which would tell
  // the older shape last. Here on_shape runs on the caller's thread.
  pw_thread_loop_lock(core_->loop->thread);
  std::optional<StreamShape> shape;
  std::function<void(const StreamShape&)> on_shape = events.on_shape;
  {
    std::lock_guard lock(core_->mutex);
    core_->events = std::move(events);
    shape = core_->shape;
  }
  if (shape && on_shape) on_shape(*shape);
  pw_thread_loop_unlock(core_->loop->thread);
}

std::uint64_t ScreenStream::listen(std::function<void(const ScreenPicture&)> listener) {
  // Under the PipeWire thread's lock no picture comes between the newest
  // one given here and the listener's first.
  pw_thread_loop_lock(core_->loop->thread);
  std::optional<ScreenPicture> newest;
  {
    std::lock_guard lock(core_->mutex);
    newest = core_->newest;
  }
  // Called before the listener is added, on the caller's thread: if three pictures have come, it
  // gets the third now and the fourth from the PipeWire thread.
  if (newest && listener) listener(*newest);
  const std::uint64_t id = core_->pictures.add(std::move(listener));
  pw_thread_loop_unlock(core_->loop->thread);
  return id;
}

// Takes the fan-out's lock alone, which a delivery holds while it calls, so one under way is
// waited for.
void ScreenStream::stop_listening(std::uint64_t id) { core_->pictures.remove(id); }

}  // namespace zavo::wayland
