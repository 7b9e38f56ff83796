// Shell: what the desktop program's shell and command code ask of the
// web-view host, in groups by job, so that code which needs one job takes
// that group alone: the main loop (jobs, quitting), the window "main", the
// page's channel (events, reloads, the page's end), desktop notifications,
// native dialogs, the page's file access (the asset folders) and the
// clipboard. `Shell` is every group in one host.
//
// Threads: each group says which of its calls may come from any thread;
// everything else runs on the main loop (post a job to get there). The real
// host lives in gtk/; FakeShell records calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace zavo::shell {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
};

// A monitor: position and size in physical pixels, and its scale factor.
struct MonitorInfo {
  Point position;
  Size size;
  double scale_factor = 1.0;
};

enum class WindowEvent { CloseRequested, Resized, Moved, Focused, Unfocused, Destroyed };

// Why the window's page ended while its window stayed: the web process behind
// it crashed (or was killed), went past its memory limit, or was ended through
// the web engine's own call.
enum class PageEnd { Crashed, ExceededMemory, TerminatedByApi };
// How the log tells the end: "the page's web process {}".
constexpr std::string_view page_end_text(PageEnd end) {
  switch (end) {
    case PageEnd::Crashed: return "crashed";
    case PageEnd::ExceededMemory: return "went past its memory limit";
    case PageEnd::TerminatedByApi: return "was ended through the web engine's call";
  }
  return "ended";
}

// A file filter of a dialog: a name and extensions without the dot.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  bool directory = false;  // open: choose folders
  bool multiple = false;   // open: several
  std::vector<FileFilter> filters;
};

// The chosen paths; empty when the user cancelled.
using DialogResult = std::vector<std::filesystem::path>;

// What goes on the clipboard: one file (for pasting into a chat or a folder)
// or a text.
struct ClipboardOffer {
  enum class Kind { File, Text };
  Kind kind = Kind::Text;
  std::filesystem::path file;  // File: an absolute path
  std::string text;            // Text

  static ClipboardOffer of_file(std::filesystem::path file) { return {Kind::File, std::move(file), {}}; }
  static ClipboardOffer of_text(std::string text) { return {Kind::Text, {}, std::move(text)}; }
  bool operator==(const ClipboardOffer&) const = default;
};

// Busy: another program holds the clipboard and the offer was not taken; the
// caller may try again.
enum class ClipboardAnswer { Done, Busy };

// The main loop: jobs for it, and its end.
// Threads: `post` from any thread; `quit` and `restart` on the main loop.
// Jobs run in the order they were posted, one at a time, on the main loop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `job` to run on the main loop after every job posted before it.
  virtual void post(std::function<void()> job) = 0;
  // Ends the main loop; the program then exits with `code`.
  virtual void quit(int code) = 0;
  // Starts this program again (same executable and arguments) and quits.
  virtual void restart() = 0;
};

// The window "main": making and destroying it, showing, placing and sizing
// it, the monitors it may stand on, and its events.
// Threads: the main loop. A window operation on an absent window fails with
// Invalid and changes nothing.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool window_exists() const = 0;
  // Builds the window and its page from the context's entry "main", hidden.
  // Fails when it exists already or cannot be built.
  virtual Result<void> create_window() = 0;
  virtual Result<void> destroy_window() = 0;
  virtual Result<void> show_window() = 0;
  virtual Result<void> hide_window() = 0;
  virtual Result<void> focus_window() = 0;
  virtual Result<void> minimize_window() = 0;
  virtual Result<void> unminimize_window() = 0;
  virtual Result<void> maximize_window() = 0;
  virtual Result<void> unmaximize_window() = 0;
  virtual Result<void> toggle_maximize_window() = 0;
  virtual Result<void> center_window() = 0;
  // Asks the window to close, as its close button would (a close event runs).
  virtual Result<void> close_window() = 0;
  // Starts a window move with the pressed mouse button.
  virtual Result<void> start_dragging() = 0;
  virtual Result<WindowState> window_state() const = 0;
  // Outer position and inner size in physical pixels.
  virtual Result<Point> window_position() const = 0;
  virtual Result<Size> window_size() const = 0;
  virtual Result<void> set_window_position(Point physical) = 0;
  virtual Result<void> set_window_size(Size physical) = 0;
  virtual Result<void> set_window_min_size(Size logical) = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // The handler of the window's events; for CloseRequested it returns true to
  // keep the window open. One handler; a new one replaces the old.
  virtual void set_window_event_handler(std::function<bool(WindowEvent)> handler) = 0;
};

// The window's page as the program talks to it: events sent to it, loading
// it anew, and the end of its web process.
// Threads: `emit` from any thread; the rest on the main loop.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Sends a named event with its payload to the page; events arrive in the
  // order they were emitted, each payload's keys in the payload's own order.
  // An event sent while no page is loaded is lost. Fails when the payload
  // cannot be written as JSON (text that is not UTF-8) or the shell has stopped.
  virtual Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Loads the window's page anew from the entry's URL; after the page's end a
  // new web process serves it. Fails without a window.
  virtual Result<void> reload_page() = 0;
  // The handler of the page's end, called on the main loop when the web
  // process behind the window's page ends while the window stays: never for
  // the window's own destruction, nor once page calls are stopped for the
  // program's end. One handler; a new one replaces the old.
  virtual void set_page_end_handler(std::function<void(PageEnd)> handler) = 0;
};

// Desktop notifications.
// Threads: any.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

// Native file dialogs.
// Threads: the main loop; `done` runs on the main loop with the choice.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) = 0;
  virtual void save_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) = 0;
};

// The page's file access: the folders whose files the page may load, and the
// URL under which it loads one.
// Threads: `allow_asset_dir` and `asset_url` from any thread;
// `allow_library_dir` on the main loop.
class AssetAccess {
 public:
  virtual ~AssetAccess() = default;
  // Allows the folder and everything below it to the page (the program's own
  // folders: they stay).
  virtual Result<void> allow_asset_dir(const std::filesystem::path& folder) = 0;
  // Allows the library folder to the page in place of the one allowed before.
  virtual Result<void> allow_library_dir(const std::filesystem::path& folder) = 0;
  // The URL under which the page loads this file.
  virtual std::string asset_url(const std::filesystem::path& file) const = 0;
};

// The clipboard.
// Threads: the main loop (clipboard.hpp hands an offer over from another thread).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Makes the program the clipboard's owner with the offer: a file as
  // text/uri-list, x-special/gnome-copied-files and UTF8_STRING (its path), a
  // text as UTF8_STRING; a clipboard manager may keep it after the program
  // has gone. The error holds the facility's own text.
  virtual Result<ClipboardAnswer> set_clipboard(const ClipboardOffer& offer) {
    (void)offer;
    return fail(CoreError::unsupported("This shell has no clipboard."));
  }
};

// Every group in one host: what the program holds as `App::shell`.
class Shell : public MainLoop,
              public WindowControl,
              public PageChannel,
              public Notifications,
              public Dialogs,
              public AssetAccess,
              public Clipboard {};

}  // namespace zavo::shell
