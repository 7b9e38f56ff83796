/*
 * Turns each log call into one time-stamped line and delivers it to standard output, the log file
 * and the registered sinks, in that order. The line is built first, then delivered under the one
 * mutex in Facade, which configure and ScopedSink also take to change the outputs. LogFile relies
 * on that mutex, opens its file at the first append and tracks the length in size_.
 */
#include "core/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/private_folder.hpp"

namespace zavo::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
  }
  return "INFO";
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::append(std::string_view line) {
  // A failed open leaves fd_ negative, so the next append tries again.
  if (fd_ < 0) {
    // The log tells what the user did and where their files are: its folder
    // and the file are this user's alone, also when an older run left them wider.
    (void)make_private_folder_unlogged(path_.parent_path());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    // Bytes left by earlier runs count towards the limit.
    size_ = known ? std::uint64_t(st.st_size) : 0;
    // open applies its mode only to a file it creates, so an existing one is narrowed here.
    if (known && (st.st_mode & 07777) != 0600) (void)::fchmod(fd_, 0600);
  }
  // Tested before writing, so the last line may pass the limit: at 19 bytes of 20, a line of any
  // length still goes in.
  if (size_ >= limit_) {
    // Begun afresh: the full file goes and a new, empty one takes its name.
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    size_ = 0;
    if (fd_ < 0) return;
  }
  std::string bytes(line);
  bytes.push_back('\n');
  std::size_t done = 0;
  // A single write may take only part of the bytes, so the loop resumes at done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  size_ += done;
}

namespace {

struct Facade {
  std::mutex mutex;
  bool standard_output = true;
  std::unique_ptr<LogFile> file;
  std::map<std::uint64_t, std::function<void(const Record&)>> sinks;
  std::uint64_t next_sink = 1;
};

Facade& facade() {
  static Facade* f = new Facade;  // never destroyed: threads may log during exit
  return *f;
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

void configure(Outputs outputs) {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  f.standard_output = outputs.standard_output;
  f.file = outputs.file ? std::make_unique<LogFile>(*outputs.file, outputs.file_limit) : nullptr;
}

void write(Level level, std::string_view target, std::string_view text) {
  Facade& f = facade();
  // Formatted outside the lock to hold it briefly, so lines from two threads can land slightly out
  // of time order.
  const std::string line = fmt::format("{} {} {}: {}", timestamp(), level_name(level), target, text);
  std::lock_guard lock(f.mutex);
  if (f.standard_output) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (f.file) f.file->append(line);
  if (!f.sinks.empty()) {
    const Record record{level, std::string(target), std::string(text)};
    // Sinks run with the mutex held and it is not recursive, so a sink must not log or create or
    // destroy a ScopedSink.
    for (const auto& [id, sink] : f.sinks) sink(record);
  }
}

ScopedSink::ScopedSink(std::function<void(const Record&)> sink) {
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  id_ = f.next_sink++;
  f.sinks.emplace(id_, std::move(sink));
}

ScopedSink::~ScopedSink() {
  Facade& f = facade();
  // Waits for a write in progress, so the sink is not called once the destructor has returned.
  std::lock_guard lock(f.mutex);
  f.sinks.erase(id_);
}

}  // namespace zavo::log
