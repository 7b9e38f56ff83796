/*
 * Turns capture state and hotkey bindings into the tray's menu texts and tooltip, and menu choices
 * into actions. refresh() and set_hotkey_labels() each update their part of the shared flags under
 * the mutex, build all four texts from the whole, and hand the change to apply(), which posts it
 * or runs it at once. Both do nothing until build() has succeeded. handle_menu() is the way back,
 * from an item id to an action or outlet.
 */
#include "apps/desktop/host/tray/tray.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "apps/desktop/host/hotkeys/accelerator.hpp"

namespace zavo::desktop {

namespace {

// In the order of the texts from tray_texts(), as set_texts() pairs the two by index.
constexpr std::array<std::string_view, 4> kItemIds = {"capture", "save-clip", "review-buffer", "recording"};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string upper_all(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Shortens a key name for the menu: "KeyS" gives "S", "Digit5" gives "5", "f9" gives "F9" and
// "Numpad5" gives "Num 5". The length checks keep longer names that merely start with "key" or
// "digit" out of the first two cases.
std::string key_label(std::string_view piece) {
  const std::string l = lower(piece);
  if (l.size() == 4 && l.starts_with("key")) return std::string(1, upper(l[3]));
  if (l.size() == 6 && l.starts_with("digit")) return std::string(1, l[5]);
  if (l.size() >= 2 && l[0] == 'f' &&
      std::all_of(l.begin() + 1, l.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "F" + l.substr(1);
  if (l.starts_with("numpad")) return "Num " + upper_all(l.substr(6));
  if (l.size() == 1) return std::string(1, upper(l[0]));
  if (l == "esc" || l == "escape") return "Esc";
  if (l == "del" || l == "delete") return "Del";
  if (l == "space") return "Space";
  if (l == "pageup") return "PgUp";
  if (l == "pagedown") return "PgDn";
  if (l == "insert") return "Ins";
  if (l == "printscreen") return "PrtScn";
  // Other names keep their spelling apart from a capital first letter: "tab" becomes "Tab".
  std::string out(piece);
  if (!out.empty()) out[0] = upper(out[0]);
  return out;
}

// Whole seconds, a tie going to the even number.
long long whole_seconds(double s) {
  // Casting NaN or infinity to an integer is undefined, so these count as 0.
  if (!std::isfinite(s)) return 0;
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return static_cast<long long>(std::nearbyint(s));
}

}  // namespace

std::vector<TrayItemSpec> tray_menu_spec() {
  return {
      {"capture", "Start capture", true},    {"save-clip", "Save clip", false}, {"review-buffer", "Vuvido", false},
      {"recording", "Start recording", true}, {"", "", true},                    {"open", "Open Zavo", true},
      {"quit", "Quit", true},
  };
}

// `slot` indexes the bindings and must be from 0 to 3. There is no label for an empty binding or
// for one that is not registered, so the menu does not promise a key that would do nothing.
std::optional<std::string> accelerator_label(const Hotkeys& hotkeys, const std::vector<int>& registered, int slot) {
  const auto texts = binding_texts(hotkeys);
  const std::string_view text = trim_ascii(texts[std::size_t(slot)]);
  if (text.empty() || std::find(registered.begin(), registered.end(), slot) == registered.end()) return std::nullopt;
  bool ctrl = false, alt = false, shift = false, win = false;
  std::optional<std::string> key;
  std::size_t start = 0;
  // Walks the pieces between plus signs. "shift + ctrl+KeyS" sets shift, then ctrl, then the key
  // "S", and comes out as "Ctrl+Shift+S". The `<=` lets a text ending in '+' run one last round
  // with an empty piece, which is skipped.
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece =
        trim_ascii(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) {
      const std::string l = lower(piece);
      if (l == "ctrl" || l == "control" || l == "cmdorctrl" || l == "cmdorcontrol" || l == "commandorctrl" ||
          l == "commandorcontrol")
        ctrl = true;
      else if (l == "alt" || l == "option")
        alt = true;
      else if (l == "shift")
        shift = true;
      else if (l == "super" || l == "cmd" || l == "command" || l == "meta" || l == "win")
        win = true;
      else
        key = key_label(piece);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers come out in this fixed order, whatever order the binding used.
  std::vector<std::string> parts;
  if (ctrl) parts.push_back("Ctrl");
  if (alt) parts.push_back("Alt");
  if (shift) parts.push_back("Shift");
  if (win) parts.push_back("Win");
  if (key) parts.push_back(*key);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '+';
    out += p;
  }
  return out;
}

// The results follow the menu's order, while the numbers are hotkey slots: capture uses slot 2,
// save clip 0 and recording 1. The label follows a tab, as in "Stop capture\tAlt+Shift+F8".
std::array<std::string, 4> tray_texts(const TrayFlags& f) {
  auto with = [&](std::string text, int slot) {
    const auto& label = f.labels[std::size_t(slot)];
    return label ? fmt::format("{}\t{}", text, *label) : text;
  };
  return {
      with(f.capturing || f.starting ? "Stop capture" : "Start capture", 2),
      with("Save clip", 0),
      with("Vuvido", 3),
      with(f.recording ? "Stop recording" : "Start recording", 1),
  };
}

// Recording comes first, so with both running the tooltip gives the recording time and not the
// buffer's.
std::string tray_tooltip(const TrayStatus& s) {
  if (s.recording) return fmt::format("Zavo \u2014 recording {} s", whole_seconds(s.recording_seconds));
  if (s.capturing) return fmt::format("Zavo \u2014 buffering ({} s)", whole_seconds(s.buffered_seconds));
  if (s.starting) return "Zavo \u2014 starting capture";
  return std::string(kIdleTooltip);
}

Tray::Tray(std::shared_ptr<TrayHost> host, std::shared_ptr<UserActions> actions, Outlets outlets)
    : host_(std::move(host)), actions_(std::move(actions)), outlets_(std::move(outlets)) {}

Result<void> Tray::build() {
  // A failure returns here with `built_` still false, so later updates are ignored. The handler
  // holds `this`, so the Tray must outlive any menu choice.
  TRY(host_->build(tray_menu_spec(), kIdleTooltip, [this](std::string_view id) { handle_menu(id); }));
  std::lock_guard lock(mutex_);
  built_ = true;
  return {};
}

TrayFlags Tray::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

void Tray::apply(std::function<void(TrayHost&)> change) {
  // The posted closure shares ownership of the host and does not use the Tray, so it may run after
  // the Tray is gone. Without a post outlet the change runs on the caller's thread.
  if (outlets_.post)
    outlets_.post([host = host_, change = std::move(change)] { change(*host); });
  else
    change(*host_);
}

void Tray::set_texts(TrayHost& host, const std::array<std::string, 4>& texts) {
  // A failed item is passed over so that the others still get their text.
  for (std::size_t i = 0; i < texts.size(); ++i) (void)host.set_item_text(kItemIds[i], texts[i]);
}

void Tray::refresh(const TrayStatus& status) {
  std::array<std::string, 4> texts;
  {
    // The lock covers the flags and the texts made from them, and is released before apply(), so
    // host code never runs under it here.
    std::lock_guard lock(mutex_);
    if (!built_) return;
    flags_.capturing = status.capturing;
    flags_.recording = status.recording;
    flags_.starting = status.starting;
    // Includes the hotkey labels stored by the last set_hotkey_labels().
    texts = tray_texts(flags_);
  }
  const std::string tooltip = tray_tooltip(status);
  const bool capturing = status.capturing;
  // Captures copies, since the change may run after this call has returned.
  apply([texts, tooltip, capturing](TrayHost& host) {
    set_texts(host, texts);
    (void)host.set_item_enabled("save-clip", capturing);
    (void)host.set_item_enabled("review-buffer", capturing);
    (void)host.set_tooltip(tooltip);
  });
}

void Tray::set_hotkey_labels(const Hotkeys& hotkeys, const std::vector<int>& registered,
                             const std::array<std::optional<std::string>, 4>& triggers) {
  std::array<std::optional<std::string>, 4> labels;
  for (int slot = 0; slot < 4; ++slot) {
    labels[std::size_t(slot)] = accelerator_label(hotkeys, registered, slot);
    // A trigger text replaces the label only where there is one, so an unregistered slot stays
    // without a label even if a trigger is given.
    if (labels[std::size_t(slot)] && triggers[std::size_t(slot)]) labels[std::size_t(slot)] = triggers[std::size_t(slot)];
  }
  std::array<std::string, 4> texts;
  {
    std::lock_guard lock(mutex_);
    // Labels that arrive before build() are not kept.
    if (!built_) return;
    flags_.labels = labels;
    texts = tray_texts(flags_);
  }
  apply([texts](TrayHost& host) { set_texts(host, texts); });
}

// An outlet or action set that was not given makes its items do nothing, and an unknown id is
// ignored.
void Tray::handle_menu(std::string_view id) {
  if (id == "open") {
    if (outlets_.show_main_window) outlets_.show_main_window();
  } else if (id == "capture") {
    if (actions_) actions_->spawn(Action::ToggleCapture);
  } else if (id == "save-clip") {
    if (actions_) actions_->spawn(Action::SaveClip);
  } else if (id == "recording") {
    if (actions_) actions_->spawn(Action::ToggleRecording);
  } else if (id == "review-buffer") {
    if (outlets_.send_review_buffer) outlets_.send_review_buffer();
  } else if (id == "quit") {
    if (actions_) actions_->spawn(Action::Quit);
  }
}

bool Tray::shown() const {
  {
    // Held only to read `built_`; the host is asked after it is released.
    std::lock_guard lock(mutex_);
    if (!built_) return false;
  }
  return host_->shown();
}

}  // namespace zavo::desktop
