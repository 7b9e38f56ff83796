/*
 * Runs a private PulseAudio daemon for the test process, plays generated tones into it and
 * measures recorded samples. start points PULSE_SERVER at the daemon's socket before launch; end
 * and start_again replace only the daemon, so the socket path and the variable stay valid.
 * write_tone_wav makes the known signal, and zero_crossing_frequency and channel_rms tell whether
 * it arrived. The environment belongs to the whole process, so two overlapping fixtures would have
 * to be destroyed in reverse order to restore it.
 */
#include "tests/support/pulse_server.hpp"

#include <algorithm>
#include <optional>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zavo::test {

namespace {

constexpr auto kPactlLimit = std::chrono::seconds(20);

// WAV numbers are little-endian, so the low byte goes first: 0x1234 is written as 34 12, whatever
// the host's byte order.
void put_u16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(b, 2);
}

void put_u32(std::ofstream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start(std::string* why) {
  auto server = std::unique_ptr<PulseServer>(new PulseServer());
  const auto dir = server->dir_.path();
  std::filesystem::create_directories(dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "home");
  server->server_ = "unix:" + (dir / "native").string();
  // Read before the variable is overwritten. An empty optional means it was not set, so the
  // destructor removes it instead of setting it to an empty text.
  if (const char* old = std::getenv("PULSE_SERVER")) server->old_server_ = old;
  ::setenv("PULSE_SERVER", server->server_.c_str(), 1);
  // On failure the fixture is destroyed here, and its destructor restores PULSE_SERVER.
  if (!server->launch(why)) return nullptr;
  return server;
}

bool PulseServer::launch(std::string* why) {
  const auto dir = dir_.path();
  const std::string socket = (dir / "native").string();
  // -n leaves out the default modules, so the three loaded here are the whole setup. Their order
  // counts: the remap source takes the null sink's monitor as its master, which must exist by
  // then.
  ChildCommand daemon{
      "pulseaudio",
      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--system=false",
       "--log-target=file:" + (dir / "pulse.log").string(),
       "--load=module-null-sink sink_name=zavo_null sink_properties=device.description=Zavo-Null",
       "--load=module-remap-source master=zavo_null.monitor source_name=zavo_mic "
       "source_properties=device.description=Zavo-Mic",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
      {},
      {{"HOME", (dir / "home").string()},
       {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
       {"PULSE_RUNTIME_PATH", (dir / "runtime" / "pulse").string()},
       {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}};
  auto child = ChildProcess::spawn(daemon);
  if (!child) {
    if (why) *why = "pulseaudio could not be started: " + child.error().fmt();
    return false;
  }
  daemon_.emplace(std::move(*child));

  // Setting the default devices also serves as the test for readiness, since pactl fails until the
  // daemon answers. The pauses add up to at most 500 × 20 ms = 10 s; the time pactl itself takes
  // comes on top.
  for (int i = 0; i < 500; ++i) {
    if (pactl({"set-default-source", "zavo_mic"}) && pactl({"set-default-sink", "zavo_null"})) return true;
    auto ended = daemon_->try_wait();
    // Leaves early when the daemon has ended or its state cannot be read, as more tries would not
    // help.
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (why) *why = "pulseaudio did not answer; see " + (dir / "pulse.log").string();
  return false;
}

void PulseServer::end() { daemon_.reset(); }

bool PulseServer::start_again(std::string* why) {
  if (daemon_) return true;
  return launch(why);
}

PulseServer::~PulseServer() {
  daemon_.reset();  // kills and reaps the daemon
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = command_output(ChildCommand{"pactl", argv}, kPactlLimit);
  if (!out) return std::nullopt;
  return out->stdout_bytes;
}

TonePlayer::TonePlayer(const std::filesystem::path& file, const std::string& sink) {
  auto child = ChildProcess::spawn(ChildCommand{"paplay", {"--device=" + sink, file.string()}});
  // A player that could not be spawned leaves child_ empty, which started() reports; the
  // constructor does not throw for it.
  if (child) child_.emplace(std::move(*child));
}

TonePlayer::~TonePlayer() = default;  // dropping the child kills it

std::unique_ptr<TonePlayer> play_tone(const std::filesystem::path& wav, double frequency, double seconds,
                                      const std::string& sink) {
  // The file is complete and closed when this returns, so the player does not read half of it.
  write_tone_wav(wav, frequency, seconds);
  return std::make_unique<TonePlayer>(wav, sink);
}

void write_tone_wav(const std::filesystem::path& path, double frequency, double seconds, unsigned rate,
                    unsigned channels) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  // The size counts everything after this field: 4 bytes for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. One second of stereo at 48000 has 192000 data bytes, so 192036 is
  // written.
  put_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, rate);
  put_u32(out, rate * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (std::uint32_t k = 0; k < frames; ++k) {
    // The peak is 0.3 × 32767, about 9830, well inside 16 bits.
    const double s = 0.3 * std::sin(2.0 * M_PI * frequency * k / rate);
    const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0));
    for (unsigned c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(v));
  }
}

double zero_crossing_frequency(const std::vector<float>& samples, unsigned channels, unsigned rate) {
  // The median distance between rising crossings of the first channel: a gap
  // of silence (a source that lagged under load) only adds a few outliers.
  const std::size_t frames = samples.size() / channels;
  std::vector<double> periods;
  std::optional<std::size_t> last_rise;
  for (std::size_t k = 1; k < frames; ++k) {
    const float a = samples[(k - 1) * channels];
    const float b = samples[k * channels];
    // Only the step from below zero to zero or above counts, so a run of zeros adds at most one
    // crossing. For 440 Hz at 48000 the distances are 109 or 110 frames; the median 109 gives
    // about 440.4 Hz.
    if (a < 0.0f && b >= 0.0f) {
      if (last_rise) periods.push_back(static_cast<double>(k - *last_rise));
      last_rise = k;
    }
  }
  // Fewer than two rises make no distance, so silence yields 0.
  if (periods.empty()) return 0.0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

double channel_rms(const std::vector<float>& samples, unsigned channels) {
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return 0.0;
  double sum = 0.0;
  // Steps over the other channels. A full tone of amplitude 0.3 comes out at about 0.21.
  for (std::size_t k = 0; k < frames; ++k) sum += double(samples[k * channels]) * samples[k * channels];
  return std::sqrt(sum / frames);
}

}  // namespace zavo::test
