/*
 * Captures one X window from the off-screen pixmap the server keeps for it, either as a paced
 * video stream in a FIFO or as a single preview picture. start_window_feeder makes the FIFO and a
 * thread, then waits for the thread's report on whether the display, the window and the writer
 * opened. The thread takes the X events, reads the window if it drew, copies the image into the
 * stream's fixed size with the pointer on top, and gives it to the PacedFifoWriter. Caller and
 * thread share the signals, the stop flag and the picture counts. A capture's X calls are made on
 * its own thread, so CompositeWindow needs no lock.
 */
#include "core/capture/x11/window_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/thread_name.hpp"
#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/x11/pointer_image.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "core/platform/fifo.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace zavo::x11 {

namespace {

// Fills `damage_event` with the server's first Damage event number, which take() needs to
// recognise those events; on false, `why` holds the reason.
bool extensions_present(::Display* dpy, int& damage_event, std::string& why) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  // Naming a window's pixmap came with Composite 0.2, so 0.1 is refused while 0.4 and 1.0 pass.
  if (XCompositeQueryExtension(dpy, &event_base, &error_base) == 0 || XCompositeQueryVersion(dpy, &major, &minor) == 0 ||
      (major == 0 && minor < 2)) {
    why = "the X server does not offer Composite 0.2";
    return false;
  }
  if (XDamageQueryExtension(dpy, &damage_event, &error_base) == 0) {
    why = "the X server does not offer Damage";
    return false;
  }
  return true;
}

