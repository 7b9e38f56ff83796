// TestWindowProgram: the window program of the window tests
// (tests/support/window_program), run as a process of its own on the
// current $DISPLAY, driven line by line. For tests only; one thread uses an
// object. The program ends when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/process.hpp"

namespace zavo::test {

// The built program's path.
std::filesystem::path test_window_program();

class TestWindowProgram {
 public:
  // Starts `program` (the built one by default; a copy under another name
  // makes a program of that name).
  static Result<TestWindowProgram> start(const std::filesystem::path& program = test_window_program());

  // Sends one command line and returns the answer after "ok" (trimmed);
  // an "error" answer or a dead program is an error.
  Result<std::string> send(const std::string& command);
  // "open NAME W H RRGGBB KIND TITLE": the new window's id.
  Result<std::uint64_t> open(const std::string& name, unsigned width, unsigned height, const std::string& colour,
                             const std::string& kind = "normal", const std::string& title = "");

  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  ChildProcess& child() { return child_; }

 private:
  TestWindowProgram(ChildProcess child);
  ChildProcess child_;
  ChildPipe in_;
  ChildPipe out_;
  std::string pending_;
};

}  // namespace zavo::test
