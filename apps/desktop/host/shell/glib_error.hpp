// The text of a GLib error for a log line or a message. Any thread.
#pragma once

#include <glib.h>

#include <string>

namespace zavo::shell {

// The message of `error` ("unknown error" for none), which is freed.
inline std::string take_error_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace zavo::shell
