/*
 * Plays tones through copies of pacat under made-up program names on a test PulseAudio server, and
 * checks what the app list, the track plan, the feeders and a whole pipeline make of them. The
 * fixture starts the server and writes the WAV files before a test; play() then launches a player
 * outside the test's process tree, and wait_for_sink_inputs() has to come before the code under
 * test, as a player connects in its own time. What was recorded is judged by the loudness of a
 * narrow band around a tone, so a program is recognised in a mix by its frequency.
 */
#include "core/audio/pulse/pulse_apps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/track_plan.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "core/pipeline/pipes_feeders.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AudioApp. Without it a failed comparison of app lists would print raw bytes.
void PrintTo(const AudioApp& a, std::ostream* os) {
  *os << "{" << a.exe << ", " << a.name << ", active " << a.active << ", running " << a.running << "}";
}
}  // namespace zavo

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A player started outside this test's process tree (its starter ends at
// once), in a session of its own; the whole session is ended at the end.
class DetachedPlayer {
 public:
  DetachedPlayer(const fs::path& program, std::vector<std::string> args) {
    // The shell takes the program as $0 and the arguments as $@, so no path needs quoting. Its
    // background job is no group leader, so setsid keeps the process and $! is the player's own
    // pid. The redirections keep the player from holding the output pipe open, which would make
    // command_output wait for it.
    ChildCommand command{"sh", {"-c", "setsid \"$0\" \"$@\" </dev/null >/dev/null 2>&1 & echo $!", program.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto out = command_output(command, 10s);
    if (!out) return;
    const std::string& text = out->stdout_bytes;
    // Parsing ends at the newline after the digits; text without a number leaves pid_ at 0, which
    // stands for no player.
    std::from_chars(text.data(), text.data() + text.size(), pid_);
  }
  ~DetachedPlayer() {
    // With 0 both calls would hit the test's own process group. The negative pid ends the group
    // that setsid made, children included; the plain one reaches a player that has not got as far
    // as setsid.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  DetachedPlayer(const DetachedPlayer&) = delete;
  DetachedPlayer& operator=(const DetachedPlayer&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class PulseApps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
    std::string why;
    server_ = test::PulseServer::start(&why);
    ASSERT_TRUE(server_) << why;
    test::write_tone_wav(dir_ / "440.wav", 440.0, 60.0);
    test::write_tone_wav(dir_ / "660.wav", 660.0, 60.0);
    test::write_tone_wav(dir_ / "silence.wav", 0.0, 60.0);
  }

  // A copy of `program` under the name `name`.
  fs::path copy_as(const std::string& program, const std::string& name) {
    const fs::path to = dir_ / name;
    // Overwriting lets a test start the same name again, but the earlier player has to be gone:
    // Linux refuses to write to an executable that is running.
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }

  std::unique_ptr<DetachedPlayer> play(const std::string& name, const std::string& wav, int latency_ms = 20) {
    const std::vector<std::string> args{"--file-format=wav", fmt::format("--latency-msec={}", latency_ms),
                                        (dir_ / wav).string()};
    return std::make_unique<DetachedPlayer>(copy_as("/usr/bin/pacat", name), args);
  }

  // Waits until `count` sink inputs play (with `exactly`, no more); false
  // after 30 s.
  bool wait_for_sink_inputs(std::size_t count, bool exactly = false) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      auto sessions = pulse::list_audio_sessions();
      // A count of 0 needs `exactly`, since any list has 0 entries or more.
      if (sessions && (exactly ? sessions->size() == count : sessions->size() >= count)) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Records `seconds` of a track's FIFO through FFmpeg into a WAV file.
  fs::path record_track(const pipeline::TrackFeeder& feeder, double seconds, const std::string& name) {
    const fs::path out = dir_ / name;
    // Raw f32le carries no header, so rate and channels come from the feeder. The feeder is still
    // writing when enough is recorded, so -t has to end the run.
    auto run = command_output(ChildCommand{"ffmpeg",
                                           {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "f32le",
                                            "-ar", std::to_string(feeder.rate), "-ac", std::to_string(feeder.channels),
                                            "-i", feeder.pipe_path, "-t", std::to_string(seconds), out.string()}},
                              30s);
    EXPECT_TRUE(run) << (run ? "" : run.error().fmt());
    return out;
  }

  // The mean volume in dB of the band around `frequency`, from `from` seconds.
  double band_volume(const fs::path& wav, double frequency, double from = 0.0) {
    auto run = command_output(
        ChildCommand{"ffmpeg",
                     {"-hide_banner", "-nostats", "-ss", std::to_string(from), "-i", wav.string(), "-af",
                      "bandpass=f=" + std::to_string(static_cast<int>(frequency)) + ":width_type=q:w=10,volumedetect",
                      "-f", "null", "-"}},
        30s);
    if (!run) return -1000.0;
    std::smatch m;
    static const std::regex mean("mean_volume: (-?[0-9.]+|-inf) dB");
    if (!std::regex_search(run->stderr_bytes, m, mean)) return -1000.0;
    // -1000 stands for digital silence as well as for a run that failed or printed no mean, so a
    // check that a tone is present fails in each of these cases.
    return m[1] == "-inf" ? -1000.0 : std::stod(m[1]);
  }

  pipeline::TrackFeederStart start_app_track(const std::string& title, std::vector<std::string> apps) {
    auto folder = platform::PipeFolder::create(dir_ / "pipes");
    EXPECT_TRUE(folder);
    // Kept in the fixture so that the pipe folder outlives this call: the feeders returned still
    // use it.
    folder_.emplace(std::move(*folder));
    pipeline::FeederFacilities facilities;
    facilities.app_mix = {probe_system_app_loopback, run_system_app_mix};
    return pipeline::start_track_feeders(*folder_, "CAP", {{title, TrackSource::AppMix{std::move(apps)}}}, facilities);
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  std::optional<platform::PipeFolder> folder_;
};

TEST_F(PulseApps, ListsPlayingProgramsByNameWithTheChosenOnes) {
  auto tone = play("game-a", "440.wav");
  auto quiet = play("game-q", "silence.wav");
  ASSERT_GT(tone->pid(), 0);
  ASSERT_TRUE(wait_for_sink_inputs(2));
  // The chosen names are trimmed and matched without regard to case: " GAME-Q " is the game-q that
  // plays and adds no second entry, while game-x is listed though it does not run.
  auto apps = pulse::query_audio_apps({"game-x", " GAME-Q "});
  ASSERT_TRUE(apps) << apps.error().fmt();
  EXPECT_EQ(*apps, (std::vector<AudioApp>{{"game-a", "game-a", true, true},
                                          {"game-q", "game-q", false, true},
                                          {"game-x", "game-x", false, false}}));
}

TEST_F(PulseApps, OneQueryHearsAToneWhateverLatencyItsPlayerAsked) {
  // A player that asks for a long latency is rendered in blocks that long:
  // a new peak stream on it gets its first data only with the next block.
  for (const int latency_ms : {20, 1000, 2000}) {
    SCOPED_TRACE(fmt::format("a player with {} ms of latency", latency_ms));
    auto tone = play("game-a", "440.wav", latency_ms);
    ASSERT_GT(tone->pid(), 0);
    ASSERT_TRUE(wait_for_sink_inputs(1));
    auto apps = pulse::query_audio_apps({});
    ASSERT_TRUE(apps) << apps.error().fmt();
    EXPECT_EQ(*apps, (std::vector<AudioApp>{{"game-a", "game-a", true, true}}));
    tone.reset();
    // Without this wait the next round could count the stream just killed as its own, and its copy
    // of the program could hit a busy file.
    ASSERT_TRUE(wait_for_sink_inputs(0, true));
  }
}

TEST_F(PulseApps, AProgramTrackRecordsOnlyItsProgramIntoTheSegments) {
  auto a = play("game-a", "440.wav");
  auto b = play("game-b", "660.wav");
  ASSERT_TRUE(wait_for_sink_inputs(2));

  PipelineConfig config;
  config.ffmpeg = "ffmpeg";
  config.sessions_dir = dir_ / "sessions";
  config.video_inputs = {test::lavfi_input(160, 120, 10)};
  config.encoders = {{.name = "libx264",
                      .global_args = {},
                      .filter = "format=yuv420p",
                      .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-force_key_frames",
                                      "expr:gte(t,n_forced*1)"}}};
  config.displays = {{"fake:0", "Fake Display"}};
  config.fps = 10;
  config.tracks = {{"Apps: game-a", TrackSource::AppMix{{"game-a"}}}};
  PipelineFacilities facilities;
  facilities.timings.first_video_wait = 30s;
  facilities.feeders.app_mix = {probe_system_app_loopback, run_system_app_mix};
  auto started = Pipeline::start(std::move(config), {}, facilities);
  ASSERT_TRUE(started) << started.error().fmt();
  auto pipeline = started->pipeline;
  EXPECT_TRUE(started->notices.empty()) << started->notices.front();
  EXPECT_EQ(pipeline->track_titles(), (std::vector<std::string>{"Apps: game-a"}));
  const auto segment = [&](int n) { return pipeline->folder() / fmt::format("seg_{:08d}.ts", n); };
  // Waits up to 15 s (300 times 50 ms). Once segment 5 exists, FFmpeg has finished segment 4, the
  // last one used below.
  for (int i = 0; i < 300 && !fs::exists(segment(5)); ++i) std::this_thread::sleep_for(50ms);
  pipeline->stop();
  ASSERT_TRUE(fs::exists(segment(4))) << "FFmpeg wrote no segments";

  // Segments 1 to 4 joined, the track's sound only.
  const fs::path wav = dir_ / "track.wav";
  // The concat protocol joins the bytes end to end, which MPEG-TS allows. Segment 0 is left out,
  // so the start of the capture does not weigh on the mean.
  const std::string joined = fmt::format("concat:{}|{}|{}|{}", segment(1).string(), segment(2).string(),
                                         segment(3).string(), segment(4).string());
  auto run = command_output(ChildCommand{"ffmpeg",
                                         {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", joined,
                                          "-map", "0:a:0", wav.string()}},
                            30s);
  ASSERT_TRUE(run) << run.error().fmt();
  const double at440 = band_volume(wav, 440);
  const double at660 = band_volume(wav, 660);
  EXPECT_GT(at440, -30.0) << "game-a's tone is in the track";
  // Relative to game-a's level, so the limit moves with the volume: with 440 Hz at -20 dB, 660 Hz
  // has to stay below -35 dB.
  EXPECT_LT(at660, at440 - 15.0) << "game-b's tone is not";
}

TEST_F(PulseApps, AStreamTheProgramOpensLaterJoinsTheMix) {
  // "game-a" is a shell that plays silence at once and the tone a second later.
  const fs::path shell = copy_as("/bin/sh", "game-a");
  const std::string pacat = "/usr/bin/pacat --file-format=wav ";
  // The streams come from pacat processes under the shell, so the mix has to take in the children
  // of the named program. The last `wait` keeps the shell alive for the silent player in the
  // background.
  DetachedPlayer game(shell, {"-c", pacat + (dir_ / "silence.wav").string() + " & sleep 1; " + pacat +
                                        (dir_ / "440.wav").string() + "; wait"});
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(wait_for_sink_inputs(1));
  auto start = start_app_track("Apps: game-a", {"game-a"});
  ASSERT_EQ(start.feeders.size(), 1u);
  // Five seconds leave 1.5 s to measure from 3.5 s on. The first stream is silent, so a 440 Hz
  // tone there can come only from the second.
  const auto wav = record_track(start.feeders[0], 5.0, "later.wav");
  pipeline::stop_track_feeders(start.feeders);
  // The second stream started about 1 s in; a refresh every 2 s picks it up.
  EXPECT_GT(band_volume(wav, 440, 3.5), -30.0) << "the later stream is in the mix";
}

TEST_F(PulseApps, EveryPlayingProgramGetsATrackOfItsOwnTitledByItsName) {
  auto a = play("game-a", "440.wav");
  auto b = play("game-b", "660.wav");
  ASSERT_TRUE(wait_for_sink_inputs(2));
  Settings settings;
  settings.system_audio = true;
  settings.audio_source = AudioSource::System;
  settings.audio_app_tracks = true;
  settings.microphone.reset();
  const x11::X11Capture backend("");
  const TrackPlan plan = plan_tracks(settings, std::nullopt, backend);
  EXPECT_EQ(plan.tracks, (std::vector<AudioTrack>{{"System audio", TrackSource::OutputLoopback{}},
                                                  {"game-a", TrackSource::AppMix{{"game-a"}}},
                                                  {"game-b", TrackSource::AppMix{{"game-b"}}}}));
  EXPECT_EQ(plan.app_tracks, 2u);

  auto folder = platform::PipeFolder::create(dir_ / "pipes");
  ASSERT_TRUE(folder);
  pipeline::FeederFacilities facilities;
  facilities.app_mix = {probe_system_app_loopback, run_system_app_mix};
  auto start = pipeline::start_track_feeders(*folder, "CAP", plan.tracks, facilities);
  EXPECT_TRUE(start.notices.empty()) << start.notices.front();
  std::vector<std::string> titles;
  for (const auto& f : start.feeders) titles.push_back(f.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"System audio", "game-a", "game-b"}));
  pipeline::stop_track_feeders(start.feeders);
}

TEST_F(PulseApps, WithoutAServerTheProgramTrackIsOff) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "nobody-here").string()).c_str(), 1);
  // A value here is the reason why the loopback cannot run, so has_value() means failure.
  EXPECT_TRUE(probe_system_app_loopback().has_value());
  auto apps = pulse::query_audio_apps({});
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().fmt().rfind("Could not list audio apps: ", 0), 0u) << apps.error().fmt();
  auto start = start_app_track("Apps: game-a", {"game-a"});
  EXPECT_TRUE(start.feeders.empty());
  ASSERT_EQ(start.notices.size(), 1u) << "no fall-back notice when system sound fails too";
  EXPECT_EQ(start.notices[0].rfind("Apps: game-a is off: ", 0), 0u) << start.notices[0];
  ::setenv("PULSE_SERVER", server_->server().c_str(), 1);
}

}  // namespace
}  // namespace zavo::audio
