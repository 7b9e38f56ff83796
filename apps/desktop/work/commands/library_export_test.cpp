/*
 * Drives export naming, the absolute-path test and progress reporting from tables of inputs and
 * expected results. The default-name rows stand alone, but the claim rows share one `ExportNames`
 * and the progress rows one state and clock, so there a row's result depends on the rows before it
 * and their order matters. Time comes from a fake clock and events from a fake shell, so nothing
 * sleeps and no window is needed.
 */
#include "apps/desktop/work/commands/library_export.hpp"

#include <gtest/gtest.h>

#include "tests/support/desktop/fake_shell.hpp"
#include "tests/support/fake_clock.hpp"

namespace zavo::commands {
namespace {

using namespace std::chrono_literals;

TEST(LibraryExport, DefaultNames) {
  struct Case {
    std::string title;
    std::optional<std::uint64_t> target;
    std::string media;
    std::string name;
  };
  // The title limit counts characters, not bytes: of 100 letters 80 stay, and 79 letters plus "éé"
  // keep one "é" although it takes two bytes.
  const std::string hundred(100, 'a');
  // Sizes are in millions of bytes, with one decimal below 10'000'000 and none from there on. So
  // 9'960'000 is 9.96 and prints "10.0", while 10'500'000 is 10.5 and goes to the even "10" and
  // 13'500'000 to "14". The choice of form looks at the target before rounding, which is why
  // 9'999'999 still gives "10.0".
  const std::vector<Case> cases = {
      {"My clip: final?", 8'000'000, "/l/x.mp4", "My clip- final- (8.0 MB).mp4"},
      {"My clip: final?", 25'000'000, "/l/x.mp4", "My clip- final- (25 MB).mp4"},
      {"My clip: final?", 9'960'000, "/l/x.mp4", "My clip- final- (10.0 MB).mp4"},
      // the size as a decimal rounds its exact halves to the even digit
      {"t", 9'950'000, "/l/x.mp4", "t (10.0 MB).mp4"},
      {"t", 50'000, "/l/x.mp4", "t (0.0 MB).mp4"},
      {"t", 150'000, "/l/x.mp4", "t (0.2 MB).mp4"},
      {"t", 9'999'999, "/l/x.mp4", "t (10.0 MB).mp4"},
      {"t", 10'500'000, "/l/x.mp4", "t (10 MB).mp4"},
      {"t", 13'500'000, "/l/x.mp4", "t (14 MB).mp4"},
      {"CON", std::nullopt, "/l/x.mp4", "clip.mp4"},
      {"Lpt2", 8'000'000, "/l/x.mp4", "clip (8.0 MB).mp4"},
      {" . . .. ", std::nullopt, "/l/x.mp4", "clip.mp4"},
      {"", std::nullopt, "/l/x.mp4", "clip.mp4"},
      {hundred, std::nullopt, "/l/x.mp4", std::string(80, 'a') + ".mp4"},
      {std::string(79, 'a') + "éé", std::nullopt, "/l/x.mp4", std::string(79, 'a') + "é.mp4"},
      {"a\tb", std::nullopt, "/l/x.mp4", "a-b.mp4"},
      {"a\x7f"
       "b<>\"/\\|*c",
       std::nullopt, "/l/x.mp4", "a-b-------c.mp4"},
      {"Spiel Über", std::nullopt, "/l/clips/X.MKV", "Spiel Über.mkv"},
      {"t", std::nullopt, "/l/clips/noext", "t.mp4"},
      {"t", std::nullopt, "/l/clips/.hidden", "t.mp4"},
      {"Name. ", std::nullopt, "/l/x.webm", "Name.webm"},
      {"\u00a0Name\u3000", std::nullopt, "/l/x.mp4", "Name.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_export_name(c.title, c.target, c.media).text(), c.name) << c.title;
}

TEST(LibraryExport, ANameHeldByAnExportOfThisRunIsNotTakenAgain) {
  ExportNames names;
  const std::filesystem::path exports = "/d/exports";
  struct Step {
    std::optional<ExportName> claim;  // none: release `path`
    std::string path;
  };
  // The parts are title, size suffix and extension. They stay apart so that a number can go
  // between suffix and extension, and so that only the title is shortened.
  const ExportName match{"Match", " (8.0 MB)", ".mp4"};
  // 74 characters of three bytes: the title is cut so that the name with its
  // " (n)" leaves room for the part file's 33 bytes in 255.
  std::string cjk;
  // 222 bytes remain for a name (255 - 33). Suffix and extension take 13, leaving 209 for the
  // title, so 69 characters (207 bytes) fit. With " (2)" 205 are left and only 68 fit.
  for (int i = 0; i < 37; ++i) cjk += "試合";
  const ExportName long_title{cjk, " (8.0 MB)", ".mp4"};
  const std::vector<Step> steps = {
      {match, "Match (8.0 MB).mp4"},
      {match, "Match (8.0 MB) (2).mp4"},
      {match, "Match (8.0 MB) (3).mp4"},
      {std::nullopt, "Match (8.0 MB) (2).mp4"},  // a failed export's name is free again
      {match, "Match (8.0 MB) (2).mp4"},
      {match, "Match (8.0 MB) (4).mp4"},
      {ExportName{"Match", " (25 MB)", ".mp4"}, "Match (25 MB).mp4"},
      {ExportName{"v1.2 final", "", ".mkv"}, "v1.2 final.mkv"},
      {ExportName{"v1.2 final", "", ".mkv"}, "v1.2 final (2).mkv"},
      {ExportName{"clip", "", ""}, "clip"},
      {ExportName{"clip", "", ""}, "clip (2)"},
      {long_title, cjk.substr(0, 69 * 3) + " (8.0 MB).mp4"},
      {long_title, cjk.substr(0, 68 * 3) + " (8.0 MB) (2).mp4"},
      // a cut right after " ." drops them as the title's end
      {ExportName{cjk.substr(0, 72 * 3) + " ." + cjk.substr(0, 15), "", ".mp4"}, cjk.substr(0, 72 * 3) + ".mp4"},
  };
  // A claim takes the lowest free number: once " (2)" is released the next claim gets it again,
  // and the one after gets " (4)" because " (3)" is still held.
  for (const Step& s : steps) {
    if (!s.claim)
      names.release(exports / s.path);
    else
      EXPECT_EQ(names.claim(exports, *s.claim), exports / s.path) << s.path;
  }
}

TEST(LibraryExport, OnlyPathsFromTheRootAreAbsolute) {
  // A leading slash is all that counts, so "//x" passes too.
  for (std::string_view d : {"/", "/home/u/a.mp4", "//x"}) EXPECT_TRUE(is_absolute_export_dest(d)) << d;
  // "~" is not expanded and a drive letter means nothing here, so both count as relative.
  for (std::string_view d : {"clip.mp4", "", "./a.mp4", "~/a.mp4", "C:\\a.mp4"})
    EXPECT_FALSE(is_absolute_export_dest(d)) << d;
}

TEST(LibraryExport, ProgressIsThrottledTo100MsExceptTheEnd) {
  shell::FakeShell shell;
  test::FakeClock clock;
  ExportProgressState state(shell, clock, "ID");
  struct Step {
    std::chrono::milliseconds advance;
    double fraction;
    bool sent;
  };
  // Each `advance` moves the clock before its call, and waits add up from the last event sent, not
  // from the last call: 10 + 80 + 10 reaches 100 ms and sends, while the next 99 ms do not.
  const std::vector<Step> steps = {
      {0ms, 0.01, true},                                              // the first at once
      {10ms, 0.02, false}, {80ms, 0.03, false},  {10ms, 0.04, true},  // 100 ms after the first sent
      {99ms, 0.05, false}, {-50ms, 0.06, false},                      // a clock that went back counts as 0 ms
      {0ms, 1.0, true},                                               // the end always
      {0ms, 1.0, true},
  };
  // Collected from the rows marked as sent, so one comparison at the end catches a missing, an
  // extra or a misplaced event.
  std::vector<double> expected;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    state.export_progress(s.fraction);
    if (s.sent) expected.push_back(s.fraction);
  }
  std::vector<double> got;
  for (const auto& e : shell.emitted()) {
    EXPECT_EQ(e.event, "clips://export-progress");
    // The order of the keys is checked too: `id` has to come first.
    EXPECT_EQ(e.payload.begin().key(), "id");
    EXPECT_EQ(e.payload["id"], "ID");
    got.push_back(e.payload["fraction"].get<double>());
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zavo::commands
