// A capture end to end with real FFmpeg and lavfi test pictures: the start
// and its failures, the in-memory buffer read back over HTTP, the watchdog's
// reports and the stop.
#include "core/pipeline/pipeline.hpp"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <system_error>

#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/segment_buffer.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// The first lines of a stand-in FFmpeg script: its pid into "{script}.pid", which appears whole
// (written aside, then renamed) so that a test never reads it half written.
constexpr const char* kWritePid = "echo $$ > \"$0.pid.part\" && mv \"$0.pid.part\" \"$0.pid\"\n";

// The rate drives the key frames: at 30 fps both `-g` and `-keyint_min` are 30, and the
// forced-key-frame expression asks for one at 0 s, 1 s, 2 s and so on. A segment can start only at
// a key frame, so the tests can count one segment for each second of stream.
EncoderSpec fast_x264(std::uint32_t fps) {
  const std::string rate = std::to_string(fps);
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", rate,
                          "-keyint_min", rate, "-force_key_frames", "expr:gte(t,n_forced*1)"}};
}

// What the pipeline reported through its callbacks.
struct Reports {
  // Guards the three records below. The callbacks run on the pipeline's threads, so a test that
  // reads a record directly takes this lock first.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> failures;
  std::vector<std::string> notices;
  int statuses = 0;

