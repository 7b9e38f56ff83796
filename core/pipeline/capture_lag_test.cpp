// The falling-behind rule as a table: listings once a second of steady time,
// the timeline advancing at a scripted speed, and the instants at which the
// warning is given.
#include "core/pipeline/capture_lag.hpp"

#include <gtest/gtest.h>

#include <optional>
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

std::string text_with(const std::string& speed, const std::string& what = "less") {
  return "Capture is falling behind: it records " + speed + "\u00d7 real time, so clips hold " + what +
         " than they should. Lower the frame rate or the resolution, or choose a hardware encoder.";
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

// The pictures of the program's own feeds keep their time when FFmpeg cannot
// take them all: the timeline keeps up, and the share of frame periods that
// got a picture tells the rate FFmpeg keeps.
TEST(LagWatch, WarnsWhenFewerThanNineInTenPeriodsGetAPictureWhileTheTimelineKeepsUp) {
  struct Case {
    const char* what;
    std::vector<Phase> phases;  // the share of periods with a picture, the timeline at real time
    std::vector<Told> told;
    std::optional<LagKind> behind_at_end;
  };
  const std::vector<Case> cases = {
      {"every period", {{40, 1.0}}, {}, std::nullopt},
      {"nine in ten and a little more", {{40, 0.92}}, {}, std::nullopt},
      {"half the periods from the start", {{40, 0.5}}, {{10, "0.50"}}, LagKind::pictures},
      {"keeps up again, then falls behind again", {{20, 0.5}, {20, 1.0}, {20, 0.5}}, {{10, "0.50"}, {42, "0.85"}},
       LagKind::pictures},
      {"kept up at the end", {{20, 0.5}, {20, 1.0}}, {{10, "0.50"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LagWatch watch;
    const auto start = LagWatch::Clock::time_point{} + 1000s;
    std::vector<Told> told;
    PictureTally pictures;
    double end = 0.4;
    int second = 0;
    for (const Phase& phase : c.phases) {
      for (int i = 0; i < phase.seconds; ++i) {
        if (second > 0) {
          end += 1.0;
          pictures.due += 60;
          pictures.taken += static_cast<std::uint64_t>(60 * phase.speed);
        }
        if (auto text = watch.observe(start + std::chrono::seconds(second), end, pictures)) {
          const std::string prefix = "Capture is falling behind: it records ";
          told.push_back({second, text->substr(prefix.size(), 4)});
          EXPECT_EQ(*text, text_with(told.back().speed, "fewer pictures"));
        }
        ++second;
      }
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(watch.behind(), c.behind_at_end);
  }
  // A timeline that lags as well is told as the timeline's.
  LagWatch both;
  const auto t0 = LagWatch::Clock::time_point{} + 50s;
  EXPECT_FALSE(both.observe(t0, 0.0, {}));
  const auto told = both.observe(t0 + 10s, 5.0, {600, 300});
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, text_with("0.50"));
  EXPECT_EQ(both.behind(), LagKind::timeline);
}

class LagText : public test::DecimalCommaLocale {};

TEST_F(LagText, TheSpeedIsWrittenWithADecimalPointUnderADecimalCommaLocale) {
  EXPECT_EQ(falling_behind_text(0.7249), text_with("0.72"));
  EXPECT_EQ(falling_behind_text(-1.0), text_with("0.00"));
  EXPECT_EQ(falling_behind_text(0.5, LagKind::pictures), text_with("0.50", "fewer pictures"));
}

}  // namespace
}  // namespace zavo
