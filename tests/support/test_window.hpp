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

// Another client that holds the keyboard as a full-screen game does: the
// window program with an override-redirect window over the whole screen and
// an active keyboard grab on it (XGrabKeyboard), so no passive key grab of
// another client fires while it lives. The grab ends with the object.
class GrabbingGame {
 public:
  // Opens the window and waits until the grab is granted.
  static Result<GrabbingGame> start();
  // The key presses the game's window has received.
  Result<int> presses();

 private:
  explicit GrabbingGame(TestWindowProgram program) : program_(std::move(program)) {}
  TestWindowProgram program_;
};

}  // namespace zavo::test
