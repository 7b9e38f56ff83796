// zavo_test_colour_window: a Wayland client of the wayland tests with one
// window (an xdg-shell toplevel, no decorations) painted in one colour from
// shared memory. It runs as a process of its own on $WAYLAND_DISPLAY:
//
//   zavo_test_colour_window APP_ID W H RRGGBB [TITLE...]
//
// and reads one command a line on its standard input; each is answered with
// one line on standard output, "ok ..." or "error ...":
//
//   (at start, no command)  answers "ok W H" once its first picture is
//                           committed and the compositor has taken it
//   size W H                draws itself anew at W × H (a floating window
//                           chooses its own size); "ok W H"
//   colour RRGGBB           draws itself anew in that colour; "ok W H"
//   title TITLE...          sets its title; "ok"
//   maximize / unmaximize   asks the compositor; answers "ok W H" once it
//                           has drawn itself at the size the compositor gave
//   close                   destroys its window and ends; "ok" just before
//
// Over its window the pointer is a square of 16 × 16 pixels in magenta
// (0xff00ff), its hotspot at the top left, so that a test can find it in a
// picture or in a stream's cursor metadata.
//
// It draws only when a command asks it to (a new size, colour or state), so
// the compositor sees damage only then; answering a configure that keeps its
// size commits no new picture. The window's pixel size equals its size
// (scale 1). It ends when its input closes, when the compositor asks the
// window to close ("closed" is printed then) or when the connection fails.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

namespace {

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_surface* cursor = nullptr;  // the pointer's picture over the window
  wl_surface* surface = nullptr;
  xdg_surface* xdg = nullptr;
  xdg_toplevel* toplevel = nullptr;

  int width = 0, height = 0;          // the size asked for while floating
  int drawn_width = 0, drawn_height = 0;
  std::uint32_t rgb = 0;
  bool configured = false;            // a first configure has come
  bool want_maximized = false;
  // What the last toplevel configure said, applied at its xdg_surface configure.
  int configure_width = 0, configure_height = 0;
  bool configure_maximized = false, configure_fullscreen = false;
  bool maximized = false;             // as the last applied configure said
  bool closed = false;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void buffer_release(void*, wl_buffer* buffer) { wl_buffer_destroy(buffer); }
const wl_buffer_listener kBufferListener = {buffer_release};

constexpr int kCursorSide = 16;
constexpr std::uint32_t kCursorArgb = 0xffff00ff;

// A buffer of `width` × `height` in `argb`, from a pool of its own.
wl_buffer* fill(Client& c, int width, int height, std::uint32_t argb, std::uint32_t format) {
  const int stride = width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * height;
  const int fd = memfd_create("zavo-colour-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* pixels = static_cast<std::uint32_t*>(data);
  for (std::size_t i = 0; i < size / 4; ++i) pixels[i] = argb;
  munmap(data, size);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

// A picture of the window, destroyed once the compositor lets it go (the
// pointer's one picture is kept).
wl_buffer* paint(Client& c, int width, int height) {
  wl_buffer* buffer = fill(c, width, height, 0xff000000u | c.rgb, WL_SHM_FORMAT_XRGB8888);
  if (buffer != nullptr) wl_buffer_add_listener(buffer, &kBufferListener, nullptr);
  return buffer;
}

void pointer_enter(void* data, wl_pointer* pointer, uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t) {
  auto& c = *static_cast<Client*>(data);
  wl_pointer_set_cursor(pointer, serial, c.cursor, 0, 0);
}
void pointer_leave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void pointer_motion(void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void pointer_button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pointer_axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
// wl_seat is bound at version 1: its pointer sends these five events only.
const wl_pointer_listener kPointerListener = {pointer_enter, pointer_leave, pointer_motion, pointer_button,
                                              pointer_axis};

void seat_capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto& c = *static_cast<Client*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && c.pointer == nullptr) {
    c.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c.pointer, &kPointerListener, &c);
  }
}
const wl_seat_listener kSeatListener = {seat_capabilities, nullptr};

// Draws the window at the size it should have now and commits.
bool draw(Client& c) {
  int width = c.width, height = c.height;
  if ((c.maximized || c.configure_fullscreen) && c.configure_width > 0 && c.configure_height > 0) {
    width = c.configure_width;
    height = c.configure_height;
  }
  wl_buffer* buffer = paint(c, width, height);
  if (buffer == nullptr) return false;
  xdg_surface_set_window_geometry(c.xdg, 0, 0, width, height);
  wl_surface_attach(c.surface, buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, width, height);
  wl_surface_commit(c.surface);
  c.drawn_width = width;
  c.drawn_height = height;
  return true;
}

void toplevel_configure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array* states) {
  auto& c = *static_cast<Client*>(data);
  c.configure_width = width;
  c.configure_height = height;
  c.configure_maximized = false;
  c.configure_fullscreen = false;
  const auto* state = static_cast<const std::uint32_t*>(states->data);
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    if (state[i] == XDG_TOPLEVEL_STATE_MAXIMIZED) c.configure_maximized = true;
    if (state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN) c.configure_fullscreen = true;
  }
}
void toplevel_close(void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; }
const xdg_toplevel_listener kToplevelListener = {toplevel_configure, toplevel_close, nullptr, nullptr};

