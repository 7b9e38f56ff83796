/*
 * Receives a PipeWire video stream in shared memory, turns its newest buffer into a plain RGB
 * picture and lets a test wait until a picture or a buffer meets a condition. PipeWire's own
 * thread runs the callbacks: a format is agreed first, then buffers arrive and are copied out and
 * handed back. Results are stored under one mutex and announced through one condition variable, on
 * which the test's thread waits. The first stream error is kept and makes later waits fail. Set-up
 * goes loop, context, core, stream, and the thread starts only when all of them are ready.
 */
#include "tests/support/wayland/screen_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

// Compares red, green and blue each on its own, bound included; the top byte is ignored. With a
// tolerance of 8, 0x102030 is near 0x182030 but not 0x192030.
bool colours_near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int ca = static_cast<int>((a >> shift) & 0xff);
    const int cb = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

bool ScreenPicture::near(int x, int y, std::uint32_t rgb, int tolerance) const {
  // A point outside the picture is near no colour, so callers may ask about any point without
  // checking the size.
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  return colours_near(at(x, y), rgb, tolerance);
}

std::optional<ScreenPicture::Box> ScreenPicture::box_of(std::uint32_t rgb, int tolerance) const {
  // Starts as an inside-out box that the first matching pixel sets right; `x1` still at -1
  // afterwards means that nothing matched.
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!colours_near(at(x, y), rgb, tolerance)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return std::nullopt;
  // One box around all matching pixels, joined or not, so two separate spots give the box spanning
  // both. The edges are inclusive, hence the + 1: columns 10 to 19 are 10 wide.
  return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

std::string ScreenPicture::ppm() const {
  // Binary PPM: a text header, then three bytes a pixel, red first, with no padding between rows.
  std::string out = fmt::format("P6\n{} {}\n255\n", width, height);
  out.reserve(out.size() + pixels.size() * 3);
  for (std::uint32_t p : pixels) {
    out += static_cast<char>((p >> 16) & 0xff);
    out += static_cast<char>((p >> 8) & 0xff);
    out += static_cast<char>(p & 0xff);
  }
  return out;
}

namespace {

void pipewire_init_once() {
  // PipeWire is set up once for the process, even when several threads open their first probe
  // together.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Shared by two threads. The members from `picture` to `formats` are guarded by `mutex`. `format`
// and `have_format` need no lock, as only the stream's callbacks use them, and `options` and
// `keep_frames` are set before the thread starts.
struct ScreenProbe::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};

  ProbeOptions options;
  bool keep_frames = false;  // a record of every buffer (a probe with options)
  spa_video_info_raw format{};
  bool have_format = false;

  mutable std::mutex mutex;
  // Notified after each change to the guarded members, so a waiter has to check again what it is
  // waiting for.
  mutable std::condition_variable changed;
  std::optional<ScreenPicture> picture;
  // The number of the newest picture, counted from 1, which leaves 0 free to mean no picture.
  std::uint64_t sequence = 0;
  std::string error;
  std::vector<std::string> states;
  std::vector<StreamFrame> frames;
  std::vector<StreamFormat> formats;

  ~Impl() {
    // The thread stops first, so no callback runs on it while the objects go; the rest is freed in
    // the reverse order of its making. The null checks let this clean up after a set-up that
    // failed halfway.
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  // What the stream brought, for a failure's text: the pictures, the states
  // it went through and the newest picture's colours at its middle and
  // corners. Called under `mutex`.
  std::string seen() const {
    std::string text = fmt::format("{} pictures seen; states {}", sequence, fmt::join(states, ", "));
    if (picture && picture->width > 0 && picture->height > 0) {
      const int w = picture->width, h = picture->height;
      text += fmt::format("; the newest {}x{}, #{:06x} in its middle, #{:06x} #{:06x} #{:06x} #{:06x} at its corners", w,
                          h, picture->at(w / 2, h / 2), picture->at(0, 0), picture->at(w - 1, 0),
                          picture->at(0, h - 1), picture->at(w - 1, h - 1));
    }
    return text;
  }

  void set_error(std::string text) {
    std::lock_guard lock(mutex);
    // The first error stays, since later ones are often only its consequences. It is never
    // cleared, so a failed probe stays failed.
    if (error.empty()) error = std::move(text);
    changed.notify_all();
  }

  static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    static_cast<Impl*>(data)->set_error(fmt::format("PipeWire error on {}: {} ({})", id, message ? message : "",
                                                    spa_strerror(res)));
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    {
      // The lock ends with this block, because `set_error` below takes the same mutex, which one
      // thread cannot lock twice.
      std::lock_guard lock(self->mutex);
      self->states.push_back(pw_stream_state_as_string(state));
      self->changed.notify_all();
    }
    if (state == PW_STREAM_STATE_ERROR) self->set_error(error ? error : "stream error");
  }

  static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null parameter means that the format was withdrawn; the last one known is kept.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // Set before the buffers are agreed on below, as `take` needs the size and the byte order to
    // read them.
    self->format = info;
    self->have_format = true;
    {
      std::lock_guard lock(self->mutex);
      // A format that PipeWire has no name for is recorded by its number.
      const char* name = spa_debug_type_find_short_name(spa_type_video_format, info.format);
      self->formats.push_back(StreamFormat{.format = info.format,
                                           .format_name = name ? name : std::to_string(info.format),
                                           .width = static_cast<int>(info.size.width),
                                           .height = static_cast<int>(info.size.height),
                                           .modifier = info.modifier,
                                           .framerate_num = static_cast<int>(info.framerate.num),
                                           .framerate_denom = static_cast<int>(info.framerate.denom),
                                           .max_framerate_num = static_cast<int>(info.max_framerate.num),
                                           .max_framerate_denom = static_cast<int>(info.max_framerate.denom)});
      self->changed.notify_all();
    }
    // Buffers in shared memory only: the probe reads them on the CPU.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Room for the buffer parameter and the two optional metas. The pods lie in `buffer`, so they
    // must be handed over before this function returns.
    const spa_pod* params[3];
    std::uint32_t n = 0;
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // A producer attaches a meta only when the consumer has asked for it, so without this no
    // buffer would carry a crop.
    if (self->options.crop_meta) {
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    }
    if (self->options.cursor_meta) {
      // The pointer's picture is mutter's fixed 384 × 384 at most.
      auto cursor_size = [](int side) {
        // The meta holds two headers and then the pixels at 4 bytes each: a side of 64 needs 16384
        // bytes of pixels, one of 384 needs 589824.
        return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + side * side * 4);
      };
      params[n++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursor_size(64), cursor_size(1), cursor_size(384))));
    }
    // Completes the agreement on the format; the buffers are then set up from these parameters.
    pw_stream_update_params(self->stream, params, n);
  }

  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    // Only the newest picture matters: give back the older ones at once
    // (their record kept, when asked for).
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) {
        self->record(newest->buffer, 0);
        pw_stream_queue_buffer(self->stream, newest);
      }
      newest = b;
    }
    if (newest == nullptr) return;
    // `take` runs before `record`, so a frame's picture is already stored when the frame appears.
    // Both must be done before the buffer is handed back, since the producer may then overwrite
    // it.
    self->record(newest->buffer, self->take(newest->buffer));
    pw_stream_queue_buffer(self->stream, newest);
  }

  static std::optional<ScreenPicture::Box> crop_of(spa_buffer* buffer) {
    auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    // A meta that is absent and one whose region is empty both give no crop; `has_crop_meta` in
    // `record` tells the two apart.
    if (crop == nullptr || !spa_meta_region_is_valid(crop)) return std::nullopt;
    return ScreenPicture::Box{crop->region.position.x, crop->region.position.y,
                              static_cast<int>(crop->region.size.width), static_cast<int>(crop->region.size.height)};
  }

  // Keeps the facts of one buffer; `picture` is the picture it gave (0: none).
  void record(spa_buffer* buffer, std::uint64_t picture) {
    // The list grows with each buffer for as long as the probe lives, so a plain probe keeps none.
    if (!keep_frames) return;
    StreamFrame frame{.at = std::chrono::steady_clock::now(), .picture = picture};
    if (buffer->n_datas >= 1 && buffer->datas[0].chunk != nullptr) {
      frame.chunk_size = buffer->datas[0].chunk->size;
      frame.corrupted = (buffer->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    }
    frame.has_crop_meta = spa_buffer_find_meta(buffer, SPA_META_VideoCrop) != nullptr;
    frame.crop = crop_of(buffer);
    const spa_meta* cursor_meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    frame.has_cursor_meta = cursor_meta != nullptr;
    auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // An id of 0 marks the cursor as invalid: the frame then has a cursor meta but keeps the
    // default cursor values.
    if (cursor != nullptr && spa_meta_cursor_is_valid(cursor)) {
      frame.cursor = StreamCursor{.id = cursor->id,
                                  .x = cursor->position.x,
                                  .y = cursor->position.y,
                                  .hotspot_x = cursor->hotspot.x,
                                  .hotspot_y = cursor->hotspot.y};
      // An offset of 0 means that no bitmap came with this buffer. Otherwise the bitmap's header
      // must start after the cursor's and end within the meta: the headers take 28 and 20 bytes,
      // so offset 28 needs a meta of at least 48.
      if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
          cursor->bitmap_offset + sizeof(spa_meta_bitmap) <= cursor_meta->size) {
        const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
        if (spa_meta_bitmap_is_valid(bitmap)) {
          frame.cursor.bitmap_width = static_cast<int>(bitmap->size.width);
          frame.cursor.bitmap_height = static_cast<int>(bitmap->size.height);
        }
      }
    }
    // Locked only now, as the facts above were gathered in a local frame.
    std::lock_guard lock(mutex);
    // Counted from 1 and set under the lock, so a frame's index is also the count of frames up to
    // it, which `wait_for_frame` relies on for `after`.
    frame.index = frames.size() + 1;
    frames.push_back(frame);
    changed.notify_all();
  }

  // The buffer's picture as the newest; its sequence, 0 if it held none.
  std::uint64_t take(spa_buffer* buffer) {
    // Before a format is known the bytes cannot be read as pixels.
    if (!have_format || buffer->n_datas < 1) return 0;
    const spa_data& d = buffer->datas[0];
    // An empty chunk carries no pixels, and neither it nor a corrupted one replaces the last good
    // picture.
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0) return 0;
    if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return 0;
    const int width = static_cast<int>(format.size.width);
    const int height = static_cast<int>(format.size.height);
    // Rows may be padded, so the producer's stride is used; without a positive one they are taken
    // as packed, 7680 bytes for a width of 1920.
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    if (static_cast<std::uint64_t>(stride) * height > d.maxsize) return 0;
    const auto* base = static_cast<const std::uint8_t*>(d.data) + (d.chunk->offset % d.maxsize);
    // The names give the order in memory: BGRx has blue in the first byte. Bytes 30 20 10 then
    // become 0x102030, as do 10 20 30 in RGBx. The fourth byte is dropped.
    const bool bgr = format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA;
    ScreenPicture picture{.width = width, .height = height};
    // The copy is packed, without the stride's padding, so the row starts below differ between
    // source and target.
    picture.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
      std::uint32_t* out = picture.pixels.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = row + x * 4;
        const std::uint32_t r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
        out[x] = (r << 16) | (g << 8) | b;
      }
    }
    if (options.crop_meta) picture.crop = crop_of(buffer);
    // The pixels are converted before locking, so a waiting test is held up only while the
    // finished picture is moved in.
    std::lock_guard lock(mutex);
    picture.sequence = ++sequence;
    this->picture = std::move(picture);
    changed.notify_all();
    return sequence;
  }
};

