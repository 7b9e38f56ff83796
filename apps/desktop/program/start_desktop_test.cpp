// The real `zavo` program where it cannot start: a display that cannot be
// opened is a text on standard error and exit status 1. Every folder of the
// program lies in a temporary folder.
#include <gtest/gtest.h>

#include <string>

#include "core/base/process.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"

namespace zavo {
namespace {

TEST(StartDesktop, ADisplayThatCannotBeOpenedIsATextAndStatusOne) {
  test::ProgramHome home;
  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.env = {{"DISPLAY", ":4093"}}}));
  auto status = program.wait_for_end();
  ASSERT_TRUE(status) << program.report();
  EXPECT_EQ(*status, ExitStatus::exited(1));
  const std::string text = program.stderr_text();
  EXPECT_NE(text.find("Zavo cannot start: the X11 display \":4093\" could not be opened."), std::string::npos)
      << text;
}

}  // namespace
}  // namespace zavo