void surface_configure(void* data, xdg_surface* xdg, uint32_t serial) {
  auto& c = *static_cast<Client*>(data);
  xdg_surface_ack_configure(xdg, serial);
  const bool was_maximized = c.maximized;
  c.maximized = c.configure_maximized;
  const bool first = !c.configured;
  c.configured = true;
  int width = c.width, height = c.height;
  if ((c.maximized || c.configure_fullscreen) && c.configure_width > 0 && c.configure_height > 0) {
    width = c.configure_width;
    height = c.configure_height;
  }
  if (first || was_maximized != c.maximized || width != c.drawn_width || height != c.drawn_height) {
    draw(c);
  } else {
    wl_surface_commit(c.surface);  // the ack alone: no new picture, no damage
  }
}
const xdg_surface_listener kSurfaceListener = {surface_configure};

void wm_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {wm_ping};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto& c = *static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && c.seat == nullptr) {
    c.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    wl_seat_add_listener(c.seat, &kSeatListener, &c);
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c.wm_base, &kWmBaseListener, &c);
  }
}
void registry_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

bool parse_colour(const std::string& text, std::uint32_t& rgb) {
  if (text.size() != 6) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (end != text.c_str() + 6) return false;
  rgb = static_cast<std::uint32_t>(value);
  return true;
}

bool parse_size(const char* w, const char* h, int& width, int& height) {
  width = std::atoi(w);
  height = std::atoi(h);
  return width > 0 && height > 0 && width <= 8192 && height <= 8192;
}

// Sends what is queued and waits until the compositor has handled it.
bool sync(Client& c) { return wl_display_roundtrip(c.display) >= 0; }

// Runs the connection until `done` holds (or the connection fails).
template <class Done>
bool run_until(Client& c, Done done) {
  while (!done()) {
    if (c.closed) return false;
    if (wl_display_dispatch(c.display) < 0) return false;
  }
  return true;
}

// One command line; false ends the program.
bool handle(Client& c, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "size") {
    char w[16] = {}, h[16] = {};
    int width = 0, height = 0;
    if (std::sscanf(rest.c_str(), "%15s %15s", w, h) != 2 || !parse_size(w, h, width, height)) {
      say("error size W H");
      return true;
    }
    c.width = width;
    c.height = height;
    if (!draw(c) || !sync(c)) return false;
    say("ok %d %d", c.drawn_width, c.drawn_height);
  } else if (verb == "colour") {
    if (!parse_colour(rest, c.rgb)) {
      say("error colour RRGGBB");
      return true;
    }
    if (!draw(c) || !sync(c)) return false;
    say("ok %d %d", c.drawn_width, c.drawn_height);
  } else if (verb == "title") {
    xdg_toplevel_set_title(c.toplevel, rest.c_str());
    if (!sync(c)) return false;
    say("ok");
  } else if (verb == "maximize" || verb == "unmaximize") {
    const bool want = verb == "maximize";
    if (want) {
      xdg_toplevel_set_maximized(c.toplevel);
    } else {
      xdg_toplevel_unset_maximized(c.toplevel);
    }
    if (!run_until(c, [&] { return c.maximized == want; }) || !sync(c)) return false;
    say("ok %d %d", c.drawn_width, c.drawn_height);
  } else if (verb == "close") {
    xdg_toplevel_destroy(c.toplevel);
    xdg_surface_destroy(c.xdg);
    wl_surface_destroy(c.surface);
    sync(c);
    say("ok");
    return false;
  } else {
    say("error unknown command: %s", line.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Client c;
  if (argc < 5 || !parse_size(argv[2], argv[3], c.width, c.height) || !parse_colour(argv[4], c.rgb)) {
    std::fprintf(stderr, "usage: %s APP_ID W H RRGGBB [TITLE...]\n", argv[0]);
    return 2;
  }
  std::string title;
  for (int i = 5; i < argc; ++i) title += (i > 5 ? " " : "") + std::string(argv[i]);

  c.display = wl_display_connect(nullptr);
  if (c.display == nullptr) {
    std::fprintf(stderr, "cannot connect to the Wayland display: %s\n", std::strerror(errno));
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistryListener, &c);
  sync(c);
  if (c.compositor == nullptr || c.shm == nullptr || c.wm_base == nullptr) {
    std::fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  c.cursor = wl_compositor_create_surface(c.compositor);
  wl_buffer* cursor = fill(c, kCursorSide, kCursorSide, kCursorArgb, WL_SHM_FORMAT_ARGB8888);
  if (cursor == nullptr) return 1;
  wl_surface_attach(c.cursor, cursor, 0, 0);
  wl_surface_damage_buffer(c.cursor, 0, 0, kCursorSide, kCursorSide);
  wl_surface_commit(c.cursor);
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdg = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xdg, &kSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdg);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_app_id(c.toplevel, argv[1]);
  if (!title.empty()) xdg_toplevel_set_title(c.toplevel, title.c_str());
  wl_surface_commit(c.surface);
  if (!run_until(c, [&] { return c.configured; }) || !sync(c)) {
    std::fprintf(stderr, "the window was not shown\n");
    return 1;
  }
  say("ok %d %d", c.drawn_width, c.drawn_height);

  std::string pending;
  const int wayland_fd = wl_display_get_fd(c.display);
  for (;;) {
    if (c.closed) {
      say("closed");
      break;
    }
    wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wayland_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (wl_display_dispatch(c.display) < 0) break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      bool go_on = true;
      for (auto nl = pending.find('\n'); go_on && nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        go_on = handle(c, line);
      }
      if (!go_on) break;
    }
  }
  wl_display_disconnect(c.display);
  return 0;
}
