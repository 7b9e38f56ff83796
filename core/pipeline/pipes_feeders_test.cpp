/*
 * Starts audio tracks through start_track_feeders and checks the titles, pipe paths and notices
 * that come back, then stops them and checks that threads, descriptors and FIFOs are gone. The
 * Feeders fixture supplies a pipe folder in a temporary directory and FakeDevices in place of real
 * sound hardware, while tests of program sound plug their own probe and run functions into the
 * facilities. A track's position in the plan picks its pipe name, so a track that is left out must
 * not shift the ones after it. A test ends its feeders before it looks for leftovers, because the
 * threads and FIFOs live until then.
 */
#include "core/pipeline/pipes_feeders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/process_entries.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::pipeline {
namespace {

using audio::AudioTrack;
using audio::TrackSource;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive this object; a string literal does. A
  // value of nullopt removes the variable, which differs from setting it to empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because setenv and unsetenv may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left empty, so later tests see
  // the same environment as earlier ones.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Devices that open (48 kHz stereo) unless their name is "missing", or every
// device fails when `all_fail` is set.
class FakeDevices final : public audio::DeviceLayer {
 public:
  struct Stream final : audio::DeviceStream {};
  // Tests may set this between two starts: the fixture and the facilities share one FakeDevices
  // object.
  bool all_fail = false;
  // Holds the sources that opened, in order; a refused source is not added.
  std::vector<TrackSource> opened;

  // Accepts just the two device kinds of source: with another kind both pointers are null and
  // reading the name would be undefined. Failures use the text helpers of the audio layer, so the
  // notices can be checked word for word.
  Result<audio::OpenedStream> open_device_stream(const TrackSource& source,
                                                 std::chrono::steady_clock::time_point) override {
    const auto* out = std::get_if<TrackSource::OutputLoopback>(&source.value);
    const auto* in = std::get_if<TrackSource::InputDevice>(&source.value);
    const auto& name = out ? out->device : in->device;
    if (all_fail) return fail(CoreError::device(audio::no_default_device_text(source)));
    // A source without a device name holds an empty optional, which never equals "missing", so the
    // default device opens unless all_fail is set.
    if (name == "missing") return fail(CoreError::device(audio::device_not_found_text(source, *name)));
    opened.push_back(source);
    audio::OpenedStream s;
    s.stream = std::make_unique<Stream>();
    // The stream reports 44100 Hz and one channel, unlike the 48000 Hz and two channels of the
    // tone, so a test can tell whether a feeder took its format from its own source.
    s.sample_rate = 44100;
    s.channels = 1;
    s.queue = audio::SampleQueue::create(1, 88200);
    return s;
  }
  Result<std::vector<std::string>> output_device_names() override { return std::vector<std::string>{}; }
  Result<std::vector<std::string>> input_device_names() override { return std::vector<std::string>{}; }
};

// The temporary directory is declared first and therefore destroyed last, after the pipe folder
// that lies inside it. The folder is optional because it can only be filled in SetUp, once its
// creation has succeeded.
class Feeders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = platform::PipeFolder::create(dir_ / "pipes");
    ASSERT_TRUE(f);
    folder_.emplace(std::move(*f));
    devices_ = std::make_shared<FakeDevices>();
    facilities_.devices = devices_;
  }
  std::vector<std::string> titles(const TrackFeederStart& s) {
    std::vector<std::string> out;
    for (const auto& f : s.feeders) out.push_back(f.title);
    return out;
  }
  // The path expected for the track at position n of the plan, counted from 0, under the session
  // name "CAP" that the tests pass to the start.
  std::string pipe(std::size_t n) { return (dir_ / "pipes" / platform::track_pipe_name("CAP", n)).string(); }

  test::TempDir dir_;
  std::optional<platform::PipeFolder> folder_;
  std::shared_ptr<FakeDevices> devices_;
  FeederFacilities facilities_;
};