namespace {

// PipeWire keeps a pointer to this table and does not copy it, so it must outlive each listener.
// Callbacks left null are skipped.
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = ScreenProbe::Impl::on_core_error;
  return e;
}();

// Kept for the life of the program for the same reason as the core's table.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = ScreenProbe::Impl::on_state;
  e.param_changed = ScreenProbe::Impl::on_param_changed;
  e.process = ScreenProbe::Impl::on_process;
  return e;
}();

// Opens the stream on `impl`'s loop: `fd` >= 0 connects through it (and gives
// it to PipeWire), else to the daemon of `runtime_dir`.
Result<std::unique_ptr<ScreenProbe::Impl>> open_probe(int fd, const std::string& runtime_dir, std::uint32_t node,
                                                      const std::optional<ProbeOptions>& options = std::nullopt) {
  // A failure at any step just returns: `impl` then frees what has been made so far.
  pipewire_init_once();
  auto impl = std::make_unique<ScreenProbe::Impl>();
  // Passing options at all, even the defaults, turns on the record of frames.
  if (options) {
    impl->options = *options;
    impl->keep_frames = true;
  }
  impl->loop = pw_thread_loop_new("zavo-probe", nullptr);
  if (impl->loop == nullptr) {
    // Until the connect call below PipeWire does not own `fd`, so these two early failures must
    // close it here.
    if (fd >= 0) ::close(fd);
    return fail(CoreError::device("cannot make PipeWire's loop"));
  }
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (impl->context == nullptr) {
    if (fd >= 0) ::close(fd);
    return fail(CoreError::device("cannot make a PipeWire context"));
  }
  if (fd >= 0) {
    impl->core = pw_context_connect_fd(impl->context, fd, nullptr, 0);
  } else {
    // The socket is named by its full path, so the stack's daemon is reached whatever this
    // process's own XDG_RUNTIME_DIR says. The connect call takes over `props`.
    pw_properties* props = pw_properties_new(PW_KEY_REMOTE_NAME, (runtime_dir + "/pipewire-0").c_str(), nullptr);
    impl->core = pw_context_connect(impl->context, props, 0);
  }
  if (impl->core == nullptr) return fail(CoreError::device(fmt::format("cannot connect to PipeWire: {}", strerror(errno))));
  // The callbacks get the bare address of the Impl. It stays the same when the unique_ptr moves
  // into the probe.
  pw_core_add_listener(impl->core, &impl->core_listener, &kCoreEvents, impl.get());

  impl->stream = pw_stream_new(impl->core, "zavo-screen-probe",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (impl->stream == nullptr) return fail(CoreError::device("cannot make a PipeWire stream"));
  pw_stream_add_listener(impl->stream, &impl->stream_listener, &kStreamEvents, impl.get());

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  // Wide ranges let the producer settle the size; the first value of each is only a preference.
  spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{8192, 8192};
  // The lowest rate of 0/1 admits streams of variable rate, which send a frame only when something
  // changes.
  spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{240, 1};
  const spa_pod* params[1];
  // An enum choice lists its default first and then the alternatives, so BGRx stands twice and
  // four formats make 5 values. Each has 4 bytes a pixel, which `take` counts on.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  // MAP_BUFFERS has PipeWire map the shared memory, which gives `take` its data pointer. Success
  // here only means that connecting has begun; a later failure arrives through the callbacks.
  const int connected =
      pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) return fail(CoreError::device(fmt::format("cannot connect to node {}: {}", node, spa_strerror(connected))));
  // Started last, so the set-up above needs no lock on the loop: no callback runs on its thread
  // until everything is in place.
  if (pw_thread_loop_start(impl->loop) < 0) return fail(CoreError::device("cannot start PipeWire's loop"));
  return impl;
}

}  // namespace

