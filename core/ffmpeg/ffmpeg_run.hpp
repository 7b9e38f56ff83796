// The runner of long FFmpeg runs (the saves of clips, snapshots and
// recordings, the passes of an export, a trim, the review media of a
// snapshot): run to their end however long they take, and stopped only when
// they stop making progress.
//
// A run makes progress while it shows signs of work: output on its
// standard output (with `progress_report`, FFmpeg's "-progress" blocks, only
// a block whose `out_time_us` or `total_size` differs from the last one),
// growth of one of its `outputs`, or reads (its rchar in /proc, which also
// sees FFmpeg rewrite an MP4 in silence to put its index first, and read its
// inputs) after its first second, whose reads are its start-up. Its error
// output and the bytes it writes are no sign: FFmpeg goes on printing both
// while its reading or writing is stuck. When it has shown no sign for
// `silence_limit` (looked for four times a second), its process group is
// killed and the run fails with Ffmpeg `stalled_text`. A run that cannot be
// started fails with Io; nothing is left running. A stop of the command's
// `stop` kills the child's process group at once and fails with Cancelled
// (what the child wrote is the caller's to remove, as on every failure).
//
// Threads: the caller's blocks for the whole run and gets every line of the
// child's standard output on it; a second thread reads the error output into
// memory and is joined before the run returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"

namespace zavo {

// How long a library FFmpeg run may go without any progress.
inline constexpr std::chrono::milliseconds kFfmpegSilenceLimit{120'000};

inline constexpr std::string_view kTrimStalledText = "FFmpeg stopped responding during the trim.";
inline constexpr std::string_view kReviewStalledText = "FFmpeg stopped responding while it prepared the review.";

struct ProgressRun {
  ChildCommand command;
  std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit;
  std::string stalled_text;
  // Each line of standard output, without its "\n" (and a "\r" before it).
  // Returning false ends the delivery; the output is still read to its end.
  // Without it the output is kept whole.
  std::function<bool(std::string_view line)> on_line;
  // Whether standard output is FFmpeg's progress report ("-progress pipe:1").
  bool progress_report = false;
  // The files the run writes.
  std::vector<std::filesystem::path> outputs;
};

// How a run ended: its status and what it wrote (standard output only when
// no `on_line` took it).
struct FinishedRun {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

Result<FinishedRun> run_while_progressing(const ProgressRun& run);

// A full disk in FFmpeg's words: Io ENOSPC (the disk-full text and hint)
// when its error output tells of one (the disk-full rule of FFmpeg failure
// texts), whatever its exit code: FFmpeg may exit 0 after the last writes of
// its file failed, leaving a file without its index. None otherwise.
std::optional<CoreError> ffmpeg_disk_full(std::string_view error_output);

// A long FFmpeg job: `args` after "-progress" "pipe:1" (so that FFmpeg also
// reports twice a second), run in
// `working_dir` (empty: ours) with the file mode mask `umask` (none: ours)
// and watched as `run_while_progressing` watches a run: ended with Ffmpeg
// `stalled_text` once it has made no progress for `silence_limit`, with
// Cancelled at a stop of `stop`. The progress lines are read and dropped.
struct FfmpegJob {
  std::filesystem::path ffmpeg;
  std::vector<std::string> args;
  std::string_view stalled_text;
  std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit;
  std::filesystem::path working_dir;
  std::optional<mode_t> umask;
  std::stop_token stop;
  std::vector<std::filesystem::path> outputs;  // the files it writes, watched for growth
};

// How the job ended, whatever its exit status; the caller tells success.
Result<FinishedRun> run_ffmpeg_progressing(FfmpegJob job);

// Exit 0 succeeds; any other end is Ffmpeg with `child_failure_text` of the
// error output.
Result<void> ffmpeg_exit_result(const FinishedRun& finished);

// A library FFmpeg job (`FfmpegJob` of these fields). Succeeds as
// `command_output` does on exit 0, with what FFmpeg wrote on its error
// output; a full disk is `ffmpeg_disk_full`; any other end is
// `ffmpeg_exit_result`'s, or the stall.
Result<CommandOutput> run_ffmpeg_job(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                                     std::string_view stalled_text,
                                     std::chrono::milliseconds silence_limit = kFfmpegSilenceLimit,
                                     const std::filesystem::path& working_dir = {},
                                     std::optional<mode_t> umask = std::nullopt, std::stop_token stop = {});

}  // namespace zavo
