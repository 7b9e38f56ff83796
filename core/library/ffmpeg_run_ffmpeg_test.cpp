// The long-run rule with small shell children and short limits: a child that
// goes on printing or writing runs past its silence limit as long as it
// likes; one that goes silent is stopped after the limit. Trims and review
// media follow the same rule with FFmpeg stand-ins.
#include "core/ffmpeg/ffmpeg_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/library/review_media.hpp"
#include "core/library/trim.hpp"
#include "core/platform/process_table.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// Only describes a run, so a test can still change the program, the watched outputs or the line
// handler. `limit` bounds the silence, not the length of the whole run.
ProgressRun shell(const std::string& script, std::chrono::milliseconds limit) {
  ProgressRun run;
  run.command.program = "/bin/sh";
  run.command.args = {"-c", script};
  run.silence_limit = limit;
  run.stalled_text = "stalled";
  return run;
}

fs::path executable(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(RunWhileProgressing, AChildThatKeepsWorkingOutlivesItsLimitAndOneThatShowsNoWorkIsStopped) {
  test::TempDir dir;
  const fs::path file = dir / "written";
  const fs::path other = dir / "elsewhere";
  const fs::path idle = dir / "idle";
  ASSERT_EQ(::mkfifo(idle.c_str(), 0600), 0);
  // The children wait with bash's read on a FIFO that nobody writes, which
  // neither reads nor writes (an external sleep would be a child whose own
  // start-up reads count as the parent's once it is reaped).
  const std::string wait = "read -r -t 0.05 -u 3 _";
  struct Case {
    std::string name;
    std::string script;
    bool needs_io_counts;
    bool finishes;
  };
  // Each working child runs about three times its limit.
  const auto loop = [&](const std::string& body) {
    // Opening the FIFO with <> holds both ends, so the open does not block and the read never
    // meets an end of file. It can only time out: 60 rounds of 0.05 s take at least 3 s against a
    // limit of 1 s.
    return fmt::format("exec 3<>'{}'; i=0; while [ $i -lt 60 ]; do {}; {}; i=$((i+1)); done", idle.string(), body,
                       wait);
  };
  const std::vector<Case> cases = {
      {"prints on its output", loop("echo tick"), false, true},
      {"grows its output file without printing", loop(fmt::format("echo x >> '{}'", file.string())), false, true},
      {"reads a file without printing", loop(fmt::format("read -r -N 4 _ < '{}'", file.string())), true, true},
      {"prints only on its error output", loop("echo tick >&2"), false, false},
      {"writes another file without printing", loop(fmt::format("echo x >> '{}'", other.string())), false, false},
      {"prints once and goes silent", "echo started; exec sleep 600", false, false},
      {"never prints", "exec sleep 600", false, false},
  };
  // Asked about this very process, to learn whether the system gives I/O counts at all; the case
  // that only reads has no other sign of work to show.
  const bool io_counts = platform::process_io(static_cast<std::uint32_t>(::getpid())).has_value();
  for (const Case& c : cases) {
    if (c.needs_io_counts && !io_counts) continue;  // this system keeps no I/O counts
    // Written anew for each case: the reading child takes four characters, which the five bytes
    // here cover, and the growth of an earlier case is gone.
    test::write_file(file, "data\n");
    ProgressRun run = shell(c.script, 1000ms);
    // The -t, -u and -N options of read belong to bash; a plain sh need not have them.
    run.command.program = "/bin/bash";
    // Only this file is watched, which is why the child that writes `other` counts as silent.
    run.outputs = {file};
    std::size_t lines = 0;
    run.on_line = [&](std::string_view line) {
      lines += line == "tick" ? 1 : 0;
      return true;
    };
    const auto start = Clock::now();
    Result<FinishedRun> finished = run_while_progressing(run);
    const auto took = Clock::now() - start;
    if (c.finishes) {
      ASSERT_TRUE(finished) << c.name << ": " << finished.error().fmt();
      EXPECT_TRUE(finished->status.success()) << c.name;
      EXPECT_GT(took, 1000ms) << c.name << ": the child must outlive its limit to show anything";
    } else {
      // A loop that was not stopped would end with success after about 3 s, so the failure itself
      // shows the stop. The time bound matters for the children that sleep for 600 s.
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error(), CoreError::ffmpeg("stalled")) << c.name;
      EXPECT_LT(took, 60s) << c.name << ": stopped long before the child would end";
    }
  }
}

