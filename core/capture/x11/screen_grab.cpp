/*
 * Grabs a rectangle of an X screen on a thread of its own and hands each picture, pointer drawn
 * in, to a paced writer that feeds a pipe. start_screen_grab starts the thread and blocks until it
 * reports either a reason for failure or that the writer runs. The thread owns the X connection,
 * the images and the writer, and ends them in the order writer, images, connection. GrabControl is
 * what it shares with the caller's stop function, which raises the flag, waits, and as a last
 * resort shuts the connection's socket. screen_grab_input wraps all this as a feed that starts a
 * grab when given a pipe.
 */
#include "core/capture/x11/screen_grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/thread_name.hpp"
#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/x11/pointer_image.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace zavo::x11 {

namespace {

// One shared-memory image of the rectangle's size, attached to the server.
class ShmImage {
 public:
  // Returns null when any step fails. The object exists from the start, so its destructor undoes
  // whatever was reached: image_, info_.shmaddr and attached_ each tell whether their part needs
  // undoing.
  static std::shared_ptr<ShmImage> make(::Display* dpy, const XConnection& connection, std::uint32_t w,
                                        std::uint32_t h) {
    const int screen = DefaultScreen(dpy);
    auto out = std::shared_ptr<ShmImage>(new ShmImage(dpy));
    out->image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                  ZPixmap, nullptr, &out->info_, w, h);
    if (out->image_ == nullptr) return nullptr;
    // The size comes from the image's own row length, which may include padding: 1920x1080 with
    // 7680 bytes a row needs 8,294,400 bytes.
    out->info_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(out->image_->bytes_per_line) * out->image_->height, IPC_CREAT | 0600);
    if (out->info_.shmid < 0) return nullptr;
    out->info_.shmaddr = out->image_->data = static_cast<char*>(shmat(out->info_.shmid, nullptr, 0));
    out->info_.readOnly = False;
    if (out->info_.shmaddr == reinterpret_cast<char*>(-1)) {
      // shmat tells failure by -1, not null; both pointers are reset so that the destructor does
      // not detach a mapping that never was.
      out->info_.shmaddr = nullptr;
      out->image_->data = nullptr;
      shmctl(out->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    // A nonzero return says only that the request was issued; the server's refusal comes as an X
    // error, hence the second check.
    const bool attached = XShmAttach(dpy, &out->info_) != 0 && !connection.take_error();
    // Marked for removal only after the server had its chance to attach, and also when it refused,
    // so no segment outlives the processes.
    shmctl(out->info_.shmid, IPC_RMID, nullptr);  // goes when both sides detach
    if (!attached) return nullptr;
    out->attached_ = true;
    return out;
  }

  // Uses the display, so every image must be gone before the connection closes.
  ~ShmImage() {
    if (attached_) XShmDetach(dpy_, &info_);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  }

  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_; }

 private:
  explicit ShmImage(::Display* dpy) : dpy_(dpy) {}
  ::Display* dpy_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// What the stopping thread and the grab thread share: the flag, and the
// socket of the grab's connection while it is open.
struct GrabControl {
  std::atomic<bool> stop{false};
  // Read without the mutex: the write comes before the promise is set and the read after the
  // future is got, which orders the two.
  std::shared_ptr<const PictureCounts> counts;  // the writer's, set before the report
  std::mutex mutex;
  int socket = -1;  // -1 once the connection is closed (or before it opened)
  bool finished = false;
  std::condition_variable ended;
};

// Shared by the starter and the thread's closure. The report must be set exactly once on each path
// through grab(), since the starter waits for it and a second set_value throws.
struct GrabThread {
  std::string display_name;
  GrabArea area;
  platform::ServerPipe pipe;
  std::shared_ptr<GrabControl> control;
  std::promise<std::optional<std::string>> report;

  void run() {
    name_this_thread("screen-grab");
    grab();
    // Runs after every way out of grab(), so a waiting stop function wakes early instead of using
    // up its second.
    std::lock_guard lock(control->mutex);
    control->socket = -1;
    control->finished = true;
    control->ended.notify_all();
  }

