// The small file steps every save, trim, import and snapshot takes: a path
// made absolute for a child, the ".tmp" beside a destination, the rename
// that finishes a file, the removal of what a failure leaves, a whole write
// to an open file.
//
// Threads: any thread; no shared state. Nothing here follows a failure with
// a retry.
//
// Failure: `absolute_path` and `remove_quietly` never fail (the first gives
// the path as given when the working folder cannot be read, the second
// ignores every error: what it cannot remove stays); `finish_by_rename`
// fails with Io and leaves no ".tmp"; `write_whole` and `sync_path` return
// errno.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo {

// `path` made absolute, so that a path handed to a child (FFmpeg, ffprobe)
// can never read as an option or a protocol; `path` as given when the
// working folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Removes the file (or empty folder) at `path`; a missing one or any error
// is ignored.
void remove_quietly(const std::filesystem::path& path);

// Where a work file outside the library (a recording's part in its session
// folder) is written before it becomes `dest`: `dest` + ".tmp". A save into
// the library names its file by the library's `unfinished_save_path`, the
// rule its start-up sweep knows.
std::filesystem::path tmp_path_of(const std::filesystem::path& dest);

// Renames `tmp` to `dest`; when the rename fails, `tmp` is removed and the
// error is Io.
Result<void> finish_by_rename(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// Forces the file or folder at `path` to the disk (a folder: its entries, so
// that a rename in it lasts). Returns 0, or errno of the open or the sync.
int sync_path(const std::filesystem::path& path);

// Writes every byte of `bytes` to `fd`, repeating interrupted writes. Returns
// 0, or errno; a write that takes no byte counts as a full disk (ENOSPC).
int write_whole(int fd, std::string_view bytes);

}  // namespace zavo