Result<std::unique_ptr<ScreenProbe>> ScreenProbe::connect(const WaylandStack& stack, std::uint32_t node) {
  auto impl = TRY(open_probe(-1, stack.get("XDG_RUNTIME_DIR"), node));
  return std::unique_ptr<ScreenProbe>(new ScreenProbe(std::move(impl)));
}

// `fd` belongs to the probe from this call on, even when it fails, so the caller must not close
// it. This form keeps no frames.
Result<std::unique_ptr<ScreenProbe>> ScreenProbe::connect_fd(int fd, std::uint32_t node) {
  auto impl = TRY(open_probe(fd, "", node));
  return std::unique_ptr<ScreenProbe>(new ScreenProbe(std::move(impl)));
}

Result<std::unique_ptr<ScreenProbe>> ScreenProbe::connect_fd(int fd, std::uint32_t node, const ProbeOptions& options) {
  auto impl = TRY(open_probe(fd, "", node, options));
  return std::unique_ptr<ScreenProbe>(new ScreenProbe(std::move(impl)));
}

ScreenProbe::ScreenProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying `impl_` needs the full Impl, which is known only in this source.
ScreenProbe::~ScreenProbe() = default;

std::optional<ScreenPicture> ScreenProbe::latest() const {
  std::lock_guard lock(impl_->mutex);
  // A copy of the whole picture, which later frames do not change; empty until the first usable
  // buffer.
  return impl_->picture;
}