  void grab() {
    auto connection = XConnection::open(display_name);
    if (!connection) {
      report.set_value(connection.error());
      return;
    }
    ::Display* dpy = connection->get();
    {
      std::lock_guard lock(control->mutex);
      control->socket = ConnectionNumber(dpy);
    }
    if (std::optional<std::string> why = check(dpy)) {
      report.set_value(*why);
      close(std::move(*connection));
      return;
    }
    const ::Window root = DefaultRootWindow(dpy);
    int shm_major = 0;
    int shm_minor = 0;
    Bool pixmaps = False;
    bool shm = XShmQueryVersion(dpy, &shm_major, &shm_minor, &pixmaps) != 0;
    int fixes_event = 0;
    int fixes_error = 0;
    const bool cursor = XFixesQueryExtension(dpy, &fixes_event, &fixes_error) != 0;

    // The writer goes before the images it may still hold, the images before
    // the connection.
    std::vector<std::shared_ptr<ShmImage>> images;
    {
      PacedFifoWriter writer;
      if (auto started = writer.start(std::move(pipe), PacedFormat{area.width, area.height, area.fps, "bgr0"});
          !started) {
        report.set_value(started.error().fmt());
        images.clear();
        close(std::move(*connection));
        return;
      }
      control->counts = writer.counts();
      report.set_value(std::nullopt);

      using clock = std::chrono::steady_clock;
      // At 30 frames a second this is 33,333,333 ns; a rate of 0 counts as 1 and so cannot divide
      // by zero.
      const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(area.fps, 1));
      clock::time_point target = clock::now();
      while (!control->stop.load() && !writer.ended()) {
        const clock::time_point began = clock::now();
        PacedPicture picture;
        XImage* image = nullptr;
        if (shm) {
          std::shared_ptr<ShmImage> free;
          for (const auto& held : images) {
            // A count of 1 means that only the list holds the image. A higher one means the writer
            // may still read its pixels, so the list grows by one image instead of overwriting
            // them.
            if (held.use_count() == 1) {
              free = held;
              break;
            }
          }
          if (!free) {
            free = ShmImage::make(dpy, *connection, area.width, area.height);
            if (free) {
              images.push_back(free);
            } else {
              shm = false;  // a server on another machine: read through the protocol
            }
          }
          // A failed read leaves shm set: this pass hands over no picture and the next tries
          // shared memory again.
          if (free && XShmGetImage(dpy, root, free->image(), area.x, area.y, AllPlanes) != 0) {
            image = free->image();
            picture.owner = free;
          }
        }
        // Entered in the very pass that cleared shm, so the switch to XGetImage costs no picture.
        if (!shm && image == nullptr) {
          image = XGetImage(dpy, root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
          if (image != nullptr) picture.owner = std::shared_ptr<XImage>(image, [](XImage* i) { XDestroyImage(i); });
        }
        // The result is dropped: an error left over from this read could pass for a refused attach
        // in the next ShmImage::make.
        connection->take_error();
        if (image != nullptr && image->bits_per_pixel == 32 && image->width == static_cast<int>(area.width) &&
            image->height == static_cast<int>(area.height)) {
          const auto stride = static_cast<std::size_t>(image->bytes_per_line);
          std::span<std::byte> pixels(reinterpret_cast<std::byte*>(image->data), stride * area.height);
          // draw_pointer finds a row at width * 4 bytes, so with padded rows the pointer is left
          // out rather than drawn askew.
          if (cursor && stride == std::size_t{area.width} * 4) {
            if (std::optional<Pointer> pointer = read_pointer(dpy, root)) {
              // From root to area coordinates: a pointer at 2000 in an area starting at 1920 is
              // drawn at 80.
              pointer->x -= area.x;
              pointer->y -= area.y;
              draw_pointer(*pointer, area.width, area.height, pixels, area.width, area.height);
            }
          }
          picture.pixels = pixels.data();
          picture.width = area.width;
          picture.height = area.height;
          picture.stride = stride;
          writer.set_picture(std::move(picture));
        }
        // The next read ends just before the FIFO's next picture is due: it
        // begins as long before as this one took, and a little more.
        const auto lead = std::min<std::chrono::nanoseconds>(clock::now() - began + std::chrono::milliseconds(1), period);
        // If a read took 5 ms, the lead is 6 ms and the thread wakes 6 ms before the target. The
        // maximum keeps targets at least a period apart; one already past makes the sleep return
        // at once.
        target = std::max(writer.next_write(), target + period);
        std::this_thread::sleep_until(target - lead);
      }
      writer.stop();
    }
    images.clear();
    close(std::move(*connection));
  }

