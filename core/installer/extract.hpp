// Safe extraction of the two FFmpeg programs from the downloaded ZIP archive.
//
// Nothing in the archive is trusted. A first pass over the central directory
// checks every entry's local header and name before anything is written: a
// name that begins with "/" or "\", holds ":" or a NUL byte, or has a ".."
// component is refused. Names are split on both "/" and "\" (empty and "."
// components dropped). An entry supplies a wanted file when its last two
// components are "bin" and "ffmpeg" or "ffprobe" (ASCII case ignored), at any
// depth; folders and symbolic links supply nothing, each wanted file must come
// exactly once, and one that declares more than `kMaxEntryBytes` is refused.
// The second pass copies "ffmpeg" and then "ffprobe" to "ffmpeg.part" and
// "ffprobe.part" (mode 0755: ZIP keeps no execute bit) in `bin`, through one
// 1 MiB buffer, never more than the entry declares; both are flushed to disk
// and only then renamed over "ffmpeg" and "ffprobe". Every failure deletes the
// part files written so far; nothing is ever written under a name taken from
// the archive. Only stored and deflate entries are read.
//
// Runs on the caller's thread; the cancel flag is read before every 1 MiB read
// and once before the renames.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::installer {

inline constexpr std::uint64_t kMaxEntryBytes = 1ull << 30;  // 1 GiB

// The wanted files, in the order they are copied and placed.
inline constexpr std::string_view kWantedFiles[] = {"ffmpeg", "ffprobe"};

// Called with the wanted name before each block of its copy (tests use it to
// cancel at a chosen moment).
using CopyObserver = std::function<void(std::string_view wanted)>;

Result<void> extract_ffmpeg(const std::filesystem::path& archive, const std::filesystem::path& bin,
                            const std::atomic<bool>& cancel, const CopyObserver& observer = {});

// Invalid "The FFmpeg archive is damaged: {description}".
CoreError archive_damaged(std::string_view description);

}  // namespace zavo::installer