std::string ScreenProbe::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

// Tries the newest picture, including one already there at the call, and then newer ones as they
// come. Pictures that arrive while `condition` runs may be skipped, all but the newest.
Result<ScreenPicture> ScreenProbe::wait_for(const std::function<bool(const ScreenPicture&)>& condition,
                                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mutex);
  // Pictures count from 1, so 0 makes the first one found count as untried.
  std::uint64_t tried = 0;
  while (true) {
    if (!impl_->error.empty()) {
      return fail(CoreError::device("the screen's stream failed: " + impl_->error));
    }
    if (impl_->picture && impl_->picture->sequence != tried) {
      tried = impl_->picture->sequence;
      ScreenPicture copy = *impl_->picture;
      // `condition` runs on a copy without the lock, so a slow one does not hold up PipeWire's
      // thread, and it may itself call the probe.
      lock.unlock();
      if (condition(copy)) return copy;
      lock.lock();
      // Looks again before waiting: a picture that came while the lock was open has already been
      // announced and would otherwise be missed.
      continue;
    }
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      return fail(CoreError::io(IoError::make(
          IoKind::TimedOut, fmt::format("no picture of the screen showed it in time ({})", impl_->seen()))));
    }
  }
}

Result<ScreenPicture::Box> ScreenProbe::wait_for_box(std::uint32_t rgb, int min_width, int min_height,
                                                     std::chrono::milliseconds limit) const {
  // Kept outside the lambda so that a failure can tell how near the last picture came, such as
  // "40x20 at 100,50".
  std::optional<ScreenPicture::Box> box;
  auto found = wait_for(
      [&](const ScreenPicture& picture) {
        box = picture.box_of(rgb);
        return box && box->width >= min_width && box->height >= min_height;
      },
      limit);
  if (!found) {
    const std::string where = box ? fmt::format("{}x{} at {},{}", box->width, box->height, box->x, box->y) : "none";
    return fail(CoreError::device(
        fmt::format("no box of #{:06x} of {}x{} showed ({} the last); {}", rgb, min_width, min_height, where,
                    found.error().fmt())));
  }
  // Set, because `wait_for` succeeds only straight after the lambda has found a box large enough.
  return *box;
}