  // Why the rectangle cannot be grabbed on this screen, if it cannot.
  std::optional<std::string> check(::Display* dpy) const {
    const int screen = DefaultScreen(dpy);
    const int sw = DisplayWidth(dpy, screen);
    const int sh = DisplayHeight(dpy, screen);
    // Summed in 64 bits, so a huge width cannot wrap round and pass: x 100 with width 1920 needs a
    // screen at least 2020 wide.
    if (area.width == 0 || area.height == 0 || area.x < 0 || area.y < 0 ||
        std::int64_t{area.x} + area.width > sw || std::int64_t{area.y} + area.height > sh) {
      return fmt::format("the area {}x{} at {},{} does not lie on the X screen ({}x{})", area.width, area.height,
                         area.x, area.y, sw, sh);
    }
    if (DefaultDepth(dpy, screen) < 24 || ImageByteOrder(dpy) != LSBFirst) {
      return fmt::format("the X screen's pixels (depth {}) cannot be read as 32-bit B, G, R", DefaultDepth(dpy, screen));
    }
    int formats = 0;
    XPixmapFormatValues* list = XListPixmapFormats(dpy, &formats);
    // Depth is not storage size: 24-bit colour may be stored in 24 or 32 bits. A depth missing
    // from the list leaves 0 and is refused.
    int bits = 0;
    for (int i = 0; i < formats; ++i) {
      if (list[i].depth == DefaultDepth(dpy, screen)) bits = list[i].bits_per_pixel;
    }
    if (list != nullptr) XFree(list);
    if (bits != 32) return fmt::format("the X screen's pixels are {}-bit, not 32-bit", bits);
    return std::nullopt;
  }

  // Closes the connection; from here the stopping thread no longer reaches
  // its socket.
  void close(XConnection connection) {
    {
      std::lock_guard lock(control->mutex);
      // Cleared before the connection goes at the end of this call; otherwise stop could shut a
      // descriptor number that the process has since reused.
      control->socket = -1;
    }
    (void)connection;
  }
};

}  // namespace

Result<VideoFeeder> start_screen_grab(const std::string& display_name, const GrabArea& area, platform::ServerPipe pipe) {
  platform::ignore_sigpipe();
  auto body = std::make_shared<GrabThread>();
  body->display_name = display_name;
  body->area = area;
  // Copied before the pipe is moved into the body, as the stop function needs it later.
  const std::string path = pipe.path();
  body->pipe = std::move(pipe);
  body->control = std::make_shared<GrabControl>();
  std::future<std::optional<std::string>> report = body->report.get_future();
  auto thread = std::make_shared<std::thread>();
  try {
    *thread = std::thread([body] { body->run(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::device(fmt::format("no thread could be started ({})", e.what())));
  }
  std::optional<std::string> failed = report.get();
  if (failed) {
    thread->join();
    return fail(CoreError::device(*failed));
  }
  VideoFeeder feeder;
  feeder.counts = body->control->counts;
  // Owns the thread, so it must be called before its last copy goes: destroying a joinable
  // std::thread terminates the program. A later second call finds nothing to join.
  feeder.stop = [thread, control = body->control, path] {
    control->stop.store(true);
    platform::release_pipe_wait(path);
    {
      // A grab still waiting for an X server that does not answer after a
      // second is cut loose: its connection's socket is shut, so the call
      // fails and the thread ends.
      std::unique_lock lock(control->mutex);
      // The mutex is held again once the wait ends, so the socket cannot be closed between the
      // test and the shutdown.
      if (!control->ended.wait_for(lock, std::chrono::seconds(1), [&] { return control->finished; }) &&
          control->socket >= 0) {
        ::shutdown(control->socket, SHUT_RDWR);
      }
    }
    if (thread->joinable()) thread->join();
  };
  return feeder;
}

VideoInput screen_grab_input(std::string_view display_name, const GrabArea& area) {
  // Size, rate and pixel format must agree with the PacedFormat that the grab thread gives its
  // writer, as both describe the same raw bytes.
  RawFeedFormat format{.source = x11grab_source(display_name, area.x, area.y),
                       .width = area.width,
                       .height = area.height,
                       .fps = area.fps,
                       .pixel_format = "bgr0"};
  // The name is copied into a string because the feed may outlive what the string_view points to.
  auto feed = std::make_shared<RawVideoFeed>(
      std::move(format), [display = std::string(display_name), area](platform::ServerPipe pipe) {
        return start_screen_grab(display, area, std::move(pipe));
      });
  return VideoInput{.args = {}, .gpu_frames = false, .feed = std::move(feed)};
}

}  // namespace zavo::x11
