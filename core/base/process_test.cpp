// Child processes with `sh -c` children: no FFmpeg needed.
#include "core/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: these children end at once

ChildCommand sh(std::string script) { return ChildCommand{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

std::string ffmpeg_text(const Result<CommandOutput>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Ffmpeg) << r.error().debug();
  return r.error().text();
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
bool has_ended(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ExitStatusText, DescribesCodesAndSignals) {
  EXPECT_EQ(ExitStatus::exited(1).describe(), "exit code: 1");
  EXPECT_EQ(ExitStatus::exited(255).describe(), "exit code: 255");
  EXPECT_EQ(ExitStatus::exited(0xC0000005).describe(), "exit code: 0xc0000005");
  EXPECT_EQ(ExitStatus::exited(0x80000000).describe(), "exit code: 0x80000000");
  EXPECT_EQ(ExitStatus::exited(0x7FFFFFFF).describe(), "exit code: 2147483647");
  EXPECT_EQ(ExitStatus::signaled(SIGKILL).describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus::signaled(SIGSEGV).describe(), "signal: 11 (SIGSEGV)");
  EXPECT_TRUE(ExitStatus::exited(0).success());
  EXPECT_FALSE(ExitStatus::signaled(SIGTERM).success());
}

TEST(ChildFailureText, TailOrExitText) {
  EXPECT_EQ(child_failure_text("", ExitStatus::exited(1)), "FFmpeg exited with exit code: 1.");
  EXPECT_EQ(child_failure_text(" \n\t ", ExitStatus::exited(0xC0000005)), "FFmpeg exited with exit code: 0xc0000005.");
  EXPECT_EQ(child_failure_text("", ExitStatus::signaled(SIGKILL)), "FFmpeg exited with signal: 9 (SIGKILL).");
  EXPECT_EQ(child_failure_text("  bad input\n", ExitStatus::signaled(SIGKILL)), "bad input");
  EXPECT_EQ(child_failure_text("a\xFF" "b\n", ExitStatus::exited(1)), "a\xEF\xBF\xBD" "b");
}

TEST(ChildFailureText, DecodesTrimsAndCutsTheErrorOutput) {
  const std::string fffd = "\xEF\xBF\xBD";
  const auto code1 = ExitStatus::exited(1);
  struct Case {
    std::string err;
    std::string text;
  };
  const Case cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE"},  // kept
      {"a\x80" "b", "a" + fffd + "b"},                      // lone continuation byte
      {"x\xC0\xAF", "x" + fffd + fffd},                   // never-valid lead byte
      {"x\xE2\x82", "x" + fffd},                          // cut short at the end: one replacement
      {"x\xED\xA0\x80", "x" + fffd + fffd + fffd},       // a surrogate
      {"x\xF4\x90\x80\x80", "x" + fffd + fffd + fffd + fffd},  // above U+10FFFF
      // Unicode white space goes at both ends (U+00A0, U+3000, U+0085,
      // U+2028), U+200B stays.
      {"\xC2\xA0 text \xE3\x80\x80", "text"},
      {"\xC2\x85\xE2\x80\xA8inner  space\n\t", "inner  space"},
      {"\xE2\x80\x8Btext\xE2\x80\x8B", "\xE2\x80\x8Btext\xE2\x80\x8B"},
      {"\xC2\xA0\xE3\x80\x80", "FFmpeg exited with exit code: 1."},
      // Exactly 2000 bytes stay whole; one more drops the first.
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {"b" + std::string(2000, 'a'), std::string(2000, 'a')},
      // A cut inside a four-byte character moves on to the next character.
      {"\xF0\x9F\x8E\xAE" + std::string(1998, 'a'), std::string(1998, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_failure_text(c.err, code1), c.text) << testing::PrintToString(c.err);
  }
}

TEST(TimeLimitText, NamesTheLimitThenTheTail) {
  EXPECT_EQ(time_limit_text(120s, ""), "FFmpeg did not finish within 120 s and was stopped.");
  EXPECT_EQ(time_limit_text(200ms, ""), "FFmpeg did not finish within 0.2 s and was stopped.");
  EXPECT_EQ(time_limit_text(1250ms, "\n"), "FFmpeg did not finish within 1.25 s and was stopped.");
  EXPECT_EQ(time_limit_text(5s, " frame=1 stuck \n"), "FFmpeg did not finish within 5 s and was stopped.\nframe=1 stuck");
}

TEST(CommandOutput, SilentExitOneGivesTheExitCodeText) {
  EXPECT_EQ(ffmpeg_text(command_output(sh("exit 1"), kLimit)), "FFmpeg exited with exit code: 1.");
  EXPECT_EQ(ffmpeg_text(command_output(sh("echo only-stdout; exit 3"), kLimit)), "FFmpeg exited with exit code: 3.");
}

TEST(CommandOutput, KeepsTheLastTwoThousandBytesAtACharacterBoundary) {
  test::TempDir dir;
  // 2500 bytes once trimmed; byte 500 of it is given by `at_500`.
  struct Case {
    std::string name;
    std::string body;  // exactly 2500 bytes
    std::string tail;
  };
  const std::string e_acute = "\xC3\xA9";           // 2 bytes
  const std::string euro = "\xE2\x82\xAC";          // 3 bytes
  const Case cases[] = {
      // Byte 500 is the second byte of "é": the tail starts after it.
      {"split-two", std::string(499, 'a') + e_acute + std::string(1999, 'b'), std::string(1999, 'b')},
      // Byte 500 is the last byte of "€": the tail starts after it.
      {"split-three", std::string(498, 'a') + euro + std::string(1999, 'b'), std::string(1999, 'b')},
      // Byte 500 begins "€": the tail is exactly 2000 bytes.
      {"boundary", std::string(500, 'a') + euro + std::string(1997, 'b'), euro + std::string(1997, 'b')},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.body.size(), 2500u);
    auto file = dir / c.name;
    // White space around the whole text goes before the cut.
    test::write_file(file, "\n  \t" + c.body + " \n\n");
    auto text = ffmpeg_text(command_output(sh("cat '" + file.string() + "' >&2; exit 1"), kLimit));
    EXPECT_EQ(text, c.tail) << c.name;
    EXPECT_LE(text.size(), 2000u);
  }
}

TEST(CommandOutput, ExitZeroWithErrorOutputSucceeds) {
  auto r = command_output(sh("echo out; echo 'warning: odd' >&2; exit 0"), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->exit_code, 0u);
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "warning: odd\n");
}

