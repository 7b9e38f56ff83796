/*
 * Lists the application windows of an X server, tells which process owns each and where it lies,
 * and picks one for a query or as the game. Most window facts are properties copied out by
 * get_property, so its callers have no Xlib memory to free. collected_windows filters the window
 * manager's list, and enumerate_windows joins the result with a process table made beforehand by
 * process_table. The choosers and the process walk work on plain lists without the server. The
 * WindowSystem methods keep nothing between calls, so a window may change or vanish from one call
 * to the next.
 */
#include "core/capture/x11/x11_windows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/base/unicode.hpp"
#include <X11/extensions/XRes.h>

namespace zavo::x11 {

namespace {

// Compared through excluded_program, where neither letter case nor the ".exe" ending counts, so
// "FFmpeg" is excluded too.
constexpr std::array<std::string_view, 11> kExcluded = {
    "ffmpeg.exe",   "ffprobe.exe",        "lockapp.exe",     "explorer.exe",
    "searchhost.exe", "TextInputHost.exe", "SystemSettings.exe", "ShellExperienceHost.exe",
    "StartMenuExperienceHost.exe", "msedgewebview2.exe", "ApplicationFrameHost.exe"};

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Takes off one ending at most, in any case: "Game.EXE" gives "Game". The result is a view into
// the caller's text and must not outlive it.
std::string_view without_exe(std::string_view name) {
  if (name.size() >= 4 && same_ascii_case(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return name;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts an optional sign and then digits only, with ASCII space around the whole: " -42 " gives
// -42, while "- 42", "+" and "" give nothing. Values outside the signed 64-bit range give nothing
// rather than wrapping.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  text = trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse as unsigned and place the sign, so that the signed minimum fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits alone can still be too many for 64 bits; from_chars reports that through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is let through
    // and becomes the signed minimum, since 0 - 2^63 wraps to the same bits.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// One window property, its items as longs (format 32) or bytes (format 8).
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned long> longs;
  std::string bytes;
};

// Copies a property out and frees Xlib's buffer on each path. Nothing comes back when the property
// is missing or the request fails. A property of a type other than `want` does come back, with its
// real type and format but no items, so callers must check the items as well.
std::optional<Property> get_property(::Display* dpy, ::Window window, const char* name, Atom want = AnyPropertyType) {
  // True asks only for an atom that already exists. If no client has made the name, no window can
  // carry the property, and none is created just by looking.
  Atom atom = XInternAtom(dpy, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 65536 * 4 bytes = 256 KiB are read. False leaves
  // the property on the window.
  int rc = XGetWindowProperty(dpy, window, atom, 0, 1 << 16, False, want, &type, &format, &count, &after, &data);
  if (rc != Success || type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);  // format 32 comes back as longs
      p.longs.assign(items, items + count);
    } else if (format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count);
    }
    XFree(data);
  }
  return p;
}

Atom atom_of(::Display* dpy, const char* name) { return XInternAtom(dpy, name, True); }

// An atom the server does not know is None and matches nothing, even if the list holds a zero.
bool has_atom(const Property& p, Atom atom) {
  return atom != None && std::find(p.longs.begin(), p.longs.end(), atom) != p.longs.end();
}

// WM_STATE's state: 0 withdrawn, 1 normal, 3 iconic; none without the property.
std::optional<unsigned long> wm_state(::Display* dpy, ::Window window) {
  auto p = get_property(dpy, window, "WM_STATE");
  if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
  return p->longs.front();
}

}  // namespace

ProcessTable process_table(const std::filesystem::path& proc) {
  ProcessTable table;
  for (platform::ProcessEntry& p : platform::read_process_table(platform::ExeFallback::cmdline, proc)) {
    // The entries belong to a temporary list, so their names can be moved out instead of copied.
    table.emplace(p.pid, ProcessEntry{std::move(p.exe), p.parent_pid});
  }
  return table;
}

// Gives the listed processes themselves as well as their descendants, as far as they are in the
// table. With 20 a child of 10, 30 a child of 20 and ids {10}, the result holds 10, 20 and 30.
// `own` is left out, but its children are still looked at.
std::vector<std::uint32_t> descendant_processes(const ProcessTable& table, const std::vector<std::uint32_t>& ids,
                                                std::uint32_t own) {
  std::vector<std::uint32_t> out;
  const auto listed = [&](std::uint32_t pid) { return std::find(ids.begin(), ids.end(), pid) != ids.end(); };
  for (const auto& [pid, entry] : table) {
    if (pid == own) continue;
    std::uint32_t at = pid;
    // Parent links come from a snapshot and could form a loop; the walk gives up after 64 looks.
    for (int looked = 0; looked < 64; ++looked) {
      if (listed(at)) {
        out.push_back(pid);
        break;
      }
      auto found = table.find(at);
      if (found == table.end()) break;
      const std::uint32_t parent = found->second.parent_pid;
      // The chain also ends at a parent missing from the table, before that parent's id is
      // compared with the list.
      if (parent == 0 || parent == at || !table.contains(parent)) break;
      at = parent;
    }
  }
  return out;
}

bool excluded_program(std::string_view exe) {
  const std::string_view name = without_exe(exe);
  return std::any_of(kExcluded.begin(), kExcluded.end(),
                     [&](std::string_view excluded) { return same_ascii_case(name, without_exe(excluded)); });
}

// Narrows by program first, then prefers the window id, then the exact title, then the first
// candidate in the order given. An id that is no number, or belongs to another program's window,
// is passed over, so a restarted program is still found by title. Nothing comes back only when the
// program has no window in the list.
std::optional<WindowHandle> choose_window(const std::vector<TitledWindow>& windows, const WindowQuery& query) {
  const std::string_view exe = trim_ascii(query.exe);
  std::vector<const TitledWindow*> candidates;
  for (const TitledWindow& w : windows) {
    if (same_ascii_case(w.exe, exe)) candidates.push_back(&w);
  }
  if (candidates.empty()) return std::nullopt;
  if (std::optional<std::int64_t> id = signed_decimal(query.id)) {
    for (const TitledWindow* w : candidates) {
      if (static_cast<std::int64_t>(w->window) == *id) return w->window;
    }
  }
  for (const TitledWindow* w : candidates) {
    if (w->title == query.title) return w->window;
  }
  return candidates.front()->window;
}

std::optional<FoundWindow> pick_game_window(const std::vector<FoundWindow>& windows,
                                            std::optional<WindowHandle> foreground) {
  // The foreground window wins even without a rectangle, but only if it is in the list; otherwise
  // size decides.
  if (foreground) {
    for (const FoundWindow& w : windows) {
      if (w.window == *foreground) return w;
    }
  }
  std::optional<FoundWindow> best;
  std::int64_t best_area = -1;
  for (const FoundWindow& w : windows) {
    if (!w.rect) continue;
    // The edges are widened before subtracting, because a width between extreme 32-bit edges does
    // not fit in 32 bits.
    const std::int64_t area = (std::int64_t{w.rect->right} - w.rect->left) * (std::int64_t{w.rect->bottom} - w.rect->top);
    // With >= a tie goes to the later window: areas 100, 300, 300 pick the third. Starting from -1
    // lets a rectangle of area 0 win when there is nothing larger.
    if (area >= best_area) {
      best_area = area;
      best = w;
    }
  }
  return best;
}

std::vector<WindowHandle> WindowSystem::collected_windows() const {
  ::Display* dpy = display_;
  std::vector<WindowHandle> out;
  auto stacking = get_property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  // Without a stacking list the plain client list serves, walked backwards in the same way. With
  // neither, the result is empty.
  if (!stacking || stacking->format != 32) stacking = get_property(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST", XA_WINDOW);
  if (!stacking || stacking->format != 32) return out;
  const Atom normal = atom_of(dpy, "_NET_WM_WINDOW_TYPE_NORMAL");
  const Atom dialog = atom_of(dpy, "_NET_WM_WINDOW_TYPE_DIALOG");
  const Atom skip_taskbar = atom_of(dpy, "_NET_WM_STATE_SKIP_TASKBAR");
  // Bottom to top in the property: the top comes first here.
  for (auto it = stacking->longs.rbegin(); it != stacking->longs.rend(); ++it) {
    const ::Window w = static_cast<::Window>(*it);
    std::optional<unsigned long> state = wm_state(dpy, w);
    // Iconic windows stay in, so minimised programs can still be listed; withdrawn ones and those
    // without WM_STATE drop out.
    if (!state || (*state != NormalState && *state != IconicState)) continue;
    ::Window owner = None;
    // A window that is transient for another belongs to that owner and is not listed on its own.
    if (XGetTransientForHint(dpy, w, &owner) != 0 && owner != None) continue;
    if (title(w).empty()) continue;
    if (auto types = get_property(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM); types && !types->longs.empty()) {
      // One type other than normal or dialog is enough to drop the window. A window that names no
      // type is kept.
      const bool plain = std::all_of(types->longs.begin(), types->longs.end(),
                                     [&](unsigned long t) { return t == normal || t == dialog; });
      if (!plain) continue;
    }
    if (auto states = get_property(dpy, w, "_NET_WM_STATE", XA_ATOM); states && has_atom(*states, skip_taskbar)) {
      continue;
    }
    out.push_back(w);
  }
  return out;
}

// Keeps the top-first order of collected_windows. A window is left out when its process is
// unknown, is `own_pid`, is excluded by name or is not in `table`; a program started after the
// table was made is therefore missed until a new table is taken.
std::vector<WindowInfo> WindowSystem::enumerate_windows(const ProcessTable& table, std::uint32_t own_pid) const {
  std::vector<WindowInfo> out;
  for (WindowHandle w : collected_windows()) {
    std::optional<std::uint32_t> pid = window_process(w);
    if (!pid || *pid == 0 || *pid == own_pid) continue;
    auto entry = table.find(*pid);
    if (entry == table.end() || excluded_program(entry->second.exe)) continue;
    out.push_back(WindowInfo{w, *pid, entry->second.exe});
  }
  return out;
}

// Cuts a title to 511 UTF-16 units without splitting a character. A character above U+FFFF counts
// as two: after 510 units it would make 512, so the text ends at 510, even if a shorter character
// follows.
std::string window_title_text(std::string_view name) {
  constexpr std::size_t kMostUnits = 511;
  std::string out;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const Utf8Char c = decode_utf8_at(name, pos);
    const std::size_t width = c.value > 0xFFFF ? 2 : 1;
    if (units + width > kMostUnits) break;
    units += width;
    append_utf8(out, c.value);
    pos += c.length;
  }
  return out;
}

// Prefers the UTF-8 name and falls back to WM_NAME when that is missing, empty or not made of
// bytes. An empty result means no usable title, and collected_windows skips such windows.
std::string WindowSystem::title(WindowHandle window) const {
  const Atom utf8 = atom_of(display_, "UTF8_STRING");
  if (utf8 != None) {
    if (auto name = get_property(display_, static_cast<::Window>(window), "_NET_WM_NAME", utf8);
        name && name->format == 8 && !name->bytes.empty()) {
      return window_title_text(name->bytes);
    }
  }
  XTextProperty text{};
  std::string out;
  if (XGetWMName(display_, static_cast<::Window>(window), &text) != 0 && text.value != nullptr) {
    if (text.format == 8) out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
  }
  return window_title_text(out);
}

bool WindowSystem::minimised(WindowHandle window) const {
  const ::Window w = static_cast<::Window>(window);
  // A missing WM_STATE compares unequal here, so the hidden state below then decides.
  if (wm_state(display_, w) == IconicState) return true;
  auto states = get_property(display_, w, "_NET_WM_STATE", XA_ATOM);
  return states && has_atom(*states, atom_of(display_, "_NET_WM_STATE_HIDDEN"));
}

// Needs both the fullscreen state and a compositor bypass hint of exactly 1; a fullscreen window
// with no hint, or with 0 or 2, gives false.
bool WindowSystem::exclusive_fullscreen(WindowHandle window) const {
  const ::Window w = static_cast<::Window>(window);
  auto states = get_property(display_, w, "_NET_WM_STATE", XA_ATOM);
  if (!states || !has_atom(*states, atom_of(display_, "_NET_WM_STATE_FULLSCREEN"))) return false;
  auto bypass = get_property(display_, w, "_NET_WM_BYPASS_COMPOSITOR", XA_CARDINAL);
  return bypass && bypass->format == 32 && bypass->longs.size() == 1 && bypass->longs[0] == 1;
}

// The window's rectangle in root coordinates, with the window manager's frame and without the
// client-drawn shadow. Nothing comes back for a minimised window or when no area is left. A client
// of 800 × 600 at (100, 100) with frame extents 4, 4, 30, 4 gives left 96, top 70, right 904,
// bottom 704.
std::optional<ScreenRect> WindowSystem::window_rect(WindowHandle window) const {
  const ::Window w = static_cast<::Window>(window);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, w, &attributes) == 0) return std::nullopt;
  if (minimised(window)) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = None;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the client's corner is translated to the root instead.
  if (XTranslateCoordinates(display_, w, attributes.root, 0, 0, &x, &y, &child) == 0) return std::nullopt;
  std::int64_t left = x;
  std::int64_t top = y;
  std::int64_t right = std::int64_t{x} + attributes.width;
  std::int64_t bottom = std::int64_t{y} + attributes.height;
  // Extents: left, right, top, bottom.
  if (auto frame = get_property(display_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); frame && frame->longs.size() == 4) {
    left -= static_cast<long>(frame->longs[0]);
    right += static_cast<long>(frame->longs[1]);
    top -= static_cast<long>(frame->longs[2]);
    bottom += static_cast<long>(frame->longs[3]);
  }
  // These margins lie inside the window, so they are taken off: a shadow of 26 on each side turns
  // 852 × 652 at the origin into 26, 26 to 826, 626.
  if (auto shadow = get_property(display_, w, "_GTK_FRAME_EXTENTS", XA_CARDINAL); shadow && shadow->longs.size() == 4) {
    left += static_cast<long>(shadow->longs[0]);
    right -= static_cast<long>(shadow->longs[1]);
    top += static_cast<long>(shadow->longs[2]);
    bottom -= static_cast<long>(shadow->longs[3]);
  }
  // Checked in 64 bits before clamping, so shadows larger than the window give no rectangle
  // instead of a reversed one.
  if (left >= right || top >= bottom) return std::nullopt;
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return ScreenRect{clamp(left), clamp(top), clamp(right), clamp(bottom)};
}

