/*
 * Reads process facts from a /proc-like folder, which callers can replace with one of their own.
 * The table walk takes each numeric entry, needs a readable "stat" with a parent id, and then
 * settles the program name from the exe link or the requested fallback. Processes may end between
 * any two of these reads, so failures become empty optionals or skipped entries, not exceptions or
 * errors. The text parsers are kept apart from the file access, so they work on plain strings.
 */
#include "core/platform/process_table.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/base/regular_file.hpp"

namespace zavo::platform {

namespace {

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts only a whole decimal number that fits 32 bits: a sign, a blank, trailing text or an
// overflow gives none. That is also how the table walk tells "20" from "net".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return v;
}

// A file of /proc; none when it cannot be read, as when its process ended
// meanwhile (the read then fails with ESRCH).
std::optional<std::string> read_file(const std::filesystem::path& path) {
  RegularFileRead read = read_regular_file(path, 4 * kMiB);
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

// The command name of a stat line: from the first "(" to the last ")", since
// the name may itself hold ")" or blanks.
std::optional<std::string> stat_name(std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return std::string(stat.substr(open + 1, close - open - 1));
}

std::optional<std::string> exe_link_name(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(dir / "exe", ec);
  if (ec || target.filename().empty()) return std::nullopt;
  std::string name = target.filename().string();
  // A program file replaced while it runs reads "name (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // The link "/opt/games/Game.x86_64 (deleted)" thus still gives "Game.x86_64".
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace

std::optional<std::uint32_t> stat_parent(std::string_view stat) {
  // Searching from the end skips brackets inside the name: "3 (my tool) x) S 2 0 0" leaves "S 2 0
  // 0", and the word after the state is the parent, 2.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S PPID ..."
  rest = trim_ascii(rest);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest = trim_ascii(rest.substr(space + 1));
  return parse_u32(rest.substr(0, rest.find(' ')));
}

std::optional<std::filesystem::path> process_exe_path(std::uint32_t pid, const std::filesystem::path& proc) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(proc / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::vector<ProcessEntry> read_process_table(ExeFallback fallback, const std::filesystem::path& proc) {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  // The error_code forms keep a failing listing from throwing; an error ends the loop and the
  // entries gathered so far are returned.
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_u32(it->path().filename().native());
    if (!pid) continue;
    const std::optional<std::string> stat = read_file(it->path() / "stat");
    if (!stat) continue;
    const std::optional<std::uint32_t> parent = stat_parent(*stat);
    if (!parent) continue;
    std::optional<std::string> name = stat_name(*stat);
    // With this fallback a stat line without a name drops the process even if its exe link could
    // be read.
    if (fallback == ExeFallback::stat_name && !name) continue;
    std::string exe;
    if (std::optional<std::string> linked = exe_link_name(it->path())) {
      exe = std::move(*linked);
    } else if (fallback == ExeFallback::stat_name) {
      exe = std::move(*name);
    } else if (std::optional<std::string> cmdline = read_file(it->path() / "cmdline")) {
      // Only the part before the first NUL is the program: "/usr/bin/xlogo", NUL, "-geometry"
      // gives "xlogo". An empty or unreadable cmdline leaves `exe` empty, and the process is still
      // listed.
      exe = std::filesystem::path(cmdline->substr(0, cmdline->find('\0'))).filename().string();
    }
    table.push_back(ProcessEntry{*pid, *parent, std::move(exe)});
  }
  // Directory order is unspecified, and the ids compare as numbers, so 3 comes before 20.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return table;
}

std::optional<ProcessIo> parse_process_io(std::string_view text) {
  std::optional<std::uint64_t> read, written;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    // Other keys are passed over before their value is parsed, so only a bad rchar or wchar number
    // can reject the text.
    if (key != "rchar" && key != "wchar") continue;
    const std::string_view number = trim_ascii(line.substr(colon + 1));
    std::uint64_t value = 0;
    const auto* last = number.data() + number.size();
    const auto [p, ec] = std::from_chars(number.data(), last, value);
    // One malformed count voids the whole result, so a caller does not get half a reading.
    if (number.empty() || ec != std::errc() || p != last) return std::nullopt;
    (key == "rchar" ? read : written) = value;
  }
  if (!read || !written) return std::nullopt;
  return ProcessIo{*read, *written};
}

std::optional<ProcessIo> process_io(std::uint32_t pid, const std::filesystem::path& proc) {
  const auto text = read_file(proc / std::to_string(pid) / "io");
  if (!text) return std::nullopt;
  return parse_process_io(*text);
}

}  // namespace zavo::platform
