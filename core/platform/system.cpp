/*
 * Answers questions about the host: free disk space, memory, processors, the open file limit,
 * environment switches and the session type. Each call asks the system afresh and keeps nothing,
 * though raising the file limit changes the whole process. The parsing of meminfo and the session
 * decision take their input as arguments, and thin wrappers feed them the real file and
 * environment. Most failures come back as an empty optional or 0; the file limit alone reports an
 * error.
 */
#include "core/platform/system.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/base/ascii.hpp"
#include "core/base/unicode.hpp"

namespace zavo::platform {

namespace fs = std::filesystem;

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  std::error_code ec;
  // Made absolute first, since a relative path such as "a/b" would run out of parents before
  // reaching an existing folder.
  fs::path p = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  for (;;) {
    // Links are followed: a dangling link is walked past like a missing entry.
    if (fs::exists(fs::status(p, ec))) return p;
    if (!p.has_relative_path()) return std::nullopt;  // the root itself is missing
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

std::optional<std::uint64_t> disk_free_space(const fs::path& path) {
  // statvfs needs an existing path, so a folder yet to be created is measured on the file system
  // of its nearest existing ancestor.
  const auto at = nearest_existing_ancestor(path);
  if (!at) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(at->c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying so that the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without a final newline `end` is the text size, so this steps past it and ends the loop.
    start = end + 1;

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = name == "MemTotal"       ? &total
                                         : name == "MemAvailable" ? &available
                                                                  : nullptr;
    if (slot == nullptr) continue;

    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) continue;
    std::string_view unit = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
    // "MemTotal: 16 kB" becomes 16 * 1024 = 16384 bytes. A number without a unit is taken as
    // bytes, and a line with any other unit is ignored.
    std::uint64_t scale = 1;
    if (unit == "kB") {
      scale = 1024;
    } else if (!unit.empty()) {
      continue;
    }
    // Checked by division before multiplying, because the unsigned product would wrap silently.
    if (value > std::numeric_limits<std::uint64_t>::max() / scale) continue;
    *slot = value * scale;
  }
  if (!total || !available) return std::nullopt;
  return MemoryStatus{*total, *available};
}

std::optional<MemoryStatus> memory_status() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_meminfo(text.str());
}

unsigned processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes 0 here, so callers must be ready for 0.
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

Result<std::uint64_t> raise_open_file_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(CoreError::from_errno(errno));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<std::uint64_t>(lim.rlim_cur);

  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited number of files; its own ceiling is
    // fs.nr_open.
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long nr_open = 0;
    if (in >> nr_open && nr_open > 0) target = static_cast<rlim_t>(nr_open);
  }
  // nr_open may lie below the current soft limit; returning here keeps the call from lowering it.
  if (target <= lim.rlim_cur) return static_cast<std::uint64_t>(lim.rlim_cur);

  // Copied from `lim` so that the hard limit stays as it was; an unprivileged process could not
  // raise it again.
  struct rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(CoreError::from_errno(errno));
  return static_cast<std::uint64_t>(target);
}

std::optional<std::string> env_switch(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not guarantee.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view raw(value);
  // Invalid UTF-8 and blank values count as unset, so a returned string is never empty.
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = trim_unicode(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_wayland_session(const char* session_type, const char* wayland_display) {
  // A non-empty display name decides alone, even when the session type says something else.
  if (wayland_display != nullptr && *wayland_display != '\0') return true;
  return session_type != nullptr && ascii_iequals(session_type, "wayland");
}

bool wayland_session() { return is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")); }

}  // namespace zavo::platform
