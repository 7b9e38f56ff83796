// Child processes: starting, watching, stopping and collecting them.
//
// Every child of the program is forked by one long-lived spawner thread (the
// kernel's parent-death signal fires when the forking *thread* ends, so a
// short-lived forking thread would take its children with it). In the child,
// before exec: the parent-death signal is SIGKILL (and the child ends at once
// if the program is already gone), the child leads a process group of its own
// (so that a kill reaches its children too), signal dispositions and mask are
// back to their defaults, standard input is /dev/null unless a pipe is asked
// for, and no other descriptor of ours survives (all are close-on-exec).
// The program itself ignores SIGPIPE from the first spawn on, so writing to a
// child that has gone gives EPIPE instead of ending the program.
//
// A `ChildProcess` owns its child: dropping one that still runs kills its
// process group and reaps it. Its methods may be called from several threads
// (one waits while another kills); the pipes it hands out belong to whoever
// takes them.
//
// `command_output` runs a short child to its end and turns a failure into the
// text the user reads: the end of its error output, or "FFmpeg exited with …".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace zavo {

// What to run. A program name without "/" is looked up on PATH (empty
// entries skipped); every other name is used as the path it is.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;                         // empty: ours
  std::vector<std::pair<std::string, std::string>> env;      // added to ours, replacing same names
  std::optional<mode_t> umask;                               // the child's file mode mask; none: ours
  // A stop asked of this ends a run of `run_to_end` and `command_output` (and
  // the library's long runs) at once: the child's process group is killed and
  // the run fails with Cancelled. None: the run is never stopped this way.
  std::stop_token stop;
};

enum class ChildStream : std::uint8_t {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the ChildProcess hands out
  Inherit,  // the program's own descriptor
};

struct ChildStdio {
  ChildStream in = ChildStream::Null;
  ChildStream out = ChildStream::Null;
  ChildStream err = ChildStream::Null;
};

// How a child ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  std::uint32_t code = 0;  // the exit code, or the signal number

  static ExitStatus exited(std::uint32_t code) { return {Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::Signaled, static_cast<std::uint32_t>(signal)}; }

  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit code: 1", "exit code: 0xc0000005" (top bit set), "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// One end of a pipe to a child; closed when dropped.
class ChildPipe {
 public:
  ChildPipe() = default;
  explicit ChildPipe(int fd) : fd_(fd) {}
  ChildPipe(ChildPipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ChildPipe& operator=(ChildPipe&& other) noexcept;
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;
  ~ChildPipe() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Writes all of `bytes` (a child that has closed its end gives Io EPIPE).
  Result<void> write_all(std::string_view bytes);
  // Reads what is there, blocking until something is; 0 means end of output.
  Result<std::size_t> read_some(std::span<char> buffer);

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // Starts `command` through the program's spawner thread. A program that
  // cannot be started (missing, not executable, a working folder that is not
  // there) gives Io with the system's error; nothing is left running.
  static Result<ChildProcess> spawn(const ChildCommand& command, const ChildStdio& stdio = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills the process group and reaps the child if it still runs

  pid_t pid() const;  // also the id of its process group

  // The parent's ends of the pipes asked for (closed pipes when not asked, or
  // already taken).
  ChildPipe take_stdin();
  ChildPipe take_stdout();
  ChildPipe take_stderr();

  // SIGKILL to the child's whole process group. Does nothing once the child
  // has been reaped (its number may then belong to someone else).
  void kill();

  // Blocks until the child ends and reaps it; later calls give the same status.
  Result<ExitStatus> wait();
  // As wait, for at most `limit`; none when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // The status if the child has ended (reaping it), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // The status once the child has been reaped.
  std::optional<ExitStatus> exit_status() const;

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class ProcessSpawner;
};

// The thread that forks children. `shared()` lives as long as the program;
// a spawner of one's own (tests) kills every child it started, through the
// parent-death signal, when it is destroyed.
class ProcessSpawner {
 public:
  ProcessSpawner();
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  static ProcessSpawner& shared();

  Result<ChildProcess> spawn(const ChildCommand& command, const ChildStdio& stdio = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The result of a successful `command_output`.
struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// How `run_to_end` saw a child end: its status, or none when the time limit
// passed first (its process group was then killed), and what it printed.
struct ChildRun {
  std::optional<ExitStatus> status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The path to exec for a program name: a name with "/" as it is, else the
// first executable regular file of that name on PATH (empty entries skipped;
// "/usr/local/bin:/usr/bin:/bin" when PATH is unset). ENOENT when there is
// none, EACCES when one is there but cannot be run.
Result<std::string> resolve_program(const std::string& program);

// In a forked child before exec: every signal back to its default handling
// and none blocked. Async-signal-safe.
void reset_signals_for_exec();

// Runs `command` with standard input empty and both outputs collected (read at
// the same time), until it ends or `time_limit` passes. Start failure: Io.
// A stop of `command.stop` (also one asked before the start, which then
// starts nothing) kills the child and fails with Cancelled.
Result<ChildRun> run_to_end(const ChildCommand& command, std::chrono::milliseconds time_limit);

// Runs `command` with standard input empty and both outputs collected (read
// at the same time, so a child that fills one never stalls), and waits for it
// to end. Exit code 0 succeeds whatever it printed. Start failure: Io. Any
// other end: Ffmpeg with `child_failure_text`. When `time_limit` passes first
// the child's process group is killed and the run fails with Ffmpeg
// "FFmpeg did not finish within {} s and was stopped." followed, on the next
// line, by the end of its error output when there is any. Blocks the caller.
Result<CommandOutput> command_output(const ChildCommand& command, std::chrono::milliseconds time_limit);

// The failure text of a child that ended with `status` after writing
// `stderr_bytes`: the error output decoded as UTF-8 (invalid sequences become
// U+FFFD), trimmed of white space, its last 2000 bytes at most, cut at a
// character boundary; when that is empty, "FFmpeg exited with {}." with
// `status.describe()`.
std::string child_failure_text(std::string_view stderr_bytes, const ExitStatus& status);

// The end of an error output as a failure text keeps: decoded, trimmed, at
// most 2000 bytes at a character boundary (may be empty).
std::string stderr_tail(std::string_view stderr_bytes);

// "FFmpeg did not finish within {} s and was stopped." with the limit in
// seconds (at most three decimals, no trailing zeros), plus "\n" and the
// tail when the tail is not empty.
std::string time_limit_text(std::chrono::milliseconds time_limit, std::string_view stderr_bytes);

}  // namespace zavo