  // The callbacks keep a plain pointer to this object, so it has to outlive the pipeline they are
  // given to.
  PipelineCallbacks callbacks() {
    return {.on_failure = [this](std::string text) { add([&] { failures.push_back(std::move(text)); }); },
            .on_status = [this] { add([&] { ++statuses; }); },
            .on_notice = [this](std::string text) { add([&] { notices.push_back(std::move(text)); }); }};
  }
  template <class F>
  void add(F change) {
    // The change and the wake-up happen under one lock, so a waiter that has just found its
    // condition false cannot miss the change.
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  // Waits (at most 20 s) until `done` holds under the lock.
  template <class F>
  bool wait(F done) {
    // `done` runs with the mutex held and reads the records without locking; taking the lock again
    // inside it would deadlock. The result is false when the 20 s pass first.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }
};

// Signal 0 delivers nothing and just asks whether the pid exists. A child that has ended but was
// not waited for still exists, so true also shows that the pipeline has reaped its FFmpeg.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets a new fixture, so timings, clocks and starters set in `facilities_` do not leak
// into the next test. A pipeline is a local of its test and is gone before the fixture's folder
// and `reports_` are.
class PipelineFfmpeg : public testing::Test {
 protected:
  // A machine busy with other tests may take FFmpeg longer than the usual
  // 8 s to its first segment.
  void SetUp() override { facilities_.timings.first_video_wait = 30s; }

  // With `realtime` false the input is not held to its own pace, which the tests that need many
  // segments use to get them sooner. Tests alter the returned value before the start.
  PipelineConfig config(bool realtime = true) {
    PipelineConfig c;
    c.ffmpeg = "ffmpeg";
    c.sessions_dir = dir_ / "sessions";
    c.video_inputs = {test::lavfi_input(320, 240, 30, realtime)};
    c.encoders = {fast_x264(30)};
    c.displays = {{"fake:0", "Fake Display"}};
    c.fps = 30;
    c.buffer_seconds->store(30);
    return c;
  }
  // The script has one fixed path, so a later call in the same test replaces the earlier script,
  // and `$0.pid` inside it is always "fake-ffmpeg.pid" in the test's folder.
  std::filesystem::path script(const std::string& body) {
    const auto path = dir_ / "fake-ffmpeg";
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::filesystem::path> sessions() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a sessions folder that was not made gives an empty list in place of an
    // exception, so "nothing left" holds whether the folder is empty or missing.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "sessions", ec)) out.push_back(entry.path());
    return out;
  }
  // Polls the list until `count` segments have been seen (FFmpeg writes them in real time).
  static bool wait_for_segments(Pipeline& pipeline, std::uint64_t count) {
    // At most 400 rounds of 50 ms, so about 20 s plus the polls themselves. The test polls in
    // addition to the pipeline's monitor and so does not depend on its period.
    for (int i = 0; i < 400; ++i) {
      pipeline.poll_segments();
      {
        std::lock_guard lock(pipeline.shared()->list_mutex);
        const auto& last = pipeline.shared()->list.last_index;
        // Indices start at 0, so a last index of 7 means 8 segments have been seen. Going by the
        // index and not by the list's length also counts segments that the trim has already
        // removed.
        if (last && *last + 1 >= count) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Declared first and so destroyed last: the folder is still there while the other members go.
  test::TempDir dir_;
  Reports reports_;
  PipelineFacilities facilities_;
};

TEST_F(PipelineFfmpeg, StartMakesTheSessionAndRunsUntilStopped) {
  auto started = Pipeline::start(config(), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  EXPECT_TRUE(started->notices.empty());

  // "session-" has 8 characters, so the text from position 8 on has to be the ULID alone.
  const std::string name = pipeline->folder().filename().string();
  ASSERT_TRUE(name.starts_with("session-")) << name;
  EXPECT_TRUE(is_ulid(name.substr(8))) << name;
  EXPECT_EQ(pipeline->folder().parent_path(), dir_ / "sessions");
  // A start returns after the first video has arrived, so the first segment file can be checked at
  // once, without a wait.
  EXPECT_GT(std::filesystem::file_size(pipeline->folder() / "seg_00000000.ts"), 0u);
  EXPECT_FALSE(pipeline->in_memory());
  EXPECT_EQ(pipeline->encoder_names(), std::vector<std::string>{"libx264"});
  EXPECT_TRUE(pipeline->track_titles().empty());
  EXPECT_TRUE(pipeline->buffer_status().capturing);
  EXPECT_EQ(pipeline->last_error(), std::nullopt);

  // The second segment comes after the start has returned, so listing it belongs to the running
  // capture, and a status report has to follow.
  ASSERT_TRUE(wait_for_segments(*pipeline, 2));
  EXPECT_TRUE(reports_.wait([&] { return reports_.statuses > 0; }));

  // Read before the stop, while the process is sure to be the capture's own.
  const pid_t pid = pipeline->ffmpeg_pid();
  pipeline->stop();
  EXPECT_TRUE(process_gone(pid));
  const auto status = pipeline->buffer_status();
  EXPECT_FALSE(status.capturing);
  // Stopping ends the capture but keeps what it buffered, so the byte count stays above zero.
  EXPECT_GT(status.buffered_bytes, 0u);
  pipeline->stop();  // a second stop finds nothing left to stop
  std::lock_guard lock(reports_.mutex);
  EXPECT_TRUE(reports_.failures.empty());  // the stop's own exit is no failure
  EXPECT_TRUE(std::filesystem::exists(pipeline->folder()));
}

TEST_F(PipelineFfmpeg, UsageErrorFailsTheStartWithItsLastLines) {
  auto c = config();
  c.ffmpeg = script(
      "echo \"Unrecognized option 'bogus'.\" >&2\n"
      "echo 'Error splitting the argument list: Option not found' >&2\n"
      "exit 1\n");
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_EQ(started.error().fmt(), "Unrecognized option 'bogus'.\nError splitting the argument list: Option not found");
  EXPECT_TRUE(sessions().empty());
}

TEST_F(PipelineFfmpeg, SilentExitFailsWithTheExitStatus) {
  auto c = config();
  // With no output to quote, the error falls back on the exit status.
  c.ffmpeg = script("exit 3\n");
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().fmt(), "FFmpeg exited with exit code: 3.");
  EXPECT_TRUE(sessions().empty());
}

TEST_F(PipelineFfmpeg, NoVideoFailsTheStartAndKillsFfmpeg) {
  struct Case {
    const char* output;  // what FFmpeg writes before it hangs
    const char* text;
  };
  // The rows differ in the level of the output. A warning alone is not quoted; an error line is
  // added after the sentence, without its "[error]" mark but with the part that names its source.
  const Case cases[] = {
      {"[x11grab @ 0x1] [warning] Waiting for the display", "FFmpeg produced no video within 0.4 s."},
      {"[x11grab @ 0x1] [warning] Waiting for the display\n[in#0 @ 0x2] [error] Error opening input: I/O error",
       "FFmpeg produced no video within 0.4 s. [in#0 @ 0x2] Error opening input: I/O error"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.output);
    auto c = config();
    // `exec` lets `sleep` take over the shell's pid. Without it the written pid would be the
    // shell's, and killing that could leave the sleeping child behind unnoticed.
    c.ffmpeg = script(fmt::format("{}printf '%s\\n' '{}' >&2\nexec sleep 60\n", kWritePid, row.output));
    // Short enough for a quick test and still time for the script to write its pid; it is also the
    // 0.4 s named in the expected texts.
    facilities_.timings.first_video_wait = 400ms;
    auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), CoreError::Kind::Ffmpeg);
    EXPECT_EQ(started.error().fmt(), row.text);
    EXPECT_TRUE(sessions().empty());
    // The pid file ends with a newline, which `stoi` ignores. The process has to be gone as soon
    // as the start has returned its error.
    const pid_t pid = std::stoi(test::read_file(dir_ / "fake-ffmpeg.pid"));
    EXPECT_TRUE(process_gone(pid));
  }
}

// The capture's own threads, the `refuse`-th of which (from 1) the system
// does not make; every thread made counts the end of its body.
struct RationedThreads {
  // The counter is raised before it is compared, so 1 refuses the first thread; 0 would refuse
  // none.
  int refuse = 0;
  std::filesystem::path pid_file;  // FFmpeg has started once it is written
  // The counters are shared because `starter` copies this struct into its lambda; plain integers
  // would be counted in the copy and stay 0 for the test.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

  ThreadStarter starter() const {
    return [*this](std::move_only_function<void()> body) {
      // The refusal counts as asked but not as made. With `refuse` at 2, the first call makes a
      // thread and the second throws, leaving asked at 2 and made at 1.
      if (++*asked == refuse) {
        // FFmpeg runs by now: the start has it to stop.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Without this wait the refusal could come before the script has written its pid, and the
        // test could not tell which process to look for. The deadline keeps a script that never
        // runs from hanging the test.
        while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(10ms);
        // The same kind of exception that `std::thread` throws when the system is out of threads,
        // so the start takes its real error path.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++*made;
      // The body can only be moved, so it is moved into the thread's lambda, which is `mutable` to
      // be able to call it. `ended` rises after the body has returned, so it equals `made` once
      // every thread made has run to its end.
      return std::thread([body = std::move(body), ended = ended]() mutable {
        body();
        ++*ended;
      });
    };
  }
};

TEST_F(PipelineFfmpeg, AThreadThatCannotBeMadeFailsTheStartAndLeavesNothingRunning) {
  struct Case {
    const char* thread;
    int refuse;
  };
  // The order is the one in which the start asks for its threads. Each later row leaves one more
  // running thread to be ended and joined on the way back.
  for (const Case c : {Case{"stderr reader", 1}, Case{"monitor", 2}, Case{"watchdog", 3}}) {
    SCOPED_TRACE(c.thread);
    auto config = this->config();
    // The script writes its pid and then becomes the real FFmpeg under that pid, with the
    // pipeline's arguments passed on unchanged.
    config.ffmpeg = script(std::string(kWritePid) + "exec ffmpeg \"$@\"\n");
    const auto pid_file = dir_ / "fake-ffmpeg.pid";
    // The file of the row before would end the starter's wait at once and give the pid of a
    // process that is long gone, so the check below would prove nothing.
    std::filesystem::remove(pid_file);
    RationedThreads threads{.refuse = c.refuse, .pid_file = pid_file};
    // A copy, so that the refusing starter of one row does not stay in the fixture.
    PipelineFacilities facilities = facilities_;
    facilities.start_thread = threads.starter();
    auto started = Pipeline::start(std::move(config), reports_.callbacks(), facilities);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(started.error().fmt(),
              "Could not start capture: the system made no new thread (Resource temporarily unavailable).");
    // Equality shows that the start gives up at the first refusal and does not ask for the threads
    // after it.
    EXPECT_EQ(threads.asked->load(), c.refuse);
    EXPECT_EQ(threads.ended->load(), threads.made->load());  // every thread made has been joined
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    EXPECT_TRUE(process_gone(std::stoi(test::read_file(pid_file))));
    EXPECT_TRUE(sessions().empty());
    std::lock_guard lock(reports_.mutex);
    // The failure is the start's return value alone; a report through the callback as well would
    // tell the engine twice.
    EXPECT_TRUE(reports_.failures.empty());
  }
}

TEST_F(PipelineFfmpeg, MissingProgramCannotStart) {
  auto c = config();
  c.ffmpeg = dir_ / "no-such-ffmpeg";
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  // Just the beginning is compared, as the rest is the reason given for the failed launch.
  EXPECT_THAT(started.error().fmt(), testing::StartsWith("Could not start FFmpeg: "));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(PipelineFfmpeg, SessionsFolderThatIsAFileFailsWithIo) {
  auto c = config();
  // A plain file where the sessions folder belongs makes creating the session folder fail before
  // FFmpeg matters. `sessions()` is not asked here: it would be empty for a file in any case.
  test::write_file(dir_ / "sessions", "a file");
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Io);
}

TEST_F(PipelineFfmpeg, WindowCaptureWithoutAWindowSourceFails) {
  auto c = config();
  // The fixture sets no `start_window`, and an empty one means that window capture is not
  // available, so a config with a window has to be refused.
  c.window = WindowSpec{.hwnd = 1, .width = 320, .height = 240, .fps = 30};
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Unsupported);
  EXPECT_THAT(started.error().fmt(), testing::StartsWith("Window capture failed: "));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(PipelineFfmpeg, WindowSourceThatFailsNamesItsReason) {
  auto c = config();
  c.window = WindowSpec{.hwnd = 1, .width = 320, .height = 240, .fps = 30};
  // Stands in for a window feeder that fails to start. Its own text has to come through unchanged
  // behind the "Window capture failed: " prefix.
  facilities_.start_window = [](const platform::PipeFolder&, std::string_view, const WindowSpec&) -> Result<WindowFeeder> {
    return fail(CoreError::unsupported("the window is gone"));
  };
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().fmt(), "Window capture failed: the window is gone");
  EXPECT_TRUE(sessions().empty());
}

TEST_F(PipelineFfmpeg, TracksThatCannotStartAreLeftOutWithNotices) {
  ::setenv("ZAVO_NO_AUDIO_DEVICES", "1", 1);
  auto c = config();
  // One track that listens to an output and one that opens an input, so both kinds of device
  // source meet the switch that denies them.
  c.tracks = {{"System audio", audio::TrackSource::OutputLoopback{}}, {"Microphone", audio::TrackSource::InputDevice{}}};
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
  ASSERT_TRUE(started) << started.error().fmt();
  // One whole sentence for each track, in the order of the config. A track that cannot start costs
  // its sound and not the capture, which the checks below see running without track titles.
  EXPECT_EQ(started->notices,
            (std::vector<std::string>{
                "System audio is off: no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)",
                "Microphone is off: no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)"}));
  EXPECT_TRUE(started->pipeline->track_titles().empty());
  EXPECT_TRUE(started->pipeline->buffer_status().capturing);
  started->pipeline->stop();
}

TEST_F(PipelineFfmpeg, InMemorySegmentsAreReadBackByASecondFfmpeg) {
  auto c = config(false);
  // 1 GiB, far more than a few seconds of this small picture need, so the cap plays no part in
  // this test.
  c.memory_cap = 1ull << 30;
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(pipeline->in_memory());
  ASSERT_TRUE(wait_for_segments(*pipeline, 3));
  // The segments and their list go to the store alone; a file in the session folder would mean
  // that FFmpeg still writes to disk.
  EXPECT_FALSE(std::filesystem::exists(pipeline->folder() / "seg_00000000.ts"));
  EXPECT_FALSE(std::filesystem::exists(pipeline->folder() / "segments.csv"));

  // Held as a save holds what it reads, so that the trim leaves it alone.
  std::string name;
  std::uint64_t index = 0;
  {
    // Choosing the segment and holding it take place under one lock; between two locks the trim
    // could remove it. The name is copied because the list may change as soon as the lock is
    // released.
    std::lock_guard lock(pipeline->shared()->list_mutex);
    ASSERT_FALSE(pipeline->shared()->list.segments.empty());
    name = pipeline->shared()->list.segments.front().name;
    index = pipeline->shared()->list.segments.front().index;
    pipeline->shared()->list.holds.push_back(index);
  }
  // A separate FFmpeg fetches the segment by its URL and decodes it to nowhere, so the bytes have
  // to be a complete, playable stream and not merely present.
  auto probe = command_output(
      ChildCommand{.program = "ffmpeg",
                   .args = {"-hide_banner", "-loglevel", "error", "-i", pipeline->shared()->store->url(name), "-f",
                            "null", "-"},
                   .working_dir = {}, .env = {}},
      60s);
  EXPECT_TRUE(probe) << (probe ? "" : probe.error().fmt());
  // The hold is given back once the reader has finished; left in place it would keep the segment
  // from the trim for as long as the capture runs.
  pipeline->shared()->remove_hold(index);
  pipeline->stop();
}

TEST_F(PipelineFfmpeg, MemoryCapNoticeIsSentOnce) {
  auto c = config(false);
  // One byte, so every segment is over the cap and the trim has work at each new one.
  c.memory_cap = 1;
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(wait_for_segments(*pipeline, 8));
  EXPECT_TRUE(reports_.wait([&] { return !reports_.notices.empty(); }));
  // Four more segments after the notice, each over the cap again, give a second notice every
  // chance to appear before the final check for exactly one.
  ASSERT_TRUE(wait_for_segments(*pipeline, 12));
  {
    // Two segments in all stay: the listed ones and the one arriving.
    std::lock_guard lock(pipeline->shared()->list_mutex);
    EXPECT_GE(pipeline->shared()->list.segments.size(), 1u);
    EXPECT_LE(pipeline->shared()->list.segments.size(), 2u);
  }
  pipeline->stop();
  std::lock_guard lock(reports_.mutex);
  EXPECT_EQ(reports_.notices, std::vector<std::string>{std::string(kMemoryLimitNotice)});
}

// Uploads `body` to the capture's store under `name`, as FFmpeg would.
void put(const MemStore& store, const std::string& name, const std::string& body) {
  // The helper returns nothing because the `ASSERT` macros leave through a plain `return`, which a
  // function with a result does not allow.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(store.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The store's token is the first part of the path. The exact length and "Connection: close" let
  // the store see where the body ends, an empty one included, and close the connection afterwards.
  const std::string request = fmt::format("PUT /{}/{} HTTP/1.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          store.token(), name, body.size(), body);
  // The bodies are small enough for one `send`, and a short count fails the test. `MSG_NOSIGNAL`
  // turns a closed connection into an error where a SIGPIPE would end the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  char buffer[256];
  // Reading until the store closes means its answer has been given before `put` returns, so a test
  // can rely on the order of its uploads.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

std::uint64_t last_index(Pipeline& pipeline) {
  std::lock_guard lock(pipeline.shared()->list_mutex);
  // 0 stands both for "no segment yet" and for segment 0, so callers wait for segments first.
  return pipeline.shared()->list.last_index.value_or(0);
}

TEST_F(PipelineFfmpeg, InMemoryListingGoesOnPastRepeatedAndEmptyLines) {
  auto c = config(false);
  c.memory_cap = 1;  // only two segments stay: the first ones are gone from the store
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(wait_for_segments(*pipeline, 6));
  const MemStore& store = *pipeline->shared()->store;
  // The premise of the test: segment 0 has been trimmed, so its repeated line below names
  // something the store no longer has.
  ASSERT_FALSE(store.get("seg_00000000.ts"));
  // Segment 0 listed again; a segment whose upload stored nothing; one stored empty.
  put(store, "seg_90000001.ts", "");
  put(store, "segments.csv",
      "seg_00000000.ts,0.000000,1.000000\nseg_90000000.ts,1.0,2.0\nseg_90000001.ts,2.0,3.0\n");
  // Taken after the odd lines went in, so the four further segments have to be listed after them;
  // a reader stuck on one of those lines would not get there.
  const std::uint64_t seen = last_index(*pipeline);
  EXPECT_TRUE(wait_for_segments(*pipeline, seen + 4));
  // Needed beside the wait above: had one of the made-up segments been listed, the last index
  // would have jumped to 90000000 or more and the wait would have passed at once.
  EXPECT_LT(last_index(*pipeline), 90000000u);
  EXPECT_TRUE(pipeline->buffer_status().capturing);
  pipeline->stop();
}

// A capture at about 12 Mbit/s with a 120 s buffer under a 64 MB cap.
// The video packets of a file, as ffprobe counts them.
int video_packets(const std::filesystem::path& file) {
  // Packets are counted in the container without decoding, and the output format leaves the bare
  // number for `stoi`.
  ChildCommand c{.program = "ffprobe",
                 .args = {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", file.string()}};
  auto out = command_output(c, 60s);
  // -1 marks a failed probe and cannot be taken for a real count.
  return out ? std::stoi(out->stdout_bytes) : -1;
}

// Under load FFmpeg's list line can reach the store before the upload of its
// segment has begun: the clip saved then still has every segment.
TEST_F(PipelineFfmpeg, InMemoryASegmentUploadedAfterItsListLineIsInTheClip) {
  const auto made = dir_ / "made";
  // 4 s in pieces of 0.5 s make about 8 segments; the check for at least 6 below allows for a cut
  // that falls a little differently and still leaves segments on both sides of the late one.
  ASSERT_TRUE(test::make_segment_buffer(made, {.seconds = 4.0, .segment_seconds = 0.5}));
  auto store = MemStore::start();
  ASSERT_TRUE(store) << store.error().fmt();
  // The shared state is built by hand, with no FFmpeg and no threads, so the list is polled
  // exactly where the test does it and the rare order of events comes about every time.
  auto shared = std::make_shared<PipelineShared>();
  shared->folder = dir_ / "session";
  std::filesystem::create_directories(shared->folder);
  shared->ffmpeg = "ffmpeg";
  shared->store = *store;

  const std::vector<Segment> listed = parse_segment_list(test::read_file(made / "segments.csv"));
  ASSERT_GE(listed.size(), 6u);
  // The fourth segment, in the middle, so that its loss would leave a gap and not just a shorter
  // clip.
  const std::size_t late = 3;
  int packets = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string line = fmt::format("{},{:.6f},{:.6f}\n", listed[i].name, listed[i].start, listed[i].end);
    const std::string bytes = test::read_file(made / listed[i].name);
    // For this segment the order is line, poll, bytes: the poll meets a name for which the store
    // has nothing yet. The other segments arrive before their line.
    if (i == late) {
      put(**store, "segments.csv", line);
      poll_segments(shared);  // the line is read before the upload begins
      put(**store, listed[i].name, bytes);
    } else {
      put(**store, listed[i].name, bytes);
      put(**store, "segments.csv", line);
    }
    packets += video_packets(made / listed[i].name);
  }
  // By now all uploads are complete, so this poll has to list the late segment too, along with the
  // ones whose lines came after it.
  poll_segments(shared);
  {
    std::lock_guard lock(shared->list_mutex);
    ASSERT_EQ(shared->list.segments.size(), listed.size());
  }
  test::rewind_segment_buffer(*shared);
  const auto clip = dir_ / "clip.mp4";
  ClipSaveRequest request;
  for (const Segment& segment : listed) request.seconds += segment.duration();  // the whole buffer
  request.outputs = {{SaveOutput::Copy{}, clip}};
  auto saved = save_clip_segments(shared, request);
  ASSERT_TRUE(saved) << saved.error().fmt();
  // The packets of the segments add up to those of the clip only if none was skipped; a duration
  // alone could hide a gap.
  EXPECT_EQ(video_packets(clip), packets);
}

TEST_F(PipelineFfmpeg, MemoryCapHoldsWhileTheBufferWouldOutgrowIt) {
  // At 12 Mbit/s, or 1.5 MB for each second, 120 s would need 180 MB. The cap of 64 MB is reached
  // after about 43 s, long before the set length is.
  const std::uint64_t cap = 64'000'000;
  PipelineConfig c = config(false);
  // Read at ten times its own pace, so the 70 s of stream take about 7 s where the machine keeps
  // up.
  c.video_inputs = {{.args = {"-readrate", "10", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}}};
  // Equal minimum and maximum rates keep the size near 12 Mbit/s even for a simple test picture,
  // which the arithmetic of the cap depends on.
  c.encoders = {{.name = "mpeg2video", .global_args = {}, .filter = "format=yuv420p",
                 .output_args = {"-c:v", "mpeg2video", "-b:v", "12M", "-minrate", "12M", "-maxrate", "12M", "-bufsize",
                                 "2M", "-g", "30", "-force_key_frames", "expr:gte(t,n_forced*1)"}}};
  c.buffer_seconds->store(120);
  c.memory_cap = cap;
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  const auto shared = pipeline->shared();

  std::atomic<bool> done{false};
  // Only the sampler writes this, so its separate load and store lose no value; it is atomic
  // because the test reads it.
  std::atomic<std::uint64_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      // The peak is sampled every 2 ms while segments arrive and not just read at the end, as the
      // cap has to hold during an upload as well.
      most.store(std::max(most.load(), shared->store->held_bytes()));
      std::this_thread::sleep_for(2ms);
    }
  });
  // 70 s of stream: 105 MB at 12 Mbit/s.
  const bool filled = wait_for_segments(*pipeline, 70);
  // The sampler is stopped and joined before the assertion on `filled`: an assertion that returned
  // first would destroy a joinable thread, which ends the program.
  done.store(true);
  sampler.join();
  ASSERT_TRUE(filled);
  EXPECT_TRUE(reports_.wait([&] { return !reports_.notices.empty(); }));
  std::uint64_t listed = 0;
  double seconds = 0.0;
  {
    std::lock_guard lock(shared->list_mutex);
    for (const auto& segment : shared->list.segments) {
      listed += segment.size;
      seconds += segment.duration();
    }
  }
  EXPECT_LE(most.load(), cap);
  // Three quarters of the cap is 48 MB. Without this lower bound a buffer that trims far too early
  // would pass.
  EXPECT_GT(most.load(), cap * 3 / 4);  // the buffer did fill up to the cap
  // The cap allows about 43 s, so 20 to 50 s leaves room for the container's overhead and for how
  // the trim works, and stays well below the set 120 s.
  EXPECT_GT(seconds, 20.0);
  EXPECT_LT(seconds, 50.0);

  const auto clip = dir_ / "clip.mp4";
  const auto saved = pipeline->save_clip({.seconds = 10.0, .outputs = {{SaveOutput::Copy{}, clip}}});
  ASSERT_TRUE(saved) << saved.error().fmt();
  auto probe = command_output(
      ChildCommand{.program = "ffprobe",
                   .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.string()},
                   .working_dir = {}, .env = {}},
      60s);
  ASSERT_TRUE(probe) << probe.error().fmt();
  // A copied stream can start only at a key frame, and those are a second apart, so the clip may
  // miss the asked length by about that much.
  EXPECT_NEAR(std::stod(probe->stdout_bytes), 10.0, 1.1);
  pipeline->stop();
  std::lock_guard lock(reports_.mutex);
  EXPECT_EQ(reports_.notices, std::vector<std::string>{std::string(kMemoryLimitNotice)});
}

TEST_F(PipelineFfmpeg, OnDiskTheSessionIsOursAlone) {
  auto started = Pipeline::start(config(false), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(wait_for_segments(*pipeline, 2));
  const auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits. The value for a failed `stat`
    // lies outside the mask, so a missing file cannot match an expected mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  // The owner alone can enter the folder or read the files in it, whatever umask the test was
  // started with.
  EXPECT_EQ(mode(pipeline->folder()), 0700u);
  EXPECT_EQ(mode(pipeline->folder() / "seg_00000000.ts"), 0600u);
  EXPECT_EQ(mode(pipeline->folder() / "segments.csv"), 0600u);
  pipeline->stop();
}

TEST_F(PipelineFfmpeg, KilledFfmpegIsReportedOnce) {
  facilities_.timings.watchdog_period = 50ms;
  auto started = Pipeline::start(config(), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  // SIGKILL cannot be caught, so FFmpeg has no chance to explain itself and the report has to name
  // the signal.
  ASSERT_EQ(::kill(pipeline->ffmpeg_pid(), SIGKILL), 0);
  ASSERT_TRUE(reports_.wait([&] { return !reports_.failures.empty(); }));
  // Copied under the lock, since the reports belong to the pipeline's threads until it has
  // stopped.
  const std::string text = [&] {
    std::lock_guard lock(reports_.mutex);
    return reports_.failures.front();
  }();
  const std::string tail = pipeline->shared()->stderr_tail();
  // The signal leads, the end of FFmpeg's output follows.
  const std::string signal = "FFmpeg exited with signal: 9 (SIGKILL).";
  // FFmpeg may or may not have written something before it was killed, so the expected text is
  // built from the tail actually kept.
  EXPECT_EQ(text, tail.empty() ? signal : signal + "\n" + tail);
  EXPECT_EQ(pipeline->last_error(), text);
  const auto status = pipeline->buffer_status();
  EXPECT_FALSE(status.capturing);
  EXPECT_EQ(status.failure, text);
  pipeline->stop();
  std::lock_guard lock(reports_.mutex);
  // Counted after the stop, when no thread of the pipeline runs, so no late second report can slip
  // past.
  EXPECT_EQ(reports_.failures.size(), 1u);
}

// A video source that delivers two seconds of frames and then nothing more,
// like a display that went away: raw frames in a FIFO kept open. `feed`
// delivers two seconds more.
class StalledSource {
 public:
  explicit StalledSource(const std::filesystem::path& path) : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    // Opened for reading and writing, the FIFO has a writer for as long as this object lives, so
    // FFmpeg sees silence and not the end of its input. Such an open also does not wait for FFmpeg
    // on Linux, and `O_NONBLOCK` makes an oversized write come back short where it would otherwise
    // hang.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    // The frames are put in before FFmpeg is there to read them, so they must fit the pipe whole:
    // 245,760 bytes, more than the usual 64 KiB but within the 1 MiB asked for above.
    written_ = feed();
  }
  ~StalledSource() { ::close(fd_); }
  // A constructor cannot report a failed FIFO or a short write, so each test asserts this before
  // it starts the capture.
  bool ready() const { return written_; }
  bool feed() {
    // One gray 64x64 frame is 4,096 bytes, and 60 frames at 30 a second are two seconds. Size,
    // format and rate have to agree with `input`, as raw video carries none of them.
    const std::string frames(64 * 64 * 60, '\x80');
    return ::write(fd_, frames.data(), frames.size()) == ssize_t(frames.size());
  }
  VideoInput input() const {
    return {.args = {"-f", "rawvideo", "-pix_fmt", "gray", "-video_size", "64x64", "-framerate", "30", "-i",
                     path_.string()}};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool written_ = false;
};

TEST_F(PipelineFfmpeg, NoNewSegmentForTheStallTimeKillsWithTheStallText) {
  auto clock = std::make_shared<test::SteppedClock>();
  facilities_.clock = clock;
  // The watchdog still wakes in real time, whatever the stepped clock says, so a short period
  // makes it notice an advance quickly.
  facilities_.timings.watchdog_period = 20ms;
  StalledSource source(dir_ / "frames");
  ASSERT_TRUE(source.ready());
  auto c = config();
  c.video_inputs = {source.input()};
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  const pid_t pid = pipeline->ffmpeg_pid();
  // The two seconds of frames complete the first segment. It has to be listed before the clock
  // moves, or its arrival could count as progress after the advance.
  ASSERT_TRUE(wait_for_segments(*pipeline, 1));
  {
    std::lock_guard lock(reports_.mutex);
    ASSERT_TRUE(reports_.failures.empty());
  }
  // 16 s is just past the 15 s limit.
  clock->advance(16s);  // the source sends nothing more, so no segment comes
  ASSERT_TRUE(reports_.wait([&] { return !reports_.failures.empty(); }));
  // The text names the limit of 15 s and not the 16 s that went by.
  EXPECT_EQ(pipeline->last_error(), stall_text(15s));
  pipeline->stop();
  EXPECT_TRUE(process_gone(pid));
  std::lock_guard lock(reports_.mutex);
  EXPECT_EQ(reports_.failures, std::vector<std::string>{stall_text(15s)});
}

// A stall that comes with a step of the system clock (ahead or back) is the
// clock's, with its own text; one after a healthy run of more than the grace
// since the step is an ordinary stall.
TEST_F(PipelineFfmpeg, AStallThatComesWithAClockStepIsTheClocks) {
  struct Case {
    const char* name;
    std::chrono::seconds step;
    bool healthy_run_after;  // new segments for longer than the grace after the step
    std::string failure;
    bool clock;
  };
  // The step backwards shows that its direction does not matter. In the last row the step is the
  // same as in the second and only the healthy run after it changes the verdict.
  const Case cases[] = {
      {"no step", 0s, false, stall_text(15s), false},
      {"ahead", 60s, false, clock_stall_text(15s), true},
      {"back", -30s, false, clock_stall_text(15s), true},
      {"ahead, then a healthy run", 60s, true, stall_text(15s), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that the failure of one row does not satisfy the wait of the
    // next; it is declared before the pipeline and so outlives it.
    Reports reports;
    auto clock = std::make_shared<test::SteppedClock>();
    PipelineFacilities facilities = facilities_;
    facilities.clock = clock;
    facilities.timings.watchdog_period = 20ms;
    // The pointer difference is the row's number, giving "frames-0", "frames-1" and so on: each
    // row gets a FIFO of its own.
    StalledSource source(dir_ / fmt::format("frames-{}", &c - cases));
    ASSERT_TRUE(source.ready());
    auto config_now = config();
    config_now.video_inputs = {source.input()};
    auto started = Pipeline::start(std::move(config_now), reports.callbacks(), facilities);
    ASSERT_TRUE(started) << started.error().fmt();
    auto pipeline = started->pipeline;
    ASSERT_TRUE(wait_for_segments(*pipeline, 1));
    // The watchdog records the step under this mutex, so the test reads it under the same one.
    const auto seen_step = [&] {
      std::lock_guard lock(pipeline->shared()->progress_mutex);
      return pipeline->shared()->clock_step_at.has_value();
    };
    if (c.step != 0s) {
      clock->step_system(c.step);
      // The step has to be seen before the clock is advanced, so that the stall is judged against
      // a step already recorded. The wait gives up after about 10 s.
      for (int i = 0; i < 1000 && !seen_step(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(seen_step()) << pipeline->last_error().value_or("no failure");
    }
    if (c.healthy_run_after) {
      // 11 s is longer than the grace of 10 s but shorter than the stall limit of 15 s, so no
      // stall is reported before the new frames arrive.
      clock->advance(kClockStepGrace + 1s);
      ASSERT_TRUE(source.feed());
      // The two feeds hold four seconds of video, enough to complete three segments. The later
      // ones are listed 11 s after the step, and that makes the run healthy for longer than the
      // grace.
      ASSERT_TRUE(wait_for_segments(*pipeline, 3));
    }
    clock->advance(16s);  // the source sends nothing more, so no segment comes
    ASSERT_TRUE(reports.wait([&] { return !reports.failures.empty(); }));
    EXPECT_EQ(pipeline->last_error(), c.failure);
    EXPECT_EQ(pipeline->failed_on_clock_step(), c.clock);
    pipeline->stop();
  }
}

// A watchdog held up between its reads of the two clocks (preempted on a busy
// machine, or stopped) while both run on for 16 s sees no step of the system
// clock: the stall that follows is an ordinary one.
TEST_F(PipelineFfmpeg, AWatchdogHeldUpBetweenItsClockReadsSeesNoStep) {
  auto clock = std::make_shared<test::SteppedClock>();
  facilities_.clock = clock;
  facilities_.timings.watchdog_period = 20ms;
  StalledSource source(dir_ / "frames");
  ASSERT_TRUE(source.ready());
  auto c = config();
  c.video_inputs = {source.input()};
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(wait_for_segments(*pipeline, 1));
  // The order matters: the watchdog must be caught at its system clock read before the time moves,
  // so that its two readings lie 16 s apart although neither clock has stepped.
  clock->hold_next_system_read();
  ASSERT_TRUE(clock->wait_until_held());
  // Both clocks move together here, unlike `step_system` in the test above. Taking the bare
  // difference of the two readings for a step would blame the clock wrongly.
  clock->advance(16s);  // the time the watchdog was held up; no segment comes meanwhile
  clock->release();
  ASSERT_TRUE(reports_.wait([&] { return !reports_.failures.empty(); }));
  EXPECT_EQ(pipeline->last_error(), stall_text(15s));
  EXPECT_FALSE(pipeline->failed_on_clock_step());
  {
    // Checks the record itself as well, since a step noted but not used for the verdict would
    // still be wrong.
    std::lock_guard lock(pipeline->shared()->progress_mutex);
    EXPECT_FALSE(pipeline->shared()->clock_step_at.has_value());
  }
  pipeline->stop();
}

TEST_F(PipelineFfmpeg, CrashSwitchSimulatesAnEncoderFailure) {
  auto clock = std::make_shared<test::SteppedClock>();
  facilities_.clock = clock;
  facilities_.timings.watchdog_period = 20ms;
  ::setenv("ZAVO_CRASH_AFTER", " 2.5 ", 1);
  auto started = Pipeline::start(config(), reports_.callbacks(), facilities_);
  ::unsetenv("ZAVO_CRASH_AFTER");
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  EXPECT_EQ(pipeline->last_error(), std::nullopt);
  // 2.6 s is just past the 2.5 s of the switch, whose surrounding blanks have to be ignored. The
  // variable is already unset by now, so the delay has to come from the start.
  clock->advance(2600ms);
  ASSERT_TRUE(reports_.wait([&] { return !reports_.failures.empty(); }));
  EXPECT_EQ(pipeline->last_error(), "Simulated failure of the libx264 encoder (ZAVO_CRASH_AFTER).");
  pipeline->stop();
}

TEST_F(PipelineFfmpeg, SoundTracksRunInOrderAndReachTheSegments) {
  auto c = config();
  // Generated tones need no sound device, so the test runs on a machine without one; three pitches
  // keep the tracks distinct.
  c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}, {"Microphone", audio::TrackSource::TestTone{660.0f}},
              {"Apps: game", audio::TrackSource::TestTone{880.0f}}};
  c.app_track_count = 5;  // more than there are: all titles count
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  // The text after `<<` is evaluated only when the check fails, and then there is a first notice
  // to show.
  EXPECT_TRUE(started->notices.empty()) << started->notices.front();
  EXPECT_EQ(pipeline->track_titles(), (std::vector<std::string>{"System audio", "Microphone", "Apps: game"}));
  EXPECT_EQ(pipeline->app_titles(), pipeline->track_titles());
  ASSERT_TRUE(wait_for_segments(*pipeline, 2));
  // MPEG-TS keeps no stream titles: the saved MP4 names each track, as an
  // editor shows it (its handler name).
  const auto clip = dir_ / "titled.mp4";
  const auto saved = pipeline->save_clip({.seconds = 1.0, .outputs = {{SaveOutput::Copy{}, clip}}});
  ASSERT_TRUE(saved) << saved.error().fmt();
  // Stopping leaves the session folder in place, so its first segment can still be probed below.
  pipeline->stop();
  // Prints a line for each stream with its type and, where the file has one, the handler name.
  const auto streams = [](const std::filesystem::path& file) {
    auto probe = command_output(
        ChildCommand{.program = "ffprobe",
                     .args = {"-v", "error", "-show_entries", "stream=codec_type:stream_tags=handler_name", "-of",
                              "csv=p=0", file.string()},
                     .working_dir = {}, .env = {}},
        60s);
    EXPECT_TRUE(probe) << probe.error().fmt();
    return probe ? probe->stdout_bytes : std::string();
  };
  // Just the beginning is compared: video first, then the three sounds with no names after them.
  // What ffprobe may print beyond that does not matter here.
  EXPECT_THAT(streams(pipeline->folder() / "seg_00000000.ts"), testing::StartsWith("video\naudio\naudio\naudio\n"));
  EXPECT_EQ(streams(clip), "video,VideoHandler\naudio,System audio\naudio,Microphone\naudio,Apps: game\n");
}

TEST_F(PipelineFfmpeg, StopOnTheWatchdogsOwnThreadDoesNotJoinItself) {
  facilities_.timings.watchdog_period = 50ms;
  // Holds the test's only reference until the callback takes it, so that the pipeline can be
  // destroyed on the watchdog's thread.
  std::shared_ptr<Pipeline> held;
  std::mutex mutex;
  std::condition_variable stopped;
  bool done = false;
  PipelineCallbacks callbacks = reports_.callbacks();
  callbacks.on_failure = [&](std::string) {
    // The reference is moved out under the lock but used outside it, so the stop does not run with
    // the test's mutex held.
    std::shared_ptr<Pipeline> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    last->stop();
    last.reset();  // the last reference goes on the watchdog's thread
    std::lock_guard lock(mutex);
    // Set and announced under the lock: the test cannot wake, return and destroy the condition
    // variable while this callback is still using it.
    done = true;
    stopped.notify_all();
  };
  auto started = Pipeline::start(config(), std::move(callbacks), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  // Read first, as the pipeline is moved away below and the test keeps no reference to ask.
  const pid_t pid = started->pipeline->ffmpeg_pid();
  {
    std::lock_guard lock(mutex);
    held = std::move(started->pipeline);
  }
  // Sent after `held` has been filled; a failure reported earlier would leave the callback with an
  // empty pointer to stop.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::unique_lock lock(mutex);
  // The callback uses this function's locals by reference, so the test has to wait for its end
  // before it returns. A watchdog that joined itself would not get there.
  ASSERT_TRUE(stopped.wait_for(lock, 20s, [&] { return done; }));
}

TEST_F(PipelineFfmpeg, StopAfterFfmpegEndedByItselfKeepsItsFailure) {
  facilities_.timings.watchdog_period = 50ms;
  // Three seconds at the input's own pace: unpaced, FFmpeg can make all of
  // them and end before the start has looked for its first segment, and the
  // start, not the running capture, would report the end.
  auto c = config();
  // The last argument is the test picture's description, so the duration is added to the filter's
  // own options.
  c.video_inputs[0].args.back() += ":duration=3";
  auto started = Pipeline::start(std::move(c), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(reports_.wait([&] { return !reports_.failures.empty(); }));
  // An exit code of 0 is a failure as well, because a running capture is not meant to end by
  // itself.
  EXPECT_EQ(pipeline->last_error(), "FFmpeg exited with exit code: 0.");
  pipeline->stop();  // "q" finds no reader: ignored
  EXPECT_EQ(pipeline->last_error(), "FFmpeg exited with exit code: 0.");
  std::lock_guard lock(pipeline->shared()->list_mutex);
  // Three seconds make the segments 0, 1 and 2. The last one is complete only when FFmpeg ends, so
  // it can be missed unless the list is read once more after the end.
  EXPECT_EQ(pipeline->shared()->list.last_index, 2u);  // the final poll lists the last segments
}

TEST_F(PipelineFfmpeg, DroppingThePipelineStopsIt) {
  auto started = Pipeline::start(config(), reports_.callbacks(), facilities_);
  ASSERT_TRUE(started) << started.error().fmt();
  const pid_t pid = started->pipeline->ffmpeg_pid();
  // The watchdog has just a weak reference, so this one is the last, and the destructor stops the
  // capture before `reset` returns.
  started->pipeline.reset();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(PipelineFfmpeg, StarterHandsTheEngineARunningPipeline) {
  // The starter keeps its own copy of the facilities, the long first wait included, and uses it
  // for each start.
  FfmpegPipelineStarter starter(facilities_);
  auto started = starter.start(config(), reports_.callbacks());
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_TRUE(started->pipeline->buffer_status().capturing);
  started->pipeline->stop();
}

}  // namespace
}  // namespace zavo
