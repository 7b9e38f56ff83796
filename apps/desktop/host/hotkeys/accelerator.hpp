// Accelerators: the text form of a global hotkey ("Alt+Shift+F9"), its parse
// into a `Hotkey` (a modifier set and one key), the binding rules (the
// modifier rule and the table of reserved combinations) and the binding
// messages "Cannot use {} for {}: {}.".
//
// Pure functions and tables; any thread. Nothing here registers anything.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::desktop {

// Modifier bits of a hotkey.
enum Modifier : std::uint8_t { kShift = 1, kCtrl = 2, kAlt = 4, kSuper = 8 };

// One key the grammar knows: its canonical name, its X keysym (the symbol of
// the key's base level: "a", not "A"), xkbcommon's name of that keysym, and
// for a key of the typing block (letters, digits, punctuation) the XKB name
// of where it sits on a US keyboard, which is also where the page recorded it
// (by its physical key code).
struct KeyInfo {
  std::string_view name;  // "F9", "A", "PrintScreen"
  std::uint32_t keysym;
  std::string_view xkb_name;  // "F9", "a", "Print"
  std::string_view position;  // "AC02" for S; empty for the others
};

// The keys, in a fixed order; a hotkey's key is an index into it.
const std::vector<KeyInfo>& key_table();

struct Hotkey {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::uint16_t key = 0;       // index into key_table()

  // Derived from the modifier set and the key alone: texts that differ only in
  // letter case, spacing or modifier order give the same id.
  std::uint32_t id() const { return (std::uint32_t(modifiers) << 16) | key; }
  std::uint32_t keysym() const { return key_table()[key].keysym; }
  std::string_view position() const { return key_table()[key].position; }
  // "Ctrl+Alt+Shift+Super+Key" in that order: the form in log records.
  std::string text() const;
  // The trigger in the form of the XDG shortcuts specification, as the
  // desktop's shortcuts portal takes it: "CTRL", "ALT", "SHIFT", "LOGO" in
  // that order, then the key's xkbcommon keysym name, joined by "+"
  // ("ALT+SHIFT+F9", "CTRL+LOGO+a", "ALT+Print").
  std::string xdg_trigger() const;
  bool is_function_key() const;  // F1 to F24
  bool operator==(const Hotkey&) const = default;
};

// The facility's grammar: modifier names and one key joined by "+", each
// piece trimmed, names without regard to ASCII letter case. None when the
// text is not a valid key combination.
std::optional<Hotkey> parse_accelerator(std::string_view text);

// The binding slots, in their fixed order.
inline constexpr int kSlotCount = 4;
enum Slot : int { kSaveClipSlot = 0, kToggleRecordingSlot = 1, kToggleCaptureSlot = 2, kReviewBufferSlot = 3 };

// "Save clip", "Start/stop recording", "Start/stop capture", "Vuvido".
std::string_view slot_label(int slot);
// "saveClip", "toggleRecording", "toggleCapture", "reviewBuffer".
std::string_view slot_key(int slot);
// The slot of a `Hotkeys` key, exactly as written; none for any other text.
std::optional<int> slot_of_key(std::string_view key);
// The command a start of the program may carry to run a slot's action in the
// running program, for a shortcut of the desktop's own keyboard settings:
// "--save-clip", "--toggle-recording", "--toggle-capture", "--open-review".
std::string_view slot_command(int slot);
// The slots of the commands among `args`, in their order; other arguments are passed over.
std::vector<int> command_slots(const std::vector<std::string>& args);
// Where the program's package installs it.
inline constexpr std::string_view kInstalledProgram = "/usr/bin/zavo";
// How a desktop's keyboard shortcut names the running `program`: "zavo" when
// it is the file installed at `installed`, else its path, in single quotes
// (as a shell reads it) when it holds anything but ASCII letters, digits and
// "/._+-".
std::string program_word(const std::filesystem::path& program,
                         const std::filesystem::path& installed = kInstalledProgram);
// The four binding texts of the record, in slot order (untrimmed).
std::array<std::string, kSlotCount> binding_texts(const Hotkeys& hotkeys);

// One row of the reserved combinations.
struct ReservedCombination {
  std::uint8_t modifiers;
  std::string_view key;  // canonical key name
  bool system;           // "the system uses it for {}", else "almost every app uses it for {}"
  std::string_view purpose;
};
const std::vector<ReservedCombination>& reserved_combinations();

// "Cannot use {} for {}: {}." as an Invalid CoreError.
CoreError binding_error(std::string_view text, int slot, std::string_view reason);

// The syntax check, the modifier rule and the reserved table, in that order.
Result<Hotkey> check_accelerator(int slot, std::string_view text);

struct AcceptedBinding {
  std::string text;  // trimmed
  Hotkey hotkey;
  int slot = 0;
};

// The four texts trimmed and checked in slot order (empty ones skipped); the
// first problem, or the accepted bindings. A repeat blames the later slot.
Result<std::vector<AcceptedBinding>> check_bindings(const Hotkeys& hotkeys);

// A refusal by the facility: "it is already in use by another application"
// when its text holds "already registered" (ASCII case-insensitive), else
// "the system refused to register it ({})".
CoreError registration_error_text(const AcceptedBinding& binding, std::string_view facility_error);

std::string_view trim_ascii(std::string_view text);

}  // namespace zavo::desktop
