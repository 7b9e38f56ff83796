/*
 * Asks a Wayland compositor for its outputs over a short-lived connection, then renames displays
 * from the answers. The registry listener binds outputs and the xdg-output manager into a Listing
 * during the first round trip, and the second round trip collects what those objects tell about
 * themselves. Both share one deadline. The callbacks write through raw pointers into the Listing,
 * so it has to stay put while events are dispatched and has to be gone before the connection
 * closes. The naming step works on plain values and matches by rectangle through match_streams.
 */
#include "core/capture/wayland/compositor_outputs.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/base/unicode.hpp"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace zavo::wayland {
namespace {

// What one wl_output told, and its xdg-output.
struct Output {
  wl_output* output = nullptr;
  std::uint32_t version = 0;
  zxdg_output_v1* xdg = nullptr;
  std::int32_t x = 0, y = 0;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::int32_t mode_width = 0, mode_height = 0;
  std::string name, description;          // wl_output version 4
  std::string xdg_name, xdg_description;  // xdg-output version 2
  std::optional<std::pair<std::int32_t, std::int32_t>> logical_position, logical_size;

  // The xdg-output goes before the wl_output it was made from. wl_output has a release request
  // only in its later versions, so the choice looks at the version that was bound: an older object
  // is dropped on the client side alone, as the compositor would reject a request it does not
  // know.
  ~Output() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output) {
      if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output);
      else
        wl_output_destroy(output);
    }
  }
};

struct Listing {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
  ~Listing() {
    // Members are destroyed only after this body has run, so the outputs are cleared by hand to
    // make each xdg-output go before its manager.
    outputs.clear();
    if (manager) zxdg_output_manager_v1_destroy(manager);
  }
};

Output& of(void* data) { return *static_cast<Output*>(data); }

const wl_output_listener kOutputListener = {
    .geometry = [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                   const char*, const char*,
                   std::int32_t transform) {
      of(data).x = x;
      of(data).y = y;
      of(data).transform = transform;
    },
    .mode = [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
      // An output may list several modes. Without this test a mode not in use, told after the
      // current one, would overwrite the size.
      if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
      of(data).mode_width = width;
      of(data).mode_height = height;
    },
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name = [](void* data, wl_output*, const char* name) { of(data).name = name ? name : ""; },
    .description = [](void* data, wl_output*, const char* text) { of(data).description = text ? text : ""; },
};

const zxdg_output_v1_listener kXdgListener = {
    .logical_position = [](void* data, zxdg_output_v1*, std::int32_t x,
                           std::int32_t y) { of(data).logical_position = {x, y}; },
    .logical_size = [](void* data, zxdg_output_v1*, std::int32_t width,
                       std::int32_t height) { of(data).logical_size = {width, height}; },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void* data, zxdg_output_v1*, const char* name) { of(data).xdg_name = name ? name : ""; },
    .description = [](void* data, zxdg_output_v1*,
                      const char* text) { of(data).xdg_description = text ? text : ""; },
};

const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
          auto& listing = *static_cast<Listing*>(data);
          if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto out = std::make_unique<Output>();
            // The version asked for may not exceed the advertised one, and kOutputListener has
            // handlers for the events up to version 4 only. An output advertised at 2 is bound at
            // 2, sends no name event, and depends on xdg-output for its name.
            out->version = std::min<std::uint32_t>(version, 4);
            out->output =
                static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, out->version));
            // The listener keeps the address of the Output itself. Moving the unique_ptr into the
            // vector, or the vector growing later, leaves that address as it is.
            wl_output_add_listener(out->output, &kOutputListener, out.get());
            listing.outputs.push_back(std::move(out));
          } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !listing.manager) {
            // The first manager announced is kept; the check above stops a second one from
            // replacing a pointer that ~Listing has to destroy.
            listing.manager = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
          }
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

// Every event the compositor sent before it answered a sync request sent
// now, dispatched; false when the connection fails or `deadline` passes.
bool roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener kDone = {
      .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  // The callback writes to `done` on this stack frame, so `sync` is destroyed before the function
  // returns, on failure as well.
  wl_callback_add_listener(sync, &kDone, &done);
  bool ok = true;
  while (!done && ok) {
    // Preparing a read is refused while events are still queued. Those are dispatched first, which
    // may already set `done`, and the loop then looks again.
    if (wl_display_prepare_read(display) != 0) {
      ok = wl_display_dispatch_pending(display) >= 0;
      continue;
    }
    // Requests have to leave before the wait, or the compositor has nothing to answer. EAGAIN
    // means the socket is full for now, and what is left is flushed on a later turn. Once a read
    // is prepared it must be ended by reading or cancelling, hence the cancel on each early way
    // out.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    // The cast to milliseconds drops the fraction, so one is added to keep poll from waking just
    // short of the deadline: 7.9 ms left counts as 7 and waits for 8.
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    if (ready <= 0) {
      wl_display_cancel_read(display);
      // A signal only interrupts the wait, and the next turn works out the remaining time afresh.
      // A timeout (0) or another error ends the loop.
      ok = ready < 0 && errno == EINTR;
      continue;
    }
    ok = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
  }
  wl_callback_destroy(sync);
  return ok && done;
}