// The order matters, since tests pick tracks by index and expect pipe(0) to pipe(3) in the same
// order. The last one, the tone, needs no device, which makes it the track that still runs when
// devices fail.
const std::vector<AudioTrack> kPlan{
    {"System audio", TrackSource::OutputLoopback{}},
    {"Microphone", TrackSource::InputDevice{"Mic"}},
    {"Apps: game", TrackSource::AppMix{{"game"}}},
    {"Tone", TrackSource::TestTone{880.0f}},
};

// The switch is judged by its text without surrounding white space: unset, blank and exactly "0"
// leave devices on, and the other values tried turn them off. "00" is the telling case, as it
// would count as zero if the text were read as a number.
TEST_F(Feeders, TheNoDevicesSwitchLeavesDeviceAndAppTracksOut) {
  const std::string off = "no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)";
  struct Case {
    std::optional<std::string> value;
    bool devices_off;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {" 0 ", false}, {"", false}, {" \t", false},
                        {"1", true},           {" 1\n", true}, {"yes", true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Made anew for each case and destroyed at the end of the loop body, so one case's value does
    // not leak into the next.
    ScopedEnv env("ZAVO_NO_AUDIO_DEVICES", c.value);
    auto start = start_track_feeders(*folder_, "CAP", kPlan, facilities_);
    if (c.devices_off) {
      EXPECT_EQ(titles(start), (std::vector<std::string>{"Tone"}));
      EXPECT_EQ(start.notices, (std::vector<std::string>{"System audio is off: " + off, "Microphone is off: " + off,
                                                         "Apps: game is off: " + off}));
      EXPECT_EQ(start.feeders[0].pipe_path, pipe(3)) << "the pipe keeps the track's position";
    } else {
      // The program-sound track falls back to system sound here (no mix source).
      EXPECT_EQ(titles(start), (std::vector<std::string>{"System audio", "Microphone", "System audio", "Tone"}));
      // The replacement changes the title but keeps position 2 of the track it stands in for,
      // although "System audio" also runs at position 0.
      EXPECT_EQ(start.feeders[2].pipe_path, pipe(2));
    }
    stop_track_feeders(start.feeders);
    // Stopping also empties the caller's vector, so no stopped feeder can be used by mistake.
    EXPECT_TRUE(start.feeders.empty());
  }
}

TEST_F(Feeders, RunningTracksCarryTheirSourceFormat) {
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[0], kPlan[3]}, facilities_);
  ASSERT_EQ(start.feeders.size(), 2u);
  EXPECT_EQ(start.feeders[0].input_args(),
            (std::vector<std::string>{"-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", "44100", "-ac", "1",
                                      "-i", pipe(0)}));
  EXPECT_EQ(start.feeders[1].input_args(),
            (std::vector<std::string>{"-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", "48000", "-ac", "2",
                                      "-i", pipe(1)}));
  // Each feeder contributes 12 arguments, from "-probesize" to its pipe path, so two feeders give
  // 24.
  EXPECT_EQ(audio_input_args(start.feeders).size(), 24u);
  EXPECT_EQ(start.feeders[0].threads.size(), 2u) << "the device thread, then the writer";
  EXPECT_EQ(start.feeders[1].threads.size(), 2u) << "the tone thread, then the writer";
  EXPECT_TRUE(std::filesystem::exists(pipe(0)));
  stop_track_feeders(start.feeders);
  EXPECT_FALSE(std::filesystem::exists(pipe(0))) << "the writer removed its FIFO";
  EXPECT_FALSE(std::filesystem::exists(pipe(1)));
}

