// Times: RFC 3339 texts, the local time for people, and the clocks.
//
// Two RFC 3339 forms are written:
//   to_rfc3339        UTC, whole seconds, "Z": "2023-11-14T22:13:20Z". Every
//                     time stored in the program's JSON files has this form,
//                     so that comparing two texts orders them by time.
//   to_rfc3339_local  local time, whole seconds, the offset as sign, hours
//                     and minutes ("+00:00", never "Z"):
//                     "2023-11-14T23:13:20+01:00".
// A fraction of a second is dropped (the time is floored), never rounded.
// The local time zone is that of the C library (TZ, /etc/localtime).
//
// Clock: the program's time-based rules read the time through a Clock they
// are given, so that tests can drive them (zavo::test::FakeClock). RealClock
// reads the system clocks. All functions are callable from any thread.
// Clock::now_both reads both clocks as one reading, for comparing them: two
// reads one after the other are no pair when the thread was held up between
// them (preempted on a busy machine, stopped), since the later read then
// counts the hold-up and the earlier one does not.
//
// ClockStepWatch notices a step of the system clock against the monotonic
// clock: after a resume from suspend (the system clock ran on while the
// monotonic clock stood still), an NTP step or a date set by hand. One
// thread uses an object.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

using SystemTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

std::string to_rfc3339(SystemTime t);
std::string to_rfc3339(std::int64_t unix_seconds);
std::string to_rfc3339_local(SystemTime t);
std::string to_rfc3339_local(std::int64_t unix_seconds);

// The local time as "%Y-%m-%d %H:%M:%S" ("2025-01-07 09:05:03"), for texts
// that people read such as default titles.
std::string local_date_time_text(SystemTime t);

// Reads an RFC 3339 date-time ("YYYY-MM-DDTHH:MM:SS", an optional fraction,
// then "Z" or an offset "+HH:MM"/"-HH:MM"; "t", "z" and a space in place of
// "T" are accepted) and gives the seconds since the Unix epoch, the fraction
// dropped. None for any other text or an impossible date.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The monotonic clock: for intervals and deadlines, never for dates.
MonotonicTime monotonic_now();

// Both clocks at one instant.
struct ClockReading {
  SystemTime system;
  MonotonicTime monotonic;
  bool operator==(const ClockReading&) const = default;
};

class Clock {
 public:
  // Two readings of the monotonic clock around the system clock's make a
  // reading when they lie at most this far apart; so many tries are made.
  static constexpr std::chrono::milliseconds kReadingSpan{20};
  static constexpr int kReadingTries = 3;

  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual MonotonicTime now_monotonic() const = 0;
  // The system clock read between two readings of the monotonic clock that
  // lie within kReadingSpan, paired with their middle. A hold-up between the
  // reads widens the span and the pair is read again; a suspend does not
  // (the monotonic clock stands still through it), so the step of the system
  // clock that it makes stays in the reading. None when no try gave a pair.
  virtual std::optional<ClockReading> now_both() const;
};

class RealClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  MonotonicTime now_monotonic() const override { return monotonic_now(); }
};

// Each reading of both clocks is compared with the one before: when their
// difference has changed by more than the threshold, the system clock has
// stepped by that change. A slow correction (an NTP slew, a fraction of a
// millisecond per second) never adds up to a step between two readings.
class ClockStepWatch {
 public:
  static constexpr std::chrono::seconds kThreshold{1};

  explicit ClockStepWatch(std::chrono::nanoseconds threshold = kThreshold) : threshold_(threshold) {}

  // The step since the previous reading (positive when the system clock
  // jumped ahead); none for the first reading and while the clocks keep
  // step.
  std::optional<std::chrono::nanoseconds> read(SystemTime system, MonotonicTime monotonic);
  std::optional<std::chrono::nanoseconds> read(const ClockReading& reading) {
    return read(reading.system, reading.monotonic);
  }

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<std::chrono::nanoseconds> offset_;  // system minus monotonic at the last reading
};

// The one real clock of the process, for callers that are not given another.
const Clock& real_clock();

}  // namespace zavo
