#include "core/ffmpeg/ffmpeg_run.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/platform/process_table.hpp"

namespace zavo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLookPeriod{250};

// Whether a run still moves: its deadline, pushed on by output as it comes,
// and, once the deadline has passed, by error output or I/O seen since the
// last look.
class ProgressWatch {
 public:
  ProgressWatch(pid_t pid, std::chrono::milliseconds limit, const std::atomic<std::uint64_t>& error_bytes)
      : pid_(static_cast<std::uint32_t>(pid)), limit_(limit), error_bytes_(error_bytes) {
    io_ = platform::process_io_bytes(pid_);
    deadline_ = Clock::now() + limit_;
  }

  void moved() { deadline_ = Clock::now() + limit_; }

  // True once the run has shown nothing for the whole limit.
  bool stalled() {
    if (Clock::now() < deadline_) return false;
    bool moved_since = false;
    if (const std::uint64_t errors = error_bytes_.load(); errors != errors_) {
      errors_ = errors;
      moved_since = true;
    }
    if (const auto io = platform::process_io_bytes(pid_); io && io != io_) {
      io_ = io;
      moved_since = true;
    }
    if (moved_since) moved();
    return !moved_since;
  }

  // How long to wait for output before the next look.
  int wait_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kLookPeriod).count());
  }

 private:
  std::uint32_t pid_;
  std::chrono::milliseconds limit_;
  const std::atomic<std::uint64_t>& error_bytes_;
  std::uint64_t errors_ = 0;
  std::optional<std::uint64_t> io_;
  Clock::time_point deadline_;
};

}  // namespace

Result<FinishedRun> run_while_progressing(const ProgressRun& run) {
  if (run.command.stop.stop_requested()) return fail(CoreError::cancelled());
  ChildProcess child =
      TRY(ChildProcess::spawn(run.command, {ChildStream::Null, ChildStream::Pipe, ChildStream::Pipe}));
  // A stop ends the child at once: both outputs close and the wait returns.
  const std::stop_callback on_stop(run.command.stop, [&child] { child.kill(); });

  std::string errors;
  std::atomic<std::uint64_t> error_bytes{0};
  std::thread error_reader([pipe = child.take_stderr(), &errors, &error_bytes]() mutable {
    std::array<char, 8192> buffer{};
    while (true) {
      auto n = pipe.read_some(buffer);
      if (!n || *n == 0) break;
      errors.append(buffer.data(), *n);
      error_bytes.fetch_add(*n);
    }
  });

  ProgressWatch watch(child.pid(), run.silence_limit, error_bytes);
  bool stalled = false;
  std::string kept;
  {
    ChildPipe out = child.take_stdout();
    std::array<char, 8192> buffer{};
    std::string line;
    bool delivering = static_cast<bool>(run.on_line);
    while (true) {
      if (watch.stalled()) {
        stalled = true;
        break;
      }
      pollfd pfd{out.fd(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, watch.wait_ms());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      auto n = out.read_some(buffer);
      if (!n || *n == 0) break;  // the end of the output, or an error that ends it
      watch.moved();
      if (!run.on_line) {
        kept.append(buffer.data(), *n);
        continue;
      }
      for (std::size_t i = 0; i < *n && delivering; ++i) {
        if (buffer[i] != '\n') {
          line.push_back(buffer[i]);
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        delivering = run.on_line(line);
        line.clear();
      }
    }
  }

  // FFmpeg may still write its file after its output has closed.
  std::optional<ExitStatus> status;
  std::optional<CoreError> wait_error;
  while (!stalled) {
    auto waited = child.wait_for(std::chrono::milliseconds(watch.wait_ms()));
    if (!waited) {
      wait_error = std::move(waited).error();
      break;
    }
    if (*waited) {
      status = **waited;
      break;
    }
    stalled = watch.stalled();
  }
  if (!status) {
    child.kill();
    (void)child.wait();
  }
  error_reader.join();
  if (run.command.stop.stop_requested()) return fail(CoreError::cancelled());
  if (stalled) return fail(CoreError::ffmpeg(run.stalled_text));
  if (wait_error) return fail(std::move(*wait_error));
  return FinishedRun{*status, std::move(kept), std::move(errors)};
}

std::optional<CoreError> ffmpeg_disk_full(std::string_view error_output) {
  if (ffmpeg_hint(error_output) != Hint::DiskFull) return std::nullopt;
  return CoreError::from_errno(ENOSPC);
}

Result<FinishedRun> run_ffmpeg_progressing(FfmpegJob job) {
  ProgressRun run;
  run.command.program = job.ffmpeg.string();
  run.command.args = {"-progress", "pipe:1"};
  run.command.args.insert(run.command.args.end(), std::make_move_iterator(job.args.begin()),
                          std::make_move_iterator(job.args.end()));
  run.command.working_dir = std::move(job.working_dir);
  run.command.umask = job.umask;
  run.command.stop = std::move(job.stop);
  run.silence_limit = job.silence_limit;
  run.stalled_text = std::string(job.stalled_text);
  run.on_line = [](std::string_view) { return true; };  // the progress itself is not needed
  return run_while_progressing(run);
}

Result<void> ffmpeg_exit_result(const FinishedRun& finished) {
  if (finished.status.success()) return {};
  return fail(CoreError::ffmpeg(child_failure_text(finished.stderr_bytes, finished.status)));
}

Result<CommandOutput> run_ffmpeg_job(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                                     std::string_view stalled_text, std::chrono::milliseconds silence_limit,
                                     const std::filesystem::path& working_dir, std::optional<mode_t> umask,
                                     std::stop_token stop) {
  FinishedRun finished = TRY(run_ffmpeg_progressing({.ffmpeg = ffmpeg,
                                                     .args = std::move(args),
                                                     .stalled_text = stalled_text,
                                                     .silence_limit = silence_limit,
                                                     .working_dir = working_dir,
                                                     .umask = umask,
                                                     .stop = std::move(stop)}));
  if (auto full = ffmpeg_disk_full(finished.stderr_bytes)) return fail(std::move(*full));
  TRY(ffmpeg_exit_result(finished));
  return CommandOutput{finished.status.code, {}, std::move(finished.stderr_bytes)};
}

}  // namespace zavo