// The good track sits at position 1 behind the failed one and must still use pipe(1), not move up
// to pipe(0).
TEST_F(Feeders, AFailedDeviceIsOffWithItsText) {
  auto start = start_track_feeders(
      *folder_, "CAP", {{"Microphone", TrackSource::InputDevice{"missing"}}, kPlan[3]}, facilities_);
  EXPECT_EQ(titles(start), (std::vector<std::string>{"Tone"}));
  EXPECT_EQ(start.notices, (std::vector<std::string>{"Microphone is off: Input device \"missing\" was not found."}));
  EXPECT_EQ(start.feeders[0].pipe_path, pipe(1));
  stop_track_feeders(start.feeders);
}

TEST_F(Feeders, AppSoundFallsBackToSystemAudioWithItsNotice) {
  facilities_.app_mix.probe = [] { return std::optional<std::string>("no per-stream monitors"); };
  // Would block until told to stop, as a real mix does. The probe's reason should keep it from
  // being used at all, which the single device opened below confirms.
  facilities_.app_mix.run = [](audio::ControlReceiver rx, std::vector<std::string>, std::shared_ptr<audio::SampleQueue>) {
    rx.wait();
  };
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[2]}, facilities_);
  EXPECT_EQ(titles(start), (std::vector<std::string>{"System audio"}));
  EXPECT_EQ(start.notices, (std::vector<std::string>{
                               "Recording all system audio: this system cannot capture single apps (no per-stream "
                               "monitors). Per-app audio needs PulseAudio or PipeWire."}));
  ASSERT_EQ(devices_->opened.size(), 1u);
  EXPECT_EQ(devices_->opened[0], TrackSource(TrackSource::OutputLoopback{})) << "the default output";
  stop_track_feeders(start.feeders);

  // When system sound fails too, the track is off under the title it was asked for.
  devices_->all_fail = true;
  // Position 0 is used again, which works because the stop above removed its FIFO. With both
  // program sound and system sound refused, the notice carries the title from the plan, not
  // "System audio".
  start = start_track_feeders(*folder_, "CAP", {kPlan[2]}, facilities_);
  EXPECT_TRUE(start.feeders.empty());
  EXPECT_EQ(start.notices, (std::vector<std::string>{"Apps: game is off: There is no default output device."}));
}

// An exception from the probe must not escape the start. The notice holds a fixed phrase in place
// of the exception's own "boom".
TEST_F(Feeders, AProbeThatCrashesCountsAsUnsupported) {
  facilities_.app_mix.probe = []() -> std::optional<std::string> { throw std::runtime_error("boom"); };
  facilities_.app_mix.run = [](audio::ControlReceiver, std::vector<std::string>, std::shared_ptr<audio::SampleQueue>) {};
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[2]}, facilities_);
  ASSERT_EQ(start.notices.size(), 1u);
  EXPECT_NE(start.notices[0].find("(The audio query failed unexpectedly.)"), std::string::npos);
  stop_track_feeders(start.feeders);
}

// The mix function must run on another thread, because it waits for the stop and the start would
// otherwise never return.
TEST_F(Feeders, AppSoundRunsItsMixWhenSupported) {
  std::vector<std::string> got_apps;
  facilities_.app_mix.probe = [] { return std::optional<std::string>(); };
  facilities_.app_mix.run = [&](audio::ControlReceiver rx, std::vector<std::string> apps,
                                std::shared_ptr<audio::SampleQueue> q) {
    got_apps = apps;
    EXPECT_EQ(q->channels(), 2u);
    // The bound of 192000 is twice the 48000 Hz rate times the two channels.
    EXPECT_EQ(q->bound(), 192000u);
    rx.wait();
  };
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[2]}, facilities_);
  EXPECT_EQ(titles(start), (std::vector<std::string>{"Apps: game"}));
  EXPECT_TRUE(start.notices.empty());
  EXPECT_EQ(start.feeders[0].rate, 48000u);
  stop_track_feeders(start.feeders);
  // Read only after the stop, as the mix thread writes this variable and reading it earlier would
  // race.
  EXPECT_EQ(got_apps, (std::vector<std::string>{"game"}));
}

