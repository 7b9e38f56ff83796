// FlashBeepPlayer: a player that shows a flash and plays a beep at the same
// instant, for tests that hold a capture's picture against its sound. For
// tests only; one thread uses an object.
//
// A black override-redirect window covers the whole screen of `display_name`
// (no window manager needed); a flash turns it white for 150 ms. The beeps
// (1 kHz, 100 ms) are one sound (also written as a WAV file) that the player
// hands to the sound server on `sink`, 10 ms at a time, keeping two seconds
// waiting there as a media player does (so a player starved for a moment
// does not run dry). The flashes follow on the steady clock every 1.3 s from
// the instant the server said it plays the sound's start, so that each flash
// comes as its beep is heard; with 1.3 s between them, their offsets within
// the second do not repeat every second and a shift of the picture by whole
// seconds shows. A flash whose instant the player missed by more than 30 ms
// (its X server did not answer) is left out, so that a stalled server shows
// no flash without a beep. With a ticker, a small window in the top-left
// corner (kTickerSize square, above the flashes) changes its grey every
// 1/60 s, so that a clip's distinct pictures can be counted. All end when
// the object goes. The player notes its own times (`times`): when it showed
// each flash, when it handed each beep to the sound server and when the
// server played it, so that a test tells a starved player from a capture
// that falls behind.
//
// flash_beep_times reads a clip back (ffmpeg): the times at which its
// picture turns bright and its first sound stream turns loud, on the clip's
// own timeline; offsets pairs each flash with the nearest beep.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::test {

inline constexpr double kFlashPeriod = 1.3;
inline constexpr unsigned kTickerSize = 48;

// One beep as the player played it, in seconds after the player started.
struct PlayerBeep {
  double handed = 0.0;           // its first samples went to the sound server
  std::optional<double> played;  // the server's playing position passed its start
};

// The player's own record, the k-th entry for the k-th flash and beep (both
// due at k × kFlashPeriod): a flash not shown is none.
struct PlayerTimes {
  std::vector<std::optional<double>> flashes;
  std::vector<PlayerBeep> beeps;
};
// One line per flash and beep: how late each was shown, handed and played.
std::string describe(const PlayerTimes& times);

class FlashBeepPlayer {
 public:
  // Plays for `seconds`; the WAV is written into `folder`.
  static Result<std::unique_ptr<FlashBeepPlayer>> start(const std::string& display_name, const std::string& sink,
                                                        const std::filesystem::path& folder, double seconds,
                                                        bool ticker = false);
  ~FlashBeepPlayer();
  FlashBeepPlayer(const FlashBeepPlayer&) = delete;
  FlashBeepPlayer& operator=(const FlashBeepPlayer&) = delete;

  // Flashes shown so far.
  int flashes() const { return flashes_.load(); }
  // The player's own record so far.
  PlayerTimes times() const;

 private:
  FlashBeepPlayer() = default;
  std::chrono::steady_clock::time_point start_;
  std::thread beeps_;
  std::thread flasher_;
  std::thread ticker_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flashes_{0};
  mutable std::mutex log_mutex_;
  std::vector<std::optional<double>> flash_log_;
  std::vector<PlayerBeep> beep_log_;
};

struct FlashBeepTimes {
  std::vector<double> flashes;  // seconds on the clip's timeline
  std::vector<double> beeps;
};
Result<FlashBeepTimes> flash_beep_times(const std::filesystem::path& clip);
// The times at which sound stream `track` of a clip turns loud.
Result<std::vector<double>> beep_times(const std::filesystem::path& clip, unsigned track);
// How many of a clip's pictures show the ticker changed from the picture
// before: the distinct pictures of a screen that changes every 1/60 s.
Result<std::size_t> distinct_pictures(const std::filesystem::path& clip);

// beep − flash for every flash that has a beep within half a period of
// flash + `around`, the beep nearest that. With `around` the offset another
// clip of the same player showed, a player whose beeps stand near half a
// period from its flashes (one starved on a loaded machine) is read the same
// way in both clips.
std::vector<double> flash_beep_offsets(const FlashBeepTimes& times, double around = 0.0);
// The offsets of a clip paired around their own median (a first pairing
// around 0, then around its median).
std::vector<double> settled_flash_beep_offsets(const FlashBeepTimes& times);
// max − min; 0 for fewer than two.
double spread(const std::vector<double>& values);
// The spread of what is left after the lowest and the highest value are set
// aside (from six values on): one flash that the starved player or X server
// showed late does not count.
double inner_spread(std::vector<double> values);
// How far a clip's flashes may stand from their beeps beyond the same clip
// without a fault: a frame, and 70 ms for the jitter of a player, an X server
// and a sound server that share a loaded machine. A picture that lost or
// gained whole seconds is off by 0.3 s or more with flashes 1.3 s apart.
inline constexpr double kJitter = 0.07;
double median(std::vector<double> values);

}  // namespace zavo::test
