#include "core/capture/x11/x11_displays.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/capture/x11/x_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zavo::x11 {

namespace {

CoreError enumerate_error(std::string_view why) {
  return CoreError::invalid(fmt::format("Could not enumerate displays: {}", why));
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* p) const {
    if (p != nullptr) XRRFreeMonitors(p);
  }
};
struct ResourcesDeleter {
  void operator()(XRRScreenResources* p) const {
    if (p != nullptr) XRRFreeScreenResources(p);
  }
};
struct OutputInfoDeleter {
  void operator()(XRROutputInfo* p) const {
    if (p != nullptr) XRRFreeOutputInfo(p);
  }
};

// The EDID bytes of an output, when it has any.
std::vector<std::uint8_t> output_edid(::Display* dpy, RROutput output, Atom edid_atom) {
  if (edid_atom == None) return {};
  Atom actual_type = None;
  int format = 0;
  unsigned long items = 0, bytes_after = 0;
  unsigned char* data = nullptr;
  // Length in 32-bit units: the base block and a few extensions.
  const int status = XRRGetOutputProperty(dpy, output, edid_atom, 0, 256, False, False, AnyPropertyType,
                                          &actual_type, &format, &items, &bytes_after, &data);
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (status != Success || data == nullptr || format != 8) return {};
  return std::vector<std::uint8_t>(data, data + items);
}

// The notices come in bursts (a mode change moves the CRTC, then resizes
// the screen); a change is reported once the connection has been quiet this
// long, or after the longest wait.
constexpr std::chrono::milliseconds kSettle{150};
constexpr std::chrono::milliseconds kLongestSettle{1000};

class X11DisplayWatch final : public DisplayWatch {
 public:
  explicit X11DisplayWatch(XConnection connection) : connection_(std::move(connection)) {}

  Heard wait(std::chrono::milliseconds limit) override {
    Heard heard = take(limit);
    if (heard != Heard::Change) return heard;
    const auto deadline = std::chrono::steady_clock::now() + kLongestSettle;
    while (std::chrono::steady_clock::now() < deadline) {
      const Heard more = take(kSettle);
      if (more == Heard::Gone) return more;
      if (more == Heard::Nothing) break;
    }
    return Heard::Change;
  }

 private:
  // Takes every notice that came or comes within `limit`.
  Heard take(std::chrono::milliseconds limit) {
    ::Display* dpy = connection_.get();
    if (XPending(dpy) == 0) {
      pollfd p{.fd = ConnectionNumber(dpy), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (ready < 0) return Heard::Nothing;  // a signal: the caller waits again
      if (ready == 0) return Heard::Nothing;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Heard::Gone;
      // Readable but nothing to read: the server closed the connection.
      if (XPending(dpy) == 0) return alive() ? Heard::Nothing : Heard::Gone;
    }
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    return Heard::Change;
  }

  // A round trip: false once the server is gone (the connection's error
  // handling lets the call fail instead of ending the program).
  bool alive() {
    ::Display* dpy = connection_.get();
    ::Window root_back = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    return XGetGeometry(dpy, DefaultRootWindow(dpy), &root_back, &x, &y, &width, &height, &border, &depth) != 0;
  }

  XConnection connection_;
};

}  // namespace

std::unique_ptr<DisplayWatch> watch_x11_displays(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return nullptr;
  ::Display* dpy = connection->get();
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    XRRSelectInput(dpy, DefaultRootWindow(dpy),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask);
  XSync(dpy, False);
  return std::make_unique<X11DisplayWatch>(std::move(*connection));
}

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  static constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return std::nullopt;
  // Four 18-byte descriptors; a display descriptor starts with three zero bytes, then its tag.
  for (std::size_t at : {54u, 72u, 90u, 108u}) {
    auto d = edid.subspan(at, 18);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
      if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

Result<std::vector<Display>> list_x11_displays(const std::string& display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return fail(enumerate_error(connection.error()));
  return list_x11_displays_on(connection->get());
}

Result<std::vector<Display>> list_x11_displays_on(::Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) {
    return fail(enumerate_error("the X server has no RandR extension"));
  }
  if (major < 1 || (major == 1 && minor < 5)) {
    return fail(enumerate_error(fmt::format("the X server offers RandR {}.{}, and 1.5 is needed", major, minor)));
  }

  const Window root = DefaultRootWindow(dpy);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(XRRGetMonitors(dpy, root, True, &count));
  if (count < 0 || (count > 0 && !monitors)) {
    return fail(enumerate_error("the X server did not answer the monitor query"));
  }
  // Needed to read output names; without it every monitor keeps its own name.
  std::unique_ptr<XRRScreenResources, ResourcesDeleter> resources(XRRGetScreenResourcesCurrent(dpy, root));
  const Atom edid_atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);

  std::vector<Display> displays;
  displays.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    std::unique_ptr<char, XFreeDeleter> atom_name(XGetAtomName(dpy, m.name));
    if (!atom_name) {
      return fail(CoreError::invalid(
          fmt::format("Could not read display info: monitor {} has a name the X server does not know", i)));
    }
    const std::string monitor_name(atom_name.get());

    std::optional<std::string> output_name;
    std::optional<std::string> edid_name;
    if (m.noutput > 0 && m.outputs != nullptr && resources) {
      std::unique_ptr<XRROutputInfo, OutputInfoDeleter> info(XRRGetOutputInfo(dpy, resources.get(), m.outputs[0]));
      if (info && info->name != nullptr && info->nameLen > 0) {
        output_name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
        edid_name = edid_monitor_name(output_edid(dpy, m.outputs[0], edid_atom));
      }
    }

    Display d;
    d.id = "x11:" + output_name.value_or(monitor_name);
    d.name = edid_name ? *edid_name : output_name.value_or(monitor_name);
    d.width = static_cast<std::uint32_t>(std::max(m.width, 0));
    d.height = static_cast<std::uint32_t>(std::max(m.height, 0));
    d.x = m.x;
    d.y = m.y;
    d.primary = m.primary != 0;
    displays.push_back(std::move(d));
  }
  // Xvfb and many plain sessions mark no output primary; the first monitor,
  // which a capture without a chosen display takes anyway, is then the one.
  if (std::ranges::none_of(displays, &Display::primary) && !displays.empty()) displays.front().primary = true;
  return displays;
}

}  // namespace zavo::x11
