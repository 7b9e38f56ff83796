/*
 * Works out the program's folders from the environment, the password database and user-dirs.dirs,
 * and finds the executable's folder through /proc. config_home and local_dir ask xdg_variable
 * first and fall back to home_dir, which itself falls back to the password entry. videos_dir reads
 * user-dirs.dirs under config_home and passes its text to parse_user_dir, which tries
 * user_dir_line on one line after another. Nothing is cached, so calls need no set order.
 */
#include "core/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zavo::platform {

namespace fs = std::filesystem;

namespace {

// An XDG base-directory variable: set, non-empty and absolute, else none.
std::optional<fs::path> xdg_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of one line `XDG_<name>_DIR="..."`, resolved; none for any other line.
std::optional<fs::path> user_dir_line(std::string_view line, std::string_view key,
                                      const fs::path& home) {
  line = trim_ascii(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (!line.starts_with(key)) return std::nullopt;
  line = trim_ascii(line.substr(key.size()));
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = trim_ascii(line.substr(1));
  if (line.size() < 2 || line.front() != '"') return std::nullopt;
  // The last quote on the line closes the value, so escaped quotes inside it do not end it early.
  // Index 0 means that the opening quote is the only one.
  const std::size_t close = line.rfind('"');
  if (close == 0) return std::nullopt;
  const std::string_view quoted = line.substr(1, close - 1);

  std::string value;
  // A backslash is dropped and the character after it is kept as it is, so `\$c` becomes `$c`. A
  // backslash with nothing after it stays.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value.push_back(quoted[i]);
  }

  fs::path result;
  // The raw text is tested, so an escaped `\$HOME` is not taken for the variable, and position 5
  // must be the end or a slash, which turns away `$HOMEVideos`. The matched prefix holds no
  // backslash, so `value` starts with the same five characters and can be cut at 5.
  if (quoted.starts_with("$HOME") && (quoted.size() == 5 || quoted[5] == '/')) {
    // Leading slashes have to go before the join: `home / "/Videos"` would give "/Videos", because
    // an absolute right side replaces the left.
    std::string rest = value.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    result = rest.empty() ? home : home / rest;
  } else if (!value.empty() && value.front() == '/') {
    result = value;
  } else {
    return std::nullopt;  // relative paths are not allowed in this file
  }
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

// The home folder of this user's entry in the password database, when it
// names an absolute folder.
std::optional<fs::path> password_entry_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer was too small. From 4096 bytes it doubles at most eight times, to 1 MiB; ERANGE
    // at that size ends in the "none" return below.
    if (code == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    // `pw_dir` points into `buffer`, so the path must take its copy before the buffer goes.
    return fs::path(entry.pw_dir);
  }
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  if (auto entry = password_entry_home()) return *entry;
  return fs::path(".");
}

fs::path config_home() {
  if (auto p = xdg_variable("XDG_CONFIG_HOME")) return *p;
  return home_dir() / ".config";
}

fs::path roaming_dir() { return config_home() / kAppId; }

fs::path local_dir() {
  if (auto p = xdg_variable("XDG_DATA_HOME")) return *p / kAppId;
  return home_dir() / ".local" / "share" / kAppId;
}

std::optional<fs::path> parse_user_dir(std::string_view file_text, std::string_view name,
                                       const fs::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start <= file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    // A later usable line replaces an earlier one, while a later unusable line leaves the earlier
    // result in place.
    if (auto p = user_dir_line(file_text.substr(start, end - start), key, home)) found = std::move(p);
    start = end + 1;
  }
  return found;
}

fs::path videos_dir() {
  const fs::path home = home_dir();
  const bool has_home = home != fs::path(".");

  std::ifstream in(config_home() / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // A "$HOME/..." entry cannot be resolved without a home folder.
    if (auto p = parse_user_dir(text.str(), "VIDEOS", home); p && (has_home || p->is_absolute())) {
      return *p;
    }
  }
  return home;
}

Result<fs::path> executable_dir() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(CoreError::from_errno(errno));
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may therefore be cut, and only a shorter one is accepted.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace zavo::platform
