/*
 * Makes a flash and beep signal and measures it again in a recording. FlashBeepPlayer::start
 * computes the sound, hands its first 10 ms to PulseAudio and derives from the reported latency
 * the instant its threads count from. The beep, flash and optional ticker threads then run until
 * their time is up or the stop flag is set; the first two keep logs under one mutex. The clip
 * readers turn ffmpeg's log into pairs of time and value, from which onsets takes the rises. The
 * offset and spread functions need only those times, neither a player nor a clip.
 */
#include "tests/support/flash_beep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/base/process.hpp"

#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>
#include <pulse/simple.h>

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

// WAV fields are little-endian, so the low byte goes first whatever the machine's own order:
// 0x1234 is written as 34 12.
void put_u16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.write(b, 2);
}

void put_u32(std::ofstream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr unsigned kRate = 48000;

// Mono 48 kHz, a 1 kHz beep of 100 ms (amplitude 0.5) every period from 0 on.
std::vector<std::int16_t> beep_samples(double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<std::int16_t> out(frames);
  for (std::uint32_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / kRate;
    const double in_period = std::fmod(t, kFlashPeriod);
    // The sine runs on the whole time, not on in_period; as 1.3 s holds 1300 full cycles, each
    // beep still starts at phase zero.
    const double s = in_period < 0.1 ? 0.5 * std::sin(2.0 * M_PI * 1000.0 * t) : 0.0;
    out[k] = static_cast<std::int16_t>(std::lround(s * 32767.0));
  }
  return out;
}

// Writes a 44-byte header, then the samples. The RIFF size counts what follows its own field, 36
// header bytes and two per frame: one second of 48000 frames gives 96036 there and 96000 in the
// data chunk.
void write_beeps_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  const auto frames = static_cast<std::uint32_t>(samples.size());
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put_u32(out, 36 + frames * 2);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kRate);
  put_u32(out, kRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, frames * 2);
  for (std::int16_t v : samples) put_u16(out, static_cast<std::uint16_t>(v));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::size_t kChunk = kRate / 100;  // 10 ms

// The frame at which beep k starts: 62400 for beep 1, 124800 for beep 2. Computed from k each
// time, so rounding does not add up.
std::size_t beep_onset(std::size_t k) { return static_cast<std::size_t>(std::llround(k * kFlashPeriod * kRate)); }

// Hands `samples` from `from` on to the server, 10 ms at a time, as a player
// does; notes when each beep's first samples went to the server and when the
// server's playing position (its reported latency behind what was written)
// passed the beep's start, in seconds after `start`. `beeps` holds the beeps
// handed over before `from`.
void beep_loop(pa_simple* stream, const std::vector<std::int16_t>& samples, std::size_t from,
               std::chrono::steady_clock::time_point start, const std::atomic<bool>& stop, std::mutex& mutex,
               std::vector<PlayerBeep>& beeps) {
  // `start` has already logged the beep in the first 10 ms, so with one entry in `beeps` the next
  // to hand over is beep 1, while the played times still begin at beep 0.
  std::size_t next_handed = beeps.size();  // the next beep whose samples are still to go
  std::size_t next_played = 0;             // the next beep the server has not played yet
  for (std::size_t at = from; at < samples.size() && !stop.load(); at += kChunk) {
    const std::size_t end = std::min(at + kChunk, samples.size());
    {
      std::lock_guard lock(mutex);
      // Noted before the write, which blocks while the server's buffer is full. A beep belongs to
      // the chunk that holds its first frame: frame 62400 goes with the chunk that ends at 62880.
      for (; beep_onset(next_handed) < end; ++next_handed) beeps.push_back(PlayerBeep{.handed = seconds_since(start)});
    }
    int error = 0;
    if (pa_simple_write(stream, samples.data() + at, (end - at) * sizeof(std::int16_t), &error) < 0) break;
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    // Without a latency this chunk gives no playing position; beeps passed meanwhile are caught up
    // at the next chunk that has one.
    if (latency == static_cast<pa_usec_t>(-1)) continue;
    const double now = seconds_since(start);
    // The place in the sound being heard now. With 2.01 s written and a latency of 0.70 s it is
    // 1.31 s, so beep 1 (at 1.3 s) began 0.01 s ago and its played time is `now` less 0.01 s.
    const double playing = static_cast<double>(end) / kRate - static_cast<double>(latency) / 1e6;
    std::lock_guard lock(mutex);
    for (; next_played < beeps.size() && static_cast<double>(beep_onset(next_played)) / kRate <= playing;
         ++next_played) {
      beeps[next_played].played = now - (playing - static_cast<double>(beep_onset(next_played)) / kRate);
    }
  }
  int error = 0;
  // Draining lets the queued sound play out, up to about two seconds; after a stop it is skipped,
  // so the destructor does not wait for it. This thread owns the stream and frees it either way.
  if (!stop.load()) (void)pa_simple_drain(stream, &error);
  pa_simple_free(stream);
}