TEST(RunWhileProgressing, GivesTheStatusAndBothOutputs) {
  // An exit code of 3 is still a finished run, not an error. With no line handler the output comes
  // back byte for byte, with its "\r" and the last line that lacks a newline.
  Result<FinishedRun> finished = run_while_progressing(shell("printf 'a\\nb\\r\\nc'; echo oops >&2; exit 3", 10s));
  ASSERT_TRUE(finished) << finished.error().fmt();
  EXPECT_EQ(finished->status, ExitStatus::exited(3));
  EXPECT_EQ(finished->stdout_bytes, "a\nb\r\nc");
  EXPECT_EQ(finished->stderr_bytes, "oops\n");

  // Lines go to the handler, without "\r"; after it says no more, none.
  ProgressRun run = shell("printf 'one\\r\\ntwo\\nthree\\nfour\\n'", 10s);
  std::vector<std::string> lines;
  run.on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false at "two" is no failure of the run: the result still holds a value, though
    // "three" and "four" are never handed over.
    return line != "two";
  };
  finished = run_while_progressing(run);
  ASSERT_TRUE(finished) << finished.error().fmt();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  // With a handler the lines are not collected as well, so the standard output in the result stays
  // empty.
  EXPECT_EQ(finished->stdout_bytes, "");

  ProgressRun missing = shell("", 10s);
  missing.command.program = "/no/such/program";
  // A program that cannot be started gives an Io error, unlike the FFmpeg error of a stalled run.
  finished = run_while_progressing(missing);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), CoreError::Kind::Io);
}

TEST(RunFfmpegJob, AsksFfmpegForProgressAndFailsAsAShortRunDoes) {
  test::TempDir dir;
  const fs::path args = dir / "args";
  const fs::path fake = executable(dir / "ffmpeg", fmt::format("printf '%s\\n' \"$@\" > '{}'\n"
                                                               "echo 'Something went wrong' >&2\nexit 1\n",
                                                               args.string()));
  Result<CommandOutput> ran = run_ffmpeg_job(fake, {"-i", "in.mp4"}, "stalled", 10s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), CoreError::ffmpeg("Something went wrong"));
  EXPECT_EQ(test::read_file(args), "-progress\npipe:1\n-i\nin.mp4\n");

  ran = run_ffmpeg_job(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=duration=1",
                                 "-f", "null", "-"},
                       "stalled", 10s);
  ASSERT_TRUE(ran) << ran.error().fmt();
  EXPECT_EQ(ran->exit_code, 0u);
}

// A library whose FFmpeg is `ffmpeg`, with the real ffprobe.
std::shared_ptr<Library> library_with(const fs::path& root, const fs::path& ffmpeg) {
  auto library = std::make_shared<Library>(root);
  LibraryTools tools;
  tools.ffmpeg = ffmpeg;
  tools.ffprobe = kFfprobe;
  tools.encoders = {"libx264"};
  tools.encoder_callback = std::make_shared<const EncoderCallback>([] { return Result<std::string>("libx264"); });
  library->set_tools(tools);
  return library;
}

// Renders 30 frames a second, so 3 seconds give 90 frames. ASSERT needs a void function, and its
// failure leaves only this helper: the calling test goes on.
void make_clip(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  ChildCommand command{.program = kFfmpeg.string(),
                       .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                fmt::format("testsrc2=size=320x240:rate=30:duration={}", seconds), "-c:v", "libx264",
                                "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()}};
  auto made = command_output(command, 120s);
  ASSERT_TRUE(made) << made.error().fmt();
}

// A folder that is missing or cannot be opened gives an empty list, the same as an empty folder.
// The order is whatever the file system gives.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

TEST(TrimProgress, ATrimRunsAsLongAsFfmpegMovesAndIsStoppedWhenItGoesSilent) {
  test::TempDir dir;
  const fs::path source = dir / "source.mp4";
  make_clip(source, 3);
  TrimRequest request;
  request.source = source;
  request.start = 0.0;
  request.end = 2.0;
  request.precise = true;
  request.silence_limit = 1000ms;

  // Busy past the limit before its work: the trim waits for it.
  const fs::path slow = executable(dir / "slow" / "ffmpeg",
                                   fmt::format("i=0; while [ $i -lt 60 ]; do echo frame=$i; sleep 0.05; i=$((i+1)); "
                                               "done\nexec '{}' \"$@\"\n",
                                               kFfmpeg.string()));
  auto library = library_with(dir / "Zavo", slow);
  Result<LibraryItem> trimmed = library->trim(request);
  ASSERT_TRUE(trimmed) << trimmed.error().fmt();
  // 0.2 s is six frames at the clip's 30 a second.
  EXPECT_NEAR(trimmed->duration_seconds, 2.0, 0.2);

  // Silent after its start: stopped, with nothing left behind.
  const fs::path silent = executable(dir / "silent" / "ffmpeg", "echo frame=0\nexec sleep 600\n");
  library->set_tools([&] {
    LibraryTools tools = library->tools();
    tools.ffmpeg = silent;
    return tools;
  }());
  trimmed = library->trim(request);
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error(), CoreError::ffmpeg(std::string(kTrimStalledText)));
  EXPECT_EQ(files_in(dir / "Zavo" / "clips").size(), 1u);  // the first trim's clip only
  // The failed trim added nothing to the index either. The lock that open() gives is a temporary
  // here and is released at the end of the statement.
  EXPECT_EQ(library->open()->items().size(), 1u);
}