std::vector<std::string> ScreenProbe::states() const {
  // The whole history in order, so a test can also check states the stream has already left.
  std::lock_guard lock(impl_->mutex);
  return impl_->states;
}

std::vector<StreamFrame> ScreenProbe::frames() const {
  std::lock_guard lock(impl_->mutex);
  // Empty for a probe opened without options.
  return impl_->frames;
}

std::vector<StreamFormat> ScreenProbe::formats() const {
  // One entry for each raw video format agreed on, so a change of size in mid-stream adds another.
  std::lock_guard lock(impl_->mutex);
  return impl_->formats;
}

// Tries each recorded frame in order and skips none, unlike `wait_for`. `condition` runs under the
// mutex here, so it must not call the probe's methods. A probe without options records no frames
// and so runs into the limit.
Result<StreamFrame> ScreenProbe::wait_for_frame(const std::function<bool(const StreamFrame&)>& condition,
                                                std::uint64_t after, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl_->mutex);
  // `after` is the number of frames to pass over: with 3 the first one tried is `frames[3]`, whose
  // index is 4. Passing the index of the last frame seen gives only later ones.
  std::uint64_t tried = after;
  while (true) {
    if (!impl_->error.empty()) return fail(CoreError::device("the stream failed: " + impl_->error));
    while (tried < impl_->frames.size()) {
      const StreamFrame frame = impl_->frames[tried++];
      if (condition(frame)) return frame;
    }
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      return fail(CoreError::io(IoError::make(
          IoKind::TimedOut, fmt::format("no buffer of the stream was the one awaited ({} seen)", impl_->frames.size()))));
    }
  }
}

}  // namespace zavo::test