// Paints flash k at start + k × 1.3 s, computed from `start` each time so that lateness does not
// add up. Each flash that comes due adds one entry to `shown`, empty when missed, so index k keeps
// matching beep k. It opens its own display connection, apart from the ticker's; if that fails, no
// flash is logged.
void flash_loop(const std::string& display_name, std::chrono::steady_clock::time_point start, double seconds,
                const std::atomic<bool>& stop, std::atomic<int>& flashes, std::mutex& mutex,
                std::vector<std::optional<double>>& shown) {
  ::Display* dpy = XOpenDisplay(display_name.c_str());
  if (dpy == nullptr) return;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x000000;
  attrs.override_redirect = True;
  const ::Window window =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, screen)),
                    static_cast<unsigned>(DisplayHeight(dpy, screen)), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWOverrideRedirect, &attrs);
  XMapRaised(dpy, window);
  XSync(dpy, False);
  // A new background colour shows only once the window is cleared. XSync waits until the server
  // has handled both requests, so the time noted after a paint is not merely the time of sending.
  const auto paint = [&](unsigned long rgb) {
    XSetWindowBackground(dpy, window, rgb);
    XClearWindow(dpy, window);
    XSync(dpy, False);
  };
  for (int k = 0; !stop.load() && k * kFlashPeriod < seconds; ++k) {
    // The wait goes in 10 ms steps until 20 ms before the due time, so that a stop is seen soon;
    // the exact sleep covers only the rest.
    const auto due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(k * kFlashPeriod));
    while (!stop.load() && std::chrono::steady_clock::now() + 20ms < due) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_until(due);
    if (stop.load()) break;
    // A round trip first: a server that is stopped holds it up, and a flash
    // sent to it now would show when it goes on, long after its beep.
    XSync(dpy, False);
    const bool missed = std::chrono::steady_clock::now() - due > 30ms;
    if (!missed) paint(0xFFFFFF);
    {
      std::lock_guard lock(mutex);
      shown.push_back(missed ? std::nullopt : std::optional<double>(seconds_since(start)));
    }
    if (missed) continue;
    flashes.fetch_add(1);
    // Counted from the due time, not from the paint: a flash shown 20 ms late is white for about
    // 130 ms and still ends on schedule.
    std::this_thread::sleep_until(due + 150ms);
    paint(0x000000);
  }
  XCloseDisplay(dpy);
}

