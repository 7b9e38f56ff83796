#include "apps/desktop/host/login/launch_at_login.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/platform/folders.hpp"

namespace zavo::desktop {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` in the group "[Desktop Entry]", and the index of its line.
struct Found {
  std::size_t line;
  std::string value;
};
std::optional<Found> find_key(const std::vector<std::string>& lines, std::string_view key) {
  bool in_group = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = trim(lines[i]);
    if (!l.empty() && l.front() == '[') {
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group || l.empty() || l.front() == '#') continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(l.substr(0, eq)) == key) return Found{i, std::string(trim(l.substr(eq + 1)))};
  }
  return std::nullopt;
}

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
  // backslash; the string rules of the file then escape backslashes and
  // control characters once more; "%" is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" ";
  quoted += kAutostartFlag;
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zavo\n"
      "Comment=Start Zavo in the tray when you log in\n"
      "Exec={}\n"
      "Icon=io.zavo.app\n"
      "Terminal=false\n"
      "StartupNotify=false\n",
      autostart_exec(program));
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path autostart_dir, Result<std::filesystem::path> program)
    : entry_(std::move(autostart_dir) / kAutostartFileName), program_(std::move(program)) {}

bool LaunchAtLogin::enabled() const {
  auto text = read_whole(entry_);
  if (!text) return false;
  const auto lines = split_lines(*text);
  if (auto hidden = find_key(lines, "Hidden"); hidden && hidden->value == "true") return false;
  // GNOME's startup-applications switch (a boolean of the key file: "false" or "0").
  auto gnome = find_key(lines, "X-GNOME-Autostart-enabled");
  return !(gnome && (gnome->value == "false" || gnome->value == "0"));
}

Result<void> LaunchAtLogin::set(bool enable) {
  if (enable) {
    if (!program_) return fail(program_.error());
    if (auto w = write_atomic(entry_, autostart_entry(*program_)); !w) return fail(change_error(w.error().fmt()));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(entry_, ec);  // a missing entry is no error
  if (ec) return fail(change_error(CoreError::from_error_code(ec).fmt()));
  return {};
}

std::optional<std::string> LaunchAtLogin::refresh() {
  if (!program_) return std::nullopt;
  auto text = read_whole(entry_);
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  const std::string wanted = autostart_exec(*program_);
  auto exec = find_key(lines, "Exec");
  if (exec && exec->value == wanted) return std::nullopt;
  const std::string old = exec ? exec->value : std::string();
  if (exec) {
    lines[exec->line] = "Exec=" + wanted;
  } else {
    auto group = std::find(lines.begin(), lines.end(), "[Desktop Entry]");
    if (group == lines.end()) return std::nullopt;  // not an entry we can mend
    lines.insert(group + 1, "Exec=" + wanted);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (!write_atomic(entry_, out)) return std::nullopt;
  return fmt::format("startup entry pointed at {}; now {}", old, wanted);
}

bool launched_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kAutostartFlag) return true;
  return false;
}

}  // namespace zavo::desktop
