// The program capturing for real: zavo-headless under the X display, with the
// FFmpeg pipeline and the X11 backend that setup builds, driven one request
// at a time while its replies and page events are read as they come.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "core/pipeline/recording.hpp"
#include "core/pipeline/segments.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/flash_beep.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/x_server.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// How long a request may take before the test gives up on it; only a bound
// for a hung program, never the thing under test.
constexpr auto kGiveUp = 60s;

// One running zavo-headless with its folders in `dir`.
class Headless {
 public:
  // `env`: variables set for the program besides its folders.
  explicit Headless(const test::TempDir& dir, std::vector<std::string> args = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<char*> argv = {const_cast<char*>(ZAVO_HEADLESS)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("HOME", dir.path().c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
      setenv("XDG_VIDEOS_DIR", (dir / "videos").c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      execv(ZAVO_HEADLESS, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~Headless() { (void)finish(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Ends the program at once, as a crash would.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (to_ >= 0) close(to_);
    if (reader_.joinable()) reader_.join();
    close(from_);
  }

  // Sends one request and waits for its answer: {"reply": …} or {"error": …}.
  json call(const json& request) {
    std::unique_lock lock(mutex_);
    const std::size_t answers_before = answers_;
    lock.unlock();
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    lock.lock();
    changed_.wait_for(lock, kGiveUp, [&] { return answers_ > answers_before || ended_; });
    if (answers_ == answers_before) return json();
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!it->contains("event")) return *it;
    }
    return json();
  }

  // Sends one request without waiting for its answer.
  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Every answer so far ({"reply": …} or {"error": …}), in the order they came.
  std::vector<json> answers() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const json& l : lines_)
      if (!l.contains("event")) out.push_back(l);
    return out;
  }

  // Every page event payload so far.
  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    std::vector<json> payloads;
    for (const json& l : lines_) {
      if (l.contains("event") && l["event"] == "clips://event") payloads.push_back(l["payload"]);
    }
    return payloads;
  }

  // Closes the input (the program's quit) and waits at most `limit` for its
  // exit status; none when it still runs then (it is killed).
  std::optional<int> finish_within(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    close(to_);
    to_ = -1;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= give_up) {
        kill_now();
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(from_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Closes the input and waits for the program's exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(from_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read_lines() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(from_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
        json line = json::parse(text.substr(0, end), nullptr, false);
        std::lock_guard lock(mutex_);
        if (!line.contains("event")) ++answers_;
        lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> lines_;
  std::size_t answers_ = 0;
  bool ended_ = false;
};

// The settings for a light capture: a two-second clip from a short buffer,
// no sound, a small picture, the library in `dir`; FFmpeg found as usual, or
// `ffmpeg`.
void write_capture_settings(const test::TempDir& dir, std::optional<fs::path> ffmpeg = std::nullopt) {
  fs::create_directories(dir / "config" / "io.zavo.app");
  json settings{{"libraryDir", (dir / "library").string()},
                {"clipSeconds", 2},
                {"bufferSeconds", 10},
                {"fps", 15},
                {"maxHeight", 360},
                {"systemAudio", false},
                {"microphone", nullptr}};
  if (ffmpeg) settings["ffmpegPath"] = ffmpeg->string();
  test::write_file(dir / "config" / "io.zavo.app" / "settings.json", settings.dump());
}

// Polls `get_status` until the buffer holds at least `seconds`; the last status.
json wait_for_buffer(Headless& program, double seconds) {
  json status;
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < give_up) {
    status = program.call({{"cmd", "get_status"}});
    if (!status.contains("reply")) break;
    if (status["reply"].value("bufferedSeconds", 0.0) >= seconds) break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

std::vector<std::string> event_types(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const json& e : events) types.push_back(e.value("type", ""));
  return types;
}

TEST(ZavoHeadlessCapture, StartsBuffersSavesAClipAndStops) {
  test::TempDir dir;
  write_capture_settings(dir);
  Headless program(dir);
  ASSERT_TRUE(program.running());

  const json started = program.call({{"cmd", "start_capture"}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  EXPECT_EQ(started["reply"]["capturing"], true);
  EXPECT_FALSE(started["reply"]["displays"].empty());

  // The buffer grows while the program captures.
  const json first = wait_for_buffer(program, 0.5);
  ASSERT_TRUE(first.contains("reply")) << first.dump();
  const double early = first["reply"]["bufferedSeconds"].get<double>();
  const json later = wait_for_buffer(program, early + 2.0);
  ASSERT_TRUE(later.contains("reply")) << later.dump();
  EXPECT_GT(later["reply"]["bufferedSeconds"].get<double>(), early);
  EXPECT_EQ(later["reply"]["capturing"], true);

  const json saved = program.call({{"cmd", "save_clip"}});
  ASSERT_TRUE(saved.contains("reply")) << saved.dump();
  const fs::path clip = saved["reply"]["path"].get<std::string>();
  EXPECT_EQ(clip.parent_path(), dir / "library" / "clips");
  EXPECT_TRUE(fs::is_regular_file(clip));
  EXPECT_GT(fs::file_size(clip), 0u);

  const json stopped = program.call({{"cmd", "stop_capture"}});
  ASSERT_TRUE(stopped.contains("reply")) << stopped.dump();
  EXPECT_EQ(stopped["reply"]["capturing"], false);
  EXPECT_EQ(stopped["reply"]["bufferedSeconds"], 0.0);

  // A second stop has nothing to stop.
  const json again = program.call({{"cmd", "stop_capture"}});
  EXPECT_TRUE(again.contains("error")) << again.dump();
  EXPECT_EQ(program.finish(), 0);

  // The save's events, then the stop's status as the last page event.
  const std::vector<json> events = program.events();
  const std::vector<std::string> types = event_types(events);
  auto at = [&](std::string_view type, std::size_t from) {
    for (std::size_t i = from; i < types.size(); ++i)
      if (types[i] == type) return i;
    return types.size();
  };
  const std::size_t changed = at("libraryChanged", 0);
  const std::size_t clip_saved = at("clipSaved", changed);
  ASSERT_LT(clip_saved, types.size()) << json(types).dump();
  EXPECT_EQ(events[clip_saved]["item"]["path"], clip.string());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "status") << json(types).dump();
  EXPECT_EQ(events.back()["capturing"], false);
  EXPECT_LT(clip_saved, types.size() - 1);

  // The stopped capture's work folder is gone.
  const fs::path sessions = dir / "data" / "io.zavo.app" / "sessions";
  EXPECT_TRUE(fs::is_empty(sessions)) << sessions;
}

// A recording cut short by a kill comes back at the next run's first start:
// on disk up to the last segment FFmpeg closed, in memory up to the last part
// written (the buffer in memory dies with the process).
TEST(ZavoHeadlessCapture, ARecordingCutShortByAKillIsRecoveredAtTheNextStart) {
  for (const std::string storage : {"disk", "memory"}) {
    SCOPED_TRACE(storage);
    test::TempDir dir;
    fs::create_directories(dir / "config" / "io.zavo.app");
    test::write_file(dir / "config" / "io.zavo.app" / "settings.json",
                     json{{"libraryDir", (dir / "library").string()},
                          {"bufferSeconds", 10},
                          {"bufferStorage", storage},
                          {"recordingPartMinutes", 1},
                          {"fps", 15},
                          {"maxHeight", 360},
                          {"systemAudio", false},
                          {"microphone", nullptr}}
                         .dump());
    const fs::path sessions = dir / "data" / "io.zavo.app" / "sessions";
    double expected = 0.0;
    {
      Headless program(dir);
      ASSERT_TRUE(program.running());
      const json started = program.call({{"cmd", "start_recording"}});
      ASSERT_TRUE(started.contains("reply")) << started.dump();
      EXPECT_EQ(started["reply"]["capturing"], true);
      EXPECT_EQ(started["reply"]["recording"], true);
      const json twice = program.call({{"cmd", "start_recording"}});
      EXPECT_EQ(twice["error"]["message"], "A recording is already in progress.") << twice.dump();

      fs::path folder;
      for (const auto& e : fs::directory_iterator(sessions)) folder = e.path();
      ASSERT_TRUE(fs::exists(folder / "recording.json"));
      const auto first = parse_recording(test::read_file(folder / "recording.json"));
      ASSERT_TRUE(first);
      const auto give_up = std::chrono::steady_clock::now() + 3 * kGiveUp;
      if (storage == "disk") {
        // Seconds that FFmpeg closed since the recording began, as the recovery
        // will find them: the recording's clock runs ahead of them on a loaded
        // machine.
        const auto recorded = [&] {
          double seconds = 0.0;
          for (const Segment& s : parse_segment_list(test::read_file(folder / "segments.csv")))
            if (s.index >= first->next_index) seconds += s.duration();
          return seconds;
        };
        while (std::chrono::steady_clock::now() < give_up && recorded() < 3.0) std::this_thread::sleep_for(100ms);
      } else {
        // In memory the parts are 30 s long: wait for the first.
        while (std::chrono::steady_clock::now() < give_up) {
          const auto now = parse_recording(test::read_file(folder / "recording.json"));
          if (now && !now->parts.empty()) break;
          std::this_thread::sleep_for(200ms);
        }
      }
      program.kill_now();

      const auto record = parse_recording(test::read_file(folder / "recording.json"));
      ASSERT_TRUE(record);
      if (storage == "disk") {
        for (const Segment& s : parse_segment_list(test::read_file(folder / "segments.csv")))
          if (s.index >= first->next_index) expected += s.duration();
      } else {
        ASSERT_EQ(record->parts.size(), 1u);
        expected = 30.0;
      }
    }
    ASSERT_GT(expected, 2.0);

    Headless again(dir);
    ASSERT_TRUE(again.running());
    const json started = again.call({{"cmd", "start_capture"}});
    ASSERT_TRUE(started.contains("reply")) << started.dump();
    const json stopped = again.call({{"cmd", "stop_capture"}});
    ASSERT_TRUE(stopped.contains("reply")) << stopped.dump();
    EXPECT_EQ(again.finish(), 0);
    std::vector<json> recovered;
    for (const json& e : again.events())
      if (e.value("type", "") == "recordingSaved") recovered.push_back(e["item"]);
    ASSERT_EQ(recovered.size(), 1u) << json(event_types(again.events())).dump();
    EXPECT_TRUE(recovered[0]["title"].get<std::string>().starts_with("Recovered recording ")) << recovered[0].dump();
    const double seconds = recovered[0]["durationSeconds"].get<double>();
    EXPECT_GE(seconds, expected - 0.15);
    EXPECT_LE(seconds, expected + (storage == "disk" ? 1.2 : 1.5));
    EXPECT_TRUE(fs::is_regular_file(recovered[0]["path"].get<std::string>()));
    EXPECT_TRUE(fs::is_empty(sessions)) << sessions;
  }
}

// The last two answers of a program that ended behind a hung save, into
// `answers`: the save's and the stop's (they come in either order), in that
// order.
void save_and_stop_answers(Headless& program, std::vector<json>& answers) {
  answers = program.answers();
  ASSERT_GE(answers.size(), 2u);
  answers.erase(answers.begin(), answers.end() - 2);
  if (answers[0].contains("reply")) std::swap(answers[0], answers[1]);
}

// Starts capture in `program` and a save whose FFmpeg join hangs without a
// word (the stand-in `ffmpeg` stalls on the join's input); returns once the
// join runs.
void start_a_hung_save(Headless& program, const fs::path& ffmpeg) {
  ASSERT_TRUE(program.running());
  const json started = program.call({{"cmd", "start_capture"}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  const json buffered = wait_for_buffer(program, 3.0);
  ASSERT_GE(buffered["reply"].value("bufferedSeconds", 0.0), 3.0) << buffered.dump();
  program.send({{"cmd", "save_clip"}});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(test::fake_ffmpeg_stalled_file(ffmpeg)); }, kGiveUp))
      << "the save's join never ran";
}

// A quit while a save's FFmpeg hangs (the stand-in's join begins its file,
// then does nothing more) and a stop waits for that save: the end of the
// program's input, its quit, waits for both answers; the no-progress limit,
// shortened here, ends the save with its own sentence and removes its
// ".tmp", the stop answers, and the program ends.
TEST(ZavoHeadlessCapture, AQuitDuringASaveWhoseFfmpegHangsEndsOnceTheLimitEndsTheSave) {
  test::TempDir dir;
  const fs::path ffmpeg = dir / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(ffmpeg, {.stall_when = "concatf:"});
  write_capture_settings(dir, ffmpeg);
  Headless program(dir, {"--save-silence-limit-ms=3000"});
  start_a_hung_save(program, ffmpeg);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<fs::path> begun;
  for (const auto& e : fs::directory_iterator(dir / "library" / "clips")) begun.push_back(e.path());
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_TRUE(begun[0].string().ends_with(".mp4.tmp")) << begun[0];
  program.send({{"cmd", "stop_capture"}});

  // A bound for a hung program only.
  const std::optional<int> ended = program.finish_within(2 * kGiveUp);
  ASSERT_TRUE(ended) << "the program did not end while its save's FFmpeg hung";
  EXPECT_EQ(*ended, 0);
  std::vector<json> answers;
  ASSERT_NO_FATAL_FAILURE(save_and_stop_answers(program, answers));
  EXPECT_EQ(answers[0],
            (json{{"error", {{"code", "ffmpeg"}, {"message", "FFmpeg stopped responding while it saved the clip."}}}}));
  ASSERT_TRUE(answers[1].contains("reply")) << answers[1].dump();
  EXPECT_EQ(answers[1]["reply"]["capturing"], false);
  EXPECT_TRUE(fs::is_empty(dir / "library" / "clips")) << "the stalled save left its file";
  EXPECT_TRUE(fs::is_empty(dir / "data" / "io.zavo.app" / "sessions"));
}

// With the real no-progress limit of saves (two minutes), a stop behind a
// save whose FFmpeg hangs without a word answers within 150 s: the save is
// cut once the limit has passed, not at twice it, and the stop follows.
TEST(ZavoHeadlessCapture, AStopBehindASilentlyHungSaveAnswersWithinTheRealLimit) {
  test::TempDir dir;
  const fs::path ffmpeg = dir / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(ffmpeg, {.stall_when = "concatf:"});
  write_capture_settings(dir, ffmpeg);
  Headless program(dir, {});
  start_a_hung_save(program, ffmpeg);
  if (::testing::Test::HasFatalFailure()) return;
  const auto stop_sent = std::chrono::steady_clock::now();
  program.send({{"cmd", "stop_capture"}});
  const std::optional<int> ended = program.finish_within(std::chrono::seconds(300));
  const auto took = std::chrono::steady_clock::now() - stop_sent;
  ASSERT_TRUE(ended) << "the program did not end while its save's FFmpeg hung";
  EXPECT_LT(took, std::chrono::seconds(150))
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  std::vector<json> answers;
  ASSERT_NO_FATAL_FAILURE(save_and_stop_answers(program, answers));
  EXPECT_EQ(answers[0],
            (json{{"error", {{"code", "ffmpeg"}, {"message", "FFmpeg stopped responding while it saved the clip."}}}}));
  EXPECT_EQ(answers[1]["reply"]["capturing"], false) << answers[1].dump();
}

// libfaketime's library for programs with threads; empty when it is not
// installed (scripts/setup installs it).
fs::path faketime_library() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                          "/usr/lib/faketime", "/usr/lib64/faketime"}) {
    const fs::path library = fs::path(dir) / "libfaketimeMT.so.1";
    if (fs::exists(library)) return library;
  }
  return {};
}

