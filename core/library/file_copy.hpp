// A whole file copied into another, telling a failure of the source (gone,
// unreadable, shorter than expected) from one of the target (a full disk is
// ENOSPC, never a generic I/O error).
//
// The target is created or truncated (mode 0666 less the umask) and written
// to the end of the source; with `sync` it is forced to the disk before it is
// closed. On failure the target is left as far as it was written: the caller,
// who owns its name, removes it. A stop of `stop` is seen before each chunk
// (1 MiB) and ends the copy as `Cancelled`. Blocking; any thread; no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>

namespace zavo {

struct FileCopyFailure {
  enum class Step : std::uint8_t {
    OpenSource,  // the source could not be opened (ENOENT: it is gone)
    ReadSource,  // reading the source failed
    Shrank,      // the source ended before `expected_size`
    Target,      // creating, writing, syncing or closing the target failed
    Cancelled,   // a stop was asked before the copy ended
  };
  Step step = Step::Target;
  int code = 0;  // errno; 0 for Shrank
};

// Copies `source` into `target`; the bytes copied, or where it failed. With
// `expected_size`, a source that ends before it is `Shrank`.
std::expected<std::uint64_t, FileCopyFailure> copy_file_contents(const std::filesystem::path& source,
                                                                 const std::filesystem::path& target, bool sync,
                                                                 std::optional<std::uint64_t> expected_size = {},
                                                                 std::stop_token stop = {});

}  // namespace zavo
