// Facts about the machine and the process environment: free disk space,
// physical memory, the processor count, the open-file limit and the program's
// environment switches (ZAVO_*).
//
// Every call asks the system afresh; nothing is cached. Callable from any
// thread. Queries that can fail give none (std::nullopt) rather than an
// error: their callers fall back to a default or skip a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::platform {

// The path itself when it exists, else its nearest existing ancestor (a
// relative path is taken from the current folder first); none when nothing
// on the way exists or the current folder cannot be read.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// The bytes available to the calling (unprivileged) user on the file system
// that holds `path` or, when it does not exist yet, its nearest existing
// ancestor (statvfs: f_bavail × f_frsize). None when that cannot be told.
std::optional<std::uint64_t> disk_free_space(const std::filesystem::path& path);

// Physical memory in bytes. Both values come from one reading of
// /proc/meminfo (MemTotal, MemAvailable): both are known or neither.
struct MemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool operator==(const MemoryStatus&) const = default;
};
std::optional<MemoryStatus> memory_status();
// The same from the text of a /proc/meminfo file ("Name:  N kB" lines).
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

// The number of logical processors online; 0 when the system does not say.
unsigned processor_count();

// Raises the soft limit of open files to the hard limit (FFmpeg opens every
// input of a join). Gives the soft limit in force afterwards, or the Io
// error of getrlimit/setrlimit (the limit is then unchanged). Call once at
// start of a program, before threads are started.
Result<std::uint64_t> raise_open_file_limit();

// An environment switch such as "ZAVO_FORCE_ENCODER": its value with Unicode
// white space trimmed from both ends; none when the variable is unset, is not
// valid UTF-8, or is blank. Read afresh at every call.
std::optional<std::string> env_switch(std::string_view name);

// Whether the desktop session is a Wayland one, from the values of
// XDG_SESSION_TYPE and WAYLAND_DISPLAY (none: unset): the type is "wayland"
// (in any case), or a Wayland display is named. Programs run there through
// XWayland, whose root window holds no picture.
bool is_wayland_session(const char* session_type, const char* wayland_display);
// The same from this process's environment, read afresh.
bool wayland_session();

}  // namespace zavo::platform