TEST(ReviewMediaProgress, EachRunIsStoppedWhenFfmpegGoesSilent) {
  test::TempDir dir;
  const fs::path silent = executable(dir / "ffmpeg", "exec sleep 600\n");
  const std::string id = new_ulid();
  const CoreError stalled = CoreError::ffmpeg(std::string(kReviewStalledText));

  auto views = split_views(silent, dir.path(), id, dir / (id + ".mp4"), {{"x11:A", "A"}}, 500ms);
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), stalled);
  auto tracks = analyze_audio_tracks(silent, dir.path(), id, dir / (id + ".mp4"), {"System audio"}, {}, 500ms);
  ASSERT_FALSE(tracks);
  EXPECT_EQ(tracks.error(), stalled);
  auto frames = make_filmstrip(silent, dir.path(), id, dir / (id + ".mp4"), 10.0, 500ms);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), stalled);
}


TEST(StopPoints, AStopEndsEachLongRunAtOnceAndLeavesNoFileOfItsOwn) {
  test::TempDir dir;
  const fs::path source = dir / "source.mp4";
  make_clip(source, 2);
  // Writes its last argument, then never ends by itself.
  const fs::path stuck = executable(dir / "stuck" / "ffmpeg",
                                    "for a; do last=$a; done\necho frame=0\necho data > \"$last\"\nexec sleep 600\n");
  auto library = library_with(dir / "Zavo", stuck);
  const fs::path out = dir / "out.mp4";
  struct Case {
    std::string name;
    std::function<CoreError(std::stop_token)> run;
    fs::path written;  // what the run has begun to write once it runs
  };
  const std::vector<Case> cases = {
      {"a short child's run",
       [&](std::stop_token stop) {
         ChildCommand c{.program = stuck.string(), .args = {out.string()}};
         c.stop = std::move(stop);
         // With 600 s allowed and a child that sleeps for 600 s, only the stop can end the run
         // soon.
         return command_output(c, 600s).error();
       },
       out},
      {"a library FFmpeg job",
       [&](std::stop_token stop) {
         return run_ffmpeg_job(stuck, {out.string()}, "stalled", 600s, {}, std::nullopt, std::move(stop)).error();
       },
       out},
      {"a trim",
       [&](std::stop_token stop) {
         TrimRequest request;
         request.source = source;
         request.end = 1.0;
         request.precise = false;
         request.stop = std::move(stop);
         return library->trim(request).error();
       },
       dir / "Zavo" / "clips"},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    std::optional<CoreError> error;
    // The run blocks, so it gets a thread of its own. `error` is written there and read only after
    // the join, so it needs no lock.
    std::thread worker([&] { error = c.run(stop.get_token()); });
    // The stop is asked only once the child has written. A file counts when it exists, a folder
    // only when something is in it, since an empty one may be there before FFmpeg runs.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(c.written) && (!fs::is_directory(c.written) || !files_in(c.written).empty()); }, 60s)) << c.name;
    const auto asked = Clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_LT(Clock::now() - asked, 10s) << c.name;
    EXPECT_EQ(error, CoreError::cancelled()) << c.name;
    // Only the trim picks the name of its file and so must remove it. The other two runs were
    // given `out` by the caller and may leave it.
    if (fs::is_directory(c.written)) {
      EXPECT_EQ(files_in(c.written), std::vector<std::string>{}) << c.name;
    }
    // Else the next case would take this file for its own and ask for the stop too early.
    fs::remove(out);
  }
  // Asked before the start: nothing is started.
  std::stop_source asked;
  asked.request_stop();
  ChildCommand c{.program = stuck.string(), .args = {out.string()}};
  c.stop = asked.get_token();
  EXPECT_EQ(command_output(c, 600s).error(), CoreError::cancelled());
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace zavo