// A connection to the socket; never through WAYLAND_SOCKET, which belongs
// to whoever the process was started for.
Result<wl_display*> connect_to(const std::string& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL: with the 108 bytes Linux gives sun_path, 107
  // is the longest accepted. An empty path is what compositor_socket returns when it has no
  // folder, and it is refused here.
  if (socket.empty() || socket.size() >= sizeof address.sun_path)
    return fail(CoreError::device(fmt::format("no usable Wayland socket \"{}\"", socket)));
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::device(fmt::format("no socket: {}", std::strerror(errno))));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, since close may change errno before the message is made.
    const int error = errno;
    ::close(fd);
    return fail(CoreError::device(fmt::format("cannot reach the compositor at {}: {}", socket, std::strerror(error))));
  }
  wl_display* display = wl_display_connect_to_fd(fd);  // owns the socket from here, also when it fails
  if (!display) return fail(CoreError::device("the compositor's connection could not be set up"));
  return display;
}

// What the compositor calls the output, from wl_output version 4 or else
// xdg-output; text that is not UTF-8 counts as none.
std::string usable(const std::string& first, const std::string& second) {
  const std::string& text = !first.empty() ? first : second;
  return is_valid_utf8(text) ? text : std::string();
}

StreamPlace place_of(const Output& o) {
  // Position and size are used only as a pair, and only with positive sides, so a logical position
  // is never mixed with a mode's size.
  if (o.logical_position && o.logical_size && o.logical_size->first > 0 && o.logical_size->second > 0)
    return StreamPlace{o.logical_position->first, o.logical_position->second,
                       static_cast<std::uint32_t>(o.logical_size->first),
                       static_cast<std::uint32_t>(o.logical_size->second)};
  // A quarter turn (90 or 270 degrees, flipped or not) swaps the mode's sides.
  const bool turned = (o.transform & 1) != 0;
  // The quarter turns are the odd transform values, so a 1920x1080 mode with transform 1 takes up
  // 1080x1920.
  const std::int32_t w = turned ? o.mode_height : o.mode_width;
  const std::int32_t h = turned ? o.mode_width : o.mode_height;
  // Without a current mode the sides stay 0. Such a place fits no display, because the matching
  // refuses empty rectangles.
  return StreamPlace{o.x, o.y, static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

}  // namespace

std::string compositor_socket(const char* wayland_display, const char* runtime_dir) {
  const std::string name = wayland_display && *wayland_display ? wayland_display : "wayland-0";
  // `name` cannot be empty here, as an empty value has already become "wayland-0".
  if (name.front() == '/') return name;
  if (!runtime_dir || !*runtime_dir) return {};
  return std::string(runtime_dir) + "/" + name;
}

Result<std::vector<CompositorOutput>> compositor_outputs(const std::string& socket, std::chrono::milliseconds limit) {
  // Taken before connecting, so the time spent there counts against the limit too.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  wl_display* display = TRY(connect_to(socket));
  // Optional so that it can be destroyed at a chosen point below, ahead of the connection its
  // proxies belong to.
  std::optional<Listing> listing(std::in_place);
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &*listing);
  bool answered = roundtrip(display, deadline);  // the globals
  if (answered && listing->manager) {
    for (auto& o : listing->outputs) {
      // Asked for before the second sync request. The compositor handles requests in order, so its
      // answer to that sync follows the events of both the bound outputs and these objects.
      o->xdg = zxdg_output_manager_v1_get_xdg_output(listing->manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgListener, o.get());
    }
  }
  answered = answered && roundtrip(display, deadline);  // what each output tells on binding
  std::vector<CompositorOutput> out;
  if (answered)
    for (const auto& o : listing->outputs)
      out.push_back(CompositorOutput{.name = usable(o->name, o->xdg_name),
                                     .description = usable(o->description, o->xdg_description),
                                     .place = place_of(*o)});
  // Runs whether or not the compositor answered. The proxies go first, then the registry, then the
  // display; the strings in `out` are copies and outlive them.
  listing.reset();
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!answered) return fail(CoreError::device("the compositor did not answer"));
  return out;
}

std::vector<Display> named_by_compositor(std::vector<Display> displays, const std::vector<CompositorOutput>& outputs) {
  std::vector<StreamPlace> places;
  // Same order as `outputs`, so an index in `matched` is also an index into `outputs`.
  for (const CompositorOutput& o : outputs) places.push_back(o.place);
  const std::vector<std::optional<std::size_t>> matched = match_streams(places, displays);
  const auto words = [](const CompositorOutput& o) -> const std::string& {
    return !o.description.empty() ? o.description : o.name;
  };
  for (std::size_t d = 0; d < displays.size(); ++d) {
    if (!matched[d]) continue;
    const CompositorOutput& o = outputs[*matched[d]];
    const std::string& name = words(o);
    if (name.empty()) continue;
    // Two monitors of one model read alike; their connectors tell them apart.
    const bool shared = std::ranges::any_of(matched, [&](const std::optional<std::size_t>& other) {
      // Compares output indexes, not displays: two mirrored displays on one output do not count as
      // shared. Outputs that no display matched are not looked at, so a twin monitor XWayland does
      // not list adds no connector.
      return other && *other != *matched[d] && words(outputs[*other]) == name;
    });
    // When the words are already the connector it is not added again, which would give "DP-1
    // (DP-1)".
    displays[d].name = shared && !o.name.empty() && o.name != name ? fmt::format("{} ({})", name, o.name) : name;
  }
  return displays;
}

std::vector<Display> named_by_this_compositor(std::vector<Display> displays) {
  // With neither variable set the socket is empty, the request fails, and the displays come back
  // as they were.
  const std::string socket = compositor_socket(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_RUNTIME_DIR"));
  Result<std::vector<CompositorOutput>> outputs = compositor_outputs(socket);
  if (!outputs) return displays;
  return named_by_compositor(std::move(displays), *outputs);
}

}  // namespace zavo::wayland
