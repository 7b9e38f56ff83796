#include "core/capture/x11/x_connection.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include <X11/Xlib.h>

namespace zavo::x11 {

namespace {

std::mutex errors_mutex;
std::map<::Display*, int>& last_errors() {
  static std::map<::Display*, int> errors;
  return errors;
}

// A failed request makes the call that sent it return its failure value;
// its code is kept for the connection.
int keep_going_on_error(::Display* display, XErrorEvent* event) {
  std::lock_guard lock(errors_mutex);
  auto& errors = last_errors();
  if (errors.contains(display)) errors[display] = event->error_code;
  return 0;
}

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
  {
    std::lock_guard lock(errors_mutex);
    last_errors()[display] = Success;
  }
  return XConnection(display);
}

std::optional<int> XConnection::take_error() const {
  if (display_ == nullptr) return std::nullopt;
  XSync(display_, False);
  std::lock_guard lock(errors_mutex);
  auto found = last_errors().find(display_);
  if (found == last_errors().end() || found->second == Success) return std::nullopt;
  return std::exchange(found->second, Success);
}

std::string XConnection::error_text(int fallback) const {
  const int code = take_error().value_or(fallback);
  char text[256] = {};
  if (display_ != nullptr) XGetErrorText(display_, code, text, sizeof text);
  if (text[0] == '\0') return fmt::format("X error {}", code);
  return text;
}

void XConnection::forget(_XDisplay* display) {
  std::lock_guard lock(errors_mutex);
  last_errors().erase(display);
}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
      forget(display_);
    }
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

XConnection::~XConnection() {
  if (display_ != nullptr) {
    XCloseDisplay(display_);
    forget(display_);
  }
}

}  // namespace zavo::x11
