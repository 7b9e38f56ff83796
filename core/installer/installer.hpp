// The FFmpeg installer: one pinned build, downloaded into a hidden part file
// in the data folder's "bin", checked against its size and SHA-256 digest,
// unpacked (extract.hpp), run once as a self-test.
//
// `download` runs libcurl's multi interface on the calling thread, polling at
// most `poll_interval` at a time; it follows at most 10 redirects, sends the
// User-Agent "zavo/0.1.0" and allows only the schemes of `protocols` for the
// request and for every redirect. Only the connection attempt has a time
// limit of its own; the wait for the response head and every wait for body
// data end after `stall_limit` without data ("…the connection stalled."), and
// the cancel flag is read at every pass, head wait included. The body is
// streamed to the part file; a byte past the build's size is refused before
// it is written. Progress reports come at most every `report_interval`,
// besides the first and the last.
//
// `install_pinned_ffmpeg` takes the process-wide `INSTALLING` mark, runs the
// download on a thread of its own and waits for it, then verifies, extracts
// and self-tests. Every outcome deletes the archive part file and gives the
// mark back, a fault included. Failures and cancellations send no report.
// Threads: the sink is called from the download thread and from the caller's,
// never at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"

namespace zavo::installer {

struct FfmpegBuild {
  std::string version;
  std::string flavour;
  std::string url;     // the archive's address
  std::string sha256;  // 64 hexadecimal digits
  std::string license;  // informational only
  std::uint64_t size = 0;  // the archive's exact size in bytes
};

// The pinned build. It carries no address: this product does not download
// FFmpeg (the package manager provides it), so the installer is only ever
// given a build by its callers.
extern const FfmpegBuild PINNED_FFMPEG;

// true while an install runs in this process.
extern std::atomic<bool> INSTALLING;

struct InstallProgress {
  enum class Phase : std::uint8_t { Downloading, Verifying, Extracting, Done };
  Phase phase = Phase::Downloading;
  std::uint64_t received_bytes = 0;  // downloading only
  std::uint64_t total_bytes = 0;     // downloading only

  static InstallProgress downloading(std::uint64_t received, std::uint64_t total) {
    return {Phase::Downloading, received, total};
  }
  static InstallProgress of(Phase phase) { return {phase, 0, 0}; }
  bool operator==(const InstallProgress&) const = default;
};

using ProgressSink = std::function<void(const InstallProgress&)>;

struct DownloadOptions {
  std::optional<std::filesystem::path> ca_file;  // none: the system's CA store
  std::string protocols = "https";                // libcurl's comma-separated scheme list
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds report_interval{100};
  std::chrono::milliseconds self_test_limit{30'000};
};

// The archive part file's name: ".ffmpeg-{version}-{flavour}.zip.part".
std::string archive_part_name(const FfmpegBuild& build);

Result<void> download(const FfmpegBuild& build, const std::filesystem::path& part, const DownloadOptions& options,
                      const std::atomic<bool>& cancel, const ProgressSink& progress);

// 64 lower-case hexadecimal digits; Io, or Cancelled (read before each 1 MiB).
Result<std::string> sha256_file(const std::filesystem::path& path, const std::atomic<bool>& cancel);

// "{code} {reason}", the reason from our table or "<unknown status code>".
std::string status_text(long code);

// Installs `build` into `data_dir`/"bin".
Result<void> install_pinned_ffmpeg(const FfmpegBuild& build, const DownloadOptions& options,
                                   const std::filesystem::path& data_dir, const std::atomic<bool>& cancel,
                                   const ProgressSink& progress);

}  // namespace zavo::installer