// A small window above everything in the corner whose grey changes every
// 1/60 s through eight well-apart levels.
void tick_loop(const std::string& display_name, std::chrono::steady_clock::time_point start, double seconds,
               const std::atomic<bool>& stop) {
  ::Display* dpy = XOpenDisplay(display_name.c_str());
  if (dpy == nullptr) return;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x000000;
  attrs.override_redirect = True;
  const ::Window window = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kTickerSize, kTickerSize, 0,
                                        CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                                        &attrs);
  XMapRaised(dpy, window);
  XSync(dpy, False);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
  for (long n = 0; !stop.load() && static_cast<double>(n) / 60.0 < seconds; ++n) {
    std::this_thread::sleep_until(start + n * period);
    // Levels 0, 35 and so on to 245: neighbours differ by 35 and the step back to 0 by 245, both
    // well over the 12 that distinct_pictures asks for.
    const unsigned long grey = static_cast<unsigned long>((n % 8) * 35);
    XSetWindowBackground(dpy, window, grey << 16 | grey << 8 | grey);
    XClearWindow(dpy, window);
    // The flash window may be mapped later by its own thread, so the ticker is raised again at
    // each tick.
    XRaiseWindow(dpy, window);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
}

// showinfo and ametadata print into ffmpeg's log on stderr, so that is the stream kept. A run
// without a result gives an empty text, which leaves the caller's series empty and so becomes its
// error.
std::string run_ffmpeg(std::vector<std::string> args) {
  auto out = command_output(ChildCommand{.program = "ffmpeg", .args = std::move(args)}, 300s);
  return out ? out->stderr_bytes : std::string();
}

// The numbers after `key` on each line that has it, with the pts_time of
// that line (or of the line before, for ametadata's two-line records).
std::vector<std::pair<double, double>> read_series(const std::string& log, const std::string& key) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(log);
  std::string line;
  double pts = 0.0;
  bool have_pts = false;
  while (std::getline(in, line)) {
    const auto at_pts = line.find("pts_time:");
    if (at_pts != std::string::npos) {
      pts = std::strtod(line.c_str() + at_pts + 9, nullptr);
      have_pts = true;
    }
    const auto at = line.find(key);
    if (at == std::string::npos || !have_pts) continue;
    const char* value = line.c_str() + at + key.size();
    // Digital silence has a peak of -inf; a finite -200 takes its place, far below the mark that
    // arms `onsets`.
    out.emplace_back(pts, std::string_view(value).starts_with("-inf") ? -200.0 : std::strtod(value, nullptr));
  }
  return out;
}

