/*
 * Turns typed key combinations such as "Ctrl+Shift+F8" into a modifier mask plus an index into one
 * key table, and writes them back as display text or as a trigger string with XKB names. The table
 * is built on first use and shared by parsing, printing and the reserved-combination check.
 * Settings go through check_bindings, which parses each slot's text, refuses reserved or repeated
 * combinations and returns the accepted ones with their slots. Slot numbers tie the label,
 * settings key, command-line option and binding text together, so those lists must keep one order.
 */
#include "apps/desktop/host/hotkeys/accelerator.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace zavo::desktop {

namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The names and aliases are built once and then only read; a key's index in keys is what by_alias
// stores and what a Hotkey carries.
struct Tables {
  std::vector<KeyInfo> keys;
  std::vector<std::string> names;           // owned storage of generated names
  std::map<std::string, std::uint16_t> by_alias;  // lower-case alias -> key index
};

// The function-local static is filled by the lambda on the first call, which C++ makes safe when
// several threads arrive at once. The row order fixes the key indices: letters 0 to 25, digits 26
// to 35, F1 to F24 36 to 59, numpad digits 60 to 69, then the named keys.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    struct Row {
      std::string name;
      std::uint32_t keysym;
      std::string xkb_name;              // xkbcommon's name of the keysym
      std::vector<std::string> aliases;  // beside the name itself
      std::string_view position = {};
    };
    // Where each letter and digit sits on a US keyboard, by its XKB key name.
    static constexpr std::array<std::string_view, 26> letter_keys = {
        "AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08", "AC07", "AC08", "AC09", "AB07",
        "AB06", "AD09", "AD10", "AD01", "AD04", "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};
    // Indexed by the digit's value, so 0 comes first although its key sits to the right of 9.
    static constexpr std::array<std::string_view, 10> digit_keys = {"AE10", "AE01", "AE02", "AE03", "AE04",
                                                                     "AE05", "AE06", "AE07", "AE08", "AE09"};
    std::vector<Row> rows;
    // Letters show in upper case but carry the keysym and XKB name of the lower-case letter: i = 2
    // gives "C", 0x63, "c", the alias "keyc" and position "AB03".
    for (int i = 0; i < 26; ++i) {
      const char up = char('A' + i), lo = char('a' + i);
      rows.push_back({std::string(1, up), std::uint32_t(0x61 + i), std::string(1, lo), {std::string("key") + lo},
                      letter_keys[std::size_t(i)]});
    }
    for (int i = 0; i < 10; ++i)
      rows.push_back({std::string(1, char('0' + i)), std::uint32_t(0x30 + i), std::string(1, char('0' + i)),
                      {fmt::format("digit{}", i)}, digit_keys[std::size_t(i)]});
    // Function keysyms are consecutive from F1, hence the i - 1: F24 gets 0xffbe + 23 = 0xffd5. No
    // position is given, so it stays empty.
    for (int i = 1; i <= 24; ++i)
      rows.push_back({fmt::format("F{}", i), std::uint32_t(0xffbe + i - 1), fmt::format("F{}", i), {}});
    for (int i = 0; i < 10; ++i)
      rows.push_back({fmt::format("Numpad{}", i), std::uint32_t(0xffb0 + i), fmt::format("KP_{}", i),
                      {fmt::format("num{}", i)}});
    const std::vector<Row> named = {
        {"Space", 0x20, "space", {}},
        {"Tab", 0xff09, "Tab", {}},
        {"Enter", 0xff0d, "Return", {"return"}},
        {"Escape", 0xff1b, "Escape", {"esc"}},
        {"Backspace", 0xff08, "BackSpace", {}},
        {"Delete", 0xffff, "Delete", {"del"}},
        {"Insert", 0xff63, "Insert", {"ins"}},
        {"Home", 0xff50, "Home", {}},
        {"End", 0xff57, "End", {}},
        {"PageUp", 0xff55, "Prior", {"pgup"}},
        {"PageDown", 0xff56, "Next", {"pgdn"}},
        {"ArrowLeft", 0xff51, "Left", {"left"}},
        {"ArrowUp", 0xff52, "Up", {"up"}},
        {"ArrowRight", 0xff53, "Right", {"right"}},
        {"ArrowDown", 0xff54, "Down", {"down"}},
        {"PrintScreen", 0xff61, "Print", {"print", "prtsc", "prtscn"}},
        {"ScrollLock", 0xff14, "Scroll_Lock", {}},
        {"Pause", 0xff13, "Pause", {}},
        {"NumpadAdd", 0xffab, "KP_Add", {}},
        {"NumpadSubtract", 0xffad, "KP_Subtract", {}},
        {"NumpadMultiply", 0xffaa, "KP_Multiply", {}},
        {"NumpadDivide", 0xffaf, "KP_Divide", {}},
        {"NumpadDecimal", 0xffae, "KP_Decimal", {}},
        {"NumpadEnter", 0xff8d, "KP_Enter", {}},
        {"Minus", 0x2d, "minus", {"-"}, "AE11"},
        {"Equal", 0x3d, "equal", {"="}, "AE12"},
        {"BracketLeft", 0x5b, "bracketleft", {"["}, "AD11"},
        {"BracketRight", 0x5d, "bracketright", {"]"}, "AD12"},
        {"Backslash", 0x5c, "backslash", {"\\"}, "BKSL"},
        {"Semicolon", 0x3b, "semicolon", {";"}, "AC10"},
        {"Quote", 0x27, "apostrophe", {"'"}, "AC11"},
        {"Backquote", 0x60, "grave", {"`"}, "TLDE"},
        {"Comma", 0x2c, "comma", {","}, "AB08"},
        {"Period", 0x2e, "period", {"."}, "AB09"},
        {"Slash", 0x2f, "slash", {"/"}, "AB10"},
        {"MediaPlayPause", 0x1008ff14, "XF86AudioPlay", {}},
        {"MediaStop", 0x1008ff15, "XF86AudioStop", {}},
        {"MediaTrackNext", 0x1008ff17, "XF86AudioNext", {}},
        {"MediaTrackPrevious", 0x1008ff16, "XF86AudioPrev", {}},
        {"AudioVolumeUp", 0x1008ff13, "XF86AudioRaiseVolume", {}},
        {"AudioVolumeDown", 0x1008ff11, "XF86AudioLowerVolume", {}},
        {"AudioVolumeMute", 0x1008ff12, "XF86AudioMute", {}},
    };
    rows.insert(rows.end(), named.begin(), named.end());
    // The key entries refer to these strings, so the vector must not reallocate once they are
    // taken: short strings keep their characters inside the object and would move with it. Each
    // row adds exactly two names, which this reserve covers.
    t.names.reserve(2 * rows.size());
    // The display names fill the first half and the XKB names the second, so row i finds its XKB
    // name at rows.size() + i.
    for (auto& r : rows) t.names.push_back(r.name);
    for (auto& r : rows) t.names.push_back(r.xkb_name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      t.keys.push_back({t.names[i], rows[i].keysym, t.names[rows.size() + i], rows[i].position});
      // emplace keeps the entry already there, so if two rows ever shared an alias, the earlier
      // row would win.
      t.by_alias.emplace(lower(rows[i].name), std::uint16_t(i));
      for (const auto& a : rows[i].aliases) t.by_alias.emplace(lower(a), std::uint16_t(i));
    }
    return t;
  }();
  return t;
}

