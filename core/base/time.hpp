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

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual MonotonicTime now_monotonic() const = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  MonotonicTime now_monotonic() const override { return monotonic_now(); }
};

// The one real clock of the process, for callers that are not given another.
const Clock& real_clock();

}  // namespace zavo
