// FIFOs that carry raw data from the program to the capture's FFmpeg: one for
// a window's frames and one per sound track.
//
// A PipeFolder is the capture's private folder for its FIFOs (mode 0700). A
// ServerPipe is the program's end of one FIFO (mode 0600): it owns the FIFO
// node and, once connected, the write descriptor; closing it (or destroying
// it) closes the descriptor and removes the node, so FFmpeg sees the end of
// that input. ServerPipe is used by one thread at a time (the thread that
// writes into it); release_pipe_wait may be called from any thread. Every
// descriptor is O_CLOEXEC. Writing to a FIFO whose reader went away fails
// with EPIPE: SIGPIPE is ignored process-wide from the first FIFO on.
//
// Bytes can also go in without a copy (`splice_all`, vmsplice): the pipe then
// holds the writer's own pages until the reader has read them, so the memory
// must stay unchanged until `consumed` has passed its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::platform {

// The pipe buffer asked for each FIFO once it is connected.
inline constexpr int kPipeBufferBytes = 1 << 20;

// "zavo-{capture id}-video"
std::string video_pipe_name(std::string_view capture_id);
// "zavo-{capture id}-video-{n}": the n-th of several video FIFOs (one per
// display whose pictures the program feeds).
std::string video_pipe_name(std::string_view capture_id, std::size_t n);
// "zavo-{capture id}-{n}", n the track's position among all tracks asked for.
std::string track_pipe_name(std::string_view capture_id, std::size_t position);

// FFmpeg's input arguments for a raw sound pipe: "-probesize" "32"
// "-max_ts_probe" "0" "-f" "f32le" "-ar" rate "-ac" channels "-i" path.
// FFmpeg then goes on to its next input once it has the first bytes; without
// them it reads about a second of sound (looking for a timestamp that raw
// samples never carry), or with the smallest probe alone a whole packet,
// before it opens the next pipe, whose writer then counts its time from a
// later start.
std::vector<std::string> audio_pipe_input_args(const std::string& path, std::uint32_t rate,
                                               std::uint16_t channels);

class ServerPipe;

// The folder that holds a capture's FIFOs. Created fresh with mode 0700;
// removed (when empty) when the owner goes. It keeps the moment its first
// FIFO was opened by the reader, for the FIFOs made in it (create_pipe).
class PipeFolder {
 public:
  // Creates `path` (its parent must exist). Fails with Io when it cannot be
  // made, also when something already stands at `path`.
  static Result<PipeFolder> create(std::filesystem::path path);

  PipeFolder(PipeFolder&& other) noexcept : path_(std::move(other.path_)), first_open_(std::move(other.first_open_)) {
    other.path_.clear();
  }
  PipeFolder& operator=(PipeFolder&& other) noexcept;
  PipeFolder(const PipeFolder&) = delete;
  PipeFolder& operator=(const PipeFolder&) = delete;
  ~PipeFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<ServerPipe> create_pipe(const PipeFolder& folder, std::string_view name);
  explicit PipeFolder(std::filesystem::path path);
  std::filesystem::path path_;
  // Steady-clock nanoseconds of the first connect of a FIFO of this folder; 0 before.
  std::shared_ptr<std::atomic<std::int64_t>> first_open_;
};

// The program's end of one FIFO.
class ServerPipe {
 public:
  ServerPipe() = default;
  ServerPipe(ServerPipe&& other) noexcept;
  ServerPipe& operator=(ServerPipe&& other) noexcept;
  ServerPipe(const ServerPipe&) = delete;
  ServerPipe& operator=(const ServerPipe&) = delete;
  ~ServerPipe() { close(); }

  const std::string& path() const { return path_; }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Waits until a reader (FFmpeg) opens the FIFO, polling every 10 ms, or
  // until `stop` is set (then it returns success without a connection).
  // Once connected the pipe buffer is raised to 1 MiB (a refusal is ignored).
  // Any failure closes the pipe and is returned as Io.
  Result<void> connect(const std::atomic<bool>& stop);

  // Writes all bytes. Partial writes are repeated; while the reader does not
  // take data the write waits, and gives up when `stop` is set. Fails with Io
  // (EPIPE when the reader is gone, Cancelled when stopped); the pipe stays
  // open for the caller to close.
  Result<void> write_all(std::span<const std::byte> bytes, const std::atomic<bool>& stop);

  // As write_all, but the pipe takes the pages of `bytes` themselves
  // (vmsplice) instead of a copy; memory the kernel cannot lend that way
  // (a device's mapping) is copied. The caller keeps the bytes unchanged
  // until `consumed()` has reached their end.
  Result<void> splice_all(std::span<const std::byte> bytes, const std::atomic<bool>& stop);

  // Bytes written into the pipe since it was connected, and how many of
  // them the reader has taken (those written less those still in the pipe).
  std::uint64_t written() const { return written_; }
  std::uint64_t consumed() const;

  // How long after the first FIFO of its folder this one was opened by its
  // reader (on the steady clock; 0 for the first, before the connection, and
  // for a pipe made elsewhere). FFmpeg opens its inputs one after the other
  // and counts each from its own start, so a writer that counts from its own
  // connection starts that much after the first input's time 0.
  std::chrono::nanoseconds opened_after_first() const;

  // Closes the descriptor and removes the FIFO. Idempotent.
  void close();

 private:
  friend Result<ServerPipe> create_pipe(const PipeFolder& folder, std::string_view name);
  Result<void> put(std::span<const std::byte> bytes, const std::atomic<bool>& stop, bool lend);
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::shared_ptr<std::atomic<std::int64_t>> first_open_;
  std::int64_t opened_at_ = 0;  // steady-clock nanoseconds of the connection
};

// Makes the FIFO `name` in the folder with mode 0600. Fails with Io when it
// cannot be made, also when that name exists already (only a first instance
// may be made).
Result<ServerPipe> create_pipe(const PipeFolder& folder, std::string_view name);

// Opens `path` once for reading without waiting and closes it at once, so that
// a writer still waiting for its reader returns from the wait. Errors are
// ignored.
void release_pipe_wait(const std::string& path);

// Sets SIGPIPE to be ignored, once per process.
void ignore_sigpipe();

}  // namespace zavo::platform