// Takes _NET_WM_PID when it holds one value from 1 to 0xFFFFFFFF; anything else, 0 included, leads
// to the X-Resource query.
std::optional<std::uint32_t> WindowSystem::window_process(WindowHandle window) const {
  if (window == 0) return std::nullopt;
  if (auto pid = get_property(display_, static_cast<::Window>(window), "_NET_WM_PID", XA_CARDINAL);
      pid && pid->format == 32 && pid->longs.size() == 1 && pid->longs[0] > 0 && pid->longs[0] <= 0xFFFFFFFFul) {
    return static_cast<std::uint32_t>(pid->longs[0]);
  }
  // Many clients never set the property: ask the server which client made
  // the window and which process that client is (X-Resource 1.2).
  int event_base = 0;
  int error_base = 0;
  if (XResQueryExtension(display_, &event_base, &error_base) == 0) return std::nullopt;
  int major = 0;
  int minor = 0;
  // The client id query below exists from version 1.2 on, so an older server ends the search here.
  if (XResQueryVersion(display_, &major, &minor) == 0 || major < 1 || (major == 1 && minor < 2)) return std::nullopt;
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display_, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<std::uint32_t> out;
  // The reply may hold ids of other kinds, so the kind is checked before a pid is read. If none is
  // positive, the result stays empty.
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      const pid_t pid = XResGetClientPid(&values[i]);
      if (pid > 0) out = static_cast<std::uint32_t>(pid);
    }
  }
  // The reply belongs to the caller and goes back through the extension's own function, after the
  // pid has been copied out.
  XResClientIdsDestroy(count, values);
  return out;
}

std::optional<WindowHandle> WindowSystem::active_window() const {
  auto active = get_property(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A window manager may keep the property and set it to 0 while no window is active; that counts
  // as none.
  if (!active || active->longs.empty() || active->longs[0] == 0) return std::nullopt;
  return static_cast<WindowHandle>(active->longs[0]);
}

bool WindowSystem::is_window(WindowHandle window) const {
  if (window == 0) return false;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, static_cast<::Window>(window), &attributes) != 0;
}

}  // namespace zavo::x11
