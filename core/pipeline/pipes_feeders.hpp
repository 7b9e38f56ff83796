// Track feeders: everything that keeps the FIFO of one sound track filled for
// the capture's FFmpeg — the source (a device thread, a test tone, a
// program-sound mix), the SampleQueue, the pipe writer and the flags that stop
// them.
//
// start_track_feeders runs on the pipeline's start (the engine's thread): for
// each track asked for, in order, it starts the source and the writer on the
// FIFO "zavo-{capture id}-{n}"; a track that cannot start is left out with
// the notice "{title} is off: {reason}" and never fails the start. It blocks
// while a device opens (at most the device wait each). The feeders it gives
// back own their threads; stop_track_feeders (or TrackFeeder::stop) ends and
// joins every thread and closes every descriptor, also when FFmpeg never
// opened the FIFOs. A feeder that is destroyed without a stop is stopped then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/control.hpp"
#include "core/audio/device_capture.hpp"
#include "core/audio/pace_clock.hpp"
#include "core/audio/sample_queue.hpp"
#include "core/audio/track.hpp"
#include "core/platform/fifo.hpp"

namespace zavo::pipeline {

// The program-sound source of an AppMix track. `probe` answers whether this
// system can capture single programs (none) or why not (a reason); `run` is
// the mix thread's body. Either may be empty: then the track runs as system
// sound, with the fall-back notice.
struct AppMixSource {
  std::function<std::optional<std::string>()> probe;
  std::function<void(audio::ControlReceiver, std::vector<std::string>, std::shared_ptr<audio::SampleQueue>)> run;
};

// What the feeders are started with; defaults are the program's own.
struct FeederFacilities {
  std::shared_ptr<audio::DeviceLayer> devices;  // the system's layer when empty
  std::shared_ptr<audio::PaceClock> clock;      // the steady clock when empty
  AppMixSource app_mix;
  std::chrono::nanoseconds device_wait = audio::kDeviceWait;
};

struct TrackFeeder {
  std::optional<audio::ControlSender> control;  // closing it ends the source
  std::string title;                            // as it runs ("System audio" after a fall-back)
  std::string pipe_path;                        // given to FFmpeg
  std::vector<std::thread> threads;             // the source thread when one was started, then the writer
  std::shared_ptr<audio::SampleQueue> queue;    // also the source's first-error slot
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;

  TrackFeeder() = default;
  TrackFeeder(TrackFeeder&&) noexcept = default;
  TrackFeeder& operator=(TrackFeeder&&) noexcept;
  ~TrackFeeder();

  // FFmpeg's input arguments for this track's pipe.
  std::vector<std::string> input_args() const { return platform::audio_pipe_input_args(pipe_path, rate, channels); }

  // The two halves of a stop: flag, control and pipe release; then the joins.
  void signal_stop();
  void join();
};

// Stops one feeder: sets its stop flag, closes its control channel, releases
// a writer that waits for FFmpeg, joins every thread in order.
void stop_track_feeder(TrackFeeder feeder);

struct TrackFeederStart {
  std::vector<TrackFeeder> feeders;   // the tracks that run, in order: their audio stream order
  std::vector<std::string> notices;   // for the user, in the order they arose
};

// The test switch: ZAVO_NO_AUDIO_DEVICES set to a non-blank value other than
// "0" (after trimming white space). Read afresh on every call.
bool no_audio_devices();

inline constexpr std::string_view kNoAudioDevicesReason = "no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)";

// Starts one feeder per track in `tracks`, the FIFOs in `folder`, named with
// `capture_id` and each track's position.
TrackFeederStart start_track_feeders(const platform::PipeFolder& folder, std::string_view capture_id,
                                     const std::vector<audio::AudioTrack>& tracks,
                                     const FeederFacilities& facilities = {});

// Stops all feeders: every stop flag and control first, then the joins, so a
// set of tracks ends in the time of one. Leaves `feeders` empty.
void stop_track_feeders(std::vector<TrackFeeder>& feeders);

// FFmpeg's input arguments of every feeder, in order.
std::vector<std::string> audio_input_args(const std::vector<TrackFeeder>& feeders);

}  // namespace zavo::pipeline