// Sets the offset of the faked system clock from the real one, in whole
// seconds; the file is replaced whole, so that it is never read half written.
void set_clock_offset(const fs::path& file, int seconds) {
  test::write_file(file.string() + ".new", fmt::format("{:+d}\n", seconds));
  fs::rename(file.string() + ".new", file);
}

// Seconds of the segments FFmpeg closed after segment `after` (all of them
// when none), from the capture's list on disk.
double seconds_after(const fs::path& session, std::optional<std::uint64_t> after) {
  double seconds = 0.0;
  for (const Segment& s : parse_segment_list(test::read_file(session / "segments.csv")))
    if (!after || s.index > *after) seconds += s.duration();
  return seconds;
}

std::optional<std::uint64_t> last_segment(const fs::path& session) {
  const std::vector<Segment> list = parse_segment_list(test::read_file(session / "segments.csv"));
  if (list.empty()) return std::nullopt;
  return list.back().index;
}

// Waits for `seconds` of segments after segment `after`.
bool wait_for_segments_after(const fs::path& session, std::optional<std::uint64_t> after, double seconds) {
  return test::wait_until([&] { return seconds_after(session, after) >= seconds; }, 3 * kGiveUp, 100ms);
}

std::string tool_output(const std::string& program, std::vector<std::string> args) {
  auto out = command_output(ChildCommand{.program = program, .args = std::move(args)}, 120s);
  return out ? out->stdout_bytes + out->stderr_bytes : out.error().fmt();
}

