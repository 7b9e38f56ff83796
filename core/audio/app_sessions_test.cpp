/*
 * Checks the program list, the name rules and the capture selection against one fixed process
 * table, and the real table reader against the running test process. Most checks are rows of a
 * case table with their inputs and the full expected result, so order counts as much as content.
 * The ancestry checks build their own tables, since they need chains and loops that the fixed one
 * lacks.
 */
#include "core/audio/app_sessions.hpp"

#include <gtest/gtest.h>

namespace zavo::audio {
namespace {

constexpr std::uint32_t kOwn = 100;

// The own program (100) with a child (101); a game tree; a browser with
// children of its own file name; FFmpeg started by someone else.
const ProcessTable kTable{
    {1, 0, "systemd"},      {100, 1, "zavo"},       {101, 100, "helper"},  {200, 1, "Game.exe"},
    {201, 1, "game.EXE"},   {300, 1, "firefox"},    {301, 300, "firefox"}, {302, 301, "firefox"},
    {400, 1, "ffmpeg"},     {401, 1, "ffprobe.exe"}, {500, 1, "chat"},     {600, 1, "quiet"},
};

TEST(AudioApps, OneEntryPerProgramWithItsNameAndOrder) {
  struct Case {
    const char* what;
    std::vector<AudioSession> sessions;
    std::vector<std::string> chosen;
    std::vector<AudioApp> want;
  };
  // In the second case "@icon" leaves the stem "chat" in place, the trimmed "Chat App" replaces
  // it, and "Other" comes too late. In the last, " CHAT " finds the session's entry, "Game" counts
  // as running because Game.exe is in the table, and blank names add nothing.
  const Case cases[] = {
      {"two spellings are one entry, the first kept, audible when either is",
       {{"", 200, false}, {"", 201, true}},
       {},
       {{"Game.exe", "Game", true, true}}},
      {"a later display name replaces the stem, not an earlier display name",
       {{"@icon", 500, false}, {"  Chat App ", 500, false}, {"Other", 500, false}},
       {},
       {{"chat", "Chat App", false, true}}},
      {"the own tree, process 0, unknown processes and FFmpeg's tools are left out",
       {{"me", 100, true}, {"kid", 101, true}, {"x", 0, true}, {"gone", 999, true}, {"f", 400, true},
        {"p", 401, true}},
       {},
       {}},
      {"audible first, then by lower-cased name",
       {{"beta", 500, false}, {"Zed", 300, true}, {"alpha", 600, false}},
       {},
       {{"firefox", "Zed", true, true}, {"quiet", "alpha", false, true}, {"chat", "beta", false, true}}},
      {"chosen programs are added with running, trimmed, without a second entry",
       {{"Chat", 500, true}},
       {" CHAT ", "quiet", "missing.exe", "", "  ", "Game"},
       {{"chat", "Chat", true, true},
        {"Game", "Game", false, true},
        {"missing.exe", "missing", false, false},
        {"quiet", "quiet", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_audio_apps(c.sessions, kTable, kOwn, c.chosen), c.want);
  }
}

TEST(AudioApps, TheOwnTreeIsFollowedUpTo64Levels) {
  // A chain 1000 → 1001 → … below the own process.
  for (const std::uint32_t depth : {62u, 63u, 64u}) {
    SCOPED_TRACE(depth);
    ProcessTable table{{kOwn, 1, "zavo"}};
    std::uint32_t parent = kOwn;
    for (std::uint32_t i = 0; i < depth; ++i) {
      // After the loop, parent holds the id of the deepest process, which the session then uses.
      table.push_back({1000 + i, parent, i + 1 == depth ? "deep" : "mid"});
      parent = 1000 + i;
    }
    const auto apps = build_audio_apps({{"", parent, true}}, table, kOwn, {});
    // The session's own process and 63 ancestors are looked at.
    EXPECT_EQ(apps.empty(), depth <= 63);
  }
  // A loop in the table ends the walk.
  const ProcessTable loop{{kOwn, 1, "zavo"}, {7, 8, "a"}, {8, 7, "b"}, {9, 9, "self"}};
  // Process 7 circles through 8 until the bound, and 9 stops at once as its own parent. Neither
  // reaches the own process, so both are listed.
  EXPECT_EQ(build_audio_apps({{"", 7, true}, {"", 9, true}}, loop, kOwn, {}).size(), 2u);
}

TEST(AudioApps, StemsAndProgramNames) {
  struct Case {
    std::string_view exe, stem;
  };
  // Only a last extension of "exe" is cut: "game.exe.bak" stays whole, "a.b.exe" loses just its
  // end, and ".exe" keeps its leading dot.
  for (const auto& c : {Case{"Game.EXE", "Game"}, Case{".exe", ".exe"}, Case{"game.exe.bak", "game.exe.bak"},
                        Case{"game", "game"}, Case{"a.b.exe", "a.b"}}) {
    EXPECT_EQ(file_stem(c.exe), c.stem) << c.exe;
  }
  EXPECT_TRUE(same_program("Game.exe", "game"));
  EXPECT_TRUE(same_program("game", "GAME.EXE"));
  EXPECT_FALSE(same_program("game", "games"));
  EXPECT_TRUE(is_excluded_program("ffmpeg"));
  EXPECT_TRUE(is_excluded_program("FFprobe.exe"));
  EXPECT_FALSE(is_excluded_program("ffplay"));
}

TEST(TargetProcesses, ChosenNamesSelectTopProcessesOfAProgram) {
  struct Case {
    const char* what;
    std::vector<std::string> chosen;
    std::vector<std::uint32_t> want;
  };
  // Results follow the table and not the order of choice: "chat.exe" is named first, yet 400
  // precedes 500. FFmpeg can be captured although the list hides its sessions, and 101 is selected
  // although the own process started it.
  const Case cases[] = {
      {"children with their parent's file are left out", {"firefox"}, {300}},
      {"blanks and letter case", {"  GAME.exe\t"}, {200, 201}},
      {"with or without .exe", {"chat.exe", "ffmpeg.EXE"}, {400, 500}},
      {"the own process never", {"zavo", "helper"}, {101}},
      {"nothing chosen", {"", "  "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(target_processes(kTable, kOwn, c.chosen), c.want);
  }
}

TEST(ProcessTable, ReadsThisProcessWithItsParent) {
  const auto table = read_process_table();
  const auto self = std::find_if(table.begin(), table.end(),
                                 [](const ProcessEntry& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  // Has to stop the test here, since the checks below dereference the iterator.
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  // This ties the test to the file name of its own executable; renaming the test program means
  // changing it here too.
  EXPECT_EQ(self->exe, "core_audio_unit_tests");
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
}

}  // namespace
}  // namespace zavo::audio