// One redirected window: its pixmap, its damage and the image it is read into.
class CompositeWindow {
 public:
  static std::unique_ptr<CompositeWindow> open(const XConnection& connection, WindowHandle handle, std::string& why) {
    ::Display* dpy = connection.get();
    // Owned from here on, so every early return below runs the destructor, which undoes whatever
    // was set up so far.
    auto window = std::unique_ptr<CompositeWindow>(new CompositeWindow(connection, static_cast<::Window>(handle)));
    if (!extensions_present(dpy, window->damage_event_, why)) return nullptr;
    connection.take_error();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, window->window_, &attributes) == 0) {
      why = connection.error_text(BadWindow);
      return nullptr;
    }
    // Selected before the window is first read, so that a resize or a map after this point reaches
    // take() and marks the pixmap stale.
    XSelectInput(dpy, window->window_, StructureNotifyMask);
    // Automatic redirection gives the window off-screen storage while the server goes on showing
    // it on the screen.
    XCompositeRedirectWindow(dpy, window->window_, CompositeRedirectAutomatic);
    window->redirected_ = true;
    window->damage_ = XDamageCreate(dpy, window->window_, XDamageReportNonEmpty);
    int fixes_event = 0;
    int fixes_error = 0;
    window->cursor_ = XFixesQueryExtension(dpy, &fixes_event, &fixes_error) != 0;
    // The requests above return no status of their own; a refusal shows up only as an X error,
    // collected here for all of them at once.
    if (std::optional<int> error = connection.take_error()) {
      char text[256] = {};
      XGetErrorText(dpy, *error, text, sizeof text);
      why = text;
      return nullptr;
    }
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    // This tells only that the server knows the extension; whether it can attach our memory is
    // found out in make_shm_image().
    window->shm_ = XShmQueryVersion(dpy, &major, &minor, &pixmaps) != 0;
    window->stale_ = true;
    return window;
  }

  // The connection must outlive the window. XSync brings in the errors these requests cause when
  // the window is already gone, and take_error() drops them so that they are not blamed on the
  // next window opened on this connection.
  ~CompositeWindow() {
    ::Display* dpy = connection_.get();
    drop_image();
    if (pixmap_ != None) XFreePixmap(dpy, pixmap_);
    if (damage_ != None) XDamageDestroy(dpy, damage_);
    if (redirected_) XCompositeUnredirectWindow(dpy, window_, CompositeRedirectAutomatic);
    XSelectInput(dpy, window_, NoEventMask);
    XSync(dpy, False);
    connection_.take_error();
  }

  CompositeWindow(const CompositeWindow&) = delete;
  CompositeWindow& operator=(const CompositeWindow&) = delete;

  WindowHandle handle() const { return window_; }

  // Takes the events meant for this window.
  void take(const XEvent& event) {
    // Extension events have no fixed numbers: the type is the base the server gave plus the
    // extension's own offset.
    if (event.type == damage_event_ + XDamageNotify) {
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      if (damage.damage == damage_) {
        dirty_ = true;
        // The damage reports only its change from empty to non-empty, so without this no further
        // event would come. It is emptied before read() fetches the pixels: drawing that happens
        // in between raises a new event and is not missed.
        XDamageSubtract(connection_.get(), damage_, None, None);
      }
      return;
    }
    if (event.xany.window != window_) return;
    if (event.type == ConfigureNotify) {
      // A mere move also sends ConfigureNotify but keeps the pixmap, so only a changed size
      // counts.
      if (static_cast<std::uint32_t>(event.xconfigure.width) != width_ ||
          static_cast<std::uint32_t>(event.xconfigure.height) != height_)
        stale_ = true;
    } else if (event.type == MapNotify) {
      stale_ = true;
    }
  }

  // Reads the window when it drew since the last read; true when a new
  // picture is in `image()`.
  bool read() {
    // A window that is not viewable leaves no pixmap here; read() then returns false until a
    // MapNotify makes it stale again, while image() still offers the last picture.
    if (stale_) rename();
    if (pixmap_ == None || (!dirty_ && have_)) return false;
    ::Display* dpy = connection_.get();
    dirty_ = false;
    bool ok = false;
    if (shm_image_ != nullptr) {
      ok = XShmGetImage(dpy, pixmap_, shm_image_, 0, 0, AllPlanes) != 0;
      if (ok) image_ = shm_image_;
    } else {
      // XGetImage allocates a new image at each call, so the previous one is freed first; the
      // shared-memory image is reused instead.
      if (plain_image_ != nullptr) XDestroyImage(plain_image_);
      plain_image_ = XGetImage(dpy, pixmap_, 0, 0, width_, height_, AllPlanes, ZPixmap);
      ok = plain_image_ != nullptr;
      image_ = plain_image_;
    }
    if (!ok || image_ == nullptr || image_->bits_per_pixel != 32) {
      // The pixmap went (unmapped, resized): name it again next time.
      stale_ = true;
      connection_.take_error();
      return false;
    }
    // X's B, G, R, X: the fourth byte becomes opaque.
    for (int y = 0; y < image_->height; ++y) {
      auto* row = reinterpret_cast<std::uint8_t*>(image_->data + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line);
      for (int x = 0; x < image_->width; ++x) row[x * 4 + 3] = 255;
    }
    have_ = true;
    return true;
  }

  const XImage* image() const { return have_ ? image_ : nullptr; }
  bool draws_cursor() const { return cursor_; }

 private:
  CompositeWindow(const XConnection& connection, ::Window window) : connection_(connection), window_(window) {}

  void drop_image() {
    ::Display* dpy = connection_.get();
    // The server is told to detach before our own mapping goes; the segment is already marked for
    // removal and vanishes with its last user.
    if (shm_image_ != nullptr) {
      XShmDetach(dpy, &shm_info_);
      XDestroyImage(shm_image_);
      shmdt(shm_info_.shmaddr);
      shm_image_ = nullptr;
    }
    if (plain_image_ != nullptr) {
      XDestroyImage(plain_image_);
      plain_image_ = nullptr;
    }
    image_ = nullptr;
    have_ = false;
  }

  // Names the window's pixmap anew and makes the image for its size.
  void rename() {
    ::Display* dpy = connection_.get();
    stale_ = false;
    // A named pixmap keeps the old contents after a resize or a new map, as the server then gives
    // the window another one; it has to be freed and named again.
    if (pixmap_ != None) {
      XFreePixmap(dpy, pixmap_);
      pixmap_ = None;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, window_, &attributes) == 0 || attributes.map_state != IsViewable) return;
    // Clears older errors, so that the check after the naming speaks of that request alone.
    connection_.take_error();
    const ::Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window_);
    if (connection_.take_error()) return;
    pixmap_ = pixmap;
    // The new pixmap must be read even if no damage is reported for it.
    dirty_ = true;
    const auto w = static_cast<std::uint32_t>(attributes.width);
    const auto h = static_cast<std::uint32_t>(attributes.height);
    // An image of the right size is kept: a window of 800x600 hidden and shown again reuses its
    // memory, while one grown to 1024x768 gets a new image. Without shared memory the size alone
    // decides.
    if (w == width_ && h == height_ && (shm_image_ != nullptr || !shm_)) return;
    drop_image();
    width_ = w;
    height_ = h;
    if (shm_) make_shm_image(attributes);
  }

  // On any failure shm_image_ stays null and read() falls back to XGetImage. Only a refused attach
  // clears shm_ for good; after the other failures the next rename() tries again.
  void make_shm_image(const XWindowAttributes& attributes) {
    ::Display* dpy = connection_.get();
    XImage* image = XShmCreateImage(dpy, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr,
                                    &shm_info_, width_, height_);
    if (image == nullptr) return;
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    shm_info_.readOnly = False;
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      image->data = nullptr;
      XDestroyImage(image);
      return;
    }
    // XShmAttach returning non-zero means only that the request was sent; the server's refusal
    // arrives as an X error.
    const bool attached = XShmAttach(dpy, &shm_info_) != 0 && !connection_.take_error();
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);  // goes when both sides detach
    if (!attached) {
      // A server on another machine: read through the protocol.
      shmdt(shm_info_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      shm_ = false;
      return;
    }
    shm_image_ = image;
  }

  const XConnection& connection_;
  ::Window window_;
  int damage_event_ = 0;
  Damage damage_ = None;
  bool redirected_ = false;
  bool cursor_ = false;
  bool shm_ = false;
  ::Pixmap pixmap_ = None;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
  // Owns nothing: points at shm_image_ or plain_image_, whichever was read last.
  XImage* image_ = nullptr;
  // stale_ asks for a new pixmap, dirty_ for a new read of the current one, and have_ says that
  // image_ holds a picture. A failed read sets stale_, and rename() in turn sets dirty_, so the
  // read is tried again.
  bool stale_ = true;
  bool dirty_ = true;
  bool have_ = false;
};