// What a saved clip shows: its streams' durations and every frozen stretch
// of a second or more.
struct ClipCheck {
  double video = -1.0;
  double audio = -1.0;
  std::string frozen;  // freezedetect's lines, empty when nothing stood still
};

ClipCheck check_clip(const fs::path& clip) {
  ClipCheck check;
  const std::string streams = tool_output("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,duration",
                                                      "-of", "csv=p=0", clip.string()});
  for (std::size_t at = 0; at < streams.size();) {
    std::size_t end = streams.find('\n', at);
    if (end == std::string::npos) end = streams.size();
    const std::string line = streams.substr(at, end - at);
    at = end + 1;
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double value = std::atof(line.c_str() + comma + 1);
    if (line.starts_with("video")) check.video = value;
    if (line.starts_with("audio")) check.audio = value;
  }
  const std::string detected =
      tool_output("ffmpeg", {"-hide_banner", "-nostats", "-i", clip.string(), "-map", "0:v:0", "-vf",
                             "freezedetect=d=1,metadata=mode=print", "-f", "null", "-"});
  for (std::size_t at = detected.find("freeze_start"); at != std::string::npos;
       at = detected.find("freeze_start", at + 1))
    check.frozen += detected.substr(at, detected.find('\n', at) - at) + "\n";
  return check;
}

