// The desktop's windows and processes as the window capture, the window
// watchdog, auto-capture and the page's window list see them.
//
// Processes come from /proc: a snapshot table of program file names and
// parents. Windows come from the window manager's EWMH properties: the
// client windows of _NET_CLIENT_LIST_STACKING, top of the stack first, that
// a user could mean (shown or minimised, not transient for another window,
// titled, not a tool window), each with the process that owns it.
//
// No state survives between calls: every listing takes its own snapshot and
// walk. The pure steps (parsing, descent, the choice among windows) are free
// functions so that they can be tested without a server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_backend.hpp"
#include "core/platform/process_table.hpp"

struct _XDisplay;

namespace zavo::x11 {

// One running process: its program file name (no folder) and its parent.
struct ProcessEntry {
  std::string exe;
  std::uint32_t parent_pid = 0;
  bool operator==(const ProcessEntry&) const = default;
};

using ProcessTable = std::map<std::uint32_t, ProcessEntry>;

// The parent process id of a /proc/<pid>/stat line.
using platform::stat_parent;

// Every numeric entry of `proc`: the file name of its "exe" link, else of the
// first NUL-separated word of its "cmdline"; the parent from its "stat". A
// process that cannot be read is left out.
ProcessTable process_table(const std::filesystem::path& proc = "/proc");

// The processes of `table` other than `own` that are one of `ids` or descend
// from one: each is looked at itself and then up its parent chain, at most 64
// processes in all; the walk stops at a process that is its own parent, at
// parent 0 and at an id missing from the table. In the table's order.
std::vector<std::uint32_t> descendant_processes(const ProcessTable& table, const std::vector<std::uint32_t>& ids,
                                                std::uint32_t own);

// Whether windows of this program are never offered: the names compare in
// full without regard to ASCII case, with or without a final ".exe" on
// either side ("ffmpeg", "FFprobe.exe", "explorer").
bool excluded_program(std::string_view exe);

// A capturable top-level window: its handle, the owning process and that
// process's program file name.
struct WindowInfo {
  WindowHandle hwnd = 0;
  std::uint32_t pid = 0;
  std::string exe;
  bool operator==(const WindowInfo&) const = default;
};

// A listed window with its title, as `choose_window` takes them.
struct TitledWindow {
  WindowHandle window = 0;
  std::string exe;
  std::string title;
};

// A window's title as the pickers show it: the name's bytes read as UTF-8
// (each invalid sequence one U+FFFD), at most 511 UTF-16 units long (a
// character outside the BMP counts two, and one that would pass the limit is
// left out whole).
std::string window_title_text(std::string_view name);

// The chosen window among `windows` (top first): only windows of the query's
// program (exe trimmed, ASCII case ignored) count; of those the one whose
// handle equals the query's id (a signed decimal number), else the first
// whose title equals the query's exactly, else the first. None without a
// window of that program.
std::optional<WindowHandle> choose_window(const std::vector<TitledWindow>& windows, const WindowQuery& query);

// The game's window among `windows` (each with its rectangle, in stacking
// order, top first): the foreground one if it is there, else the largest, a
// later one winning a tie; none for an empty list.
std::optional<FoundWindow> pick_game_window(const std::vector<FoundWindow>& windows,
                                            std::optional<WindowHandle> foreground);

// The X side, on one connection owned by the caller.
class WindowSystem {
 public:
  explicit WindowSystem(_XDisplay* display) : display_(display) {}

  // The capturable windows, top of the stacking order first, without those
  // of `own_pid`, of processes missing from `table` and of excluded programs.
  std::vector<WindowInfo> enumerate_windows(const ProcessTable& table, std::uint32_t own_pid) const;
  // The client windows a user could mean, top first (before the process rules).
  std::vector<WindowHandle> collected_windows() const;
  // _NET_WM_NAME, else WM_NAME; empty when it has neither.
  std::string title(WindowHandle window) const;
  // The frame's rectangle in root coordinates (the client's plus
  // _NET_FRAME_EXTENTS, less _GTK_FRAME_EXTENTS); none when minimised,
  // gone or empty.
  std::optional<ScreenRect> window_rect(WindowHandle window) const;
  // _NET_WM_PID, else the owning client's process from X-Resource.
  std::optional<std::uint32_t> window_process(WindowHandle window) const;
  // _NET_ACTIVE_WINDOW.
  std::optional<WindowHandle> active_window() const;
  // Whether the window still exists.
  bool is_window(WindowHandle window) const;
  // WM_STATE iconic or _NET_WM_STATE_HIDDEN.
  bool minimised(WindowHandle window) const;
  // Full screen the way games take it (X11 has no exclusive mode): the window
  // has _NET_WM_STATE_FULLSCREEN and asks the compositor to leave it alone
  // (_NET_WM_BYPASS_COMPOSITOR 1), as SDL and most games do.
  bool exclusive_fullscreen(WindowHandle window) const;

 private:
  _XDisplay* display_;
};

}  // namespace zavo::x11
