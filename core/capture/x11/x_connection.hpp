// XConnection: one connection to an X server, owned by one caller and closed
// when the object goes.
//
// A connection is used by the thread that opened it (or handed on whole);
// every listing or grab opens its own, so nothing is shared between threads.
// X protocol errors on our connections never end the program: the first
// open installs a process-wide handler that lets the failing call return
// its failure value, unless a toolkit (GDK) already handles errors, and a
// connection whose server goes away (or whose socket is shut) makes later
// calls fail instead of exiting: every open puts an I/O error handler in
// front of the one in place, which lets our connections go on and hands any
// other connection (a toolkit's) to the handler that was there before.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

struct _XDisplay;

namespace zavo::x11 {

class XConnection {
 public:
  // Opens `name` (":0", ":1.0", "host:10"). On failure the text says which
  // display could not be opened.
  static std::expected<XConnection, std::string> open(const std::string& name);

  XConnection(XConnection&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}
  XConnection& operator=(XConnection&& other) noexcept;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  _XDisplay* get() const { return display_; }

  // The error code of the last failed request on this connection since the
  // previous call, and clears it; none when none failed or when a toolkit's
  // handler took the error.
  std::optional<int> take_error() const;
  // XGetErrorText of the last error (see take_error), else of `fallback`.
  std::string error_text(int fallback) const;

 private:
  explicit XConnection(_XDisplay* display) : display_(display) {}
  static void forget(_XDisplay* display);
  _XDisplay* display_ = nullptr;
};

}  // namespace zavo::x11
