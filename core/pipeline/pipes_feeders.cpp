/*
 * Turns a list of sound tracks into running feeders. For each track a source thread fills a
 * SampleQueue and a writer thread takes that queue to the track's FIFO, both owned by one
 * TrackFeeder. A track that fails on the way is dropped with a notice, and the feeder's destructor
 * ends what had already started. Stopping has two halves, signal_stop and then join; the signal
 * must come first, because a join alone would wait for threads that nothing has told to end.
 */
#include "core/pipeline/pipes_feeders.hpp"

#include <exception>
#include <fmt/format.h>

#include "core/audio/pipe_writer.hpp"
#include "core/audio/tone.hpp"
#include "core/platform/system.hpp"

namespace zavo::pipeline {

namespace {

constexpr std::string_view kSystemAudioTitle = "System audio";

// Runs the program-sound probe on a thread of its own and waits for it.
std::optional<std::string> probe_app_loopback(const AppMixSource& app_mix) {
  // Both functions are needed, so a missing one counts as a reason and sends the caller to its
  // system sound fall-back.
  if (!app_mix.probe || !app_mix.run) return std::string("single-app capture is not available in this build");
  std::optional<std::string> reason;
  bool crashed = false;
  // An exception that leaves a thread's function ends the program, so it is caught inside and
  // carried out as a flag. The join comes before either variable is read, which is why they need
  // no lock.
  std::thread probe([&] {
    try {
      reason = app_mix.probe();
    } catch (...) {
      crashed = true;
    }
  });
  probe.join();
  if (crashed) return std::string("The audio query failed unexpectedly.");
  return reason;
}

// The source half of a feeder.
struct SourceStarted {
  std::optional<audio::ControlSender> control;
  // These are still joinable and must be moved into a TrackFeeder: destroying a joinable
  // std::thread ends the program.
  std::vector<std::thread> threads;
  std::shared_ptr<audio::SampleQueue> queue;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

Result<SourceStarted> start_device(const audio::TrackSource& source, const FeederFacilities& facilities) {
  auto capture = TRY(audio::start_device_capture(source, facilities.devices, facilities.device_wait));
  SourceStarted out;
  out.queue = capture.queue;
  out.rate = capture.sample_rate;
  out.channels = capture.channels;
  out.control = std::move(capture.control);
  out.threads.push_back(std::move(capture.thread));
  return out;
}

// Starts `body` on a new thread with the receiving end of a fresh control channel and a share of
// the queue; the sending end goes back to the caller, who ends the thread by closing it.
SourceStarted start_stereo_thread(auto body) {
  SourceStarted out;
  auto [sender, receiver] = audio::make_control_channel();
  out.queue = audio::SampleQueue::create(2, audio::kStereoQueueBound);
  out.rate = audio::kToneRate;
  out.channels = 2;
  out.threads.emplace_back(body, std::move(receiver), out.queue);
  out.control = std::move(sender);
  return out;
}

}  // namespace

bool no_audio_devices() {
  const auto value = platform::env_switch("ZAVO_NO_AUDIO_DEVICES");
  return value && *value != "0";
}

TrackFeeder& TrackFeeder::operator=(TrackFeeder&& other) noexcept {
  // The feeder being replaced is stopped and joined first, since assigning over a joinable
  // std::thread ends the program. The self check keeps a feeder from stopping itself.
  if (this != &other) {
    signal_stop();
    join();
    control = std::move(other.control);
    title = std::move(other.title);
    pipe_path = std::move(other.pipe_path);
    threads = std::move(other.threads);
    queue = std::move(other.queue);
    stop = std::move(other.stop);
    rate = other.rate;
    channels = other.channels;
  }
  return *this;
}

TrackFeeder::~TrackFeeder() {
  signal_stop();
  join();
}

void TrackFeeder::signal_stop() {
  // The flag is set before the pipe wait is released, so a writer that wakes up finds it already
  // set. A second call is allowed: the control is gone by then and is skipped.
  if (stop) stop->store(true);
  if (control) {
    control->close();
    control.reset();
  }
  if (!pipe_path.empty()) platform::release_pipe_wait(pipe_path);
}

void TrackFeeder::join() {
  for (auto& t : threads) {
    // Clearing the list afterwards makes a later join, such as the destructor's, find nothing to
    // wait for.
    if (t.joinable()) t.join();
  }
  threads.clear();
}

void stop_track_feeder(TrackFeeder feeder) {
  feeder.signal_stop();
  feeder.join();
}

void stop_track_feeders(std::vector<TrackFeeder>& feeders) {
  for (auto& f : feeders) f.signal_stop();
  for (auto& f : feeders) f.join();
  feeders.clear();
}

std::vector<std::string> audio_input_args(const std::vector<TrackFeeder>& feeders) {
  std::vector<std::string> out;
  for (const auto& f : feeders) {
    auto args = f.input_args();
    out.insert(out.end(), args.begin(), args.end());
  }
  return out;
}

TrackFeederStart start_track_feeders(const platform::PipeFolder& folder, std::string_view capture_id,
                                     const std::vector<audio::AudioTrack>& tracks,
                                     const FeederFacilities& facilities) {
  using audio::TrackSource;
  TrackFeederStart out;
  // One clock serves the test tones and the writers of all tracks, so they are paced by the same
  // time.
  const auto clock = facilities.clock ? facilities.clock : audio::steady_pace_clock();

  for (std::size_t n = 0; n < tracks.size(); ++n) {
    const audio::AudioTrack& track = tracks[n];
    // The number is the position in `tracks`, not among the feeders that run: if the first two of
    // three tracks are off, the third still gets a name ending in 2.
    const std::string name = platform::track_pipe_name(capture_id, n);
    // Uses the title asked for, even when the feeder has been renamed by a fall-back.
    auto off = [&](std::string_view reason) { out.notices.push_back(fmt::format("{} is off: {}", track.title, reason)); };

    // Test tones need no device and run even with the switch set; an app mix does not, as it may
    // fall back to a device.
    if (!track.source.is_test_tone() && no_audio_devices()) {
      off(kNoAudioDevicesReason);
      continue;
    }

    try {
      TrackFeeder feeder;
      feeder.title = track.title;
      feeder.stop = std::make_shared<std::atomic<bool>>(false);
      // Held back until the writer runs, so a track that falls back and then fails reports only
      // that it is off.
      std::optional<std::string> prepared_notice;

      // Stays in place if no branch below matches; the track is then off with this error.
      Result<SourceStarted> source = fail(CoreError::invalid("no source"));
      if (track.source.is_device()) {
        source = start_device(track.source, facilities);
      } else if (const auto* tone = std::get_if<TrackSource::TestTone>(&track.source.value)) {
        const float frequency = tone->frequency;
        source = start_stereo_thread([frequency, clock](audio::ControlReceiver rx, std::shared_ptr<audio::SampleQueue> q) {
          audio::run_tone(std::move(rx), std::move(q), frequency, clock);
        });
      } else if (const auto* mix = std::get_if<TrackSource::AppMix>(&track.source.value)) {
        // A value here means that single-app capture is not possible; none means that it is.
        if (auto reason = probe_app_loopback(facilities.app_mix)) {
          feeder.title = std::string(kSystemAudioTitle);
          prepared_notice = fmt::format(
              "Recording all system audio: this system cannot capture single apps ({}). Per-app audio needs "
              "PulseAudio or PipeWire.",
              *reason);
          source = start_device(TrackSource::OutputLoopback{}, facilities);
        } else {
          auto run = facilities.app_mix.run;
          auto apps = mix->apps;
          source = start_stereo_thread([run, apps](audio::ControlReceiver rx, std::shared_ptr<audio::SampleQueue> q) {
            run(std::move(rx), apps, std::move(q));
          });
        }
      }
      if (!source) {
        off(source.error().fmt());
        continue;
      }
      // The feeder takes over the source threads before the pipe is created, so that every early
      // exit from here on stops and joins them.
      feeder.control = std::move(source->control);
      feeder.threads = std::move(source->threads);
      feeder.queue = std::move(source->queue);
      feeder.rate = source->rate;
      feeder.channels = source->channels;

      auto pipe = platform::create_pipe(folder, name);
      if (!pipe) {
        off(fmt::format("Could not create the audio pipe: {}", pipe.error().fmt()));
        continue;  // the feeder's destructor ends its source
      }
      // Read before the pipe is moved into the writer's arguments; signal_stop also needs the path
      // to release a writer still waiting for FFmpeg.
      feeder.pipe_path = pipe->path();
      audio::PipeWriterArgs args{std::move(*pipe), feeder.queue, feeder.stop, feeder.rate, feeder.channels, clock};
      feeder.threads.emplace_back(audio::run_pipe_writer, std::move(args));

      if (prepared_notice) out.notices.push_back(std::move(*prepared_notice));
      out.feeders.push_back(std::move(feeder));
    } catch (const std::exception& e) {
      // A thread that cannot be created leaves this track out.
      off(e.what());
    }
  }
  return out;
}

}  // namespace zavo::pipeline
