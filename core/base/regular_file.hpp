// read_regular_file: the whole content of one of our own files, read so that
// whatever stands at the path cannot stall or exhaust the program.
//
// The path is opened with O_NONBLOCK (a FIFO opens at once instead of waiting
// for a writer), must be a regular file by fstat (a FIFO, a device such as
// /dev/zero, a folder or a socket is refused unread), and at most `max_bytes`
// are read (a larger file, or one that grows past the bound while it is read,
// is refused). Symbolic links are followed: the check is on what they lead to.
//
// Threads: any thread; no shared state. The file is closed on every path.
//
// Failure: `missing` when the path does not exist (ENOENT, also for a dangling
// link); `io` with the system error of open/fstat/read; `not_regular` and
// `too_large` with texts "{name} is not a regular file" and "{name} is larger
// than {} MiB", {name} being the path's last component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zavo {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

struct RegularFileRead {
  enum class Outcome : std::uint8_t { read, missing, io, not_regular, too_large };
  Outcome outcome = Outcome::read;
  std::string bytes;       // the content when read
  int os_code = 0;         // errno for io
  std::string reason;      // the failure's text ("" when read or missing)

  bool ok() const { return outcome == Outcome::read; }
  bool missing() const { return outcome == Outcome::missing; }
  // Whatever stands there is not a file we could have written: handled like
  // a damaged file.
  bool unusable() const { return outcome == Outcome::not_regular || outcome == Outcome::too_large; }
};

RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zavo
