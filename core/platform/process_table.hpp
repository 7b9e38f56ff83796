// The processes of this system as /proc lists them: for each its id, its
// parent and its program file name (no folder). One snapshot per call, no
// state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::platform {

// One running process.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe;
  bool operator==(const ProcessEntry&) const = default;
};

// Where the program file name comes from when the "exe" link cannot be read
// (a process of another user, a kernel thread): the first NUL-separated word
// of "cmdline", or the command name in parentheses of "stat".
enum class ExeFallback { cmdline, stat_name };

// The parent process id of a /proc/<pid>/stat line: the second field after
// the last ")" (the name in parentheses may hold anything). None when the
// line does not have that shape.
std::optional<std::uint32_t> stat_parent(std::string_view stat);

// The program file of process `pid` as its /proc/<pid>/exe link names it
// (with folder); none for 0 or an unreadable link.
std::optional<std::filesystem::path> process_exe_path(std::uint32_t pid,
                                                       const std::filesystem::path& proc = "/proc");

// Every numeric entry of `proc`, in ascending id order: the program file is
// the file name of its "exe" link (without a final " (deleted)"), else as
// `fallback` says; the parent from its "stat". A process that cannot be read
// (one that ends while it is read) is left out.
std::vector<ProcessEntry> read_process_table(ExeFallback fallback, const std::filesystem::path& proc = "/proc");

// The bytes a process has read and written through system calls so far
// (rchar and wchar of /proc/<pid>/io: files, pipes and sockets alike, with
// those of its children that it has reaped).
struct ProcessIo {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  bool operator==(const ProcessIo&) const = default;
};
// None when the file cannot be read (the process has gone, or the system
// keeps no count).
std::optional<ProcessIo> process_io(std::uint32_t pid, const std::filesystem::path& proc = "/proc");
// The same from the text of an "io" file; none without both lines.
std::optional<ProcessIo> parse_process_io(std::string_view text);

}  // namespace zavo::platform