// Expects a piece already in lower case. Several spellings map to one bit, so "cmdorctrl" gives
// Ctrl while plain "cmd" gives Super.
std::optional<std::uint8_t> modifier_of(const std::string& piece) {
  static const std::map<std::string, std::uint8_t, std::less<>> mods = {
      {"ctrl", kCtrl},         {"control", kCtrl},          {"cmdorctrl", kCtrl}, {"cmdorcontrol", kCtrl},
      {"commandorctrl", kCtrl}, {"commandorcontrol", kCtrl}, {"alt", kAlt},        {"option", kAlt},
      {"shift", kShift},       {"super", kSuper},           {"cmd", kSuper},      {"command", kSuper},
      {"meta", kSuper},        {"win", kSuper},
  };
  auto it = mods.find(piece);
  if (it == mods.end()) return std::nullopt;
  return it->second;
}

// Lowers the name itself, so callers may pass any case; an unknown name gives nullopt.
std::optional<std::uint16_t> key_index(std::string_view name) {
  const auto& t = tables();
  auto it = t.by_alias.find(lower(name));
  if (it == t.by_alias.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Returns a view into the caller's text, valid only as long as that text is. Input of nothing but
// spaces gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const std::vector<KeyInfo>& key_table() { return tables().keys; }

// Reads the key's table name: an F followed by digits only. The length test keeps the letter F
// out, because all_of over no characters would be true.
bool Hotkey::is_function_key() const {
  const auto& name = key_table()[key].name;
  if (name.size() < 2 || name[0] != 'F') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes modifiers in a fixed order and the key last, so "shift+ctrl+a" comes out as
// "Ctrl+Shift+A". parse_accelerator reads the result back to the same hotkey.
std::string Hotkey::text() const {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  if (modifiers & kCtrl) add("Ctrl");
  if (modifiers & kAlt) add("Alt");
  if (modifiers & kShift) add("Shift");
  if (modifiers & kSuper) add("Super");
  add(key_table()[key].name);
  return out;
}

// Same order as text(), but with the modifier words of the XDG shortcut format and the key's XKB
// name: Super+PageUp becomes "LOGO+Prior".
std::string Hotkey::xdg_trigger() const {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  if (modifiers & kCtrl) add("CTRL");
  if (modifiers & kAlt) add("ALT");
  if (modifiers & kShift) add("SHIFT");
  if (modifiers & kSuper) add("LOGO");
  add(key_table()[key].xkb_name);
  return out;
}

// Splits at each plus sign and sorts the pieces into modifiers and one key, in any order. " ctrl +
// shift + f8 " gives Ctrl and Shift in the mask and the index of F8. Modifiers alone, a second key
// or an unknown name give nullopt.
std::optional<Hotkey> parse_accelerator(std::string_view text) {
  Hotkey hotkey;
  // A separate flag is needed because key index 0 is a real key, the letter A.
  bool have_key = false;
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece = trim_ascii(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // An empty piece comes from a leading, trailing or doubled plus, so "Ctrl+" and "Ctrl++A" are
    // both refused.
    if (piece.empty()) return std::nullopt;
    if (auto mod = modifier_of(lower(piece))) {
      // OR makes a repeated modifier harmless: "Ctrl+Control+A" equals "Ctrl+A".
      hotkey.modifiers |= *mod;
    } else if (auto key = key_index(piece); key && !have_key) {
      hotkey.key = *key;
      have_key = true;
    } else {
      return std::nullopt;  // an unknown name, or a second key
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return hotkey;
}

std::string_view slot_label(int slot) {
  static constexpr std::array<std::string_view, kSlotCount> labels = {"Save clip", "Start/stop recording",
                                                                      "Start/stop capture", "Vuvido"};
  // at() throws std::out_of_range for a bad slot; a negative one turns into a huge index and
  // throws too.
  return labels.at(std::size_t(slot));
}

std::string_view slot_key(int slot) {
  static constexpr std::array<std::string_view, kSlotCount> keys = {"saveClip", "toggleRecording", "toggleCapture",
                                                                    "reviewBuffer"};
  return keys.at(std::size_t(slot));
}

// Inverse of slot_key; the match is exact, including case.
std::optional<int> slot_of_key(std::string_view key) {
  for (int s = 0; s < kSlotCount; ++s)
    if (slot_key(s) == key) return s;
  return std::nullopt;
}

std::string_view slot_command(int slot) {
  static constexpr std::array<std::string_view, kSlotCount> commands = {"--save-clip", "--toggle-recording",
                                                                        "--toggle-capture", "--open-review"};
  return commands.at(std::size_t(slot));
}

// Keeps the order of the arguments and repeats a slot whose option is given twice; other arguments
// are skipped.
std::vector<int> command_slots(const std::vector<std::string>& args) {
  std::vector<int> slots;
  for (const std::string& arg : args)
    for (int s = 0; s < kSlotCount; ++s)
      if (slot_command(s) == arg) slots.push_back(s);
  return slots;
}

// Gives the program as one word for a shell command line: the bare name when both paths are the
// same existing file, otherwise the path, quoted if needed.
std::string program_word(const std::filesystem::path& program, const std::filesystem::path& installed) {
  std::error_code ec;
  // When a path cannot be examined, the error code is set instead of an exception thrown, and the
  // full path is used.
  if (std::filesystem::equivalent(program, installed, ec) && !ec) return "zavo";
  const std::string& path = program.native();
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
  if (plain) return path;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::array<std::string, kSlotCount> binding_texts(const Hotkeys& h) {
  // The position in this array is the slot number.
  return {h.save_clip, h.toggle_recording, h.toggle_capture, h.review_buffer};
}

// Each row holds the exact modifiers, the key's table name, whether the system rather than apps
// uses it, and the purpose put into the message. The key must be spelled as in the key table, or
// the row matches nothing.
const std::vector<ReservedCombination>& reserved_combinations() {
  static const std::vector<ReservedCombination> rows = {
      {kCtrl, "C", false, "copy"},
      {kCtrl, "V", false, "paste"},
      {kCtrl, "X", false, "cut"},
      {kCtrl, "Z", false, "undo"},
      {kCtrl, "A", false, "select all"},
      {kCtrl, "S", false, "save"},
      {0, "F1", false, "help"},
      {0, "F5", false, "refresh"},
      {0, "F11", false, "full screen"},
      {0, "F12", false, "developer tools"},
      {kAlt, "F4", true, "closing the active window"},
      {kAlt, "Tab", true, "switching windows"},
      {kAlt | kShift, "Tab", true, "switching windows"},
      {kCtrl | kAlt, "Delete", true, "the security screen"},
      {kCtrl | kShift, "Escape", true, "the Task Manager"},
      {kCtrl, "Escape", true, "the Start menu"},
      {kSuper, "L", true, "locking the computer"},
      {kSuper, "D", true, "showing the desktop"},
      {kSuper, "E", true, "opening the file manager"},
      {kSuper, "R", true, "the Run dialog"},
      {kSuper, "Tab", true, "task view"},
      {kSuper | kShift, "S", true, "the screenshot tool"},
  };
  return rows;
}

CoreError binding_error(std::string_view text, int slot, std::string_view reason) {
  return CoreError::invalid(fmt::format("Cannot use {} for {}: {}.", text, slot_label(slot), reason));
}

// Parses first, then requires a modifier, then looks for a reserved row, so the message names the
// first rule broken.
Result<Hotkey> check_accelerator(int slot, std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed) return fail(binding_error(fmt::format("\"{}\"", text), slot, "it is not a valid key combination"));
  const Hotkey h = *parsed;
  // Shift does not count, since Shift with a letter is ordinary typing: "Shift+A" is refused,
  // "Shift+F8" passes.
  if ((h.modifiers & (kCtrl | kAlt | kSuper)) == 0 && !h.is_function_key())
    return fail(binding_error(text, slot, "add Ctrl, Alt or Super (only F-keys work without them)"));
  for (const auto& row : reserved_combinations()) {
    // The modifiers must be equal, not merely contained: Ctrl+C is refused while Ctrl+Shift+C
    // passes.
    if (row.modifiers == h.modifiers && key_table()[h.key].name == row.key) {
      const std::string reason = row.system ? fmt::format("the system uses it for {}", row.purpose)
                                            : fmt::format("almost every app uses it for {}", row.purpose);
      return fail(binding_error(text, slot, reason));
    }
  }
  return h;
}

// Stops at the first bad binding, so the caller gets either the whole set or one error. Later
// slots are checked against earlier ones, and the later one is reported as the repeat.
Result<std::vector<AcceptedBinding>> check_bindings(const Hotkeys& hotkeys) {
  std::vector<AcceptedBinding> accepted;
  const auto texts = binding_texts(hotkeys);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const std::string_view text = trim_ascii(texts[std::size_t(slot)]);
    // Empty text means the slot has no hotkey. The result can therefore be shorter than
    // kSlotCount, which is why each entry carries its slot.
    if (text.empty()) continue;
    const Hotkey h = TRY(check_accelerator(slot, text));
    for (const auto& earlier : accepted)
      if (earlier.hotkey.id() == h.id())
        return fail(binding_error(text, slot, fmt::format("it is already assigned to {}", slot_label(earlier.slot))));
    // The text is copied because the view points into the local texts array; it keeps the user's
    // spelling, trimmed.
    accepted.push_back({std::string(text), h, slot});
  }
  return accepted;
}

// Recognises a taken combination by the wording of the facility's error, in any case; other errors
// are quoted in the message.
CoreError registration_error_text(const AcceptedBinding& binding, std::string_view facility_error) {
  if (lower(facility_error).find("already registered") != std::string::npos)
    return binding_error(binding.text, binding.slot, "it is already in use by another application");
  return binding_error(binding.text, binding.slot, fmt::format("the system refused to register it ({})", facility_error));
}

}  // namespace zavo::desktop