TEST_F(Feeders, APipeThatCannotBeMadeLeavesTheTrackOut) {
  // An ordinary file occupies the first pipe's path, so making the FIFO there fails with EEXIST,
  // which is error 17. The second tone has a free path and must still run.
  test::write_file(pipe(0), "in the way");
  // The baselines are taken after the fixture and the blocking file exist, so a later difference
  // comes from the feeders alone.
  const auto fds = test::open_fd_count();
  const auto tasks = test::thread_count();
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[3], kPlan[3]}, facilities_);
  ASSERT_EQ(start.notices.size(), 1u);
  EXPECT_EQ(start.notices[0], "Tone is off: Could not create the audio pipe: File exists (os error 17)");
  ASSERT_EQ(start.feeders.size(), 1u);
  EXPECT_EQ(start.feeders[0].pipe_path, pipe(1));
  stop_track_feeders(start.feeders);
  // Threads are checked before descriptors, because a thread that is still ending may hold some
  // open.
  EXPECT_EQ(test::thread_count_settled_at(tasks), tasks) << "the failed track's tone thread ended";
  EXPECT_EQ(test::open_fd_count(), fds);
}

// Opening a FIFO for writing cannot succeed normally until a reader has it open, so these writers
// are still without a reader when the stop comes. The stop has to end them all the same.
TEST_F(Feeders, StoppingFeedersThatFfmpegNeverOpenedLeavesNothingBehind) {
  const auto fds = test::open_fd_count();
  const auto tasks = test::thread_count();
  auto start = start_track_feeders(*folder_, "CAP", kPlan, facilities_);
  ASSERT_EQ(start.feeders.size(), 4u);
  EXPECT_GT(test::thread_count(), tasks);
  stop_track_feeders(start.feeders);
  EXPECT_EQ(test::thread_count_settled_at(tasks), tasks);
  EXPECT_EQ(test::open_fd_count(), fds);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "pipes"));
}

TEST_F(Feeders, OneFeederStopsAloneAndADroppedFeederStopsItself) {
  const auto tasks = test::thread_count();
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[3], kPlan[3]}, facilities_);
  ASSERT_EQ(start.feeders.size(), 2u);
  // The vector keeps two elements after this move, the first one emptied. The clear below destroys
  // both, so a moved-from feeder must be harmless to destroy.
  stop_track_feeder(std::move(start.feeders[0]));
  EXPECT_FALSE(std::filesystem::exists(pipe(0)));
  start.feeders.clear();  // the second one is stopped by its destructor
  EXPECT_EQ(test::thread_count_settled_at(tasks), tasks);
  EXPECT_FALSE(std::filesystem::exists(pipe(1)));
}

TEST_F(Feeders, ATrackRunsOnceFfmpegReadsItsPipe) {
  auto start = start_track_feeders(*folder_, "CAP", {kPlan[3]}, facilities_);
  ASSERT_EQ(start.feeders.size(), 1u);
  // A blocking open of a FIFO for reading returns once a writer has opened it, so getting past
  // this line shows that the writer is there.
  const int reader = ::open(start.feeders[0].pipe_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The tone and the writer follow the real clock: the first 10 ms arrive soon.
  float first[960];
  std::size_t got = 0;
  // One read may return only part of the 3840 bytes wanted, so the loop adds up the pieces. A
  // result of 0 would mean that the track ended too early.
  while (got < sizeof first) {
    const ssize_t n = ::read(reader, reinterpret_cast<char*>(first) + got, sizeof first - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  stop_track_feeders(start.feeders);
  char rest[4096];
  ssize_t n;
  // Bytes written before the stop may still sit in the pipe. They are drained first, as read
  // returns 0 only when the pipe is empty and no writer has it open.
  while ((n = ::read(reader, rest, sizeof rest)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the input ends after the stop";
  ::close(reader);
}

}  // namespace
}  // namespace zavo::pipeline
