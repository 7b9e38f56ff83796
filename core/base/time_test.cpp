#include "core/base/time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.hpp"
#include "tests/support/stepped_clock.hpp"
#include "tests/support/time_zone.hpp"

using namespace zavo;
using namespace std::chrono_literals;

namespace {

using TimeZone = test::ScopedTimeZone;

SystemTime at(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

TEST(Time, StoredTimesAreUtcWithWholeSeconds) {
  TimeZone tz("Europe/Berlin");  // the local zone must not matter
  struct Case {
    SystemTime t;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {at(1700000000), "2023-11-14T22:13:20Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      // 5 March 2025, 14:07:09.900: the fraction is dropped, not rounded.
      {at(1741183629) + 900ms, "2025-03-05T14:07:09Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(-1) + 500ms, "1969-12-31T23:59:59Z"},  // floored before the epoch too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(c.t), c.expected);
    EXPECT_EQ(to_rfc3339(c.t).size(), 20u);
  }
  EXPECT_EQ(to_rfc3339(std::int64_t{1700000000}), "2023-11-14T22:13:20Z");
  // Beyond the nanosecond range of SystemTime: the seconds form.
  EXPECT_EQ(to_rfc3339(std::int64_t{253402300799}), "9999-12-31T23:59:59Z");
}

TEST(Time, LocalTimesCarryTheOffset) {
  {
    TimeZone tz("Europe/Berlin");
    EXPECT_EQ(to_rfc3339_local(at(1700000000)), "2023-11-14T23:13:20+01:00");
    EXPECT_EQ(to_rfc3339_local(std::int64_t{1700000000}), "2023-11-14T23:13:20+01:00");
    EXPECT_EQ(to_rfc3339_local(at(1690000000) + 999ms), "2023-07-22T06:26:40+02:00");  // summer time
    EXPECT_EQ(local_date_time_text(at(1700000000)), "2023-11-14 23:13:20");
  }
  {
    TimeZone tz("UTC");
    EXPECT_EQ(to_rfc3339_local(at(1700000000)), "2023-11-14T22:13:20+00:00");  // never "Z"
  }
  {
    TimeZone tz("America/St_Johns");  // half-hour offset west of UTC
    EXPECT_EQ(to_rfc3339_local(at(1700000000)), "2023-11-14T18:43:20-03:30");
  }
}

TEST(Time, ParsesBothFormsBackToEpochSeconds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T18:43:20-03:30", 1700000000},
      {"2023-11-14T22:13:20+00:00", 1700000000},
      {"2023-11-14t22:13:20z", 1700000000},
      {"2023-11-14 22:13:20Z", 1700000000},
      {"2023-11-14T22:13:20.999999999Z", 1700000000},  // the fraction is dropped
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},  // no offset
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20+01:00 ", std::nullopt},
      {"2023-11-14T22:13Z", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;

  TimeZone tz("Europe/Berlin");
  for (std::int64_t t : {std::int64_t{1700000000}, std::int64_t{1690000000}, std::int64_t{0}}) {
    EXPECT_EQ(parse_rfc3339(to_rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339(to_rfc3339_local(t)), t);
  }
}

TEST(Time, RealAndFakeClocks) {
  const Clock& real = real_clock();
  const MonotonicTime m1 = real.now_monotonic();
  const MonotonicTime m2 = monotonic_now();
  EXPECT_LE(m1, m2);
  EXPECT_GT(real.now_system(), at(1700000000));

  test::FakeClock fake;
  EXPECT_EQ(to_rfc3339(fake.now_system()), "2023-11-14T22:13:20Z");
  const MonotonicTime start = fake.now_monotonic();
  fake.advance(90s);
  EXPECT_EQ(fake.now_monotonic() - start, 90s);
  EXPECT_EQ(to_rfc3339(fake.now_system()), "2023-11-14T22:14:50Z");
  fake.set_system(at(0));
  EXPECT_EQ(to_rfc3339(fake.now_system()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fake.now_monotonic() - start, 90s);  // a date change does not move the monotonic clock
}

// Readings every quarter second: a suspend's resume or a set date shows as
// one step of the system clock, in either direction, told once; a slow
// correction and the threshold itself are no step.
TEST(Time, ClockStepWatchTellsEachStepOfTheSystemClockOnce) {
  struct Reading {
    std::chrono::nanoseconds system_moves;  // besides the quarter second both clocks run
    std::optional<std::chrono::nanoseconds> step;
  };
  const std::vector<Reading> readings = {
      {0s, std::nullopt},     // the first reading has nothing to compare with
      {0s, std::nullopt},     {60s, 60s},          {0s, std::nullopt}, {-30s, -30s},
      {1s, std::nullopt},     {-1s, std::nullopt}, {1001ms, 1001ms},   {-2h, -2h},
      {500us, std::nullopt},  {500us, std::nullopt},
  };
  test::FakeClock clock;
  ClockStepWatch watch;
  SystemTime system = clock.now_system();
  for (std::size_t i = 0; i < readings.size(); ++i) {
    clock.advance(250ms);
    system += 250ms + readings[i].system_moves;
    EXPECT_EQ(watch.read(system, clock.now_monotonic()), readings[i].step) << "reading " << i;
  }
  // The fastest NTP slew (500 ppm) for an hour adds up to 1.8 s, but never
  // to a step between two readings.
  for (int i = 0; i < 14400; ++i) {
    clock.advance(250ms);
    system += 250ms + 125us;
    ASSERT_EQ(watch.read(system, clock.now_monotonic()), std::nullopt) << "reading " << i;
  }
}

// A reader held up between its reads of the two clocks while both run on
// (its thread preempted or stopped for 5 s) pairs a late system clock with
// an early monotonic one when it reads them one after the other; read as one
// reading, the clocks keep step. A suspend between the reads (the system
// clock runs on alone) stays a step.
TEST(Time, BothClocksReadAsOneReadingAreNotFooledByAReaderHeldUpBetweenTheReads) {
  struct Case {
    const char* name;
    std::chrono::seconds both_run;     // while the reader is held
    std::chrono::seconds system_runs;  // besides, the system clock alone
    std::optional<std::chrono::nanoseconds> step;
  };
  const Case cases[] = {
      {"held up", 5s, 0s, std::nullopt},
      {"suspended", 0s, 60s, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SteppedClock clock;
    const auto held = [&](auto read) {
      clock.hold_next_system_read();
      auto reader = std::async(std::launch::async, read);
      EXPECT_TRUE(clock.wait_until_held());
      clock.advance(c.both_run);
      clock.step_system(c.system_runs);
      clock.release();
      return reader.get();
    };
    ClockStepWatch one_after_other;
    (void)one_after_other.read(clock.now_system(), clock.now_monotonic());
    const auto plain = held([&] {
      const MonotonicTime monotonic = clock.now_monotonic();
      return one_after_other.read(clock.now_system(), monotonic);
    });
    ASSERT_TRUE(plain);
    EXPECT_NEAR(std::chrono::duration<double>(*plain).count(),
                std::chrono::duration<double>(c.both_run + c.system_runs).count(), 0.5);

    ClockStepWatch as_one;
    const auto first = clock.now_both();
    ASSERT_TRUE(first);
    (void)as_one.read(*first);
    const auto reading = held([&] { return clock.now_both(); });
    ASSERT_TRUE(reading);
    const auto step = as_one.read(*reading);
    EXPECT_EQ(step.has_value(), c.step.has_value());
    if (step && c.step) {
      EXPECT_NEAR(std::chrono::duration<double>(*step - *c.step).count(), 0.0, 0.5);
    }
  }
}

// A monotonic clock that moves on by more than the span between any two
// reads gives no reading at all, rather than a wrong one.
TEST(Time, BothClocksGiveNoReadingWhenEveryTryIsHeldUp) {
  class Stuttering final : public Clock {
   public:
    SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1700000000)); }
    MonotonicTime now_monotonic() const override {
      reads_ += 1;
      return MonotonicTime(reads_ * 1s);
    }
    mutable int reads_ = 0;
  };
  Stuttering clock;
  EXPECT_EQ(clock.now_both(), std::nullopt);
  EXPECT_EQ(clock.reads_, 2 * Clock::kReadingTries);
}

}  // namespace
