#include "core/ffmpeg/ffmpeg_run.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <stop_token>
#include <thread>

#include "core/platform/process_table.hpp"

namespace zavo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLookPeriod{250};
// What a child reads in its first second (in a quarter of a shorter limit)
// is its own start-up (the loader, its libraries, its configuration), not
// the run's work.
constexpr std::chrono::milliseconds kStartUp{1000};

// The value of `key` in a line "key=value" of FFmpeg's progress report.
std::optional<std::string_view> report_value(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return std::nullopt;
  return line.substr(key.size() + 1);
}

// Whether a run still moves: its deadline, pushed on by each sign of work as
// it is seen. The signs are its standard output (with a progress report,
// only a block whose position or size has changed), its output files
// growing, and what it reads once its start-up is over. Error output and
// what it writes are no sign: FFmpeg prints warnings and, in newer
// versions, its progress blocks while its reading or writing is stuck.
class ProgressWatch {
 public:
  ProgressWatch(pid_t pid, std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& outputs)
      : pid_(static_cast<std::uint32_t>(pid)),
        limit_(limit),
        start_up_(std::min<std::chrono::milliseconds>(kStartUp, limit / 4)),
        outputs_(outputs),
        sizes_(outputs.size(), 0),
        started_(Clock::now()),
        deadline_(started_ + limit_),
        next_look_(started_ + kLookPeriod) {}

  void moved() { deadline_ = Clock::now() + limit_; }

  // One line of a progress report: a changed position or size is progress.
  void report_line(std::string_view line) {
    for (auto [key, last] : {std::pair{"out_time_us", &out_time_}, std::pair{"total_size", &total_size_}}) {
      const auto value = report_value(line, key);
      if (!value || *value == *last) continue;
      last->assign(*value);
      moved();
    }
  }

  // True once the run has shown nothing for the whole limit.
  bool stalled() {
    const auto now = Clock::now();
    if (now >= next_look_ || now >= deadline_) {
      look(now);
      next_look_ = now + kLookPeriod;
    }
    return Clock::now() >= deadline_;
  }

  // How long to wait for output before the next look.
  int wait_ms() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline_, next_look_) - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kLookPeriod).count());
  }

 private:
  void look(Clock::time_point now) {
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(outputs_[i], ec);
      if (ec || size <= sizes_[i]) continue;
      sizes_[i] = size;
      moved();
    }
    // The first count after the start-up is the base that later reads are
    // measured from.
    if (now - started_ < start_up_) return;
    const auto io = platform::process_io(pid_);
    if (!io) return;
    if (read_ && io->read != *read_) moved();
    read_ = io->read;
  }

  std::uint32_t pid_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds start_up_;
  const std::vector<std::filesystem::path>& outputs_;
  std::vector<std::uintmax_t> sizes_;
  std::string out_time_;
  std::string total_size_;
  std::optional<std::uint64_t> read_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  Clock::time_point next_look_;
};

}  // namespace

Result<FinishedRun> run_while_progressing(const ProgressRun& run) {
  if (run.command.stop.stop_requested()) return fail(CoreError::cancelled());
  ChildProcess child =
      TRY(ChildProcess::spawn(run.command, {ChildStream::Null, ChildStream::Pipe, ChildStream::Pipe}));
  // A stop ends the child at once: both outputs close and the wait returns.
  const std::stop_callback on_stop(run.command.stop, [&child] { child.kill(); });

  std::string errors;
  std::thread error_reader([pipe = child.take_stderr(), &errors]() mutable {
    std::array<char, 8192> buffer{};
    while (true) {
      auto n = pipe.read_some(buffer);
      if (!n || *n == 0) break;
      errors.append(buffer.data(), *n);
    }
  });

  ProgressWatch watch(child.pid(), run.silence_limit, run.outputs);
  bool stalled = false;
  std::string kept;
  {
    ChildPipe out = child.take_stdout();
    std::array<char, 8192> buffer{};
    std::string line;
    bool delivering = static_cast<bool>(run.on_line);
    const bool by_line = run.on_line || run.progress_report;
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
      if (!run.progress_report) watch.moved();
      if (!run.on_line) kept.append(buffer.data(), *n);
      if (!by_line) continue;
      for (std::size_t i = 0; i < *n; ++i) {
        if (buffer[i] != '\n') {
          line.push_back(buffer[i]);
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (run.progress_report) watch.report_line(line);
        if (delivering) delivering = run.on_line(line);
        line.clear();
      }
      // Once nothing takes the lines, one that never ends is no report line.
      if (!delivering && line.size() > buffer.size()) line.clear();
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
  run.progress_report = true;
  run.outputs = std::move(job.outputs);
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