TEST(CommandOutput, KilledBySignal) {
  EXPECT_EQ(ffmpeg_text(command_output(sh("kill -9 $$"), kLimit)), "FFmpeg exited with signal: 9 (SIGKILL).");
  EXPECT_EQ(ffmpeg_text(command_output(sh("echo 'Segmentation fault ahead' >&2; kill -SEGV $$"), kLimit)),
            "Segmentation fault ahead");
}

TEST(CommandOutput, TimeLimitKillsTheWholeGroup) {
  test::TempDir dir;
  auto pid_file = dir / "grandchild";
  // The grandchild keeps the pipes open too: the limit must still end the run.
  auto r = command_output(sh("sleep 600 & echo $! > '" + pid_file.string() + "'; echo 'still going' >&2; wait"), 300ms);
  EXPECT_EQ(ffmpeg_text(r), "FFmpeg did not finish within 0.3 s and was stopped.\nstill going");
  auto grandchild = std::stoi(test::read_file(pid_file));
  EXPECT_TRUE(has_ended(grandchild));
}

TEST(CommandOutput, StartFailuresAreIoWithTheSystemError) {
  test::TempDir dir;
  auto not_executable = dir / "plain.txt";
  test::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    ChildCommand command;
    int errno_value;
  };
  const Case cases[] = {
      {{.program = (dir / "missing-program").string()}, ENOENT},
      {{.program = "zavo-no-such-program-on-path"}, ENOENT},
      {{.program = not_executable.string()}, EACCES},
      {{.program = dir.path().string()}, EACCES},  // a folder
      {{.program = "/bin/sh", .args = {"-c", "true"}, .working_dir = dir / "no-such-folder"}, ENOENT},
  };
  for (const auto& c : cases) {
    auto r = command_output(c.command, kLimit);
    ASSERT_FALSE(r.has_value()) << c.command.program;
    ASSERT_EQ(r.error().kind(), CoreError::Kind::Io) << r.error().debug();
    EXPECT_EQ(r.error().source()->os_code, c.errno_value) << c.command.program << ": " << r.error().fmt();
  }
}

