#include "core/capture/x11/x_connection.hpp"

#include <mutex>

#include <fmt/format.h>

#include <X11/Xlib.h>

namespace zavo::x11 {

namespace {

// A failed request makes the call that sent it return its failure value.
int keep_going_on_error(::Display*, XErrorEvent*) { return 0; }

// A lost server marks the connection dead; later calls return at once.
void keep_going_on_lost_server(::Display*, void*) {}

void guard_x_errors_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Keep a handler somebody else installed (GDK ignores errors on
    // connections it did not open); replace only Xlib's own, which exits.
    XErrorHandler previous = XSetErrorHandler(nullptr);
    XErrorHandler xlib_default = XSetErrorHandler(keep_going_on_error);
    if (previous != xlib_default) XSetErrorHandler(previous);
  });
}

}  // namespace

std::expected<XConnection, std::string> XConnection::open(const std::string& name) {
  guard_x_errors_once();
  if (name.empty()) return std::unexpected(std::string("no X display is set (DISPLAY is empty)"));
  ::Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return std::unexpected(fmt::format("cannot open the X display \"{}\"", name));
  XSetIOErrorExitHandler(display, keep_going_on_lost_server, nullptr);
  return XConnection(display);
}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

XConnection::~XConnection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

}  // namespace zavo::x11
