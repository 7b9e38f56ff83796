// PulseServer: a private PulseAudio daemon for one test process, with
//   - the null sink "zavo_null" (description "Zavo-Null"), the default sink;
//   - the source "zavo_mic" (description "Zavo-Mic"), a remap of the sink's
//     monitor, so it hears whatever plays into the sink; the default source.
// The daemon runs in a temporary folder and serves one native socket;
// PULSE_SERVER of this process points at it while the fixture lives (child
// programs such as paplay and pactl inherit it). Tests run in parallel
// without hearing each other's tones. The destructor ends the daemon it
// started and restores PULSE_SERVER; `end` and `start_again` restart it as a
// sound server restarts. The daemon also ends with the test
// process (parent-death signal), so a crashed test leaves none behind.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

class PulseServer {
 public:
  // Starts the daemon and waits until it answers; none (with the reason in
  // `why`) when it cannot start.
  static std::unique_ptr<PulseServer> start(std::string* why = nullptr);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Runs pactl with `args` against the daemon; its standard output, or none
  // when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

  // Ends the daemon (killed and reaped), as a sound server that restarts
  // goes away; then starts a new one on the same socket with the same
  // devices, and waits until it answers (false, with the reason in `why`,
  // when it does not).
  void end();
  bool start_again(std::string* why = nullptr);

 private:
  PulseServer() = default;
  bool launch(std::string* why);
  TempDir dir_;
  std::string server_;
  std::optional<ChildProcess> daemon_;
  std::optional<std::string> old_server_;
};

// A background player (paplay) of one file on one sink; stopped when the
// object goes.
class TonePlayer {
 public:
  TonePlayer(const std::filesystem::path& file, const std::string& sink);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  bool started() const { return child_.has_value(); }

 private:
  std::optional<ChildProcess> child_;
};

// Writes a 16-bit PCM WAV file of a sine tone (amplitude 0.3 on every channel).
void write_tone_wav(const std::filesystem::path& path, double frequency, double seconds,
                    unsigned rate = 48000, unsigned channels = 2);
// Writes such a tone to `wav` and plays it on `sink`.
std::unique_ptr<TonePlayer> play_tone(const std::filesystem::path& wav, double frequency, double seconds,
                                      const std::string& sink = "zavo_null");

// Frequency of a tone from its zero crossings on channel 0 of interleaved
// samples, and the RMS of that channel.
double zero_crossing_frequency(const std::vector<float>& samples, unsigned channels, unsigned rate);
double channel_rms(const std::vector<float>& samples, unsigned channels);

}  // namespace zavo::test
