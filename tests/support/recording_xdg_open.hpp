// RecordingXdgOpen: an `xdg-open` of the test's own, first on PATH while the
// object lives, that records each run and does nothing else.
//
// Each run leaves one record: its arguments exactly as it received them, and
// where it ran (its parent, its session, what its standard input was), so a
// test can tell that the program was started without a shell, detached from
// the caller. The constructor puts the folder of the script in front of PATH;
// the destructor puts the old PATH back. Not for tests that run in parallel
// threads with other PATH changes.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zavo::test {

class RecordingXdgOpen {
 public:
  struct Run {
    std::vector<std::string> args;
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    std::string stdin_target;  // the target of /proc/self/fd/0
  };

  RecordingXdgOpen();
  ~RecordingXdgOpen();
  RecordingXdgOpen(const RecordingXdgOpen&) = delete;
  RecordingXdgOpen& operator=(const RecordingXdgOpen&) = delete;

  // The finished runs, oldest first.
  std::vector<Run> runs() const;
  // Waits up to `limit` until at least `count` runs have finished.
  bool wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace zavo::test
