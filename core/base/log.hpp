// The program's logging facade: one logger per target ("zavo_lib",
// "zavo_lib::window", …), levels error, warn and info, written to standard
// output and to one log file.
//
// `configure` (once, at start, before other threads run) names the outputs.
// The file is begun afresh whenever it has reached its limit (40000 bytes):
// it is deleted and a new, empty file is started; no older file is kept.
// Before `configure`, and for an output that cannot be opened, records go
// only where they can. Every record carries its time (UTC), target, level
// and text: "2026-12-15T20:30:00.123Z INFO zavo_lib: text".
//
// Threads: `write` and the helpers may be called from any thread; records
// from different threads never interleave inside a line. Sinks added by
// tests see every record, also before `configure`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zavo::log {

enum class Level { Error, Warn, Info };
std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO"

struct Record {
  Level level;
  std::string target;
  std::string text;
};

// One file that is begun afresh once it has reached `limit` bytes. Opened
// (and its folder created) lazily at the first append; a file that cannot be
// opened drops the line. One thread at a time (the facade serialises).
class LogFile {
 public:
  explicit LogFile(std::filesystem::path path, std::uint64_t limit = 40000);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` (a line break is added); first starts afresh when the
  // file already holds `limit` bytes or more.
  void append(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Outputs {
  bool standard_output = true;
  std::optional<std::filesystem::path> file;  // none: no file
  std::uint64_t file_limit = 40000;
};
void configure(Outputs outputs);

void write(Level level, std::string_view target, std::string_view text);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(args)...));
}

// A sink that sees every record while it lives (tests).
class ScopedSink {
 public:
  explicit ScopedSink(std::function<void(const Record&)> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zavo::log
