#include "core/capture/x11/x_connection.hpp"

#include <atomic>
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

// The I/O error handler before ours: a toolkit's (GDK's), or Xlib's own.
std::atomic<XIOErrorHandler> other_io_handler{nullptr};

// A connection of ours that breaks (its server gone, its socket shut) goes
// on to its exit handler above, which returns; any other connection gets the
// handler that was there before ours.
int io_error(::Display* display) {
  {
    std::lock_guard lock(errors_mutex);
    if (last_errors().contains(display)) return 0;
  }
  if (XIOErrorHandler other = other_io_handler.load(); other != nullptr) return other(display);
  return 0;
}

// Puts ours in front of whatever handler stands now (a toolkit may have set
// its own since the last open).
void guard_io_errors() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const XIOErrorHandler previous = XSetIOErrorHandler(io_error);
  if (previous != io_error) other_io_handler.store(previous);
}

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
  guard_io_errors();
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
