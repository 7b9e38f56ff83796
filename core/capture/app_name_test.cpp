/*
 * Checks the file-name fallback through app_name.
 */
#include "core/capture/app_name.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(AppName, TheFileNameLosesAFinalExeInAnyCaseWhenSomethingPrecedesIt) {
  struct Case {
    const char* exe;
    const char* name;
  } cases[] = {
      {"Game.exe", "Game"},   {"game.EXE", "game"}, {"run_game", "run_game"}, {".exe", ".exe"},
      {"a.exe.exe", "a.exe"}, {"x.ex", "x.ex"},     {"", ""},                 {"setup.Exe", "setup"},
  };
  // Process id 0 is passed throughout, so these names hold only while app_description yields no
  // usable text for it.
  for (const auto& c : cases) EXPECT_EQ(app_name(0, c.exe), c.name) << c.exe;
}

}  // namespace
}  // namespace zavo
