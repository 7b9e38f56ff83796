#include "apps/desktop/host/login/launch_at_login.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

#include "core/base/atomic_file.hpp"
#include "core/base/regular_file.hpp"
#include "core/platform/folders.hpp"

namespace zavo::desktop {

namespace {

// The entry is a key file, read as the desktop reads it (GLib's GKeyFile, the
// reader of GNOME's session and of GIO's start-up entries), with its
// comments, blank lines and translations, so that writing it back keeps them.
struct KeyFileUnref {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
// GNOME's startup-applications switch, which turns an entry off without
// deleting it (a boolean of the key file: "false" or "0").
constexpr const char* kGnomeEnabled = "X-GNOME-Autostart-enabled";

std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The entry at `path`; none when it is missing, unreadable or not a key file.
KeyFile load_entry(const std::filesystem::path& path) {
  const RegularFileRead text = read_regular_file(path, kMiB);
  if (!text.ok()) return nullptr;
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.bytes.data(), text.bytes.size(),
                                 GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr))
    return nullptr;
  return file;
}

// True when the boolean `key` of the entry's group holds `value`; a missing
// key or one that is not a boolean holds neither.
bool boolean_is(GKeyFile* file, const char* key, bool value) {
  GError* error = nullptr;
  const bool stored = g_key_file_get_boolean(file, kGroup, key, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  return stored == value;
}

// The keys of the entry written when launch at login is switched on, in their
// order; the Exec value is the one `autostart_exec` gives.
struct EntryKey {
  const char* key;
  const char* value;
};
constexpr EntryKey kEntryKeys[] = {
    {G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION},
    {G_KEY_FILE_DESKTOP_KEY_NAME, "Zavo"},
    {G_KEY_FILE_DESKTOP_KEY_COMMENT, "Start Zavo in the tray when you log in"},
    {G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr},
    {G_KEY_FILE_DESKTOP_KEY_ICON, "io.zavo.app"},
    {G_KEY_FILE_DESKTOP_KEY_TERMINAL, "false"},
    {G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY, "false"},
};

// Makes `file` an entry that runs `program` at login: Exec names it, the
// entry's other keys are added where the file lacks them, and the user's
// switches that turn it off are dropped. Every other key and comment stays.
void make_entry(GKeyFile* file, const std::filesystem::path& program) {
  for (const EntryKey& k : kEntryKeys) {
    if (!k.value) {
      g_key_file_set_value(file, kGroup, k.key, autostart_exec(program).c_str());
    } else if (!g_key_file_has_key(file, kGroup, k.key, nullptr)) {
      g_key_file_set_value(file, kGroup, k.key, k.value);
    }
  }
  g_key_file_remove_key(file, kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
  g_key_file_remove_key(file, kGroup, kGnomeEnabled, nullptr);
}

std::string entry_text(GKeyFile* file) { return take_text(g_key_file_to_data(file, nullptr, nullptr)); }

CoreError change_error(std::string_view why) {
  return CoreError::invalid(fmt::format("Could not change the autostart entry ({}).", why));
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir_from_environment() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    return std::filesystem::path(c) / "autostart";
  if (const auto home = platform::home_dir(); home.is_absolute()) return home / ".config" / "autostart";
  return std::nullopt;
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return executable_from_link(p.native());
}

std::filesystem::path executable_from_link(std::string_view link_text) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link_text.size() > kDeleted.size() && link_text.ends_with(kDeleted)) link_text.remove_suffix(kDeleted.size());
  return std::filesystem::path(link_text);
}

std::string autostart_exec(const std::filesystem::path& program) {
  // Inside the double quotes the Exec rules escape " ` $ and \ with a
  // backslash, and "%" is a field code unless doubled.
  std::string command = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') command += '\\';
    if (c == '%') command += '%';
    command += c;
  }
  command += "\" ";
  command += kAutostartFlag;
  // The key file then stores that text as a string, with its own escapes of
  // backslashes and line breaks.
  KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, command.c_str());
  return take_text(g_key_file_get_value(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
}

std::string autostart_entry(const std::filesystem::path& program) {
  KeyFile file(g_key_file_new());
  make_entry(file.get(), program);
  return entry_text(file.get());
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path autostart_dir, Result<std::filesystem::path> program)
    : entry_(std::move(autostart_dir) / kAutostartFileName), program_(std::move(program)) {}

bool LaunchAtLogin::enabled() const {
  const KeyFile file = load_entry(entry_);
  if (!file) return false;
  return !boolean_is(file.get(), G_KEY_FILE_DESKTOP_KEY_HIDDEN, true) && !boolean_is(file.get(), kGnomeEnabled, false);
}

Result<void> LaunchAtLogin::set(bool enable) {
  if (enable) {
    if (!program_) return fail(program_.error());
    // The user's entry is kept when the desktop would read it as ours (its
    // first group is the entry's); anything else is replaced by a new entry.
    KeyFile file = load_entry(entry_);
    if (file) {
      const std::string first = take_text(g_key_file_get_start_group(file.get()));
      if (first != kGroup) file.reset();
    }
    if (!file) file.reset(g_key_file_new());
    make_entry(file.get(), *program_);
    if (auto w = write_atomic(entry_, entry_text(file.get())); !w) return fail(change_error(w.error().fmt()));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(entry_, ec);  // a missing entry is no error
  if (ec) return fail(change_error(CoreError::from_error_code(ec).fmt()));
  return {};
}

std::optional<std::string> LaunchAtLogin::refresh() {
  if (!program_) return std::nullopt;
  const KeyFile file = load_entry(entry_);
  if (!file || !g_key_file_has_group(file.get(), kGroup)) return std::nullopt;  // not an entry we can mend
  const std::string wanted = autostart_exec(*program_);
  const std::string old =
      take_text(g_key_file_get_value(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
  if (old == wanted) return std::nullopt;
  g_key_file_set_value(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, wanted.c_str());
  if (!write_atomic(entry_, entry_text(file.get()))) return std::nullopt;
  return fmt::format("startup entry pointed at {}; now {}", old, wanted);
}

bool launched_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kAutostartFlag) return true;
  return false;
}

}  // namespace zavo::desktop
