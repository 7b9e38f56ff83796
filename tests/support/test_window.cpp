/*
 * Drives a separate window program over its standard input and output, one command and one answer
 * line at a time. Everything goes through send, which blocks until a whole line has come; open and
 * GrabbingGame build their commands on it and turn failures into error results. Because answers
 * carry no tag, each belongs to the command sent just before it.
 */
#include "tests/support/test_window.hpp"

#include <fmt/format.h>

namespace zavo::test {

std::filesystem::path test_window_program() { return ZAVO_TEST_WINDOW_PROGRAM; }

// Relies on child_ being declared before in_ and out_: members are initialised in that order, so
// the pipes are taken from the child already moved in.
TestWindowProgram::TestWindowProgram(ChildProcess child)
    : child_(std::move(child)), in_(child_.take_stdin()), out_(child_.take_stdout()) {}

Result<TestWindowProgram> TestWindowProgram::start(const std::filesystem::path& program) {
  auto child = ChildProcess::spawn(ChildCommand{.program = program.string(), .args = {}, .working_dir = {}, .env = {}},
                                   ChildStdio{.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Null});
  if (!child) return fail(std::move(child.error()));
  return TestWindowProgram(std::move(*child));
}

Result<std::string> TestWindowProgram::send(const std::string& command) {
  if (auto written = in_.write_all(command + "\n"); !written) return fail(std::move(written.error()));
  for (;;) {
    // A read may end in mid-line or bring more than one line, so bytes collect in pending_ and
    // whatever follows the newline stays for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line == "ok") return std::string();
      // "ok 42" gives "42" and a bare "ok" gives an empty string; "okay" matches neither test and
      // becomes an error.
      if (line.rfind("ok ", 0) == 0) return line.substr(3);
      return fail(CoreError::invalid(fmt::format("the window program answered \"{}\" to \"{}\"", line, command)));
    }
    char buffer[256];
    auto n = out_.read_some(buffer);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(CoreError::invalid(fmt::format("the window program ended at \"{}\"", command)));
    pending_.append(buffer, *n);
  }
}

Result<std::uint64_t> TestWindowProgram::open(const std::string& name, unsigned width, unsigned height,
                                              const std::string& colour, const std::string& kind,
                                              const std::string& title) {
  auto answer = send(fmt::format("open {} {} {} {} {} {}", name, width, height, colour, kind, title));
  if (!answer) return fail(std::move(answer.error()));
  // The answer must start with a decimal number; std::stoull throws on other text rather than
  // giving an error result.
  return std::stoull(*answer);
}

Result<GrabbingGame> GrabbingGame::start() {
  TestWindowProgram program = TRY(TestWindowProgram::start());
  TRY(program.open("game", 0, 0, "203040", "game", "Game"));
  // The window named "game" must be open before this. send returns only after the answer, so a
  // started object already has its grab.
  TRY(program.send("grab game"));
  return GrabbingGame(std::move(program));
}

Result<int> GrabbingGame::presses() {
  const std::string n = TRY(program_.send("presses game"));
  return std::stoi(n);
}

}  // namespace zavo::test