// The thread's lambda holds this by shared_ptr, so it lives until run() returns, even after
// start_window_feeder has left.
struct CaptureThread {
  std::string display_name;
  WindowSpec spec;
  platform::ServerPipe pipe;
  std::shared_ptr<WindowSignals> signals;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const PictureCounts> counts;  // the writer's, set before the report
  // Set exactly once on each path through run(): empty when the capture runs, otherwise the reason
  // it does not. The caller blocks on it.
  std::promise<std::optional<std::string>> report;

  void run() {
    name_this_thread("window-capture");
    auto connection = XConnection::open(display_name);
    if (!connection) {
      report.set_value(connection.error());
      pipe.close();
      return;
    }
    ::Display* dpy = connection->get();
    std::string why;
    std::unique_ptr<CompositeWindow> window = CompositeWindow::open(*connection, spec.hwnd, why);
    if (!window) {
      report.set_value(why);
      pipe.close();
      return;
    }

    const std::uint32_t tw = std::max<std::uint32_t>(spec.width, 2);
    const std::uint32_t th = std::max<std::uint32_t>(spec.height, 2);
    const std::size_t picture_bytes = std::size_t{tw} * th * 4;
    PacedFifoWriter writer;
    if (auto started = writer.start(std::move(pipe), PacedFormat{tw, th, spec.fps, "bgra"}); !started) {
      report.set_value(started.error().text());
      return;
    }
    // Must come before the report: the caller reads `counts` once the future is ready, and that
    // hand-over is what makes the write visible to it.
    counts = writer.counts();
    report.set_value(std::nullopt);

    using clock = std::chrono::steady_clock;
    // 30 pictures a second give 33,333,333 ns; a rate of 0 is taken as 1 to avoid dividing by
    // zero.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(spec.fps, 1));
    PictureBuffers buffers;
    clock::time_point last_check = clock::now();
    clock::time_point target = clock::now();
    auto lead = std::chrono::nanoseconds(0);
    std::optional<Pointer> pointer;
    while (!stop->load() && !writer.ended()) {
      const clock::time_point began = clock::now();
      if (std::optional<WindowHandle> next = signals->switch_to.take(); next) {
        std::string ignored;
        // The new window is opened before the current one is let go, so a failed switch leaves the
        // capture on the old window.
        if (auto other = CompositeWindow::open(*connection, *next, ignored)) {
          window = std::move(other);
          pointer.reset();
          signals->lost.store(false);
        }
      }
      // XNextEvent blocks on an empty queue, hence the XPending test before each call.
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        window->take(event);
      }
      const bool fresh = window->read();
      if (fresh) signals->frames.fetch_add(1);
      const XImage* image = window->image();
      if (image != nullptr) {
        std::optional<Pointer> now_pointer;
        if (window->draws_cursor()) now_pointer = read_pointer(dpy, static_cast<::Window>(window->handle()));
        // A pointer that moved over an unchanged window needs a new picture too, though it does
        // not count in `frames`. The pointer is drawn into the copy, never into the window's
        // image, so the old pointer leaves no trace.
        if (fresh || now_pointer != pointer) {
          const auto w = static_cast<std::uint32_t>(image->width);
          const auto h = static_cast<std::uint32_t>(image->height);
          std::shared_ptr<std::vector<std::byte>> picture = buffers.take(picture_bytes);
          // The stream's size is fixed at the start while the window's may change, so both sizes
          // go into the copy and into the pointer's placing.
          copy_frame_fit(std::span(reinterpret_cast<const std::byte*>(image->data),
                                   static_cast<std::size_t>(image->bytes_per_line) * image->height),
                         w, h, static_cast<std::size_t>(image->bytes_per_line), *picture, tw, th);
          if (now_pointer) draw_pointer(*now_pointer, w, h, *picture, tw, th);
          pointer = std::move(now_pointer);
          writer.set_picture(PacedPicture::of(std::move(picture), tw, th));
        }
      }
      const clock::time_point now = clock::now();
      // A vanished window is noticed within about half a second without asking the server at every
      // pass. The loop runs on after `lost` is set, so that a switch to another window can still
      // clear it.
      if (now - last_check >= std::chrono::milliseconds(500)) {
        last_check = now;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(dpy, static_cast<::Window>(window->handle()), &attributes) == 0) {
          signals->lost.store(true);
        }
        connection->take_error();
      }
      // The next read ends just before the FIFO's next picture is due: it
      // begins as long before as the last one took, and a little more.
      lead = std::min<std::chrono::nanoseconds>(clock::now() - began + std::chrono::milliseconds(1), period);
      // At 30 a second, a pass of 4 ms gives a lead of 5 ms, so the next one begins 5 ms before
      // the target. Adding a period to the old target keeps two passes from serving the same
      // picture; a moment already past makes the sleep return at once.
      target = std::max(writer.next_write(), target + period);
      std::this_thread::sleep_until(target - lead);
    }
    writer.stop();
  }
};

}  // namespace

