/*
 * Converts between instants and date texts by arithmetic on seconds since the epoch, and pairs and
 * compares the two clocks. The writers floor to whole seconds, add the local offset where wanted
 * and split the sum by UTC calendar rules; the parser checks the fields first and then goes the
 * opposite way. Clock::now_both yields pairs fit for ClockStepWatch::read, which keeps the last
 * offset and so needs its readings in order.
 */
#include "core/base/time.hpp"

#include <utility>

#include <time.h>

#include <fmt/format.h>

namespace zavo {

namespace {

using namespace std::chrono;

// Rounds towards minus infinity, where a duration_cast would go towards zero: half a second before
// the epoch gives -1, not 0.
std::int64_t floor_seconds(SystemTime t) {
  return floor<seconds>(t).time_since_epoch().count();
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The day is floored as well, so the time of day is never negative: second -1 falls in day -1 with
// 86399 s left over, which is 23:59:59.
Civil civil_from_unix(std::int64_t unix_seconds) {
  const sys_seconds s{seconds{unix_seconds}};
  const sys_days d = floor<days>(s);
  const year_month_day ymd{d};
  const hh_mm_ss hms{s - d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

std::string date_time(const Civil& c, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator, c.hour,
                     c.minute, c.second);
}

// The local UTC offset in seconds at an instant (east positive); 0 when the
// C library cannot say.
long local_offset(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Reads exactly n ASCII digits, taking no sign or space, and checks the length itself. After
// false, `out` may be unset or hold a partial number. Callers ask for at most 4 digits, so the
// value cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string to_rfc3339(std::int64_t unix_seconds) { return date_time(civil_from_unix(unix_seconds), 'T') + "Z"; }

std::string to_rfc3339(SystemTime t) { return to_rfc3339(floor_seconds(t)); }

std::string to_rfc3339_local(std::int64_t unix_seconds) {
  const long offset = local_offset(unix_seconds);
  const long magnitude = offset < 0 ? -offset : offset;
  // Shifting the instant lets the UTC calendar give local fields. The sign is split off so that
  // the divisions see a positive number: -12600 s gives 3 hours and 1800 s, written -03:30.
  return date_time(civil_from_unix(unix_seconds + offset), 'T') +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string to_rfc3339_local(SystemTime t) { return to_rfc3339_local(floor_seconds(t)); }

std::string local_date_time_text(SystemTime t) {
  const std::int64_t s = floor_seconds(t);
  return date_time(civil_from_unix(s + local_offset(s)), ' ');
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  unsigned y, mo, d, h, mi, s;
  // The size test must come before text[4]: it covers every direct index up to text[16].
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || !(text[10] == 'T' || text[10] == 't' || text[10] == ' ') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  // Two digits still allow month 13 or 29 February 2023; ok() knows the month lengths and leap
  // years.
  const year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
  // Second 60 is a leap second; it counts as the first second after.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  // From here pos moves over the optional fraction and the offset, and must end exactly at the end
  // of the text.
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;

  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    unsigned oh, om;
    // The sign is at pos, the hours at pos + 1, the colon at pos + 3 and the minutes at pos + 4:
    // six characters in all.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = static_cast<long>(oh) * 3600 + static_cast<long>(om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // The fields are local to the written offset, so it is subtracted: 23:13:20+01:00 is 83600 -
  // 3600 = 80000 s into the day, 22:13:20 UTC.
  const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
  return day_number * 86400 + static_cast<std::int64_t>(h) * 3600 + static_cast<std::int64_t>(mi) * 60 + s -
         offset;
}

std::optional<std::chrono::nanoseconds> ClockStepWatch::read(SystemTime system, MonotonicTime monotonic) {
  using std::chrono::nanoseconds;
  // The clocks have unrelated epochs, so this number means nothing alone; only its change between
  // readings counts.
  const nanoseconds offset = std::chrono::duration_cast<nanoseconds>(system.time_since_epoch()) -
                             std::chrono::duration_cast<nanoseconds>(monotonic.time_since_epoch());
  // The new offset is stored even when no step is told. After a jump of 60 s the next reading
  // differs by 0, so the jump is not told twice.
  const std::optional<nanoseconds> before = std::exchange(offset_, offset);
  if (!before) return std::nullopt;
  const nanoseconds step = offset - *before;
  if (step > threshold_ || step < -threshold_) return step;
  return std::nullopt;
}

MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }

std::optional<ClockReading> Clock::now_both() const {
  for (int i = 0; i < kReadingTries; ++i) {
    const MonotonicTime before = now_monotonic();
    const SystemTime system = now_system();
    const MonotonicTime after = now_monotonic();
    // The system clock was read somewhere between the two, so the middle is at most half the span,
    // 10 ms, away from it.
    if (after - before <= kReadingSpan) return ClockReading{system, before + (after - before) / 2};
  }
  return std::nullopt;
}

const Clock& real_clock() {
  // Built on the first call, which the language makes safe between threads; the reference stays
  // valid until the program exits.
  static const RealClock clock;
  return clock;
}

}  // namespace zavo
