/*
 * Puts a shell script named xdg-open first on PATH and turns the files it leaves into Run values.
 * Each run writes one file to "runs": a line with three process numbers, a line with the standard
 * input's target, then the arguments. runs must read exactly that layout, so the script and the
 * parser have to change together.
 */
#include "tests/support/recording_xdg_open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zavo::test {

namespace fs = std::filesystem;

RecordingXdgOpen::RecordingXdgOpen() {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "runs");
  // Arguments are recorded with a NUL after each, because they may hold spaces or newlines but no
  // NUL.
  const std::string runs = (dir_ / "runs").string();
  // The record is written under a temporary name and renamed, so a reader
  // never sees half of one. Numbered by time and pid so runs sort by start.
  const std::string script = "#!/bin/sh\n"
                             "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
                             "name=\"" + runs + "/$(date +%s%N)-$$\"\n"
                             "{ printf '%s %s %s\\n' \"$pid\" \"$ppid\" \"$session\"\n"
                             "  printf '%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                             "  for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
                             "} > \"$name.tmp\"\n"
                             "mv \"$name.tmp\" \"$name\"\n";
  write_file(dir_ / "bin" / "xdg-open", script);
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  if (const char* p = std::getenv("PATH")) {
    had_path_ = true;
    old_path_ = p;
  }
  // Without an old PATH no colon is added, since an empty element would mean the current folder.
  const std::string path = (dir_ / "bin").string() + (had_path_ ? ":" + old_path_ : std::string());
  ::setenv("PATH", path.c_str(), 1);
}

RecordingXdgOpen::~RecordingXdgOpen() {
  if (had_path_)
    ::setenv("PATH", old_path_.c_str(), 1);
  else
    ::unsetenv("PATH");
}

std::vector<RecordingXdgOpen::Run> RecordingXdgOpen::runs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "runs", ec))
    if (e.path().extension() != ".tmp") files.push_back(e.path());
  // The nanosecond times in the names have equally many digits, so text order is time order.
  std::sort(files.begin(), files.end());
  std::vector<Run> out;
  for (const fs::path& f : files) {
    const std::string bytes = read_file(f);
    std::istringstream in(bytes);
    Run run;
    in >> run.pid >> run.parent >> run.session;
    // Extraction stops before the newline that ends the numbers; unless it is skipped, getline
    // would return an empty stdin_target.
    in.ignore(1);
    std::getline(in, run.stdin_target);
    std::string arg;
    while (std::getline(in, arg, '\0')) run.args.push_back(arg);
    out.push_back(std::move(run));
  }
  return out;
}

bool RecordingXdgOpen::wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Records still named ".tmp" are not counted, so the runs counted here can be read in full.
  while (runs().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zavo::test