Result<WindowFeeder> start_window_feeder(const std::string& display_name, const platform::PipeFolder& folder,
                                         std::string_view capture_id, const WindowSpec& window) {
  auto pipe = platform::create_pipe(folder, platform::video_pipe_name(capture_id));
  if (!pipe) return fail(std::move(pipe.error()));
  // Writing to a FIFO whose reader has gone raises SIGPIPE, which would by default end the whole
  // process.
  platform::ignore_sigpipe();
  auto body = std::make_shared<CaptureThread>();
  body->display_name = display_name;
  body->spec = window;
  // Copied before the pipe is moved away, since the feeder and its stop still need the path.
  const std::string path = pipe->path();
  body->pipe = std::move(*pipe);
  body->signals = std::make_shared<WindowSignals>();
  body->stop = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<std::string>> report = body->report.get_future();
  auto thread = std::make_shared<std::thread>();
  try {
    *thread = std::thread([body] { body->run(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::unsupported(fmt::format("no thread could be started ({})", e.what())));
  }
  std::optional<std::string> failed = report.get();
  if (failed) {
    // The thread returns right after a failed report, so this is short; destroying a joinable
    // std::thread would terminate the process.
    thread->join();
    return fail(CoreError::unsupported(*failed));
  }
  WindowFeeder feeder;
  feeder.pipe_path = path;
  feeder.signals = body->signals;
  feeder.counts = body->counts;
  // The flag is set first, so that a thread released from its wait on the FIFO finds it and leaves
  // the loop. A second call finds nothing to join.
  feeder.stop = [thread, stop = body->stop, path] {
    stop->store(true);
    platform::release_pipe_wait(path);
    if (thread->joinable()) thread->join();
  };
  return feeder;
}

// DISPLAY is read at each start, not when the starter is made.
WindowFeederStarter window_feeder_starter() {
  return [](const platform::PipeFolder& folder, std::string_view capture_id, const WindowSpec& window) {
    const char* display = std::getenv("DISPLAY");
    return start_window_feeder(display != nullptr ? display : "", folder, capture_id, window);
  };
}

// Opens the window just for this one read; its redirection is undone on return, before the
// connection closes, because `window` is declared after it.
Result<PreviewFrame> window_picture(const std::string& display_name, WindowHandle handle) {
  auto connection = XConnection::open(display_name);
  if (!connection) return fail(CoreError::device(connection.error()));
  std::string why;
  std::unique_ptr<CompositeWindow> window = CompositeWindow::open(*connection, handle, why);
  if (!window || !window->read() || window->image() == nullptr) {
    // `why` is empty when the window opened but gave no picture, as an unmapped one does.
    return fail(CoreError::device(why.empty() ? std::string("the window shows nothing that can be read") : why));
  }
  const XImage* image = window->image();
  PreviewFrame frame;
  frame.width = static_cast<std::uint32_t>(image->width);
  frame.height = static_cast<std::uint32_t>(image->height);
  frame.pixels.resize(std::size_t{frame.width} * frame.height * 3);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      // Packed RGB without row padding: in a picture 100 wide, the pixel at 3,2 starts at byte (2
      // * 100 + 3) * 3 = 609. The source rows are stepped by bytes_per_line instead, and their B,
      // G, R order is reversed.
      std::uint8_t* out = &frame.pixels[(std::size_t{y} * frame.width + x) * 3];
      out[0] = row[x * 4 + 2];
      out[1] = row[x * 4 + 1];
      out[2] = row[x * 4 + 0];
    }
  }
  return frame;
}

}  // namespace zavo::x11