// The times at which the series rises above `high` after having been below `low`.
std::vector<double> onsets(const std::vector<std::pair<double, double>>& series, double low, double high) {
  std::vector<double> out;
  // Armed from the outset, so a series that begins above `high` has an onset at its first entry.
  // With marks 60 and 128, the values 16, 235, 100, 235, 16, 235 give two onsets: the dip to 100
  // does not arm it again.
  bool armed = true;
  for (const auto& [t, v] : series) {
    if (v < low) armed = true;
    if (armed && v > high) {
      out.push_back(t);
      armed = false;
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<FlashBeepPlayer>> FlashBeepPlayer::start(const std::string& display_name,
                                                                const std::string& sink,
                                                                const std::filesystem::path& folder, double seconds,
                                                                bool ticker) {
  auto samples = std::make_shared<const std::vector<std::int16_t>>(beep_samples(seconds));
  write_beeps_wav(folder / "beeps.wav", *samples);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  // Two seconds of sound wait at the server, as for a media player, so that
  // a player starved on a loaded machine does not run dry; no prebuffering,
  // so that the sound plays from its first samples on.
  const auto none = static_cast<std::uint32_t>(-1);
  // Two seconds are 192000 bytes at 48000 frames of 2 bytes; a field set to `none` is left to the
  // server's default.
  const pa_buffer_attr buffer{none, static_cast<std::uint32_t>(pa_usec_to_bytes(2 * PA_USEC_PER_SEC, &spec)), 0, none,
                              none};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "zavo-test-player", PA_STREAM_PLAYBACK, sink.c_str(), "beeps", &spec,
                                    nullptr, &buffer, &error);
  if (stream == nullptr) {
    return fail(CoreError::device(std::string("the beeps could not be played: ") + pa_strerror(error)));
  }
  // The first 10 ms go now: the server's answer tells when they play, and
  // the flashes count from that instant, so that each flash comes as its
  // beep is heard, however long the server takes to begin.
  const auto handed = std::chrono::steady_clock::now();
  const pa_usec_t latency = pa_simple_write(stream, samples->data(), kChunk * sizeof(std::int16_t), &error) < 0
                                ? static_cast<pa_usec_t>(-1)
                                : pa_simple_get_latency(stream, &error);
  if (latency == static_cast<pa_usec_t>(-1)) {
    pa_simple_free(stream);
    return fail(CoreError::device(std::string("the beeps could not be played: ") + pa_strerror(error)));
  }
  auto player = std::unique_ptr<FlashBeepPlayer>(new FlashBeepPlayer());
  // The latency reaches to the end of the 10 ms just written, so the first frame plays 10 ms
  // sooner: a latency of 35 ms puts start_ 25 ms ahead. Beep 0 was handed over before that
  // instant, so its logged time is negative.
  player->start_ = std::chrono::steady_clock::now() + std::chrono::microseconds(latency) - 10ms;
  player->beep_log_.push_back(
      PlayerBeep{.handed = std::chrono::duration<double>(handed - player->start_).count()});
  // start_ and the first log entry must be in place before a thread runs: the threads read start_
  // without a lock, and beep_loop counts the entries to find its next beep. The shared pointer
  // keeps the samples alive after `start` returns.
  player->beeps_ = std::thread([p = player.get(), stream, samples] {
    beep_loop(stream, *samples, kChunk, p->start_, p->stop_, p->log_mutex_, p->beep_log_);
  });
  player->flasher_ = std::thread([p = player.get(), display_name, seconds] {
    flash_loop(display_name, p->start_, seconds, p->stop_, p->flashes_, p->log_mutex_, p->flash_log_);
  });
  if (ticker) {
    player->ticker_ = std::thread(
        [p = player.get(), display_name, seconds] { tick_loop(display_name, p->start_, seconds, p->stop_); });
  }
  return player;
}

// The flag is set before the first join, or the joins would wait out the whole playing time. The
// threads use the members through a plain pointer, so they must end before the members go.
FlashBeepPlayer::~FlashBeepPlayer() {
  stop_.store(true);
  if (flasher_.joinable()) flasher_.join();
  if (ticker_.joinable()) ticker_.join();
  if (beeps_.joinable()) beeps_.join();
}

PlayerTimes FlashBeepPlayer::times() const {
  std::lock_guard lock(log_mutex_);
  return PlayerTimes{flash_log_, beep_log_};
}

// A dash marks a time that is not there, such as a missed flash or a beep not yet played. Flash 1,
// due at 1.3 s and shown at 1.312 s, reads +12.
std::string describe(const PlayerTimes& times) {
  std::string text = "the player's own times (ms after each flash was due: shown; beep handed to the sound server, "
                     "played by it):";
  const std::size_t count = std::max(times.flashes.size(), times.beeps.size());
  for (std::size_t k = 0; k < count; ++k) {
    const double due = static_cast<double>(k) * kFlashPeriod;
    const auto ms = [&](std::optional<double> t) {
      return t ? fmt::format("{:+.0f}", (*t - due) * 1000.0) : std::string("-");
    };
    text += fmt::format("\n  {:3} at {:7.3f} s: shown {}, handed {}, played {}", k, due,
                        ms(k < times.flashes.size() ? times.flashes[k] : std::nullopt),
                        ms(k < times.beeps.size() ? std::optional<double>(times.beeps[k].handed) : std::nullopt),
                        ms(k < times.beeps.size() ? times.beeps[k].played : std::nullopt));
  }
  return text;
}

// At 8000 Hz, 80 samples make a window of 10 ms, and reset=1 gives each window its own peak, so
// the times come in 10 ms steps. A beep at half amplitude peaks near -6 dB, well over the -20
// mark. -copyts keeps the clip's timestamps, so these times compare with the picture's.
Result<std::vector<double>> beep_times(const std::filesystem::path& clip, unsigned track) {
  const std::string audio =
      run_ffmpeg({"-hide_banner", "-nostats", "-copyts", "-i", clip.string(), "-map", fmt::format("0:a:{}", track),
                  "-af",
                  "aresample=8000,asetnsamples=n=80:p=0,astats=metadata=1:reset=1,"
                  "ametadata=mode=print:key=lavfi.astats.Overall.Peak_level",
                  "-f", "null", "-"});
  const auto series = read_series(audio, "lavfi.astats.Overall.Peak_level=");
  if (series.empty()) return fail(CoreError::invalid("the clip's sound could not be read:\n" + audio.substr(0, 2000)));
  return onsets(series, -50.0, -20.0);
}

// Picture and sound are read in separate ffmpeg runs. Each frame is shrunk to a small grey one and
// judged by its mean. A clip without flashes is no error and gives an empty list; one without a
// readable frame is.
Result<FlashBeepTimes> flash_beep_times(const std::filesystem::path& clip) {
  const std::string video = run_ffmpeg({"-hide_banner", "-nostats", "-copyts", "-i", clip.string(), "-map", "0:v:0",
                                        "-vf", "scale=32:18,format=gray,showinfo", "-f", "null", "-"});
  if (read_series(video, "mean:[").empty())
    return fail(CoreError::invalid("the clip's picture could not be read:\n" + video.substr(0, 2000)));
  FlashBeepTimes times;
  times.flashes = onsets(read_series(video, "mean:["), 60.0, 128.0);
  times.beeps = TRY(beep_times(clip, 0));
  return times;
}

// The crop of 40 pixels stays inside the ticker's 48, off its edge, and is reduced to one pixel
// whose mean is the grey. The first picture has none before it, so n pictures count n - 1 at most.
Result<std::size_t> distinct_pictures(const std::filesystem::path& clip) {
  const std::string video =
      run_ffmpeg({"-hide_banner", "-nostats", "-i", clip.string(), "-map", "0:v:0", "-vf",
                  fmt::format("crop={0}:{0}:0:0,scale=1:1,format=gray,showinfo", kTickerSize - 8), "-f", "null", "-"});
  const auto series = read_series(video, "mean:[");
  if (series.empty()) return fail(CoreError::invalid("the clip's picture could not be read:\n" + video.substr(0, 2000)));
  std::size_t changed = 0;
  for (std::size_t i = 1; i < series.size(); ++i) changed += std::abs(series[i].second - series[i - 1].second) > 12 ? 1 : 0;
  return changed;
}

// A flash at 2.6 s with beeps at 1.9 and 3.2 s gives 0.6 around 0, but -0.7 around -0.65. A flash
// whose best beep is half a period (0.65 s) or more from the expected place is left out, so the
// result can be shorter than the flashes.
std::vector<double> flash_beep_offsets(const FlashBeepTimes& times, double around) {
  std::vector<double> out;
  for (double flash : times.flashes) {
    double best = 1e9;
    for (double beep : times.beeps) {
      if (std::abs(beep - flash - around) < std::abs(best - around)) best = beep - flash;
    }
    if (std::abs(best - around) < kFlashPeriod / 2) out.push_back(best);
  }
  return out;
}

std::vector<double> settled_flash_beep_offsets(const FlashBeepTimes& times) {
  return flash_beep_offsets(times, median(flash_beep_offsets(times)));
}

double spread(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return *hi - *lo;
}

double inner_spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Relies on the sort above: the ends are the extremes. The values 0.01, 0.02, 0.02, 0.03, 0.03,
  // 0.40 have a spread of 0.39, but 0.01 without their ends.
  if (values.size() >= 6) values = std::vector<double>(values.begin() + 1, values.end() - 1);
  return spread(values);
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 give 3. Empty input
// gives 0, which lets settled_flash_beep_offsets run without any pairs.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace zavo::test
