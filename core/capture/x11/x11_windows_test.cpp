// The pure steps of the window and process listing: /proc parsing, descent,
// excluded programs, the chosen window and the game window.
#include "core/capture/x11/x11_windows.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo::x11 {
namespace {

TEST(StatParent, TakesTheSecondFieldAfterTheLastParenthesis) {
  struct Case {
    std::string stat;
    std::optional<std::uint32_t> parent;
  };
  const Case cases[] = {
      {"1234 (bash) S 1000 1234 1234 0", 1000},
      {"77 (a) b) (c)) R 5 77 77", 5},  // a name with parentheses and spaces
      {"9 (x) Z 0 0 0", 0},
      {"9 (x) S", std::nullopt},
      {"9 x S 1", std::nullopt},
      {"9 (x) S -4 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_parent(c.stat), c.parent) << c.stat;
}

TEST(ProcessTable, ReadsExeLinkThenCmdlineAndSkipsWhatIsNoProcess) {
  test::TempDir dir;
  const auto proc = dir.path();
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  std::filesystem::create_directories(proc / "10");
  write(proc / "10" / "stat", "10 (game) S 1 10 10");
  std::filesystem::create_symlink("/opt/games/Game.x86_64", proc / "10" / "exe");
  std::filesystem::create_directories(proc / "11");
  write(proc / "11" / "stat", "11 (kworker) S 2 0 0");
  write(proc / "11" / "cmdline", std::string("/usr/bin/xlogo\0-geometry\0", 25));
  std::filesystem::create_directories(proc / "self-ish");
  std::filesystem::create_directories(proc / "12");  // no stat: gone
  const ProcessTable table = process_table(proc);
  EXPECT_EQ(table, (ProcessTable{{10, {"Game.x86_64", 1}}, {11, {"xlogo", 2}}}));
}

ProcessTable chain(std::uint32_t from, std::uint32_t to) {
  // from's parent is from-1 ... down to `to`, whose parent is 1.
  ProcessTable t;
  for (std::uint32_t pid = to; pid <= from; ++pid) t[pid] = {"p", pid == to ? 1 : pid - 1};
  t[1] = {"init", 0};
  return t;
}

TEST(DescendantProcesses, FollowsParentsUpToSixtyFourProcessesAndStopsAtCycles) {
  {
    // 100 is listed; 163 is 64th in its chain (itself + 63 ancestors), 164 is beyond.
    const ProcessTable t = chain(170, 100);
    const auto found = descendant_processes(t, {100}, 0);
    EXPECT_NE(std::find(found.begin(), found.end(), 163), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), 164), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), 1), found.end());
  }
  {
    // A cycle of two that never reaches the listed one ends; the own
    // process is never given; an unknown parent ends the walk.
    ProcessTable t{{5, {"a", 6}}, {6, {"b", 5}}, {7, {"launcher", 1}}, {8, {"game", 7}}, {9, {"own", 7}},
                   {10, {"orphan", 4242}}, {11, {"self-parent", 11}}};
    EXPECT_EQ(descendant_processes(t, {7}, 9), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(descendant_processes(t, {5}, 0), (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(descendant_processes(t, {11, 4242}, 0), (std::vector<std::uint32_t>{11}));
  }
}

TEST(ExcludedProgram, MatchesWithOrWithoutExeInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"ffmpeg", true},       {"ffprobe", true},  {"FFmpeg.EXE", true}, {"explorer", true},
      {"msedgewebview2", true}, {"ffmpeg2", false}, {"xlogo", false},     {"", false},
      {"ffmpeg.exe.exe", false},
  };
  for (const auto& [name, excluded] : cases) EXPECT_EQ(excluded_program(name), excluded) << name;
}

TEST(ChooseWindow, TakesTheHandleThenTheTitleThenTheFirstOfTheProgram) {
  const std::vector<TitledWindow> windows = {
      {10, "other", "Game"}, {20, "game", "Launcher"}, {30, "Game", "Game"}, {40, "game", "Game"}};
  struct Case {
    WindowQuery query;
    std::optional<WindowHandle> chosen;
  };
  const Case cases[] = {
      {{"40", "game", "Launcher"}, 40},          // the stored handle wins over the title
      {{" +40 ", " GAME ", ""}, 40},             // trimmed, signed, case ignored
      {{"10", "game", "Game"}, 30},              // a handle of another program: the title
      {{"99", "game", "Game"}, 30},              // a gone handle: the first with that title
      {{"x40", "game", "Nothing"}, 20},          // not a number, no title: the first
      {{"", "game", "game"}, 20},                // titles compare exactly
      {{"40", "gone", "Game"}, std::nullopt},    // the program is not running
      {{"-9223372036854775809", "game", ""}, 20},  // out of range is no handle
  };
  for (const Case& c : cases) EXPECT_EQ(choose_window(windows, c.query), c.chosen) << c.query.id << " " << c.query.exe;
}

TEST(PickGameWindow, PrefersTheForegroundThenTheLargestWithLaterWinningTies) {
  const FoundWindow small{1, ScreenRect{0, 0, 100, 100}};
  const FoundWindow big{2, ScreenRect{0, 0, 200, 100}};
  const FoundWindow same{3, ScreenRect{10, 10, 210, 110}};
  struct Case {
    std::vector<FoundWindow> windows;
    std::optional<WindowHandle> foreground;
    std::optional<WindowHandle> picked;
  };
  const Case cases[] = {
      {{small, big}, 1, 1},
      {{small, big}, 9, 2},
      {{small, big, same}, std::nullopt, 3},
      {{}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto picked = pick_game_window(c.windows, c.foreground);
    EXPECT_EQ(picked ? std::optional(picked->window) : std::nullopt, c.picked);
  }
}

TEST(WindowTitleText, KeepsAtMost511Utf16UnitsAndReplacesInvalidBytes) {
  const std::string a511(511, 'a');
  const std::string emoji = "\xF0\x9F\x8E\xAE";  // U+1F3AE, two UTF-16 units
  const struct {
    std::string name;
    std::string title;
  } cases[] = {
      {"", ""},
      {"My Game", "My Game"},
      {a511, a511},
      {a511 + "b", a511},
      {std::string(510, 'a') + emoji, std::string(510, 'a')},  // the pair would pass the limit: left out whole
      {std::string(509, 'a') + emoji + "c", std::string(509, 'a') + emoji},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {std::string(510, 'a') + "\xC3\xA9\xC3\xA9", std::string(510, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title_text(c.name), c.title) << c.name.size();
}

}  // namespace
}  // namespace zavo::x11