// Every page event so far as one text, to look for a sentence in.
std::string event_text(Headless& program) {
  std::string text;
  for (const json& e : program.events()) text += e.dump() + "\n";
  return text;
}

// The program's capture FFmpeg: its child FFmpeg that writes the segments.
std::optional<pid_t> capture_ffmpeg(pid_t program) {
  for (const pid_t child : test::children_named(program, "ffmpeg")) {
    std::string command;
    try {
      command = test::read_file(fmt::format("/proc/{}/cmdline", child));
    } catch (...) {
      continue;  // gone meanwhile
    }
    if (command.find("segments.csv") != std::string::npos) return child;
  }
  return std::nullopt;
}

// The system clock steps under a capture (the program and its FFmpeg under
// libfaketime, the monotonic clock left alone), 60 s ahead and then 30 s
// back, as at a resume from suspend or a clock set, while a window changes
// the whole screen every frame: capture goes on with the same FFmpeg, never
// stalls, and a clip saved after each step moves all the way through with
// its sound as long as its picture. A real stall afterwards (FFmpeg stopped)
// still gets the one automatic restart.
TEST(ZavoHeadlessCapture, CaptureGoesOnThroughStepsOfTheSystemClock) {
  const fs::path faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is not installed (scripts/setup installs faketime)";
  auto window = test::TestWindowProgram::start();
  ASSERT_TRUE(window) << window.error().fmt();
  ASSERT_TRUE(window->open("game", 0, 0, "204060", "game")) << "the window did not open";
  ASSERT_TRUE(window->send("animate game"));

  test::TempDir dir;
  fs::create_directories(dir / "config" / "io.zavo.app");
  test::write_file(dir / "config" / "io.zavo.app" / "settings.json",
                   json{{"libraryDir", (dir / "library").string()},
                        {"clipSeconds", 10},
                        {"bufferSeconds", 30},
                        {"bufferStorage", "disk"},
                        {"fps", 15},
                        {"maxHeight", 360},
                        {"systemAudio", true},
                        {"microphone", nullptr}}
                       .dump());
  const fs::path offset = dir / "clock-offset";
  set_clock_offset(offset, 0);
  Headless program(dir, {},
                   {{"LD_PRELOAD", faketime.string()},
                    {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                    {"FAKETIME_NO_CACHE", "1"},
                    {"DONT_FAKE_MONOTONIC", "1"}});
  ASSERT_TRUE(program.running());

  const json started = program.call({{"cmd", "start_capture"}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  ASSERT_EQ(started["reply"]["capturing"], true);
  fs::path session;
  for (const auto& e : fs::directory_iterator(dir / "data" / "io.zavo.app" / "sessions")) session = e.path();
  ASSERT_TRUE(wait_for_segments_after(session, std::nullopt, 5.0));
  const std::optional<pid_t> ffmpeg = capture_ffmpeg(program.pid());
  ASSERT_TRUE(ffmpeg) << "no capture FFmpeg";

  for (const int clock : {60, 30}) {
    SCOPED_TRACE(fmt::format("system clock at {:+d} s", clock));
    const std::optional<std::uint64_t> before = last_segment(session);
    set_clock_offset(offset, clock);
    ASSERT_TRUE(wait_for_segments_after(session, before, 20.0)) << event_text(program);

    const json status = program.call({{"cmd", "get_status"}});
    EXPECT_EQ(status["reply"]["capturing"], true) << status.dump();
    EXPECT_EQ(capture_ffmpeg(program.pid()), ffmpeg) << "capture was restarted";
    const json saved = program.call({{"cmd", "save_clip"}});
    ASSERT_TRUE(saved.contains("reply")) << saved.dump();
    const ClipCheck clip = check_clip(saved["reply"]["path"].get<std::string>());
    EXPECT_GE(clip.video, 9.5);
    EXPECT_NEAR(clip.audio, clip.video, 0.3);
    EXPECT_EQ(clip.frozen, "");
    if (clock == 30) {
      // No stall for 45 s after the step: the real stall below begins 30 s
      // after it and takes the 15 s of the stall limit.
      ASSERT_TRUE(wait_for_segments_after(session, before, 30.0));
    }
  }
  const std::string before_stall = event_text(program);
  EXPECT_EQ(before_stall.find("Capture stalled"), std::string::npos) << before_stall;
  EXPECT_EQ(before_stall.find("\"captureStopped\""), std::string::npos) << before_stall;
  EXPECT_EQ(before_stall.find("Capture stopped"), std::string::npos) << before_stall;
  EXPECT_EQ(before_stall.find("clock jumped"), std::string::npos) << "no restart was needed: " << before_stall;

  ASSERT_EQ(::kill(*ffmpeg, SIGSTOP), 0);
  const std::string restarted =
      "Capture stopped unexpectedly (Capture stalled: no video for 15 s (the display may have been unplugged or "
      "changed mode, or the graphics driver restarted)); restarted. The replay buffer starts again from now.";
  EXPECT_TRUE(test::wait_until([&] { return event_text(program).find(restarted) != std::string::npos; }, 2 * kGiveUp))
      << event_text(program);
  EXPECT_TRUE(test::wait_until(
      [&] {
        const std::optional<pid_t> now = capture_ffmpeg(program.pid());
        return now && now != ffmpeg;
      },
      kGiveUp));
  const json status = program.call({{"cmd", "get_status"}});
  EXPECT_EQ(status["reply"]["capturing"], true) << status.dump();
  EXPECT_EQ(event_text(program).find("\"captureStopped\""), std::string::npos);
  EXPECT_EQ(program.finish(), 0);
}

// Small steps of the system clock, as an NTP correction after a resume makes
// them: 3 s ahead, then back to where it was, then 3 s behind (the program
// and its FFmpeg under libfaketime, the monotonic clock left alone), while a
// player flashes the screen of an X server of the test's own and beeps at the
// same instants. A clip saved after each step shows every flash as far from
// its beep as before the first step, within a frame (and the jitter of a
// loaded machine, test::kJitter), and its whole length.
TEST(ZavoHeadlessCapture, SmallStepsOfTheSystemClockShiftNeitherPictureNorSound) {
  const fs::path faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is not installed (scripts/setup installs faketime)";
  std::string why;
  auto pulse = test::PulseServer::start(&why);
  ASSERT_TRUE(pulse) << why;
  auto x = test::XvfbServer::start(640, 360);
  ASSERT_TRUE(x) << x.error().fmt();

  test::TempDir dir;
  fs::create_directories(dir / "config" / "io.zavo.app");
  test::write_file(dir / "config" / "io.zavo.app" / "settings.json",
                   json{{"libraryDir", (dir / "library").string()},
                        {"clipSeconds", 10},
                        {"bufferSeconds", 30},
                        {"bufferStorage", "disk"},
                        {"fps", 30},
                        {"systemAudio", true},
                        {"microphone", nullptr}}
                       .dump());
  auto player = test::FlashBeepPlayer::start((*x)->display_name(), "zavo_null", dir.path(), 200.0);
  ASSERT_TRUE(player) << player.error().fmt();
  const fs::path offset = dir / "clock-offset";
  set_clock_offset(offset, 0);
  Headless program(dir, {},
                   {{"DISPLAY", (*x)->display_name()},
                    {"LD_PRELOAD", faketime.string()},
                    {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                    {"FAKETIME_NO_CACHE", "1"},
                    {"DONT_FAKE_MONOTONIC", "1"}});
  ASSERT_TRUE(program.running());
  const json started = program.call({{"cmd", "start_capture"}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  ASSERT_EQ(started["reply"]["capturing"], true);
  fs::path session;
  for (const auto& e : fs::directory_iterator(dir / "data" / "io.zavo.app" / "sessions")) session = e.path();

  // A clip of 10 s once 12 s have been captured since `after`.
  const auto clip_after = [&](std::optional<std::uint64_t> after) -> std::optional<fs::path> {
    if (!wait_for_segments_after(session, after, 12.0)) return std::nullopt;
    const json saved = program.call({{"cmd", "save_clip"}});
    if (!saved.contains("reply")) return std::nullopt;
    return fs::path(saved["reply"]["path"].get<std::string>());
  };
  const std::optional<fs::path> baseline = clip_after(std::nullopt);
  ASSERT_TRUE(baseline) << event_text(program);
  auto base_times = test::flash_beep_times(*baseline);
  ASSERT_TRUE(base_times) << base_times.error().fmt();
  const std::vector<double> base = test::flash_beep_offsets(*base_times);
  ASSERT_GE(base.size(), 6u);
  const double frame = 1.0 / 30;

  for (const int clock : {3, 0, -3}) {
    SCOPED_TRACE(fmt::format("system clock at {:+d} s", clock));
    const std::optional<std::uint64_t> before = last_segment(session);
    set_clock_offset(offset, clock);
    const std::optional<fs::path> clip = clip_after(before);
    ASSERT_TRUE(clip) << event_text(program);
    auto times = test::flash_beep_times(*clip);
    ASSERT_TRUE(times) << times.error().fmt();
    const std::vector<double> offsets = test::flash_beep_offsets(*times);
    fmt::print("clock {:+d} s: {} flashes, {} beeps, flash to beep median {:.3f} s (before the steps {:.3f} s), "
               "spread {:.3f} s ({:.3f} s)\n",
               clock, times->flashes.size(), times->beeps.size(), test::median(offsets), test::median(base),
               test::spread(offsets), test::spread(base));
    // A picture that stands still shows fewer flashes (a starved player may
    // miss one or two).
    EXPECT_GE(times->flashes.size() + 2, times->beeps.size());
    EXPECT_GE(offsets.size(), 6u);
    EXPECT_NEAR(test::median(offsets), test::median(base), frame + test::kJitter);
    EXPECT_LE(test::inner_spread(offsets), test::inner_spread(base) + frame + test::kJitter);
    const ClipCheck check = check_clip(*clip);
    EXPECT_GE(check.video, 9.5);
    EXPECT_NEAR(check.audio, check.video, 0.3);
  }
  const std::string events = event_text(program);
  EXPECT_EQ(events.find("Capture stopped"), std::string::npos) << events;
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace zavo