TEST(CommandOutput, DrainsBothLargeOutputsAtOnce) {
  // Far more than a pipe holds, on both outputs, the error output first.
  auto r = command_output(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->stdout_bytes.size(), 2000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 3000000u);
}

TEST(CommandOutput, ChildEnvironment) {
  test::TempDir dir;
  ChildCommand cmd = sh("cat; echo \"[$ZAVO_PROCESS_TEST]\"; pwd; ls /proc/self/fd | tr '\\n' ' '");
  cmd.env = {{"ZAVO_PROCESS_TEST", "set"}};
  cmd.working_dir = dir.path();
  // A descriptor of ours left without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto r = command_output(cmd, kLimit);
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  // Standard input is empty, the variable is set, the folder is ours, and
  // `ls` sees only 0, 1, 2 and its own listing of /proc/self/fd.
  EXPECT_EQ(r->stdout_bytes, "[set]\n" + std::filesystem::canonical(dir.path()).string() + "\n0 1 2 3 ");
}

TEST(CommandOutput, ChildGetsDefaultSigpipe) {
  // The program ignores SIGPIPE; its children must not: `yes` ends quietly
  // by the signal rather than complaining about a broken pipe.
  auto r = command_output(sh("yes | head -c 1 >/dev/null"), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->stderr_bytes, "");
}

TEST(ChildProcess, PipesWaitsAndKills) {
  auto child = ChildProcess::spawn(sh("read line; echo \"got $line\"; echo done >&2"),
                                   {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(in.write_all("q\n").has_value());
  in.close();
  std::string got;
  char buf[256];
  while (auto n = out.read_some(buf)) {
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "got q\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
  EXPECT_EQ(child->exit_status(), ExitStatus::exited(0));
  // Writing to a child that has gone is an error, not the end of the program.
  auto again = ChildProcess::spawn(sh("exit 0"), {.in = ChildStream::Pipe});
  ASSERT_TRUE(again.has_value());
  auto pipe = again->take_stdin();
  ASSERT_TRUE(again->wait().has_value());
  auto w = pipe.write_all("q");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().source()->os_code, EPIPE);
}

TEST(ChildProcess, OwnProcessGroupTimedWaitAndKill) {
  auto child = ChildProcess::spawn(sh("sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);
  child->kill();
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
  child->kill();  // reaped already: does nothing
  EXPECT_EQ(child->wait().value(), ExitStatus::signaled(SIGKILL));
}

TEST(ChildProcess, DroppingARunningChildKillsItsGroup) {
  test::TempDir dir;
  auto pid_file = dir / "grandchild";
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sh("sleep 600 & echo $! > '" + pid_file.string() + "'; wait"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    while (test::read_file(pid_file).empty()) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(has_ended(pid));
  EXPECT_TRUE(has_ended(std::stoi(test::read_file(pid_file))));
}

TEST(ProcessSpawner, ChildrenDoNotOutliveTheSpawnerThread) {
  std::optional<ChildProcess> child;
  {
    ProcessSpawner spawner;
    auto spawned = spawner.spawn(sh("sleep 600"));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().fmt();
    child.emplace(std::move(*spawned));
  }
  // The forking thread has ended: the parent-death signal has killed the child.
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
}

}  // namespace
}  // namespace zavo
