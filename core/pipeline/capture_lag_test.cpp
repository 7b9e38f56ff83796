// The falling-behind rule as a table: listings once a second of steady time,
// the timeline advancing at a scripted speed, and the instants at which the
// warning is given.
#include "core/pipeline/capture_lag.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

struct Phase {
  int seconds;   // of steady time
  double speed;  // timeline seconds per steady second
};

struct Told {
  int at;  // the listing (seconds since the first) that gave the warning
  std::string speed;
  bool operator==(const Told&) const = default;
};

std::string text_with(const std::string& speed) {
  return "Capture is falling behind: it records " + speed +
         "\u00d7 real time, so clips hold less than they should. Lower the frame rate or the resolution, or choose a "
         "hardware encoder.";
}

TEST(LagWatch, WarnsOnceWhenTheTimelineFallsTenPercentBehindOverTenSeconds) {
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    std::vector<Told> told;
    bool behind_at_end;
  };
  const std::vector<Case> cases = {
      {"real time", {{40, 1.0}}, {}, false},
      {"a little slow, within the tenth", {{40, 0.92}}, {}, false},
      {"slow from the start: told once, at the first whole window", {{40, 0.72}}, {{10, "0.72"}}, true},
      {"a short dip that the window's mean absorbs", {{20, 1.0}, {1, 0.2}, {20, 1.0}}, {}, false},
      {"slow after a while: told once the window's mean drops below 0.9",
       {{20, 1.0}, {30, 0.4}},
       {{21, "0.88"}},
       true},
      {"keeps up again, then falls behind again: told twice",
       {{20, 0.6}, {20, 1.0}, {20, 0.6}},
       {{10, "0.60"}, {42, "0.88"}},
       true},
      {"nearly keeping up is still behind: told once", {{20, 0.6}, {20, 0.93}, {20, 0.6}}, {{10, "0.60"}}, true},
      {"kept up at the end", {{20, 0.6}, {20, 1.0}}, {{10, "0.60"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LagWatch watch;
    const auto start = LagWatch::Clock::time_point{} + 1000s;
    std::vector<Told> told;
    double end = 0.4;
    int second = 0;
    for (const Phase& phase : c.phases) {
      for (int i = 0; i < phase.seconds; ++i) {
        if (second > 0) end += phase.speed;
        if (auto text = watch.observe(start + std::chrono::seconds(second), end)) {
          const std::string prefix = "Capture is falling behind: it records ";
          told.push_back({second, text->substr(prefix.size(), 4)});
          EXPECT_EQ(*text, text_with(told.back().speed));
          EXPECT_EQ(watch.warning(), text);
        }
        ++second;
      }
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(watch.warning().has_value(), c.behind_at_end);
  }
}

TEST(LagWatch, ListingsFarApartStillMeasureAWholeWindowAndAClockThatRunsBackIsIgnored) {
  LagWatch watch;
  const auto t0 = LagWatch::Clock::time_point{} + 50s;
  EXPECT_FALSE(watch.observe(t0, 2.0));
  EXPECT_FALSE(watch.observe(t0 + 4s, 6.0));
  EXPECT_FALSE(watch.observe(t0 + 2s, 0.0));  // earlier than the last listing
  // 25 s without a listing, then a timeline only 15 s further on.
  const auto told = watch.observe(t0 + 29s, 21.0);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, text_with("0.60"));
}

class LagText : public test::DecimalCommaLocale {};

TEST_F(LagText, TheSpeedIsWrittenWithADecimalPointUnderADecimalCommaLocale) {
  EXPECT_EQ(falling_behind_text(0.7249), text_with("0.72"));
  EXPECT_EQ(falling_behind_text(-1.0), text_with("0.00"));
}

}  // namespace
}  // namespace zavo
