// The program-sound mix: the source thread of a track that records only the
// chosen programs. It keeps one per-program capture open for each running
// instance of the chosen programs (a program and its child processes),
// follows programs as they start and exit (a refresh every 2 s), and mixes
// everything into one 48 kHz stereo float stream that it appends to the
// track's queue at the rate of the pace clock.
//
// The captures stand behind AppLoopback (PulseAudio in the program, a fake
// in tests); the mix thread alone uses them. Nothing is reported: a capture
// that cannot be opened is tried again after 10 s, one whose read fails is
// closed and opened again at the next refresh. With nothing captured the
// track carries silence at the full rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/app_sessions.hpp"
#include "core/audio/control.hpp"
#include "core/audio/pace_clock.hpp"
#include "core/audio/sample_queue.hpp"

namespace zavo::audio {

inline constexpr std::uint32_t kMixRate = 48000;
inline constexpr std::uint16_t kMixChannels = 2;
// Samples a capture may hold waiting to be mixed (250 ms of stereo).
inline constexpr std::size_t kMaxPendingSamples = 24000;
// Frames one mix block holds at most (one second): after a stall the rest is
// caught up over the next cycles.
inline constexpr std::uint64_t kMaxMixFrames = kMixRate;
inline constexpr auto kMixRefresh = std::chrono::seconds(2);
inline constexpr auto kMixRetry = std::chrono::seconds(10);

// One opened per-program capture: every stream of sound of one process and
// its descendants, each delivering 48 kHz stereo little-endian floats.
class AppLoopback {
 public:
  virtual ~AppLoopback() = default;
  // Hands every packet available now to `sink` with the index of its stream
  // (0, 1, …, stable for the life of the capture); a hole arrives with no
  // data and its length in bytes. False when the capture failed as a whole.
  using PacketSink = std::function<void(std::size_t stream, const std::uint8_t* data, std::size_t bytes)>;
  virtual bool read(const PacketSink& sink) = 0;
  // Adds streams for the sounds the process tree started since the open or
  // the last refresh.
  virtual void refresh(const ProcessTable& table) = 0;
};

// Opens the capture of a process and its descendants; the error text otherwise.
using OpenAppLoopback =
    std::function<std::expected<std::unique_ptr<AppLoopback>, std::string>(std::uint32_t pid, const ProcessTable&)>;

// What a mix thread captures, lists the processes and keeps time with, and
// the process it counts as its own.
struct AppMixFacilities {
  OpenAppLoopback open;
  std::function<ProcessTable()> processes;  // read_process_table when empty
  std::shared_ptr<PaceClock> clock;         // the steady clock when empty
  std::optional<std::uint32_t> own_pid;     // this process when none
};

// The soft limiter: |x| above 0.9 is bent towards 1.0; other samples unchanged.
float limit_sample(float x);

// The samples of one stream of a capture: bytes not yet converted (a partial
// float stays) and samples waiting to be mixed (at most kMaxPendingSamples).
struct StreamBuffer {
  std::deque<std::uint8_t> bytes;
  std::deque<float> pending;
  // Appends bytes (zeros for a hole), converts whole floats, drops the oldest
  // pending samples beyond the cap.
  void append(const std::uint8_t* data, std::size_t size);
};

// The state of one mix thread, stepped one cycle at a time.
class AppMix {
 public:
  AppMix(std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue, AppMixFacilities facilities);
  ~AppMix();
  AppMix(const AppMix&) = delete;
  AppMix& operator=(const AppMix&) = delete;

  // One cycle after the control wait: refresh when due, read every capture,
  // mix and push the frames due (at most kMaxMixFrames).
  void cycle();

  std::uint64_t produced() const { return produced_; }
  std::size_t capture_count() const { return captures_.size(); }
  bool has_capture(std::uint32_t pid) const { return captures_.contains(pid); }

 private:
  struct ProgramCapture {
    std::unique_ptr<AppLoopback> loopback;
    std::map<std::size_t, StreamBuffer> streams;
  };
  void refresh(PaceClock::time_point now);
  void read_all();
  void mix(std::uint64_t frames);

  std::vector<std::string> apps_;
  std::shared_ptr<SampleQueue> queue_;
  AppMixFacilities facilities_;
  std::uint32_t own_pid_ = 0;
  std::map<std::uint32_t, ProgramCapture> captures_;
  std::map<std::uint32_t, PaceClock::time_point> failures_;
  PaceClock::time_point start_;
  PaceClock::time_point next_refresh_;
  std::uint64_t produced_ = 0;
  std::vector<float> block_;
};

// The thread body: cycles every 10 ms until the control channel is closed or
// a message arrives, then closes every capture.
void run_app_mix(ControlReceiver control, std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue,
                 AppMixFacilities facilities);

// The system's program capture (PulseAudio): whether the sound server can be
// reached (none) or why not, and the mix thread on its captures.
std::optional<std::string> probe_system_app_loopback();
void run_system_app_mix(ControlReceiver control, std::vector<std::string> apps, std::shared_ptr<SampleQueue> queue);

}  // namespace zavo::audio
