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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/pipeline/recording.hpp"
#include "core/pipeline/segments.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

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
  explicit Headless(const test::TempDir& dir, std::vector<std::string> args = {}) {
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
  ASSERT_TRUE(program.running());

  const json started = program.call({{"cmd", "start_capture"}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  const json buffered = wait_for_buffer(program, 3.0);
  ASSERT_GE(buffered["reply"].value("bufferedSeconds", 0.0), 3.0) << buffered.dump();

  program.send({{"cmd", "save_clip"}});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(test::fake_ffmpeg_stalled_file(ffmpeg)); }, kGiveUp))
      << "the save's join never ran";
  std::vector<fs::path> begun;
  for (const auto& e : fs::directory_iterator(dir / "library" / "clips")) begun.push_back(e.path());
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_TRUE(begun[0].string().ends_with(".mp4.tmp")) << begun[0];
  program.send({{"cmd", "stop_capture"}});

  // A bound for a hung program only.
  const std::optional<int> ended = program.finish_within(2 * kGiveUp);
  ASSERT_TRUE(ended) << "the program did not end while its save's FFmpeg hung";
  EXPECT_EQ(*ended, 0);
  // The last two answers are the save's and the stop's, in either order.
  std::vector<json> answers = program.answers();
  ASSERT_GE(answers.size(), 2u);
  answers.erase(answers.begin(), answers.end() - 2);
  if (answers[0].contains("reply")) std::swap(answers[0], answers[1]);
  EXPECT_EQ(answers[0],
            (json{{"error", {{"code", "ffmpeg"}, {"message", "FFmpeg stopped responding while it saved the clip."}}}}));
  ASSERT_TRUE(answers[1].contains("reply")) << answers[1].dump();
  EXPECT_EQ(answers[1]["reply"]["capturing"], false);
  EXPECT_TRUE(fs::is_empty(dir / "library" / "clips")) << "the stalled save left its file";
  EXPECT_TRUE(fs::is_empty(dir / "data" / "io.zavo.app" / "sessions"));
}

}  // namespace
}  // namespace zavo
