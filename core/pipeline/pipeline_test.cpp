/*
 * Checks the texts and the switch parsing of the pipeline with a locale in which the decimal sign
 * is a comma, so code that reads or prints numbers by the locale fails here.
 */
#include "core/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class PipelineTexts : public test::DecimalCommaLocale {};

TEST_F(PipelineTexts, CrashSwitchValues) {
  // "2.5" must give 2500 ms although the locale would write 2,5. Zero, negative, unit-bearing and
  // non-finite values give none, and so does 1e300, since that many seconds cannot fit in 64-bit
  // nanoseconds.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::nanoseconds>>> cases = {
      {"2.5", 2500ms}, {"10", 10s}, {"0", std::nullopt}, {"-3", std::nullopt}, {"soon", std::nullopt},
      {"2.5s", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"1e300", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& [value, delay] : cases) EXPECT_EQ(parse_crash_after(value), delay) << value.value_or("<unset>");
}

TEST_F(PipelineTexts, WatchdogCauses) {
  EXPECT_EQ(stall_text(15s),
            "Capture stalled: no video for 15 s (the display may have been unplugged or changed mode, or the graphics "
            "driver restarted).");
  EXPECT_EQ(simulated_failure_text("h264_nvenc"), "Simulated failure of the h264_nvenc encoder (ZAVO_CRASH_AFTER).");
}

}  // namespace
}  // namespace zavo
